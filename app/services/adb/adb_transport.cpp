#include "services/adb/adb_transport.h"

#include "core/clock.h"
#include "services/adb/adb_mission_streams.h"
#include "services/adb/adb_output.h"
#include "services/missions/kmz_archive.h"
#include "services/local_files.h"
#include "services/storage_work.h"
#include "services/startup_diagnostics.h"
#include "services/missions/upload_sibling.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <atomic>

namespace quorvix {

namespace {

const QString kDjiFlyPackage = QStringLiteral("dji.go.v5");
const QString kShell = QStringLiteral("shell");

struct TransportState {
    QSet<QString> djiRcControllerSerials;
    QSet<QString> sessionPreferDownloadCopySerials;
};

TransportState &classState()
{
    static TransportState s;
    return s;
}

void adbLog(const QString &message)
{
    StartupDiagnostics::instance().log(message);
}

// A phone with thousands of missions lists megabytes: its output is parsed on a worker, not
// on the window's thread. The roots parsed so far go in and come back with this output added.
QCoro::Task<std::pair<bool, QList<adb::ListedRoot>>> parsedListing(QString output, QList<adb::ListedRoot> listed)
{
    QFuture<std::pair<bool, QList<adb::ListedRoot>>> parsing =
        QtConcurrent::run([output = std::move(output), listed = std::move(listed)]() mutable {
            const bool complete = adb::parseMissionListing(output, listed);
            return std::pair{complete, std::move(listed)};
        });
    co_return co_await parsing;
}

QList<MissionFolderLister::RootListing> rootListings(const QList<adb::ListedRoot> &listed, const QStringList &roots)
{
    QList<MissionFolderLister::RootListing> out;
    out.reserve(roots.size());
    for (qsizetype i = 0; i < roots.size(); ++i) {
        MissionFolderLister::RootListing listing;
        listing.exists = listed.at(i).exists;
        // A root that is an earlier one's folder lists that root's missions.
        qsizetype from = i;
        while (listed.at(from).sameAs && *listed.at(from).sameAs < from)
            from = *listed.at(from).sameAs;
        const adb::ListedRoot &source = listed.at(from);
        listing.folders.reserve(source.folders.size());
        for (const adb::ListedMissionFolder &folder : source.folders) {
            MissionFolderLister::MissionFolder entry{folder.uuid, folder.kmzModified, folder.folderModified,
                                                     folder.kmzSize, std::nullopt};
            if (!folder.previewExtension.isEmpty())
                entry.previewPath =
                    QStringLiteral("%1/map_preview/%2/%2.%3").arg(roots.at(i), folder.uuid, folder.previewExtension);
            listing.folders << entry;
        }
        out << listing;
    }
    return out;
}

QString orUnknown(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("unknown") : value;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QStringList serialArgs(const QString &serial, QStringList rest)
{
    return QStringList{QStringLiteral("-s"), serial} + rest;
}

// The status line of a command replaces the exit code of adb's shell, which old daemons
// always report as 0; their merged error text then is the command's standard error.
AdbCommandResult judged(AdbCommandResult result)
{
    const std::optional<int> status = adb::takeStatusLine(result.stdoutText);
    if (status && result.exitCode == 0) {
        result.exitCode = *status;
        if (*status != 0 && result.stderrText.trimmed().isEmpty())
            result.stderrText = result.stdoutText;
    }
    return result;
}

// What a read prints after the file: its status line.
constexpr qint64 kReadStatusBytes = 64;

// adb push and pull print their progress only to a terminal: a transfer is given the time
// its bytes take on the slowest link, so a slow one that moves them is never cut.
AdbByteReadBounds transferBounds(qint64 bytes)
{
    return AdbByteReadBounds{0, adb_timing::transferTimeout(bytes), {}};
}

// The listing prints a line per mission: it is stopped only when no line comes, or when its
// output, held in memory until it ends, passes what some hundred thousand missions print.
const AdbByteReadBounds kListingBounds{32ll * 1024 * 1024, {}, adb_timing::commandTimeout};

// Two pushes of one process in the same millisecond must not share a temporary file.
std::atomic<quint64> g_pushSequence{0};

QString downloadTempPath()
{
    return QStringLiteral("/sdcard/Download/.quorvix_push_%1_%2_%3.tmp")
        .arg(QString::number(Clock::instance().now().toMSecsSinceEpoch()),
             QString::number(QCoreApplication::applicationPid()), QString::number(++g_pushSequence));
}

} // namespace

AdbTransport::AdbTransport(QString adbCommand) : m_adbCommand(std::move(adbCommand)) {}

bool AdbTransport::isDjiRcControllerSerial(const QString &serial)
{
    return classState().djiRcControllerSerials.contains(serial);
}

bool AdbTransport::prefersDownloadCopy(const QString &serial)
{
    return classState().sessionPreferDownloadCopySerials.contains(serial);
}

void AdbTransport::resetClassStateForTests()
{
    classState() = TransportState{};
    AdbCommandRunner::resetForTests();
}

QCoro::Task<AdbCommandResult> AdbTransport::runShell(QString serial, QString command)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(serial, {kShell, command});
    AdbCommandResult result = co_await runAdb(args);
    life.check();
    co_return result;
}

QCoro::Task<QList<Device>> AdbTransport::getConnectedDevices()
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args{QStringLiteral("devices"), QStringLiteral("-l")};
    const AdbCommandResult result = co_await runAdb(args);
    life.check();
    throwIfFailed(result, args);

