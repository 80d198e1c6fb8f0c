#include "support/recording_adb.h"

#include "core/errors.h"

namespace quorvix::test {

void RecordingAdbControl::setSelectedDeviceUsesAdb(bool uses)
{
    selectedUsesAdb.append(uses);
    if (failSelection)
        throw GenericError(QStringLiteral("selection refused"));
}

QCoro::Task<> RecordingAdbControl::shutdownServerIfRunning()
{
    ++shutdownIfRunningCalls;
    co_return;
}

QCoro::Task<> RecordingAdbControl::shutdownServerIfIdle()
{
    ++shutdownIfIdleCalls;
    co_return;
}

QCoro::Task<bool> RecordingAdbTransport::isPackageOpen(QString serial)
{
    packageCalls << QStringLiteral("isPackageOpen ") + serial;
    if (packageOpenHandler) {
        const auto handler = packageOpenHandler;
        const bool open = co_await handler(serial);
        co_return open;
    }
    co_return packageOpen.value(serial);
}

QCoro::Task<> RecordingAdbTransport::forceStopPackage(QString serial)
{
    packageCalls << QStringLiteral("forceStopPackage ") + serial;
    if (forceStopHandler) {
        const auto handler = forceStopHandler;
        co_await handler(serial);
    }
}

} // namespace quorvix::test
