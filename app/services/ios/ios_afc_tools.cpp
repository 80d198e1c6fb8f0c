/*
 * Prepares the command-line tools the transport runs, once per process, and probes for a connected
 * device and its system support. ensureBundledToolsReady starts prepareTools, whose file work runs
 * on a worker thread. Off Windows that work installs the program's own client from the asset
 * store. Otherwise, or when that fails, it copies the whole bundled tool set into the application
 * support folder, and failing that it looks for tools in candidate folders. Back on the awaiting
 * thread, the found paths go into the shared ToolState, the client is tried with --version, and a
 * failure reaches the callers waiting on that attempt.
 */
#include "services/ios/ios_afc_transport.h"
#include "services/ios/ios_afc_transport_p.h"

#include "core/paths.h"
#include "core/shared_future.h"
#include "services/missions/kmz_archive.h"
#include "services/local_files.h"
#include "services/storage_work.h"
#include "services/startup_diagnostics.h"
#include "services/missions/upload_sibling.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

namespace quorvix {

using ios_afc::logLine;
using ios_afc::wholeSeconds;

namespace {

// Asset keys share this prefix; prepareToolFiles writes each asset under the part of its key after
// the last '/', so the key's folders never reach disk.
const QString kAssetFolder = QStringLiteral("asset/native_tools/windows/");

// A function-local static, so every transport in the process shares one tool state. Only
// prepareTools writes it, resetToolStateForTests clears it, and toolState() hands out a read-only
// view.
IosAfcTransport::ToolState &mutableToolState()
{
    static IosAfcTransport::ToolState state;
    return state;
}

// An asset the store does not have: the tools are simply not part of this build.
struct AssetMissing {
    QString key;
};


} // namespace

namespace ios_afc {

// The pattern is not anchored, so the first x.y.z after "afcclient " anywhere in the output
// counts: "afcclient 1.4.0-dev" yields "1.4.0", while "afcclient 1.4" yields nothing.
std::optional<QString> parseAfcclientVersion(const QString &output)
{
    static const QRegularExpression pattern(QStringLiteral("afcclient (\\d+\\.\\d+\\.\\d+)"));
    const auto match = pattern.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

// Compares the three parts as numbers, not as text. "1.10.0" becomes [1,10,0], which is not below
// [1,4,0], so it passes, while "1.3.9" fails. A part that is not a number counts as 0, and a
// version with other than three parts fails outright.
bool afcclientVersionSupported(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return false;
    const QList<int> have{parts.at(0).toInt(), parts.at(1).toInt(), parts.at(2).toInt()};
    const QList<int> need{1, 4, 0};
    return !std::lexicographical_compare(have.begin(), have.end(), need.begin(), need.end());
}

// Consulted only off Windows, where prepareToolFiles installs this asset as the client.
QString ownClientAssetKey()
{
    return QStringLiteral("asset/native_tools/linux/afcclient");
}

// The program's own client is recognised by this prefix on its --version output; checkOwnAfcclient
// logs the word that follows it.
bool isOwnClientVersion(const QString &output)
{
    return output.startsWith(QLatin1String("quorvix-afcclient "));
}

// The three executables come first: prepareToolFiles indexes the loaded contents in parallel with
// these keys and marks only the first three as executable.
QStringList toolAssetKeys()
{
    QStringList keys;
    for (const char *name : {"afcclient.exe", "idevice_id.exe", "idevicename.exe", "libimobiledevice-1.0.dll",
                             "libusbmuxd-2.0.dll", "libimobiledevice-glue-1.0.dll", "libplist-2.0.dll",
                             "libssl-3-x64.dll", "libcrypto-3-x64.dll"})
        keys << kAssetFolder + QLatin1String(name);
    return keys;
}

// Searched in this order, and the first folder holding all three executables wins. The first five
// end in asset/native_tools/windows under the executable's folder, the current folder, or a Debug
// or Release runner build; the last one has no such tail.
QStringList toolSearchCandidates(const PlatformContext &p, const QString &engineAssetFolder)
{
    const QStringList tail{QStringLiteral("asset"), QStringLiteral("native_tools"), QStringLiteral("windows")};
    const QStringList buildRunner{QStringLiteral("build"), QStringLiteral("windows"), QStringLiteral("x64"),
                                  QStringLiteral("runner")};
    const QString data = QStringLiteral("data");
    return {
        p.join(QStringList{p.executableDir, data, engineAssetFolder} + tail),
        p.join(QStringList{p.executableDir} + tail),
        p.join(QStringList{p.currentDir} + tail),
        p.join(QStringList{p.currentDir} + buildRunner + QStringList{QStringLiteral("Debug"), data, engineAssetFolder}
               + tail),
        p.join(QStringList{p.currentDir} + buildRunner
               + QStringList{QStringLiteral("Release"), data, engineAssetFolder} + tail),
        p.join({p.currentDir, QStringLiteral(".tools"), QStringLiteral("libimobiledevice-win")}),
    };
}

// PowerShell runs without a profile and prints the friendly name of the first present device whose
// name, instance id or manufacturer matches. hasLikelyAppleUsbDevice then looks for words in that
// name, and an empty answer means no device.
QStringList appleUsbProbeArguments()
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
            QStringLiteral("Get-PnpDevice -PresentOnly | Where-Object { ($_.FriendlyName -match 'iPhone|iPad|Apple') "
                           "-or ($_.InstanceId -match 'VID_05AC') -or ($_.Manufacturer -match 'Apple') } | "
                           "Select-Object -First 1 -ExpandProperty FriendlyName")};
}

// Each entry is a program followed by its arguments, which hasAppleMobileDeviceSupport splits with
// first() and mid(1). There are two service lookups under different names, then a recursive search
// of both uninstall registry views for the product name.
QList<QStringList> appleSupportQueries()
{
    const QString sc = QStringLiteral("sc");
    const QString reg = QStringLiteral("reg");
    const QString query = QStringLiteral("query");
    const QString uninstallTail = QStringLiteral("Microsoft\\Windows\\CurrentVersion\\Uninstall");
    const QString product = QStringLiteral("Apple Mobile Device Support");
    return {
        {sc, query, QStringLiteral("Apple Mobile Device Service")},
        {sc, query, QStringLiteral("AppleMobileDeviceService")},
        {reg, query, QStringLiteral("HKLM\\SOFTWARE\\WOW6432Node\\") + uninstallTail, QStringLiteral("/s"),
         QStringLiteral("/f"), product},
        {reg, query, QStringLiteral("HKLM\\SOFTWARE\\") + uninstallTail, QStringLiteral("/s"), QStringLiteral("/f"),
         product},
    };
}

// Each subfolder of the root is checked. Its idVendor file, trimmed and lower-cased, is compared
// with the same vendor value the Windows probe matches as VID_05AC. Unreadable or missing files
// are skipped, and a missing root lists nothing, which gives false.
bool sysfsHasAppleUsbDevice(const QString &sysfsRoot)
{
    const QDir root(sysfsRoot);
    for (const QString &entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile vendor(root.filePath(entry + QStringLiteral("/idVendor")));
        if (vendor.open(QIODevice::ReadOnly) && vendor.readAll().trimmed().toLower() == "05ac")
            return true;
    }
    return false;
}

} // namespace ios_afc