    QList<Device> devices;
    QSet<QString> controllers;
    for (const adb::ListedDevice &listed : adb::parseDeviceList(result.stdoutText)) {
        if (listed.rcPro2)
            adbLog(QStringLiteral("[ADB] detected RC Pro 2 on ADB: serial=%1 model=%2 device=%3")
                       .arg(listed.serial, orUnknown(listed.model), orUnknown(listed.deviceCode)));
        else if (listed.djiRc)
            adbLog(QStringLiteral("[ADB] detected DJI RC controller on ADB: serial=%1 model=%2 device=%3")
                       .arg(listed.serial, orUnknown(listed.model), orUnknown(listed.deviceCode)));
        if (listed.djiRc)
            controllers.insert(listed.serial);
        devices << Device{listed.serial, listed.displayName(), ConnectionType::adb};
    }
    classState().djiRcControllerSerials = controllers;
    QList<Device> named = co_await withFriendlyNames(devices);
    life.check();
    co_return named;
}

QCoro::Task<QList<Device>> AdbTransport::withFriendlyNames(QList<Device> devices)
{
    static const QStringList queries{QStringLiteral("settings get global device_name"),
                                     QStringLiteral("settings get secure bluetooth_name"),
                                     QStringLiteral("getprop persist.sys.device_name"),
                                     QStringLiteral("getprop ro.config.marketing_name")};
    const LifetimeToken life = m_lifetime.token();
    QList<Device> out;
    for (const Device &device : devices) {
        Device named = device;
        for (const QString &query : queries) {
            const AdbCommandResult result = co_await runShell(device.id, query);
            life.check();
            if (result.exitCode != 0)
                continue;
            const std::optional<QString> name = adb::sanitizeDeviceName(result.stdoutText);
            if (!name)
                continue;
            adbLog(QStringLiteral("[ADB] friendly name for %1 resolved via %2: %3").arg(device.id, quoted(query), *name));
            named = device.withName(*name);
            break;
        }
        out << named;
    }
    co_return out;
}

QCoro::Task<QStringList> AdbTransport::listDirectories(Device device, QString remoteDir)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(device.id, {kShell, adb::listDirectoriesCommand(remoteDir)});
    const AdbCommandResult result = co_await runAdb(args);
    life.check();
    throwIfFailed(result, args);
    co_return adb::parseDirectoryNames(result.stdoutText);
}

QCoro::Task<bool> AdbTransport::fileExists(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QString test = adb::fileTestCommand(remotePath);
    const AdbCommandResult result = co_await runShell(device.id, adb::withEchoAnswer(test));
    life.check();
    throwIfFailed(result, serialArgs(device.id, {kShell, test}));
    co_return adb::parseTestAnswer(result.stdoutText);
}

QCoro::Task<bool> AdbTransport::directoryExists(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QString test = adb::directoryTestCommand(remotePath);
    const AdbCommandResult result = co_await runShell(device.id, adb::withEchoAnswer(test));
    life.check();
    throwIfFailed(result, serialArgs(device.id, {kShell, test}));
    co_return adb::parseTestAnswer(result.stdoutText);
}

