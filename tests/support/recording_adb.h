#pragma once

#include "services/adb/adb_package_control.h"
#include "support/recording_transport.h"

#include <QHash>
#include <QStringList>

#include <functional>

namespace quorvix::test {

// A recording transport that also answers the ADB transport's DJI Fly calls. Every call
// is recorded in packageCalls as "<op> <serial>".
class RecordingAdbTransport final : public RecordingTransport, public AdbPackageControl {
public:
    // Answers isPackageOpen when set (it may wait and throw); else packageOpen[serial].
    std::function<QCoro::Task<bool>(QString serial)> packageOpenHandler;
    // Runs forceStopPackage when set (it may throw); else it succeeds at once.
    std::function<QCoro::Task<>(QString serial)> forceStopHandler;
    QHash<QString, bool> packageOpen;
    QStringList packageCalls;

    QCoro::Task<bool> isPackageOpen(QString serial) override;
    QCoro::Task<> forceStopPackage(QString serial) override;
};

} // namespace quorvix::test