// Assets are read from the folder of the running executable. The support and temporary folders are
// optional, and their absence becomes an error only in the steps that need them.
IosAfcOptions defaultIosAfcOptions()
{
    IosAfcOptions options;
    options.platform = currentPlatform();
    options.assets = std::make_shared<FolderAssetStore>(QCoreApplication::applicationDirPath());
    options.appSupportFolder = appSupportFolder();
    options.tempFolder = privateTempFolder();
    return options;
}

// Passed by value into prepareTools, so the preparation coroutine holds its own copy of the
// options and command names rather than references into the transport that started it.
struct IosToolPreparationInput {
    PlatformContext platform;
    std::shared_ptr<const AssetStore> assets;
    std::optional<QString> appSupportFolder;
    QString engineAssetFolder;
    QString afcClientCommand;
    QString deviceIdCommand;
    QString deviceNameCommand;
    std::chrono::milliseconds toolTimeout{15000};
    std::chrono::milliseconds killDelay{250};
};

namespace {

// Appended on every platform, since the files it names are the bundled and searched Windows
// executables.
QString exeName(const QString &base)
{
    return base + QStringLiteral(".exe");
}

// What the file work of the preparation found, handed back to the event loop's thread,
// which alone touches the tool state and the log.
struct ToolFilesOutcome {
    IosAfcTransport::ToolState paths;
    // afcclientPath is this program's own client.
    bool ownClient = false;
    QStringList logLines;
    // Text of a step that failed but was followed by a fallback. prepareTools logs it as an error
    // while the preparation itself still succeeds.
    std::optional<QString> setupError;
    // A failure of the whole preparation, such as no support folder or a tools folder that cannot
    // be made. prepareTools rethrows it only after it has recorded the paths and logged.
    std::exception_ptr failure;
};

// A target that exists with the same bytes is left alone; any other is written whole.
void writeToolFile(const QString &target, const QByteArray &bytes, bool executable)
{
    QFile existing(target);
    if (existing.size() == bytes.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes)
        return;
    existing.close();
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw FileSystemError(QStringLiteral("Cannot write tool file"), target, std::nullopt, out.errorString());
    if (executable)
        QFile::setPermissions(target, QFile::permissions(target) | QFile::ExeOwner);
}

// Runs on a worker thread: loads, compares and writes the bundled tools, or looks for tools
// that are already in place.
ToolFilesOutcome prepareToolFiles(const IosToolPreparationInput &in)
{
    ToolFilesOutcome outcome;
    const PlatformContext &p = in.platform;
    try {
        if (!in.appSupportFolder)
            throw FileSystemError(QStringLiteral("No application support folder"), QString());
        // Off Windows the program ships its own client (the distributions' libimobiledevice
        // has none before 1.4.0); the device tools are the system's.
        if (!p.windows) {
            std::optional<QByteArray> own;
            try {
                own = in.assets ? in.assets->load(ios_afc::ownClientAssetKey()) : std::nullopt;
            } catch (...) {
                outcome.setupError = currentErrorText();
            }
            // A missing own-client asset, or one whose load threw, falls through to the bundled
            // set.
            if (own) {
                const QString dir = p.join({*in.appSupportFolder, QStringLiteral("native_tools_ios_linux")});
                if (!QDir().mkpath(dir))
                    throw FileSystemError(QStringLiteral("Cannot create the tools folder"), dir);
                const QString target = p.join({dir, in.afcClientCommand});
                try {
                    writeToolFile(target, *own, true);
                    outcome.paths.afcclientPath = target;
                    outcome.ownClient = true;
                    outcome.logLines << QStringLiteral("own AFC client ready at ") + target;
                    return outcome;
                } catch (...) {
                    outcome.setupError = currentErrorText();
                }
            }
        }
        const QString dir = p.join({*in.appSupportFolder, QStringLiteral("native_tools_ios_windows")});
        // The folder is made only by a build that ships the tools.
        const QStringList keys = ios_afc::toolAssetKeys();
        QList<QByteArray> contents;
        bool shipped = false;
        try {
            for (const QString &key : keys) {
                std::optional<QByteArray> bytes = in.assets ? in.assets->load(key) : std::nullopt;
                // One missing asset stops the loading and nothing is written, so the set is
                // installed only whole.
                if (!bytes)
                    throw AssetMissing{key};
                contents << std::move(*bytes);
            }
            shipped = true;
        } catch (const AssetMissing &) {
            // Not shipped with this build: look for tools that are already in place.
        } catch (...) {
            outcome.setupError = currentErrorText();
        }
        if (shipped) {
            if (!QDir().mkpath(dir))
                throw FileSystemError(QStringLiteral("Cannot create the tools folder"), dir);
            try {
                for (qsizetype i = 0; i < keys.size(); ++i) {
                    const QString target = p.join({dir, keys.at(i).section(QLatin1Char('/'), -1)});
                    // Each file is named after the last part of its key, so
                    // asset/native_tools/windows/afcclient.exe becomes afcclient.exe in dir. Off
                    // Windows the first three keys, the executables, also get the execute bit.
                    writeToolFile(target, contents.at(i), !p.windows && i < 3);
                }
                outcome.paths.windowsToolsDir = dir;
                // These paths assume that each command's base name plus ".exe" matches a shipped
                // file name.
                outcome.paths.afcclientPath = p.join({dir, exeName(in.afcClientCommand)});
                outcome.paths.ideviceIdPath = p.join({dir, exeName(in.deviceIdCommand)});
                outcome.paths.ideviceNamePath = p.join({dir, exeName(in.deviceNameCommand)});
                outcome.logLines << QStringLiteral("bundled Windows tools ready at ") + dir;
                return outcome;
            } catch (...) {
                outcome.setupError = currentErrorText();
            }
        }
    } catch (...) {
        outcome.failure = std::current_exception();
        return outcome;
    }

    // Reached when neither source returned. If no candidate holds all three files, the paths stay
    // empty and the tools are later run by their bare command names.
    for (const QString &folder : ios_afc::toolSearchCandidates(p, in.engineAssetFolder)) {
        const QString afc = p.join({folder, exeName(in.afcClientCommand)});
        const QString id = p.join({folder, exeName(in.deviceIdCommand)});
        const QString name = p.join({folder, exeName(in.deviceNameCommand)});
        if (QFileInfo(afc).isFile() && QFileInfo(id).isFile() && QFileInfo(name).isFile()) {
            outcome.paths.windowsToolsDir = folder;
            outcome.paths.afcclientPath = afc;
            outcome.paths.ideviceIdPath = id;
            outcome.paths.ideviceNamePath = name;
            outcome.logLines << QStringLiteral("Windows tools discovered at ") + folder;
            break;
        }
    }
    return outcome;
}

// A --version run with the preparation's timeout, kill delay and environment, shared by both
// client checks.
ProcessRequest versionRequest(const IosToolPreparationInput &in, const QString &program)
{
    ProcessRequest request;
    request.program = program;
    request.arguments = QStringList{QStringLiteral("--version")};
    request.timeout = in.toolTimeout;
    request.killDelay = in.killDelay;
    request.environment = in.platform.environment;
    return request;
}

// The client's features this transport relies on came with 1.4.0; an older one would
// answer every listing with nothing, so the log says why.
QCoro::Task<> checkAfcclientVersion(IosToolPreparationInput in, QString program, std::optional<QString> toolsDir)
{
    ProcessRequest request = versionRequest(in, program);
    // As in runAfcCommands, a known tools folder goes in front of the search path, so the client
    // is checked in the same setting as later commands.
    if (toolsDir && !toolsDir->isEmpty())
        request.pathPrefix = QStringList{*toolsDir};
    const ProcessResult result = co_await runProcess(std::move(request));
    const QString needed = QStringLiteral("afcclient 1.4.0 or later is needed for iPhone and iPad access; ");
    if (!result.started) {
        logLine(needed + QStringLiteral("%1 could not be started: %2").arg(program, result.errorString));
        co_return;
    }
    const QString output = QString::fromUtf8(result.stdoutBytes).trimmed();
    // A run that timed out or crashed is treated as giving no version, whatever it printed.
    const std::optional<QString> version =
        result.timedOut || result.crashed ? std::nullopt : ios_afc::parseAfcclientVersion(output);
    if (!version || !ios_afc::afcclientVersionSupported(*version)) {
        // Only the first line of the answer is logged.
        logLine(needed + QStringLiteral("%1 --version answered \"%2\"").arg(program, output.section(QLatin1Char('\n'), 0, 0)));
        co_return;
    }
    logLine(QStringLiteral("afcclient ") + *version);
}

// Returns true only for a client that started, ended by itself with exit code 0, and printed the
// own-client prefix. For any other, the first line of its combined output, or the start error, is
// logged.
QCoro::Task<bool> checkOwnAfcclient(IosToolPreparationInput in, QString program)
{
    const ProcessResult result = co_await runProcess(versionRequest(in, program));
    const QString output = QString::fromUtf8(result.stdoutBytes).trimmed();
    if (result.started && !result.timedOut && !result.crashed && result.exitCode == 0
        && ios_afc::isOwnClientVersion(output)) {
        logLine(QStringLiteral("own AFC client %1 at %2").arg(output.section(QLatin1Char(' '), 1, 1), program));
        co_return true;
    }
    const QString answer = result.started ? QString::fromUtf8(result.stdoutBytes + result.stderrBytes).trimmed()
                                          : result.errorString;
    logLine(QStringLiteral("own AFC client at %1 does not run (%2); a system afcclient is tried instead")
                .arg(program, answer.section(QLatin1Char('\n'), 0, 0)));
    co_return false;
}

// Runs prepareToolFiles on a thread-pool thread. Back on the awaiting thread it copies the found
// paths into the shared state and writes the log before any check, so both are in place even when
// the preparation's failure is rethrown at the end.
QCoro::Task<> prepareTools(IosToolPreparationInput in)
{
    QFuture<ToolFilesOutcome> work = QtConcurrent::run(&prepareToolFiles, in);
    ToolFilesOutcome outcome = co_await work;

    IosAfcTransport::ToolState &state = mutableToolState();
    state.windowsToolsDir = outcome.paths.windowsToolsDir;
    state.afcclientPath = outcome.paths.afcclientPath;
    state.ideviceIdPath = outcome.paths.ideviceIdPath;
    state.ideviceNamePath = outcome.paths.ideviceNamePath;
    // ownClient becomes true only after the copy has been run and has answered as the program's
    // own client.
    state.ownClient = false;
    if (outcome.setupError)
        StartupDiagnostics::instance().logError(QStringLiteral("[IOS-AFC] bundled Windows tool setup failed"),
                                                *outcome.setupError);
    for (const QString &line : outcome.logLines)
        logLine(line);

    if (outcome.ownClient) {
        QCoro::Task<bool> ownCheck = checkOwnAfcclient(in, *state.afcclientPath);
        // A copy that does not run (the system library missing) gives way to a system client.
        if (!co_await std::move(ownCheck))
            state.afcclientPath.reset();
        else
            state.ownClient = true;
    }
    // Reached without an own client, or after the own copy failed and its path was cleared. In
    // that case the bare command name is checked, so a system client takes over. A failing version
    // check is only logged and never stops the preparation.
    if (!outcome.ownClient || !state.afcclientPath) {
        const QString afcclient = state.afcclientPath && !state.afcclientPath->isEmpty() ? *state.afcclientPath
                                                                                         : in.afcClientCommand;
        QCoro::Task<> versionCheck = checkAfcclientVersion(in, afcclient, state.windowsToolsDir);
        co_await std::move(versionCheck);
    }
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
}

// The single preparation attempt of the process, shared by every transport; resetToolStateForTests
// replaces it with an empty one.
SharedFuture<void> &toolPreparation()
{
    static SharedFuture<void> preparation;
    return preparation;
}

} // namespace