QCoro::Task<> AdbTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    // adb pull removes its destination before it writes, and removes what it wrote when the
    // transfer fails: it writes into a private folder, and the file replaces the caller's
    // only once it is complete.
    // The file steps run on the local-file workers: the move into the caller's folder is a
    // whole copy when that folder lies on another file system (or a share).
    QString stagingPath;
    {
        auto creating = storage_work::onLocalWorker(QDir::tempPath(),
                                                    [] { return local_files::createStagingFolder(QStringLiteral("adb")); });
        stagingPath = co_await std::move(creating);
        life.check();
    }
    storage_work::FolderCleanupLater staging{stagingPath};
    const QString staged = QDir(staging.path).filePath(QFileInfo(localPath).fileName());
    // adb's own order: remote first, then local.
    const QStringList args = serialArgs(device.id, {QStringLiteral("pull"), remotePath, staged});
    // A file that is not there has no size; its pull fails at once.
    const std::optional<qint64> size = co_await readRemoteFileSize(device.id, remotePath);
    life.check();
    auto pulling = storage_work::removingFolderAfter(&staging, [this, life, args, staged, localPath, size]() -> QCoro::Task<> {
        const AdbCommandResult result = co_await AdbCommandRunner::runAdbWithin(args, transferBounds(size.value_or(0)));
        life.check();
        throwIfFailed(result, args);
        auto moving = storage_work::onLocalWorker(storage_work::parentFolder(localPath), [staged, localPath, args] {
            if (!QFileInfo(staged).isFile())
                throw ProcessError(QStringLiteral("adb"), args, QStringLiteral("adb pull wrote no file"), 1);
            local_files::createParentFolders(localPath);
            local_files::moveFileReplacing(staged, localPath);
        });
        co_await std::move(moving);
    });
    co_await std::move(pulling);
    life.check();
}

QCoro::Task<> AdbTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QString serial = device.id;
    if (isDjiRcControllerSerial(serial) && adb::isControllerMissionFile(remotePath)) {
        adbLog(QStringLiteral("[ADB] force cat-overwrite strategy on %1 (rc_pro_2)").arg(remotePath));
        co_await pushFileViaDownloadCopy(serial, localPath, remotePath, true);
        life.check();
        co_return;
    }
    if (prefersDownloadCopy(serial) && adb::isAppDataPath(remotePath)) {
        adbLog(QStringLiteral("[ADB] session workaround active on %1: direct push skipped for %2").arg(serial, remotePath));
        co_await pushFileViaDownloadCopy(serial, localPath, remotePath, false);
        life.check();
        co_return;
    }

    // The push writes a sibling, never the mission itself: adbd removes a half-pushed file
    // when its link drops, and whatever ends the run leaves the old file or the new one.
    const QString upload = upload_sibling::pathFor(remotePath);
    const QStringList args = serialArgs(serial, {QStringLiteral("push"), localPath, upload});
    const AdbCommandResult result =
        co_await AdbCommandRunner::runAdbWithin(args, transferBounds(QFileInfo(localPath).size()));
    life.check();
    if (result.exitCode == 0) {
        const AdbCommandResult committed = co_await runShell(
            serial, adb::commitUploadCommand(upload, remotePath, QFileInfo(localPath).size()));
        life.check();
        co_await verifyRemoteWrite(serial, localPath, remotePath, committed);
        life.check();
        co_return;
    }
    const QString stderrText = result.stderrText.trimmed();
    const QString stdoutText = result.stdoutText.trimmed();
    if (!adb::directPushRefused(remotePath, stderrText, stdoutText)) {
        throwIfFailed(result, args, adb::mtpHintForStderr(stderrText));
        co_return;
    }
    adbLog(QStringLiteral("[ADB] push fallback on %1 (exit=%2) stderr=%3 stdout=%4")
               .arg(remotePath, QString::number(result.exitCode), quoted(stderrText), quoted(stdoutText)));
    co_await pushFileViaDownloadCopy(serial, localPath, remotePath, false);
    life.check();
    auto &preferred = classState().sessionPreferDownloadCopySerials;
    if (!preferred.contains(serial)) {
        preferred.insert(serial);
        adbLog(QStringLiteral("[ADB] enabling session workaround for %1 after fallback success: direct push failed "
                              "(exit=%2) stderr=%3 stdout=%4")
                   .arg(serial, QString::number(result.exitCode), quoted(stderrText), quoted(stdoutText)));
    }
}

