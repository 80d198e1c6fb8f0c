#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>

class QWindow;

namespace quorvix {

// The application's life-cycle states, from Qt's application state:
// active -> resumed, inactive -> inactive, hidden -> hidden, suspended -> paused.
enum class AppLifecycleState { resumed, inactive, hidden, paused };
QString appLifecycleStateName(AppLifecycleState state);

// Turns the application state, the main window's close requests and the end of the
// event loop into the home screen's three life-cycle callbacks.
//
// A close request is always refused first; the exit callback then decides, and when it
// allows the exit the listener quits. Close requests while one is being decided are
// refused and dropped.
class AppLifecycleListener : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(AppLifecycleState)> onStateChange;
        // True: the application may exit.
        std::function<QCoro::Task<bool>()> onExitRequested;
        std::function<void()> onDetach;
    };

    explicit AppLifecycleListener(Callbacks callbacks, QObject *parent = nullptr);
    ~AppLifecycleListener() override;

    // Watches this window's close requests (one window at a time).
    void attachWindow(QWindow *window);
    // What an allowed exit does; QCoreApplication::quit by default.
    void setQuitFunction(std::function<void()> quit) { m_quit = std::move(quit); }
    bool exitPending() const { return m_exitPending; }
    // Stops every callback.
    void dispose();

    // The same path a close request takes (window-less callers and tests).
    void requestExit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> decideExit();

    Callbacks m_callbacks;
    std::function<void()> m_quit;
    QPointer<QWindow> m_window;
    bool m_exitPending = false;
    bool m_exitApproved = false;
    bool m_disposed = false;
};

} // namespace quorvix