IosAfcTransport::IosAfcTransport(QString deviceIdCommand_, QString deviceNameCommand_, QString afcClientCommand_,
                                 QString appContainerId_, IosAfcOptions options)
    : deviceIdCommand(std::move(deviceIdCommand_)), deviceNameCommand(std::move(deviceNameCommand_)),
      afcClientCommand(std::move(afcClientCommand_)), appContainerId(std::move(appContainerId_)),
      m_options(std::move(options))
{
}

const IosAfcTransport::ToolState &IosAfcTransport::toolState()
{
    return mutableToolState();
}

// Also clears bundledToolsPrepared, so the next ensureBundledToolsReady starts a fresh
// preparation.
void IosAfcTransport::resetToolStateForTests()
{
    mutableToolState() = ToolState{};
    toolPreparation() = SharedFuture<void>{};
}

// An absent or empty recorded path means the preparation placed no such tool, so the bare name is
// used.
QString IosAfcTransport::toolCommand(const std::optional<QString> &path, const QString &bareName) const
{
    return path && !path->isEmpty() ? *path : bareName;
}

QString IosAfcTransport::afcclientCmd() const
{
    return toolCommand(toolState().afcclientPath, afcClientCommand);
}

// bundledToolsPrepared is set synchronously before the preparation starts. A caller arriving
// meanwhile therefore finds it set and waits on the same SharedFuture instead of starting a second
// attempt. The lifetime check after the wait stops a transport that went away during it.
QCoro::Task<> IosAfcTransport::ensureBundledToolsReady()
{
    const LifetimeToken life = m_lifetime.token();
    SharedFuture<void> &preparation = toolPreparation();
    bool started = false;
    if (!mutableToolState().bundledToolsPrepared) {
        mutableToolState().bundledToolsPrepared = true;
        IosToolPreparationInput in{m_options.platform, m_options.assets, m_options.appSupportFolder,
                                   m_options.engineAssetFolder, afcClientCommand, deviceIdCommand,
                                   deviceNameCommand, m_options.toolTimeout, m_options.killDelay};
        preparation = SharedFuture<void>::start(prepareTools(std::move(in)));
        started = true;
    }
    // Attempted once per process: a failure reaches those that waited for that attempt.
    if (!preparation.isValid() || (!started && preparation.isDone()))
        co_return;
    // Copied, so the wait keeps its own handle even if toolPreparation() is replaced meanwhile, as
    // resetToolStateForTests does.
    const SharedFuture<void> running = preparation;
    QCoro::Task<> waiting = running.wait();
    co_await std::move(waiting);
    life.check();
}

