#pragma once

#include "core/errors.h"
#include "services/adb/adb_command_runner.h"
#include "models/device.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace quorvix {

// The two recognised iOS conditions.
inline constexpr const char *kIosToolsMissingCode = "IOS_AFC_WINDOWS_TOOLS_MISSING";
inline constexpr const char *kIosAppleSupportMissingCode = "IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING";
QString iosToolsMissingMessage();
QString iosAppleSupportMissingMessage();
// Markers are recognised anywhere in an error's text form.
bool hasIosToolsMissingMarker(const QString &errorText);
bool hasIosAppleSupportMissingMarker(const QString &errorText);

// The interface of a transport. Remote paths use "/" separators; local paths come
// first in pullFile and pushFile. Arguments are taken by value: they must survive
// every suspension of the operation.
class DeviceTransport {
public:
    virtual ~DeviceTransport() = default;

    virtual QCoro::Task<QList<Device>> getConnectedDevices() = 0;
    virtual QCoro::Task<QStringList> listDirectories(Device device, QString remoteDir) = 0;
    virtual QCoro::Task<bool> fileExists(Device device, QString remotePath) = 0;
    virtual QCoro::Task<bool> directoryExists(Device device, QString remotePath) = 0;
    virtual QCoro::Task<> pullFile(Device device, QString localPath, QString remotePath) = 0;
    virtual QCoro::Task<> pushFile(Device device, QString localPath, QString remotePath) = 0;
    virtual QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString remotePath) = 0;
    virtual QCoro::Task<> deleteFile(Device device, QString remotePath) = 0;
    virtual QCoro::Task<> createDirectory(Device device, QString remoteDir) = 0;
    virtual QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString remotePath) = 0;
    virtual QCoro::Task<> setFileModifiedNow(Device device, QString remotePath) = 0;
};

} // namespace quorvix

#include "models/mission_scan_row.h"

namespace quorvix {

// Batch mission scans that only some transports offer; the mission catalogue tests for
// them with dynamic_cast. MtpTransport implements the first, IosAfcTransport the second.
class WpdMissionScanner {
public:
    virtual ~WpdMissionScanner() = default;
    virtual QCoro::Task<MissionScanRows> scanWindowsDjiMissions(Device device, QStringList candidateRoots) = 0;
};

class IosMissionScanner {
public:
    virtual ~IosMissionScanner() = default;
    virtual QCoro::Task<MissionScanRows> scanDjiFlyMissions(Device device) = 0;
};

} // namespace quorvix

namespace quorvix {

// The catalogue's folder walk in a few runs, for transports where every call is a round trip
// to the device (adb): all waypoint roots listed at once, and many KMZs read in one stream
// (AdbMissionReader builds the streams and reads them). The catalogue walks folder by folder
// over a transport that does not offer it.
class MissionFolderLister {
public:
    // A folder "<root>/<uuid>" that holds "<uuid>.kmz".
    struct MissionFolder {
        QString uuid;
        std::optional<QDateTime> kmzModified;
        std::optional<QDateTime> folderModified;
        std::optional<qint64> kmzSize;
        // The first of "<root>/map_preview/<uuid>/<uuid>.jpg", ".jpeg", ".png" that is a file.
        std::optional<QString> previewPath;
    };
    struct RootListing {
        bool exists = false;
        QList<MissionFolder> folders; // in the device's listing order
    };
    // What one run of a device command that prints bytes gave.
    struct ByteRun {
        QByteArray bytes; // as far as they came, also when the run failed
        bool finished = false;
        QString failure; // why it did not finish: names the command and what came, never the bytes
    };

    virtual ~MissionFolderLister() = default;
    // One listing per root, in the order of the roots.
    virtual QCoro::Task<QList<RootListing>> listMissionFolders(Device device, QStringList roots) = 0;
    // Runs one device command line whose output is bytes, within the bounds. A failure of the
    // run is reported in the result, not thrown.
    virtual QCoro::Task<ByteRun> runByteCommand(Device device, QString command, AdbByteReadBounds bounds) = 0;
};

} // namespace quorvix

namespace quorvix {

// The catalogue's folder walk over mounted storage, where every file call is a round trip to
// the phone: a root's mission folders come from one listing of it, the previews from one
// listing of its "map_preview" and one of each mission's preview folder, and each KMZ is
// looked at, never read. MtpTransport offers it for mount-root storage.
class MountMissionWalker {
public:
    struct Folder {
        QString uuid; // "<root>/<uuid>" holds the file "<uuid>.kmz"
        QDateTime modified; // the KMZ's
        // The first of "<root>/map_preview/<uuid>/<uuid>.jpg", ".jpeg", ".png" that is a file.
        std::optional<QString> previewPath;
        // Why the folder is left out when one of its files fails (a link out of the storage).
        std::optional<QString> failure;
        // The mission file had been moved aside by a write that ended between its renames and
        // was put back under its name.
        bool putBack = false;
    };
    struct RootWalk {
        bool exists = false;
        QList<Folder> folders; // in listing order, as far as the walk came
        // The storage stopped answering (a call made no progress for the mount's stall
        // bound): its error, and the mission folders of the listing that were not looked at.
        std::optional<QString> stopped;
        qsizetype leftOut = 0;
    };
    using NameFilter = std::function<bool(const QString &name)>;

    virtual ~MountMissionWalker() = default;
    // Only the folders whose name isMissionFolder takes are looked at. progress is called on
    // the event loop whenever a piece of the walk returned.
    virtual QCoro::Task<RootWalk> walkMissionRoot(Device device, QString root, NameFilter isMissionFolder,
                                                  std::function<void()> progress) = 0;
};

} // namespace quorvix
