#pragma once

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <memory>

class QQuickWindow;

namespace quorvix {

class AppChannel;
class QuickAboutPresenter;

inline constexpr const char *kHostWindowTitle = "Quorvix";
// Logical pixels; Qt scales them by the screen's device pixel ratio.
inline constexpr QRect kHostWindowGeometry{10, 10, 1280, 720};
// The smallest window in which no control of the home screen overlaps another.
inline constexpr QSize kHostWindowMinimumSize{800, 560};

// The first window's place and size (without its frame) on a screen whose available area
// (without task bars and docks) is `screenArea`, for a frame of `frame`: kHostWindowGeometry
// where that area holds the window with its frame; otherwise as much of its size as fits
// (never below the minimum size), as close to its place as the area lets.
QRect firstWindowGeometry(const QRect &screenArea, const QMargins &frame = {});

// The main window: the root QML window, given its title, place, size, icon and background
// colour and shown once it exists (a hidden Qt Quick window draws no frame), so the first
// frame is dark. The first drawn frame is logged. Installs the host side of the app channel.
//
// QUORVIX_TEST_CLOSE_AFTER_FIRST_FRAME=<ms> (tests, benchmarks): after the first frame,
// prints "[HOST] First frame: title=... geometry=x,y wxh scale=<device pixel ratio>" to the
// debug output and closes
// the window the normal way that many milliseconds later.
class HostWindow : public QObject {
    Q_OBJECT
public:
    HostWindow(QQuickWindow *window, AppChannel *channel, QObject *parent = nullptr);
    ~HostWindow() override;

    void show();

private:
    void onFirstFrame();

    QPointer<QQuickWindow> m_window;
    QPointer<AppChannel> m_channel;
    std::unique_ptr<QuickAboutPresenter> m_aboutPresenter;
};

} // namespace quorvix
