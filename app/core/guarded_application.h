#pragma once

#include <QGuiApplication>

#include <functional>

namespace quorvix {

// The application object of the window host. No exception crosses the event loop: one
// that escapes a slot or an event handler is handed to the uncaught-error handler, and
// the event counts as handled, so the application keeps running.
class QuorvixGuiApplication : public QGuiApplication {
    Q_OBJECT
public:
    // Receives the text of the escaped exception.
    using UncaughtHandler = std::function<void(const QString &error)>;

    QuorvixGuiApplication(int &argc, char **argv);

    // Without a handler, escaped exceptions are dropped silently.
    static void setUncaughtHandler(UncaughtHandler handler);

    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace quorvix
