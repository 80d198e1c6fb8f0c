/*
 * Names, claims and sweeps what overwrites and downloads leave on disk, with the process id in
 * every name so that a later start can tell an ended run's leftovers from those of a live one.
 * claimPendingBackupPath reserves a backup file before the device is read, and keepBackup renames
 * it into its kept form. At start, sweepEarlierRuns keeps the pending backups of ended runs and
 * removes their scratch folders. HomePageState::sweepEarlierRunLeftovers runs that sweep on
 * workers, with the missions folder's part queued apart from the rest so that a stalled share
 * delays only its own turn.
 */
#include "ui/home/home_leftovers.h"

#include "core/detached_task.h"
#include "core/errors.h"
#include "core/platform.h"
#include "services/local_files.h"
#include "services/storage_work.h"
#include "ui/home/home_files.h"
#include "ui/home/home_page_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace quorvix::leftovers {

namespace {

using local_files::ScratchPlace;

const QString kOverwriteKind = QStringLiteral("overwrite");
const QString kDownloadKind = QStringLiteral("download");
const QString kPendingSuffix = QStringLiteral(".pending");

// What the transports leave in the private temporary folder and beside a download's target.
const QStringList kPrivateKinds{kOverwriteKind, QStringLiteral("adb"), QStringLiteral("mtp"), QStringLiteral("ios")};
const QStringList kBesideKinds{kDownloadKind, QStringLiteral("get")};

// Decimal pid text. The same text goes into staging templates and pending names, where the sweep
// reads it back.
QString pidText()
{
    return QString::number(QCoreApplication::applicationPid());
}

// The folders of these kinds in folder whose process has ended.
QStringList foldersOfEndedRuns(const QString &folder, ScratchPlace place, const QStringList &kinds)
{
    QStringList ended;
    const QDir dir(folder);
    // "*quorvix-*" matches both "quorvix-overwrite-..." and the hidden ".quorvix-download-..."
    // names, so Hidden is needed. Linked folders are never listed. parseScratchName then decides,
    // and a folder is returned only when its name parses, its kind is listed and processIsRunning
    // says its pid is not running.
    const QStringList names = dir.entryList({QStringLiteral("*quorvix-*")},
                                            QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : names) {
        const std::optional<local_files::ScratchName> parsed = local_files::parseScratchName(name, place);
        if (parsed && kinds.contains(parsed->kind) && !processIsRunning(parsed->pid))
            ended << dir.filePath(name);
    }
    return ended;
}

void removeFolders(const QStringList &folders, SweepResult &result, const local_files::NameFilter &takes = {},
                   const QString &unlessHolding = {})
{
    for (const QString &folder : folders) {
        // A folder that holds the unlessHolding file is left whole. In the private folder that
        // file is a staged device backup, the only copy of the device's mission.
        if (!unlessHolding.isEmpty() && QFileInfo::exists(QDir(folder).filePath(unlessHolding)))
            continue;
        // Only folders that removeFolderTree reports as removed are recorded. The takes filter
        // limits which files it may delete.
        if (local_files::removeFolderTree(folder, takes))
            result.removedFolders << folder;
    }
}

} // namespace

QString stagingFolderTemplate()
{
    // Example: pid 4321 gives "quorvix-overwrite-4321-XXXXXX", which QTemporaryDir completes with
    // random characters. "overwrite" is in kPrivateKinds, so the sweep finds the folder once that
    // run has ended.
    return QStringLiteral("quorvix-%1-%2-XXXXXX").arg(kOverwriteKind, pidText());
}

QString createDownloadFolder(const QString &parent)
{
    return local_files::createScratchFolder(parent, ScratchPlace::besideUserFiles, kDownloadKind);
}

QString stagedBackupName()
{
    return QStringLiteral("device_backup.kmz");
}

QString backupFolder(const QString &supportFolder)
{
    return homefiles::joinPath(supportFolder, QStringLiteral("overwrite_backups"));
}

namespace {
QString numberedPendingBackupPath(const QString &folder, const QString &uuid, const QDateTime &now, int n)
{
    const QString base = uuid + QLatin1Char('_') + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Example, n 2 and pid 4321: "<uuid>_<stamp>-2.4321.pending". With n 0 there is no counter.
    // The pid sits just before ".pending", where keepBackup and the sweep read it.
    const QString name = n == 0 ? base : QStringLiteral("%1-%2").arg(base).arg(n);
    return homefiles::joinPath(folder, name + QLatin1Char('.') + pidText() + kPendingSuffix);
}
} // namespace

std::optional<QString> claimPendingBackupPath(const QString &folder, const QString &uuid, const QDateTime &now)
{
    // Up to 1000 numbers are tried for the same second before the claim gives up.
    constexpr int kMaxTaken = 1000;
    for (int n = 0; n < kMaxTaken; ++n) {
        const QString path = numberedPendingBackupPath(folder, uuid, now, n);
        QFile file(path);
        // NewOnly makes the open fail when the name exists, so creating the empty file is what
        // claims the name, even against another send in the same second.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return path;
        // The open failed but nothing is there, not even a dangling link. The cause is then a
        // folder that takes no new file rather than a taken name, so further numbers would fail
        // too.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return std::nullopt;
    }
    return std::nullopt;
}

