#pragma once

#include "core/errors.h"
#include "models/device.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <exception>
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
