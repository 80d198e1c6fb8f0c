/*
 * Each call is logged first. A set handler then answers; otherwise packageOpen answers, and an
 * unknown serial gives false.
 */
#include "support/recording_adb.h"

namespace quorvix::test {

QCoro::Task<bool> RecordingAdbTransport::isPackageOpen(QString serial)
{
    packageCalls << QStringLiteral("isPackageOpen ") + serial;
    if (packageOpenHandler) {
        // Copied before awaiting, so reassigning the handler while this call is suspended does not
        // destroy the one running.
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
