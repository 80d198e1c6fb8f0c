#pragma once

#include "services/adb_package_control.h"
#include "support/recording_transport.h"
#include "ui/home/home_services.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <functional>

namespace quorvix::test {

// The ADB transport's class-level controls, recorded.
class RecordingAdbControl final : public AdbControl {
public:
    // Records the call; throws a GenericError while failSelection is set.
    void setSelectedDeviceUsesAdb(bool uses) override;
    QCoro::Task<> shutdownServerIfRunning() override;
    QCoro::Task<> shutdownServerIfIdle() override;
    bool isDjiRcControllerSerial(const QString &serial) const override { return djiRcSerials.contains(serial); }

    QList<bool> selectedUsesAdb;
    int shutdownIfRunningCalls = 0;
    int shutdownIfIdleCalls = 0;
    QSet<QString> djiRcSerials;
    bool failSelection = false;
};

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
