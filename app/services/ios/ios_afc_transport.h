#pragma once

#include "core/asset_store.h"
#include "core/lifetime.h"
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
class AfcVerifyError : public ProcessError {
public:
    using ProcessError::ProcessError;
};

// The device is no longer connected: the client found no such device (it was unplugged).
class AfcDeviceGoneError : public ProcessError {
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

// Colour codes removed (only for a client that colours: in a name the device sent they are
// the name's own), empty and blank lines dropped; every other line is kept verbatim (listed
// names may begin or end with blanks). crlf: the client wrote CR LF line ends (Windows), one
// CR per line is dropped.
QString normalizeAfcOutput(const QString &raw, bool crlf = false, bool colours = true);
// The client's output read as bytes, line by line: a line that is not UTF-8 (a name the
// device sent) is left out and added to skipped, shown with replacement characters.
QString decodeOutputLines(const QByteArray &output, QStringList &skipped);
// The exit code of this program's own client after an "Error:" line for part of a command
// (a device name it refused, a listed entry it could not describe).
inline constexpr int kIncompleteExitCode = 3;

// A container-relative path ("Documents/x") as the absolute path ("/Documents/x"), which
// the client resolves the same way whatever folder it starts in.
QString absoluteDevicePath(const QString &remotePath);

// How a command's standard output reads. Only the client's own error lines count, and a
// code counts only on a line that names the asked path.
struct AfcVerdict {
    QStringList errorLines;
    bool notFound = false;      // every error line says the asked path is not found (8)
    bool alreadyExists = false; // every error line says it exists (16)
    bool failed() const { return !errorLines.isEmpty(); }
};
// "ls": an error is only the exact "Error: Failed to list '<path>': <reason> (<code>)" line;
// every other line is a listed name.
AfcVerdict judgeListing(const QString &answer, const QString &askedPath);
// Every other command: any line beginning "Error: " fails it.
AfcVerdict judgeCommand(const QString &answer, const QString &askedPath);
// The client's standard error after an exit code of 0: the document-sharing failures and
// "ERROR: ..." lines mean the app's container was never reached. Empty when none.
QString connectionFailureText(const QString &stderrText);

// The first "x.y.z" after "afcclient " in "--version" output.
std::optional<QString> parseAfcclientVersion(const QString &output);
// 1.4.0 or later: JSON "info", the "(code)" error form, "get -rf" and "put -rf".
bool afcclientVersionSupported(const QString &version);

std::optional<AfcEntry> parseLsLine(const QString &line);
// Absent when the answer holds no JSON object; throws (via the caller) on broken JSON.
enum class StatParse { ok, noStat, invalidJson };
StatParse parseStat(const QString &answer, AfcStat &out);

// Off Windows: this program's own client, found before the Windows tools and a system one.
QString ownClientAssetKey();
// "--version" output of this program's own client.
bool isOwnClientVersion(const QString &output);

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

// What the tool preparation works from; copied, so the preparation outlives no transport.
struct IosToolPreparationInput;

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
        // afcclientPath is this program's own client, which never colours its output.
        bool ownClient = false;
        std::optional<QString> ideviceIdPath;
        std::optional<QString> ideviceNamePath;
    };
    static const ToolState &toolState();
    // Forgets the process-wide tool state; an in-flight preparation still completes for
    // those awaiting it.
    static void resetToolStateForTests();

private:
    // Runs the preparation once per process (its file work on a worker thread); every
    // caller during the first run awaits that same run and sees its failure.
    QCoro::Task<> ensureBundledToolsReady();
    QString toolCommand(const std::optional<QString> &path, const QString &bareName) const;
    QCoro::Task<bool> commandAvailable(QString program);
    QCoro::Task<ProcessResult> runTool(QString program, QStringList arguments,
                                              std::chrono::milliseconds timeout);
    QCoro::Task<std::optional<QString>> readDeviceName(QString udid);
    QCoro::Task<bool> hasLikelyAppleUsbDevice();
    QCoro::Task<bool> hasAppleMobileDeviceSupport();
    QCoro::Task<> throwIfAppleUsbPresentButSupportMissing();
    QCoro::Task<std::vector<AfcEntry>> listEntries(Device device, QString folder);
    // get of one file into a local path as it is (the caller owns that path), bounded by the
    // listed size.
    QCoro::Task<> pullInto(Device device, QString localPath, QString remotePath, std::optional<qint64> listedBytes);
    // The stat of a path about to be read: a folder, or a file over the KMZ limit, is refused.
    QCoro::Task<std::optional<AfcStat>> statForRead(Device device, QString remotePath);
    // After a failed transfer: whether the device is gone, as the failure or the probe
    // command run after it finds.
    QCoro::Task<bool> deviceGoneAfter(Device device, std::exception_ptr failure, QString probeCommand);
    [[noreturn]] void throwGone(const Device &device, const QString &operation, const QString &path,
                                std::exception_ptr failure) const;
    void throwIfAfcFailed(const QString &operation, const ios_afc::AfcVerdict &verdict) const;

    IosAfcOptions m_options;
    LifetimeGuard m_lifetime;
};

} // namespace quorvix
