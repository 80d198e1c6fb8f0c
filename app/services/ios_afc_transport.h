#pragma once

#include "core/asset_store.h"
#include "core/platform.h"
#include "core/process_runner.h"
#include "services/device_transport.h"

#include <QRegularExpression>

#include <chrono>
#include <memory>
#include <optional>

namespace quorvix {

// What afcclient's "info" reports for a path.
struct AfcStat {
    bool isDirectory = false;
    std::optional<qint64> mtimeNanoseconds;
    std::optional<qint64> size;
};

// One parsed line of "ls -l".
struct AfcEntry {
    QString name;
    bool isDirectory = false;
};

// The size check after an upload failed: the file on the device is not the one sent.
// Callers that can tolerate this (a preview) catch it apart from other failures.
class AfcVerifyError : public ProcessError {
public:
    using ProcessError::ProcessError;
};

// Pure pieces of the AFC protocol handling, exposed for tests.
namespace ios_afc {

extern const QRegularExpression uuidPattern;
extern const QRegularExpression ansiEscapePattern;
extern const QRegularExpression longLsPattern;

// "ios-afc:<udid>" -> "<udid>"; an id without the prefix is the UDID itself.
QString udidOf(const Device &device);

// Q(p): the text in double quotes with backslashes doubled and quotes escaped.
QString quote(const QString &text);
// The inverse used on a whole command line: every quoted path becomes one argument.
QStringList splitCommandArgs(const QString &command);

QString normalizeAfcOutput(const QString &raw);

// How an answer reads. Only afcclient's own error lines are judged, so a file name in a
// listing never reads as an error, and a lost connection is never "not found".
struct AfcVerdict {
    QStringList errorLines;
    bool deviceError = false; // the client could not reach the device or the app
    bool notFound = false;
    bool alreadyExists = false;
    bool failed() const { return !errorLines.isEmpty(); }
};
AfcVerdict judge(const QString &answer);

std::optional<AfcEntry> parseLsLine(const QString &line);
// Absent when the answer holds no JSON object; throws (via the caller) on broken JSON.
enum class StatParse { ok, noStat, invalidJson };
StatParse parseStat(const QString &answer, AfcStat &out);

// Asset keys of the tools, in load order: three programs, then six libraries.
QStringList toolAssetKeys();
// Folders searched for already present tools when the preparation fails, in order.
QStringList toolSearchCandidates(const PlatformContext &platform, const QString &engineAssetFolder);

// The Apple probes' command lines (Windows).
QStringList appleUsbProbeArguments();
QList<QStringList> appleSupportQueries(); // program first, then its arguments

// Linux: an Apple device (USB vendor 05ac) listed under the sysfs USB device folder.
bool sysfsHasAppleUsbDevice(const QString &sysfsRoot);

} // namespace ios_afc

struct IosAfcOptions {
    PlatformContext platform;
    // Where the tools come from; none means only the folder search and the bare names.
    std::shared_ptr<const AssetStore> assets;
    std::optional<QString> appSupportFolder;
    // The system temporary folder (read folders are created in it).
    std::optional<QString> tempFolder;
    // The UI engine's asset folder below the executable's "data" folder.
    QString engineAssetFolder = QStringLiteral("assets");
    QString usbSysfsRoot = QStringLiteral("/sys/bus/usb/devices");
    std::chrono::milliseconds afcTimeout{30000};
    std::chrono::milliseconds missionScanTimeout{75000};
    std::chrono::milliseconds deviceListTimeout{30000};
    std::chrono::milliseconds toolTimeout{15000};
    std::chrono::milliseconds killDelay{250};
};

// The options of the running application.
IosAfcOptions defaultIosAfcOptions();

// iPhones and iPads through Apple's AFC file service, one AFC command-line tool run per
// command, inside the Documents container of one app.
class IosAfcTransport final : public DeviceTransport, public IosMissionScanner {
public:
    IosAfcTransport(QString deviceIdCommand, QString deviceNameCommand, QString afcClientCommand,
                    QString appContainerId, IosAfcOptions options = defaultIosAfcOptions());

    const QString deviceIdCommand;
    const QString deviceNameCommand;
    const QString afcClientCommand;
    const QString appContainerId;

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

    QCoro::Task<MissionScanRows> scanDjiFlyMissions(Device device) override;

    // Runs the commands one after another and joins their normalised answers.
    QCoro::Task<QString> runAfcCommands(Device device, QStringList commands,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    QCoro::Task<QString> runAfcCommand(Device device, QString command,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    QCoro::Task<std::optional<AfcStat>> stat(Device device, QString remotePath);

    // The program run for afcclient: its prepared full path, else the bare name.
    QString afcclientCmd() const;

    // The process-wide tool state (prepared once per process).
    struct ToolState {
        bool bundledToolsPrepared = false;
        std::optional<QString> windowsToolsDir;
        std::optional<QString> afcclientPath;
        std::optional<QString> ideviceIdPath;
        std::optional<QString> ideviceNamePath;
    };
    static const ToolState &toolState();
    static void resetToolStateForTests();

private:
    void ensureBundledToolsReady();
    QString toolCommand(const std::optional<QString> &path, const QString &bareName) const;
    QString toolFileName(const QString &base) const;
    QCoro::Task<bool> commandAvailable(QString program);
    QCoro::Task<ProcessResult> runTool(QString program, QStringList arguments,
                                              std::chrono::milliseconds timeout);
    QCoro::Task<std::optional<QString>> readDeviceName(QString udid);
    QCoro::Task<bool> hasLikelyAppleUsbDevice();
    QCoro::Task<bool> hasAppleMobileDeviceSupport();
    QCoro::Task<> throwIfAppleUsbPresentButSupportMissing();
    QCoro::Task<std::vector<AfcEntry>> listEntries(Device device, QString folder);
    void throwIfAfcFailed(const QString &operation, const QString &answer, const ios_afc::AfcVerdict &verdict) const;

    IosAfcOptions m_options;
};

} // namespace quorvix