QString keepBackup(const QString &pendingPath)
{
    // Strips ".<pid>.pending": "<uuid>_<stamp>-2.4321.pending" becomes "<uuid>_<stamp>-2".
    // moveToFreeName then adds ".kmz" under a name not yet taken.
    static const QRegularExpression pending(QStringLiteral("^(.+)\\.\\d+\\.pending$"));
    const QFileInfo info(pendingPath);
    const QRegularExpressionMatch match = pending.match(info.fileName());
    if (!match.hasMatch())
        throw InvalidArgumentError(QStringLiteral("Not a pending backup: %1").arg(pendingPath));
    return homefiles::moveToFreeName(pendingPath, homefiles::joinPath(info.path(), match.captured(1)),
                                     QStringLiteral(".kmz"));
}

SweepResult sweepEarlierRuns(const std::optional<QString> &backupsFolder, const std::optional<QString> &temporaryFolder,
                             const std::optional<QString> &localFolder)
{
    SweepResult result;
    if (backupsFolder) {
        // First: a backup moved aside by a write that ended goes back, to be kept below.
        local_files::sweepPartialFiles(*backupsFolder);
        // The pid is limited to 1–10 digits so that toLongLong can read it. Names that do not
        // match are left as they are.
        static const QRegularExpression pending(QStringLiteral("^.+\\.(\\d{1,10})\\.pending$"));
        const QDir dir(*backupsFolder);
        for (const QString &name : dir.entryList({QStringLiteral("*") + kPendingSuffix}, QDir::Files)) {
            const QRegularExpressionMatch match = pending.match(name);
            // A backup whose pid is still running belongs to a live overwrite and is not touched.
            if (!match.hasMatch() || processIsRunning(match.captured(1).toLongLong()))
                continue;
            // A name claimed for a backup whose copy never came holds nothing to keep.
            if (QFileInfo(dir.filePath(name)).size() == 0) {
                QFile::remove(dir.filePath(name));
                continue;
            }
            try {
                result.keptBackups << keepBackup(dir.filePath(name));
            } catch (const std::exception &) {
                // Left pending: the next start tries again.
            }
        }
    }
    // Beside the user's files only the kinds of file a download leaves are taken.
    if (backupsFolder)
        removeFolders(foldersOfEndedRuns(*backupsFolder, ScratchPlace::besideUserFiles, kBesideKinds), result,
                      local_files::isOwnFileKind);
    // In the private folder every file kind is removed (takes is empty), but staging folders that
    // hold the staged backup are skipped.
    if (temporaryFolder)
        removeFolders(foldersOfEndedRuns(*temporaryFolder, ScratchPlace::privateFolder, kPrivateKinds), result, {},
                      stagedBackupName());
    if (localFolder) {
        removeFolders(foldersOfEndedRuns(*localFolder, ScratchPlace::besideUserFiles, kBesideKinds), result,
                      local_files::isOwnFileKind);
        // The missions folder's partial files are swept after the download folders there.
        local_files::sweepPartialFiles(*localFolder);
    }
    return result;
}

} // namespace quorvix::leftovers

namespace quorvix {

// The backups folder is used only when the support folder resolves. A temporary-folder lookup that
// throws just leaves that folder unswept.
QCoro::Task<> HomePageState::sweepEarlierRunLeftovers(bool waitForLocalFolder)
{
    const LifetimeToken life = lifetime.token();
    std::optional<QString> backups;
    if (const std::optional<QString> support = resolveAppSupportBaseDir())
        backups = leftovers::backupFolder(*support);
    std::optional<QString> temporary;
    try {
        if (services.paths)
            temporary = services.paths->temporaryFolder();
    } catch (const std::exception &) {
    }
    // On workers: the folders may be large, or on a slow drive.
    const auto sweepOnWorker = [](std::optional<QString> backups,
                                  std::optional<QString> temporary) -> QFuture<leftovers::SweepResult> {
        return QtConcurrent::run(&homefiles::localFileWorkers(), [backups, temporary]() {
            try {
                // Errors are swallowed here so the awaited future always yields a result; an empty
                // result logs nothing.
                return leftovers::sweepEarlierRuns(backups, temporary, std::nullopt);
            } catch (...) {
                return leftovers::SweepResult{};
            }
        });
    };
    // The missions folder's sweep takes its turn with the folder's other work: on a share that
    // stopped answering it holds no second worker.
    std::optional<QCoro::Task<>> local;
    if (localFolderPath) {
        local.emplace(storage_work::onLocalWorker(*localFolderPath, [folder = *localFolderPath] {
            try {
                leftovers::sweepEarlierRuns(std::nullopt, std::nullopt, folder);
            } catch (...) {
            }
        }));
        // When the caller does not wait, the local sweep runs detached. Resetting local keeps the
        // end of this coroutine from awaiting it.
        if (!waitForLocalFolder) {
            startDetached(std::move(*local), QStringLiteral("Local folder sweep"));
            local.reset();
        }
    }
    // Runs alongside the local folder's sweep. Only this sweep's kept backups are logged.
    QFuture<leftovers::SweepResult> sweeping = sweepOnWorker(backups, temporary);
    const leftovers::SweepResult result = co_await sweeping;
    life.check();
    for (const QString &kept : result.keptBackups)
        log(QStringLiteral("Device mission backup kept: %1").arg(kept));
    // Only when the caller waits does this coroutine's completion also cover the missions folder's
    // sweep.
    if (local) {
        co_await std::move(*local);
        life.check();
    }
}

} // namespace quorvix