// A start failure is thrown with code 127. A timeout is returned, not thrown, with exit code 124
// and a message in stderr, so callers that only test exitCode see it as failed. Other exit codes
// and crashes are left to the caller.
QCoro::Task<ProcessResult> IosAfcTransport::runTool(QString program, QStringList arguments,
                                                    std::chrono::milliseconds timeout)
{
    const LifetimeToken life = m_lifetime.token();
    ProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.timeout = timeout;
    request.killDelay = m_options.killDelay;
    request.environment = m_options.platform.environment;
    ProcessResult result = co_await runProcess(std::move(request));
    life.check();
    if (!result.started)
        throw ProcessError(program, arguments, QStringLiteral("Cannot start %1: %2").arg(program, result.errorString),
                           127);
    if (result.timedOut) {
        result.exitCode = 124;
        result.stderrBytes = QStringLiteral("Command timeout after %1s").arg(wholeSeconds(timeout)).toUtf8();
    }
    co_return result;
}

// Answers in one of three ways. A name with a path separator must be an existing file; off Windows
// the name must resolve to something other than itself; on Windows, where must exit with 0.
// AbandonedError passes through, and any other failure, a timed-out where included, reads as not
// available.
QCoro::Task<bool> IosAfcTransport::commandAvailable(QString program)
{
    const LifetimeToken life = m_lifetime.token();
    try {
        if (program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')))
            co_return QFileInfo(program).isFile();
        if (!m_options.platform.windows)
            co_return resolveProgram(program, {}, m_options.platform.environment) != program;
        const QStringList arguments{program};
        const ProcessResult result = co_await runTool(QStringLiteral("where"), arguments, m_options.toolTimeout);
        life.check();
        co_return result.exitCode == 0 && !result.crashed;
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        co_return false;
    }
}

// Gives nothing, rather than an error, when the name tool is missing, fails, crashes or prints
// only blanks; getConnectedDevices then shows the udid instead.
QCoro::Task<std::optional<QString>> IosAfcTransport::readDeviceName(QString udid)
{
    const LifetimeToken life = m_lifetime.token();
    const QString program = toolCommand(toolState().ideviceNamePath, deviceNameCommand);
    const bool available = co_await commandAvailable(program);
    life.check();
    if (!available)
        co_return std::nullopt;
    const QStringList arguments{QStringLiteral("-u"), udid};
    const ProcessResult result = co_await runTool(program, arguments, m_options.toolTimeout);
    life.check();
    if (result.exitCode != 0 || result.crashed)
        co_return std::nullopt;
    const std::optional<QString> text = result.stdoutText();
    if (!text || text->trimmed().isEmpty())
        co_return std::nullopt;
    co_return text->trimmed();
}

// Off Windows a sysfs scan answers. On Windows the PowerShell probe's lower-cased output is
// searched for three words, and a probe that fails, crashes or cannot run reads as no device.
QCoro::Task<bool> IosAfcTransport::hasLikelyAppleUsbDevice()
{
    if (!m_options.platform.windows)
        co_return ios_afc::sysfsHasAppleUsbDevice(m_options.usbSysfsRoot);
    const LifetimeToken life = m_lifetime.token();
    try {
        const QStringList arguments = ios_afc::appleUsbProbeArguments();
        const ProcessResult result = co_await runTool(QStringLiteral("powershell"), arguments, m_options.toolTimeout);
        life.check();
        if (result.exitCode != 0 || result.crashed)
            co_return false;
        // Only ASCII words are looked for; a device name in the console code page must not
        // hide the device.
        const QString text = QString::fromUtf8(result.stdoutBytes).trimmed().toLower();
        co_return text.contains(QLatin1String("iphone")) || text.contains(QLatin1String("ipad"))
            || text.contains(QLatin1String("apple"));
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        co_return false;
    }
}

// Queries run one after another and stop at the first that exits with 0. One that cannot be run is
// skipped after a lifetime check, and when none succeeds the support counts as missing.
QCoro::Task<bool> IosAfcTransport::hasAppleMobileDeviceSupport()
{
    const LifetimeToken life = m_lifetime.token();
    for (const QStringList &query : ios_afc::appleSupportQueries()) {
        try {
            const QStringList arguments = query.mid(1);
            const ProcessResult result = co_await runTool(query.first(), arguments, m_options.toolTimeout);
            life.check();
            if (result.exitCode == 0 && !result.crashed)
                co_return true;
        } catch (const AbandonedError &) {
            throw;
        } catch (...) {
            life.check();
        }
    }
    co_return false;
}

// Throws only on Windows and only when a device seems present yet no query finds its support;
// without a device the support queries are never run.
QCoro::Task<> IosAfcTransport::throwIfAppleUsbPresentButSupportMissing()
{
    // Elsewhere the system's usbmux service reaches the device; there is no driver to install.
    if (!m_options.platform.windows)
        co_return;
    const LifetimeToken life = m_lifetime.token();
    const bool apple = co_await hasLikelyAppleUsbDevice();
    life.check();
    if (!apple)
        co_return;
    const bool support = co_await hasAppleMobileDeviceSupport();
    life.check();
    if (!support)
        throw DeviceStateError(iosAppleSupportMissingMessage());
}

} // namespace quorvix