QCoro::Task<> AdbTransport::pushFileViaDownloadCopy(QString serial, QString localPath, QString remotePath, bool catOnly)
{
    const LifetimeToken life = m_lifetime.token();
    const QString tempPath = downloadTempPath();
    const QStringList pushArgs = serialArgs(serial, {QStringLiteral("push"), localPath, tempPath});
    const AdbByteReadBounds bounds = transferBounds(QFileInfo(localPath).size());
    const AdbCommandResult pushed = co_await AdbCommandRunner::runAdbWithin(pushArgs, bounds);
    life.check();
    throwIfFailed(pushed, pushArgs);

    // One command copies into the sibling, removes the temporary file whatever the copy gave,
    // and renames the sibling over the mission.
    const QString upload = upload_sibling::pathFor(remotePath);
    const QStringList copyArgs = serialArgs(
        serial, {kShell, adb::copyFromTempCommand(tempPath, upload, remotePath, QFileInfo(localPath).size(), catOnly)});
    // The device copies the same bytes once more.
    const AdbCommandResult copiedRaw = co_await AdbCommandRunner::runAdbWithin(copyArgs, bounds);
    life.check();
    const AdbCommandResult copied = judged(copiedRaw);
    // A copy that failed is its own error; one that worked is judged by its rename.
    if (!adb::parseCommittedUpload(copied.stdoutText).reached)
        throwIfFailed(copied, copyArgs, adb::mtpHintForStderr(copied.stderrText.trimmed()));
    co_await verifyRemoteWrite(serial, localPath, remotePath, copiedRaw);
    life.check();
}

QCoro::Task<> AdbTransport::verifyRemoteWrite(QString serial, QString localPath, QString remotePath,
                                              AdbCommandResult committed)
{
    const LifetimeToken life = m_lifetime.token();
    const qint64 localSize = QFileInfo(localPath).size();
    const AdbCommandResult judgedRun = judged(committed);
    const adb::CommittedUpload upload = adb::parseCommittedUpload(judgedRun.stdoutText);
    const std::optional<qint64> remoteSize = upload.size;
    if (judgedRun.exitCode == 0 && remoteSize && *remoteSize > 0 && *remoteSize == localSize) {
        adbLog(QStringLiteral("[ADB] write verified for %1: local=%2 remote=%3")
                   .arg(remotePath, QString::number(localSize), QString::number(*remoteSize)));
        co_await logMissionArtifactSnapshot(serial, remotePath);
        life.check();
        co_return;
    }
    const QString what = QStringLiteral("ADB write verification failed for %1: local=%2 remote=%3")
                             .arg(remotePath, QString::number(localSize),
                                  remoteSize ? QString::number(*remoteSize) : QStringLiteral("missing"));
    adbLog(QStringLiteral("[ADB] ") + what);
    QString message = what + QStringLiteral("\nHint: if ADB write is unreliable on this device, prefer MTP mode.");
    if (upload.folder)
        message += QStringLiteral("\nA folder stands at %1; nothing was written inside it").arg(remotePath);
    throw ProcessError(QStringLiteral("adb"), serialArgs(serial, {QStringLiteral("push"), localPath, remotePath}), message, 1);
}

QCoro::Task<std::optional<qint64>> AdbTransport::readRemoteFileSize(QString serial, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    try {
        const AdbCommandResult result = co_await runShell(serial, adb::remoteSizeCommand(remotePath));
        life.check();
        if (result.exitCode == 0)
            co_return adb::parseSize(result.stdoutText);
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        // A size that cannot be read is absent; the caller decides what that means.
    }
    co_return std::nullopt;
}

QCoro::Task<> AdbTransport::logMissionArtifactSnapshot(QString serial, QString remotePath)
{
    const std::optional<adb::SnapshotPlan> plan = adb::snapshotPlan(remotePath);
    if (!plan)
        co_return;
    const LifetimeToken life = m_lifetime.token();
    QStringList entries;
    for (const QString &path : plan->paths) {
        const std::optional<qint64> size = co_await readRemoteFileSize(serial, path);
        life.check();
        entries << QString::number(size.value_or(0)) + QStringLiteral("B:") + path;
    }
    adbLog(QStringLiteral("[ADB] snapshot %1 for %2 -> %3").arg(plan->kind, remotePath, entries.join(QStringLiteral(" | "))));
}

