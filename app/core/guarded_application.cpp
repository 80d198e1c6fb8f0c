/*
 * Wraps Qt's event delivery in a catch-all. An exception from any receiver becomes text passed to
 * an optional process-wide handler, and notify() still returns normally.
 */
#include "core/guarded_application.h"

#include "core/errors.h"

namespace quorvix {

namespace {
QuorvixGuiApplication::UncaughtHandler &uncaughtHandler()
{
    // A single handler for the process, held in a function-local static.
    static QuorvixGuiApplication::UncaughtHandler handler;
    return handler;
}
} // namespace

QuorvixGuiApplication::QuorvixGuiApplication(int &argc, char **argv) : QGuiApplication(argc, argv) {}

void QuorvixGuiApplication::setUncaughtHandler(UncaughtHandler handler)
{
    uncaughtHandler() = std::move(handler);
}

bool QuorvixGuiApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QGuiApplication::notify(receiver, event);
    } catch (...) {
        const QString error = currentErrorText();
        if (const auto &handler = uncaughtHandler()) {
            try {
                handler(error);
            } catch (...) {
                // The handler's own failure must not escape either.
            }
        }
        // Reports the event as handled, so the event loop keeps running after the failure.
        return true;
    }
}

} // namespace quorvix
