#pragma once

#include "core/lifetime.h"
#include "core/platform.h"
#include "services/device_transport.h"

#include <QJsonObject>
#include <QProcessEnvironment>

#include <chrono>
#include <optional>

namespace quorvix {

// Where a drive-letter (Windows) or mount-root (Linux) storage may be. A source is either
// a root itself, or a folder whose sub-folders are roots (those whose name starts with
// childPrefix, in name order).
struct MountRootSource {
    QString path;
    bool listChildren = false;
    QString childPrefix;

    bool operator==(const MountRootSource &) const = default;
};

// Platform tables of the MTP transport, pure functions of the platform.
QStringList mtpShellCandidates(const PlatformContext &platform);
QStringList mtpWpdrelayCandidates(const PlatformContext &platform);
QList<MountRootSource> mtpMountRootSources(const PlatformContext &platform);

// The label of mount-root storage: a gvfs MTP folder's readable name ("Google Pixel 7"),
// else the root's last piece ("E:", the folder name under /media/<user>).
QString mountRootLabel(const QString &root);

// The "mtp-wpd:" id of a shell path (URL-safe Base64 of its UTF-8 bytes, padding kept),
// and its inverse; absent when the id is not a well-formed WPD id.
QString wpdDeviceId(const QString &shellPath);
std::optional<QString> decodeWpdDeviceId(const QString &id);

// Maps a remote path on mount-root storage to a local path under root (the Android
// prefixes dropped, "Android/..." found one level down when the root has no "Android").
// Absent when the path would leave the root.
std::optional<QString> mapMountRootPath(bool windows, const QString &root, const QString &remotePath);
// Drops the first Android prefix ("/sdcard/", "/storage/emulated/0/", ..., "/") after
// turning "\" into "/".
QString stripRemotePrefix(QString remotePath);

// Android phones and remote controllers in USB file-transfer mode: portable devices through
// the embedded WPD script and the wpdrelay program, or mounted storage as plain files.
// All state is class-level and lives for the whole process.
class MtpTransport : public DeviceTransport, public WpdMissionScanner, public MountMissionWalker {
public:
    struct ProcessOutcome {
        int exitCode = -1; // -1 after a time-out
        bool timedOut = false;
        QString stdoutText;
        QString stderrText;
    };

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

    QCoro::Task<MissionScanRows> scanWindowsDjiMissions(Device device, QStringList candidateRoots) override;
    QCoro::Task<RootWalk> walkMissionRoot(Device device, QString root, NameFilter isMissionFolder,
                                          std::function<void()> progress) override;

    // One queued run of the WPD script; returns its data (a list wrapped as {"values": ...}).
    static QCoro::Task<QJsonObject> runWindowsWpdAction(QString action, QJsonObject payload = {});
    static std::chrono::milliseconds windowsWpdTimeoutForAction(const QString &action);
    static QCoro::Task<ProcessOutcome> runProcessWithTimeout(QString executable, QStringList arguments,
                                                              std::chrono::milliseconds timeout, QString label,
                                                              std::optional<QProcessEnvironment> environment);
    static std::optional<QJsonObject> extractLastJsonObject(const QString &text);
    // Empty only off Windows when no PowerShell is found.
    static QCoro::Task<QString> resolveWindowsShellExecutable();
    static std::optional<QString> resolveWindowsWpdrelayPath();

    static QCoro::Task<std::optional<MissionScanRows>> scanWindowsDjiMissionsWithHelper(QStringList candidateRoots,
                                                                                        QString devicePath);
    static QCoro::Task<std::optional<bool>> windowsNativePathExists(QString devicePath, QString remotePath,
                                                                    QString kind);
    static QCoro::Task<std::optional<QByteArray>> readWindowsFileBytesWithHelper(QString devicePath,
                                                                                 QString remotePath);
    static QCoro::Task<> pushWindowsWpdFileWithRetry(Device device, QString localPath, QString remotePath);

    static bool isWindowsWpdDevice(const Device &device);
    // The device's shell path; InvalidArgumentError for a malformed id.
    static QString windowsWpdPath(const Device &device);

    static bool looksLikeAndroidPhoneStorage(const QString &root, bool windows);

    // The embedded script's text.
    static QString wpdScriptText();

    // Tests: use this platform (executable folder, current folder, environment of the
    // children, Windows or not) instead of the running one; absent restores it.
    static void setPlatformForTests(std::optional<PlatformContext> platform);
    // Tests: forget the caches and the queue (call only while no run is under way).
    static void resetForTests();

private:
    static QCoro::Task<QList<Device>> getWindowsWpdDevices();
    // kind: "file" or "dir".
    static QCoro::Task<bool> pathExists(Device device, QString remotePath, QString kind);
    static PlatformContext platform();

    LifetimeGuard m_lifetime;
};

} // namespace quorvix
