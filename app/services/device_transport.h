#pragma once

#include "models/device.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace quorvix {

// Base of every failure the transports raise. text() is the error's text form; it always
// contains the message, is what the home screen shows as {error}, and is what the iOS
// markers are searched in.
class QuorvixError : public std::exception {
public:
    explicit QuorvixError(QString message) : m_message(std::move(message)) {}
    const QString &message() const { return m_message; }
    virtual QString text() const = 0;
    const char *what() const noexcept override;

protected:
    QString m_message;

private:
    mutable QByteArray m_what;
};

// A child process failed, timed out or reported an error (ADB and iOS transports).
class ProcessError : public QuorvixError {
public:
    ProcessError(QString executable, QStringList arguments, QString message, int errorCode);
    const QString &executable() const { return m_executable; }
    const QStringList &arguments() const { return m_arguments; }
    int errorCode() const { return m_errorCode; }
    QString text() const override;

private:
    QString m_executable;
    QStringList m_arguments;
    int m_errorCode;
};

class DeviceStateError : public QuorvixError {
public:
    using QuorvixError::QuorvixError;
    QString text() const override;
};

class FileSystemError : public QuorvixError {
public:
    FileSystemError(QString message, QString path, std::optional<int> osErrorCode = std::nullopt,
                    QString osErrorText = {});
    const QString &path() const { return m_path; }
    std::optional<int> osErrorCode() const { return m_osErrorCode; }
    const QString &osErrorText() const { return m_osErrorText; }
    QString text() const override;

private:
    QString m_path;
    std::optional<int> m_osErrorCode;
    QString m_osErrorText;
};

class InvalidArgumentError : public QuorvixError {
public:
    using QuorvixError::QuorvixError;
    QString text() const override;
};

// A plain failure whose text form is "Exception: <message>".
class GenericError : public QuorvixError {
public:
    using QuorvixError::QuorvixError;
    QString text() const override;
};

// Text form of whatever exception is being handled (a QuorvixError's text(), else what()).
QString currentErrorText();
QString errorText(const std::exception &error);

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
