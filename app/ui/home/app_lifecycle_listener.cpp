/*
 * Bridges Qt's application state, the attached window's close events and aboutToQuit to the
 * callbacks it was given. A close event is ignored and turned into requestExit, which runs
 * decideExit as a detached coroutine. The exit callback's answer decides whether m_quit runs, and
 * the answer counts as true when there is no callback or it throws. An approved exit sets
 * m_exitApproved, so later close events pass; dispose silences all of it.
 */
#include "ui/home/app_lifecycle_listener.h"

#include "core/detached_task.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

namespace quorvix {

QString appLifecycleStateName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::paused:
        break;
    }
    // Reached by paused and by any value outside the enum.
    return QStringLiteral("paused");
}

namespace {

AppLifecycleState fromQt(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
        break;
    }
    // ApplicationSuspended and any state outside the switch map to paused.
    return AppLifecycleState::paused;
}

} // namespace

AppLifecycleListener::AppLifecycleListener(Callbacks callbacks, QObject *parent)
    : QObject(parent), m_callbacks(std::move(callbacks)), m_quit([] { QCoreApplication::quit(); })
{
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // disconnect() in dispose removes only connections from this object's own signals, so
            // these lambdas stay connected, and the disposed flag is what silences them.
            if (!m_disposed && m_callbacks.onStateChange)
                m_callbacks.onStateChange(fromQt(state));
        });
    }
    if (auto *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            if (!m_disposed && m_callbacks.onDetach)
                m_callbacks.onDetach();
        });
    }
}

AppLifecycleListener::~AppLifecycleListener()
{
    dispose();
}

void AppLifecycleListener::attachWindow(QWindow *window)
{
    // The previous window stops being watched, so close events from at most one window are
    // filtered here.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window)
        m_window->installEventFilter(this);
}

void AppLifecycleListener::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = nullptr;
    disconnect();
}

bool AppLifecycleListener::eventFilter(QObject *watched, QEvent *event)
{
    // Only close events of the attached window are handled, and only until dispose.
    if (watched == m_window && event->type() == QEvent::Close && !m_disposed) {
        // Once an exit is approved, close events pass so the window can close.
        if (m_exitApproved)
            return false;
        // The close is refused now; whether the application exits is decided asynchronously.
        event->ignore();
        requestExit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void AppLifecycleListener::requestExit()
{
    // While a decision is running, more requests are dropped, not queued.
    if (m_disposed || m_exitPending)
        return;
    m_exitPending = true;
    startDetached(decideExit(), QStringLiteral("Exit request"));
}

QCoro::Task<> AppLifecycleListener::decideExit()
{
    // The detached coroutine may resume after this object is destroyed, so the guard is tested
    // before any member is touched.
    QPointer<AppLifecycleListener> self(this);
    bool allow = true;
    try {
        if (m_callbacks.onExitRequested) {
            auto decision = m_callbacks.onExitRequested();
            allow = co_await std::move(decision);
        }
    } catch (...) {
        // The exit handler's failure must not keep the application from closing.
        allow = true;
    }
    // A listener destroyed during the wait does nothing more.
    if (!self)
        co_return;
    // Cleared before quitting or refusing, so after a refused exit the next close request asks
    // again.
    m_exitPending = false;
    if (!allow)
        co_return;
    m_exitApproved = true;
    if (m_quit)
        m_quit();
}

} // namespace quorvix