QCoro::Task<std::optional<QByteArray>> AdbTransport::readFileBytes(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    // exec-out is byte-exact on every platform but has no exit status of the device command
    // and merges its standard error: the command says itself how the read went.
    const QStringList args = serialArgs(device.id, {QStringLiteral("exec-out"), adb::readFileCommand(remotePath)});
    // No file the program reads whole is larger than a KMZ may be: a read that goes on past
    // that (a device file without end) fails instead of filling the memory.
    const AdbByteReadBounds bounds{kKmzMaxFileBytes + kReadStatusBytes, adb_timing::commandTimeout, {}};
    const AdbCommandResult result = co_await AdbCommandRunner::runAdbBytes(args, bounds);
    life.check();
    throwIfFailed(result, args);
    const adb::ReadOutput read = adb::parseReadOutput(result.stdoutBytes);
    switch (read.status) {
    case adb::ReadOutput::Status::file:
        if (read.bytes.isEmpty())
            co_return std::nullopt;
        co_return read.bytes;
    case adb::ReadOutput::Status::absent:
        co_return std::nullopt;
    case adb::ReadOutput::Status::failed:
        throw ProcessError(QStringLiteral("adb"), args,
                           QStringLiteral("Cannot read %1 on the device (status %2)").arg(remotePath, read.detail), 1);
    case adb::ReadOutput::Status::unknown:
        break;
    }
    throw ProcessError(QStringLiteral("adb"), args,
                       read.detail.isEmpty() ? QStringLiteral("ADB read ended without a status") : read.detail, 1);
}

QCoro::Task<QList<MissionFolderLister::RootListing>> AdbTransport::listMissionFolders(Device device, QStringList roots)
{
    const LifetimeToken life = m_lifetime.token();
    QList<adb::ListedRoot> listed(roots.size());
    QList<QList<int>> members;
    const QStringList commands = adb::missionListingCommands(roots, &members);
    // A listing that stalls keeps the roots it got through; the others are left out.
    QList<int> leftOut;
    std::optional<ProcessError> stall;
    for (qsizetype c = 0; c < commands.size(); ++c) {
        const QStringList args = serialArgs(device.id, {kShell, commands.at(c)});
        const AdbCommandResult result = co_await AdbCommandRunner::runAdbWithin(args, kListingBounds);
        life.check();
        if (result.stalled) {
            // Only whole lines count: a cut one may be the start of another.
            QByteArray lines = result.stdoutBytes;
            lines.truncate(lines.lastIndexOf('\n') + 1);
            listed = (co_await parsedListing(QString::fromUtf8(lines), std::move(listed))).second;
            life.check();
            for (int i : members.value(c))
                if (!listed.at(i).finished)
                    leftOut << i;
            if (!stall)
                stall.emplace(QStringLiteral("adb"), args, AdbCommandRunner::failureText(result, args), result.exitCode);
            continue;
        }
        throwIfFailed(result, args);
        // An old daemon reports every shell as a success: only the end line says the device
        // got through the whole listing.
        auto [complete, parsed] = co_await parsedListing(result.stdoutText, std::move(listed));
        life.check();
        listed = std::move(parsed);
        if (!complete)
            throw ProcessError(QStringLiteral("adb"), args, QStringLiteral("ADB mission listing ended early"), 1);
    }
    for (qsizetype i = 0; i < listed.size(); ++i)
        if (listed.at(i).sameAs && leftOut.contains(*listed.at(i).sameAs) && !leftOut.contains(int(i)))
            leftOut << int(i);
    for (int i : leftOut)
        listed[i] = adb::ListedRoot{};
    if (stall) {
        qsizetype kept = 0;
        for (const adb::ListedRoot &root : listed)
            kept += root.folders.size();
        // Nothing got through: the device is not answering, which the caller must hear of.
        if (kept == 0)
            throw *stall;
        std::sort(leftOut.begin(), leftOut.end());
        QStringList names;
        for (int i : leftOut)
            names << roots.at(i);
        adbLog(QStringLiteral("[ADB] mission listing on %1 stalled: %2 mission(s) listed, %3 folder(s) left out: %4")
                   .arg(device.id, QString::number(kept), QString::number(leftOut.size()),
                        names.join(QStringLiteral(", "))));
    }
    QFuture<QList<RootListing>> assembling = QtConcurrent::run(
        [listed = std::move(listed), roots = std::move(roots)] { return rootListings(listed, roots); });
    co_return co_await assembling;
}

