#pragma once

#include "core/lifetime.h"
#include "services/adb/adb_command_runner.h"
#include "services/adb/adb_package_control.h"
#include "services/device_transport.h"

#include <QSet>

namespace quorvix {

// Android phones and DJI RC remote controllers with USB debugging, one adb command per step.
// All mutable state is per process (class-level), as is the command runner's.
class AdbTransport final : public DeviceTransport, public AdbPackageControl, public MissionFolderLister {
public:
    explicit AdbTransport(QString adbCommand = QStringLiteral("adb"));

    const QString &adbCommand() const { return m_adbCommand; }

    QCoro::Task<QList<Device>> getConnectedDevices() override;
    QCoro::Task<QStringList> listDirectories(Device device, QString remoteDir) override;
    QCoro::Task<bool> fileExists(Device device, QString remotePath) override;
    QCoro::Task<bool> directoryExists(Device device, QString remotePath) override;
    QCoro::Task<> pullFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<> pushFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString remotePath) override;
    QCoro::Task<> deleteFile(Device device, QString remotePath) override;
    QCoro::Task<> createDirectory(Device device, QString remoteDir) override;
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString remotePath) override;
    QCoro::Task<> setFileModifiedNow(Device device, QString remotePath) override;

    // One shell run lists every root (a few when the roots are many); byte commands run as
    // exec-out.
    QCoro::Task<QList<RootListing>> listMissionFolders(Device device, QStringList roots) override;
    QCoro::Task<ByteRun> runByteCommand(Device device, QString command, AdbByteReadBounds bounds) override;

    // DJI Fly ("dji.go.v5"): running at all, in the foreground, and stopping it.
    QCoro::Task<bool> isPackageOpen(QString serial) override;
    QCoro::Task<bool> isPackageInForeground(QString serial);
    QCoro::Task<> forceStopPackage(QString serial) override;

    static QCoro::Task<AdbCommandResult> runAdb(QStringList arguments, bool binaryStdout = false)
    {
        return AdbCommandRunner::runAdb(std::move(arguments), binaryStdout);
    }
    static void throwIfFailed(const AdbCommandResult &result, const QStringList &arguments,
                              const QString &mtpHint = {})
    {
        AdbCommandRunner::throwIfFailed(result, arguments, mtpHint);
    }
    static void setSelectedDeviceUsesAdb(bool flag) { AdbCommandRunner::setSelectedDeviceUsesAdb(flag); }
    static QCoro::Task<> shutdownServerIfRunning() { return AdbCommandRunner::shutdownServerIfRunning(); }
    static QCoro::Task<> shutdownServerIfIdle() { return AdbCommandRunner::shutdownServerIfIdle(); }
    // Whether the last device listing classified the serial as a DJI RC remote controller.
    static bool isDjiRcControllerSerial(const QString &serial);

    // Tests: forget the serial sets and the command runner's state.
    static void resetClassStateForTests();
    static bool prefersDownloadCopy(const QString &serial);

private:
    QCoro::Task<QList<Device>> withFriendlyNames(QList<Device> devices);
    QCoro::Task<> pushFileViaDownloadCopy(QString serial, QString localPath, QString remotePath, bool catOnly);
    // Judges the run that renamed the upload over remotePath (see adb::commitUploadCommand).
    QCoro::Task<> verifyRemoteWrite(QString serial, QString localPath, QString remotePath, AdbCommandResult committed);
    QCoro::Task<std::optional<qint64>> readRemoteFileSize(QString serial, QString remotePath);
    QCoro::Task<> logMissionArtifactSnapshot(QString serial, QString remotePath);
    QCoro::Task<AdbCommandResult> runShell(QString serial, QString command);

    QString m_adbCommand;
    LifetimeGuard m_lifetime;
};

} // namespace quorvix
