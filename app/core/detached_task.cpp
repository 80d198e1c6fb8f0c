#include "core/detached_task.h"

#include "services/device_transport.h"
#include "services/startup_diagnostics.h"

#include <exception>

namespace quorvix {

namespace {
QCoro::Task<> runLogged(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        StartupDiagnostics::instance().logError(what, currentErrorText());
    }
}
} // namespace

void startDetached(QCoro::Task<> task, QString what)
{
    // The returned task is dropped on purpose: the coroutine runs on to its end.
    runLogged(std::move(task), std::move(what));
}

} // namespace quorvix