QCoro::Task<MissionFolderLister::ByteRun> AdbTransport::runByteCommand(Device device, QString command,
                                                                      AdbByteReadBounds bounds)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(device.id, {QStringLiteral("exec-out"), command});
    AdbCommandResult result = co_await AdbCommandRunner::runAdbBytes(args, bounds);
    life.check();
    ByteRun run;
    run.finished = result.exitCode == 0;
    if (!run.finished)
        run.failure = AdbCommandRunner::failureText(result, args);
    run.bytes = std::move(result.stdoutBytes);
    co_return run;
}

QCoro::Task<> AdbTransport::deleteFile(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(device.id, {kShell, adb::deleteFileCommand(remotePath)});
    const AdbCommandResult resultRaw = co_await runAdb(args);
    const AdbCommandResult result = judged(resultRaw);
    life.check();
    throwIfFailed(result, args);
}

QCoro::Task<> AdbTransport::createDirectory(Device device, QString remoteDir)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(device.id, {kShell, adb::createDirectoryCommand(remoteDir)});
    const AdbCommandResult resultRaw = co_await runAdb(args);
    const AdbCommandResult result = judged(resultRaw);
    life.check();
    throwIfFailed(result, args);
}

QCoro::Task<std::optional<QDateTime>> AdbTransport::getLastModified(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(device.id, {kShell, adb::lastModifiedCommand(remotePath)});
    const AdbCommandResult result = co_await runAdb(args);
    life.check();
    throwIfFailed(result, args);
    co_return adb::parseEpochSeconds(result.stdoutText);
}

QCoro::Task<> AdbTransport::setFileModifiedNow(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(device.id, {kShell, adb::touchCommand(remotePath)});
    const AdbCommandResult result = co_await runAdb(args);
    life.check();
    throwIfFailed(result, args);
}

QCoro::Task<bool> AdbTransport::isPackageOpen(QString serial)
{
    const LifetimeToken life = m_lifetime.token();
    try {
        const QStringList args = serialArgs(serial, {kShell, QStringLiteral("pidof"), kDjiFlyPackage});
        const AdbCommandResult pid = co_await runAdb(args);
        life.check();
        if (pid.exitCode == 0 && !pid.stdoutText.trimmed().isEmpty())
            co_return true;
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        // A command that cannot run fails its test; the next test decides.
    }
    const bool foreground = co_await isPackageInForeground(serial);
    life.check();
    co_return foreground;
}

QCoro::Task<bool> AdbTransport::isPackageInForeground(QString serial)
{
    const LifetimeToken life = m_lifetime.token();
    try {
        const QStringList activityArgs =
            serialArgs(serial, {kShell, QStringLiteral("dumpsys"), QStringLiteral("activity"), QStringLiteral("activities")});
        const AdbCommandResult activities = co_await runAdb(activityArgs);
        life.check();
        if (activities.exitCode == 0 && adb::activityDumpShowsPackage(activities.stdoutText, kDjiFlyPackage))
            co_return true;
        const QStringList windowArgs =
            serialArgs(serial, {kShell, QStringLiteral("dumpsys"), QStringLiteral("window"), QStringLiteral("windows")});
        const AdbCommandResult windows = co_await runAdb(windowArgs);
        life.check();
        if (windows.exitCode == 0 && adb::windowDumpShowsPackage(windows.stdoutText, kDjiFlyPackage))
            co_return true;
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        // A command that cannot run fails its test.
    }
    co_return false;
}

QCoro::Task<> AdbTransport::forceStopPackage(QString serial)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList args = serialArgs(serial, {kShell, QStringLiteral("am"), QStringLiteral("force-stop"), kDjiFlyPackage});
    const AdbCommandResult result = co_await runAdb(args);
    life.check();
    throwIfFailed(result, args);
}

} // namespace quorvix
