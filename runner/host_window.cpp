/*
 * Sets up the root Qt Quick window: colour, title, icon, minimum size and a first geometry that
 * fits the screen the wanted corner lies on. It creates the native window before placing it, so
 * the frame margins can be taken into account. The object puts the About handler on the app
 * channel while it lives and removes it when destroyed, because the presenter dies with it. The
 * first swapped frame is logged, and in tests it can close the window after a delay.
 */
#include "host_window.h"

#include "about_dialog.h"
#include "app_channel.h"
#include "app_channel_host.h"
#include "core/clock.h"
#include "core/debug_output.h"
#include "services/startup_diagnostics.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>
#include <chrono>

namespace quorvix {

QRect firstWindowGeometry(const QRect &screenArea, const QMargins &frame)
{
    const QRect available = screenArea.marginsRemoved(frame);
    // With no known screen area, or an area that holds the default window with its frame, the
    // default geometry is used unchanged.
    if (screenArea.isEmpty() || available.contains(kHostWindowGeometry))
        return kHostWindowGeometry;
    // The size is clamped first to the area and then raised to the minimum, so it can exceed a
    // small area. For an area of 640x480 at 0,0 the size is 800x560 and x = max(0, min(10, 640 -
    // 800)) = 0, which pins the window to the area's left edge.
    const QSize size = kHostWindowGeometry.size().boundedTo(available.size()).expandedTo(kHostWindowMinimumSize);
    // The wanted corner, moved in so that the window ends inside the area (where it can).
    const int x = std::max(available.left(), std::min(kHostWindowGeometry.left(), available.right() + 1 - size.width()));
    const int y = std::max(available.top(), std::min(kHostWindowGeometry.top(), available.bottom() + 1 - size.height()));
    return QRect(QPoint(x, y), size);
}

HostWindow::HostWindow(QQuickWindow *window, AppChannel *channel, QObject *parent)
    : QObject(parent), m_window(window), m_channel(channel), m_aboutPresenter(std::make_unique<QuickAboutPresenter>(window))
{
    window->setColor(QColor(0x0f, 0x14, 0x17));
    window->setTitle(QString::fromLatin1(kHostWindowTitle));
    window->setIcon(QIcon(QStringLiteral(":/branding/app_icon_48.png")));
    window->setMinimumSize(kHostWindowMinimumSize);
    // If no screen lies under the wanted corner, the window's own screen is used. With neither,
    // the empty rect selects the default geometry.
    const QScreen *screen = QGuiApplication::screenAt(kHostWindowGeometry.topLeft());
    if (!screen)
        screen = window->screen();
    // Made now, so that the frame is known where the platform knows it before the window
    // is shown (a window manager may add its frame only later).
    window->create();
    window->setGeometry(firstWindowGeometry(screen ? screen->availableGeometry() : QRect(), window->frameMargins()));
    // The single-shot connection logs only the first frame, not every swap.
    connect(window, &QQuickWindow::frameSwapped, this, &HostWindow::onFirstFrame, Qt::SingleShotConnection);
    if (channel)
        installHostHandler(*channel, m_aboutPresenter.get());
}

HostWindow::~HostWindow()
{
    // The QPointer is null if the channel is already gone.
    if (m_channel)
        m_channel->setHostHandler({});
}

void HostWindow::show()
{
    if (m_window)
        m_window->show();
}

void HostWindow::onFirstFrame()
{
    StartupDiagnostics::instance().log(QStringLiteral("[HOST] First frame shown"));
    bool closeAfter = false;
    // closeAfter is set only when the variable exists and parses as an integer. A negative delay
    // is clamped to 0 below.
    const int delayMs = qEnvironmentVariableIntValue("QUORVIX_TEST_CLOSE_AFTER_FIRST_FRAME", &closeAfter);
    if (!closeAfter || !m_window)
        return;
    const QRect g = m_window->geometry();
    writeDebugLine(QStringLiteral("[HOST] First frame: title=%1 geometry=%2,%3 %4x%5 scale=%6")
                       .arg(m_window->title(), QString::number(g.x()), QString::number(g.y()),
                            QString::number(g.width()), QString::number(g.height()),
                            QString::number(m_window->devicePixelRatio())));
    // The timer holds a QPointer, so a window destroyed before the delay ends is not touched.
    QPointer<QQuickWindow> window = m_window;
    Clock::instance().startTimer(std::chrono::milliseconds(qMax(0, delayMs)), [window] {
        if (window)
            window->close();
    });
}

} // namespace quorvix
