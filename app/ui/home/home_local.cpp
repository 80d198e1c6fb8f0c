/*
 * Chooses, remembers and scans the folder of local KMZ missions. initLocalFolder takes the saved
 * folder, else the first existing of four home folders, else a new temporary one, then persists it
 * and starts scanLocalMissions. A scan checks the folder, lists candidate files on a worker,
 * inspects each file on a worker, and badges and sorts the result on another worker. After each
 * await, the scan rechecks its generation number and the current folder path, so only the newest
 * scan of the current folder replaces the list. The static path helpers turn file locations into
 * short directory labels that tell missions of different subfolders apart.
 */
#include "ui/home/home_page_state.h"

#include "core/detached_task.h"
#include "core/errors.h"
#include "core/setting_file.h"
#include "core/with_timeout.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "services/local_files.h"
#include "services/storage_work.h"
#include "ui/home/home_files.h"
#include "ui/home/home_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <deque>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace quorvix {

using homefiles::joinPath;

namespace {

// The saved folder path is kept in this file as UTF-8 text.
const QString kLocalFolderPreferenceFile = QStringLiteral("local_missions_folder_path.txt");
// How long the start waits for a folder to answer whether it exists.
constexpr std::chrono::milliseconds kFolderCheckWait{2000};
// Depth counts folders below the chosen one: the chosen folder is depth 0 and the deepest folder
// listed is depth 5.
constexpr int kMaxScanDepth = 5;

// Expects a lowercased name. Empty names, names that start with a dot, and the listed system,
// build and cache folders are never descended into.
bool isSkippedFolderName(const QString &lowerName)
{
    static const QStringList skipped{
        QStringLiteral("$recycle.bin"),  QStringLiteral("build"),
        QStringLiteral("cache"),         QStringLiteral("caches"),
        QStringLiteral("node_modules"),  QStringLiteral("program files"),
        QStringLiteral("program files (x86)"), QStringLiteral("system volume information"),
        QStringLiteral("temp"),          QStringLiteral("tmp"),
        QStringLiteral("windows"),
    };
    return lowerName.isEmpty() || lowerName.startsWith(QLatin1Char('.')) || skipped.contains(lowerName);
}

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

// Exactly a drive letter, a colon and one separator, such as "C:\", which is the form
// trimTrailingPathSeparators must not shorten.
bool isDriveWithOneSeparator(const QString &text)
{
    return text.size() == 3 && text[0].isLetter() && text[1] == QLatin1Char(':') && isSeparator(text[2]);
}

// One candidate file as a worker saw it.
struct InspectedFile {
    // notAMission also covers a file that could not be read at all. tooLarge covers both the size
    // limit and a parser's limits.
    enum class Kind { mission, notAMission, tooLarge };
    Kind kind = Kind::notAMission;
    QDateTime modified;
    qint64 size = 0;
    // Set only for a mission.
    std::optional<int> waypointCount;
    // Why a file over a reader's limit is left out (tooLarge only).
    KmzOverLimit overLimit = KmzOverLimit::none;
};

InspectedFile inspectMissionFile(const QString &path)
{
    try {
        const QFileInfo info(path);
        // Starts as not a mission, with the file's time and size. The aggregate order is kind,
        // modified, size, waypointCount.
        InspectedFile file{InspectedFile::Kind::notAMission, info.lastModified(), info.size(), std::nullopt};
        // A file this large is no mission; it is never opened.
        if (file.size > kKmzMaxFileBytes) {
            file.kind = InspectedFile::Kind::tooLarge;
            return file;
        }
        // An invalid file with no over-limit reason stays notAMission and is left out without a
        // log line.
        const WaypointInspection inspection = KmzWaypointParser::inspectFile(path);
        if (inspection.valid) {
            file.kind = InspectedFile::Kind::mission;
            file.waypointCount = inspection.waypointCount;
        } else if (inspection.overLimit != KmzOverLimit::none) {
            file.kind = InspectedFile::Kind::tooLarge;
            file.overLimit = inspection.overLimit;
        }
        return file;
    } catch (...) {
        // Any failure reads as a non-mission with no time and zero size.
        return {};
    }
}

bool isMissionFileName(const QString &name)
{
    // Matches ".kmz" in any letter case.
    return name.endsWith(QLatin1String(".kmz"), Qt::CaseInsensitive);
}

QString fingerprintOf(const InspectedFile &file)
{
    // Built from modification time and size. A later scan compares it to decide whether a file's
    // cached previews still hold.
    return homefiles::fileFingerprint(file.modified, file.size);
}

} // namespace

QCoro::Task<> HomePageState::initLocalFolder(bool waitForFirstScan)
{
    const LifetimeToken life = lifetime.token();
    auto resolving = initLocalFolderPreferenceFile();
    co_await std::move(resolving);
    life.check();
    auto loading = loadPersistedLocalFolderPath();
    std::optional<QString> chosen = co_await std::move(loading);
    life.check();
    if (chosen)
        log(QStringLiteral("Using saved local missions folder: %1").arg(*chosen));

    // Empty when there is no path service; the two home-based candidates are then skipped.
    const QString home = services.paths ? services.paths->homeFolder().trimmed() : QString();
    // Each candidate is looked at on a worker; one that does not answer in time is passed by.
    const auto existingFolder = [this](QString folder) -> QCoro::Task<std::optional<QString>> {
        auto checking = folderAnswer(folder);
        const FolderAnswer answer = co_await std::move(checking);
        // A candidate that does not answer within 2 s is logged and passed by, like an absent one.
        if (answer == FolderAnswer::notAnswering)
            log(QStringLiteral("Local folder not answering: %1").arg(folder));
        co_return answer == FolderAnswer::folder ? std::optional<QString>(folder) : std::nullopt;
    };
    // Calls the given HomePaths lookup. A missing service, a thrown error or a blank answer is
    // logged and yields nothing.
    const auto platformFolder = [this](QString (HomePaths::*lookup)(), const QString &what) -> std::optional<QString> {
        try {
            if (!services.paths)
                throw GenericError(QStringLiteral("no folder lookup is available"));
            const QString folder = (services.paths->*lookup)();
            if (folder.trimmed().isEmpty())
                throw GenericError(QStringLiteral("the platform gave no folder"));
            return folder;
        } catch (const std::exception &error) {
            log(QStringLiteral("%1 directory unavailable: %2").arg(what, errorText(error)));
            return std::nullopt;
        }
    };
    // The platform names its folders whether or not they were ever made; one that is not
    // there gives way to the next candidate.
    const std::vector<std::function<std::optional<QString>()>> candidates{
        [&] { return home.isEmpty() ? std::nullopt : std::optional<QString>(joinPath(home, QStringLiteral("Downloads"))); },
        [&] { return platformFolder(&HomePaths::downloadsFolder, QStringLiteral("Downloads")); },
        [&] { return home.isEmpty() ? std::nullopt : std::optional<QString>(joinPath(home, QStringLiteral("Documents"))); },
        [&] { return platformFolder(&HomePaths::documentsFolder, QStringLiteral("Documents")); },
    };
    for (const auto &candidate : candidates) {
        // A saved folder that loaded skips every candidate.
        if (chosen)
            break;
        if (const std::optional<QString> folder = candidate()) {
            auto checking = existingFolder(*folder);
            chosen = co_await std::move(checking);
            life.check();
        }
    }
    if (!chosen) {
        // QDir::tempPath stays the root when the path service is missing or its lookup throws.
        QString root = QDir::tempPath();
        try {
            if (services.paths)
                root = services.paths->temporaryFolder();
        } catch (const std::exception &) {
        }
        auto making = storage_work::onLocalWorker(root, [root] {
            QTemporaryDir temporary(joinPath(root, QStringLiteral("quorvix_local_XXXXXX")));
            // The folder outlives the QTemporaryDir so it can serve as the missions folder. If
            // none can be made, FileSystemError is thrown.
            temporary.setAutoRemove(false);
            if (!temporary.isValid())
                throw FileSystemError(QStringLiteral("Cannot create a temporary local missions folder"), root);
            return temporary.path();
        });
        chosen = co_await std::move(making);
        life.check();
        log(QStringLiteral("Using temporary local missions folder: %1").arg(*chosen));
    }

    // The folder is set and shown before it is persisted and scanned.
    localFolderPath = chosen;
    rebuild();
    auto persisting = persistLocalFolderPath(*chosen);
    co_await std::move(persisting);
    life.check();
    // When the caller does not wait, the first scan runs detached.
    if (!waitForFirstScan) {
        startDetached(scanLocalMissions(), QStringLiteral("Local mission scan"));
        co_return;
    }
    auto scanning = scanLocalMissions();
    co_await std::move(scanning);
}

QCoro::Task<> HomePageState::initLocalFolderPreferenceFile()
{
    localFolderPreferenceFile = resolvePreferenceFile(kLocalFolderPreferenceFile);
    co_return;
}

QCoro::Task<std::optional<QString>> HomePageState::loadPersistedLocalFolderPath()
{
    if (!localFolderPreferenceFile)
        co_return std::nullopt;
    const std::optional<QByteArray> saved = readSettingFile(*localFolderPreferenceFile);
    if (!saved)
        co_return std::nullopt;
    // The file's text is trimmed, and an empty file counts as no saved folder.
    const QString path = QString::fromUtf8(*saved).trimmed();
    if (path.isEmpty())
        co_return std::nullopt;
    const LifetimeToken life = lifetime.token();
    auto checking = folderAnswer(path);
    const FolderAnswer answer = co_await std::move(checking);
    life.check();
    if (answer == FolderAnswer::folder)
        co_return path;
    if (answer == FolderAnswer::notAnswering) {
        // A share away from its network: the folder stays the user's choice, and its scan
        // waits for the check that runs on.
        const QString message = homeText(services, QStringLiteral("localFolderNotAnswering"), {{QStringLiteral("path"), path}});
        log(message);
        showSnackBar(message, SnackDuration::failure);
        co_return path;
    }
    // Only an absent folder is logged; a failed check gives nothing, silently.
    if (answer == FolderAnswer::absent)
        log(QStringLiteral("Saved local folder does not exist anymore: %1").arg(path));
    co_return std::nullopt;
}

QCoro::Task<HomePageState::FolderAnswer> HomePageState::folderAnswer(QString path)
{
    try {
        // The isDir test runs on the folder's local worker, bounded to 2 s. When the bound passes,
        // waitAtMost gives no value.
        auto checking = waitAtMost(storage_work::onLocalWorker(path, [path] { return QFileInfo(path).isDir(); }),
                                   kFolderCheckWait);
        const std::optional<bool> isDir = co_await std::move(checking);
        if (!isDir)
            co_return FolderAnswer::notAnswering;
        co_return *isDir ? FolderAnswer::folder : FolderAnswer::absent;
    } catch (const std::exception &) {
        // Any thrown error during the check reads as failed rather than absent.
        co_return FolderAnswer::failed;
    }
}

QCoro::Task<> HomePageState::persistLocalFolderPath(QString path)
{
    const QString trimmed = path.trimmed();
    // An empty path, or no resolved preference file, writes nothing.
    if (!localFolderPreferenceFile || trimmed.isEmpty())
        co_return;
    try {
        // The preference file's folder is made first. Write failures are ignored, so the choice
        // then lasts only for this run.
        QDir().mkpath(QFileInfo(*localFolderPreferenceFile).absolutePath());
        homefiles::writeFileAtomically(*localFolderPreferenceFile, trimmed.toUtf8());
    } catch (const std::exception &) {
    }
}

QCoro::Task<> HomePageState::browseLocalFolder()
{
    if (!services.folderPicker)
        co_return;
    const LifetimeToken life = lifetime.token();
    // The picker opens at the current folder. A cancel or an empty pick leaves everything
    // unchanged.
    auto picking = services.folderPicker->pickFolder(localFolderPath.value_or(QString()), QStringLiteral("Use this folder"));
    const std::optional<QString> picked = co_await std::move(picking);
    life.check();
    if (!picked || picked->isEmpty())
        co_return;
    // Same sequence as initLocalFolder: set, show, persist, then scan, this time awaited.
    localFolderPath = *picked;
    rebuild();
    auto persisting = persistLocalFolderPath(*picked);
    co_await std::move(persisting);
    life.check();
    auto scanning = scanLocalMissions();
    co_await std::move(scanning);
}

QCoro::Task<> HomePageState::scanLocalMissions()
{
    if (!localFolderPath || localFolderPath->isEmpty())
        co_return;
    const LifetimeToken life = lifetime.token();
    const QString folder = *localFolderPath;
    // Only the newest scan clears the flag: an older one that ends meanwhile leaves it set.
    const int scan = ++localScanGeneration;
    scanningLocalMissions = true;
    rebuild();
    log(QStringLiteral("Scanning local KMZ folder: %1").arg(folder));
    // Runs on every exit from the coroutine, including early returns and thrown errors. It clears
    // the flag only while the state lives, is mounted, and this scan is still the newest.
    auto finish = qScopeGuard([this, life, scan] {
        if (life.alive() && mounted && scan == localScanGeneration) {
            scanningLocalMissions = false;
            rebuild();
        }
    });

    try {
        auto checking = storage_work::onLocalWorker(folder, [folder] { return QFileInfo(folder).isDir(); });
        const bool present = co_await std::move(checking);
        life.check();
        if (!present) {
            // Only for the scan still wanted: a late answer about the previous folder, or an
            // earlier scan of this one, must not empty the list a newer scan filled.
            if (localFolderPath != folder || scan != localScanGeneration)
                co_return;
            localMissions.clear();
            rebuild();
            log(QStringLiteral("Local folder does not exist: %1").arg(folder));
            co_return;
        }
        // Read once, so changing the setting mid-scan does not alter this listing.
        const bool subfolders = includeLocalMissionSubfolders;
        // Listed on a worker into a plain list, then inspected one by one, each on a worker:
        // the window stays live and no frame is kept per entry, however large the folder.
        // The disk-root test reads the folder's device there too: the folder may be a share
        // that no longer answers.
        auto listing = storage_work::onLocalWorker(folder, [folder, subfolders] {
            // Subfolders of a disk root would mean the whole drive. The root test is made only
            // when subfolders are wanted, and a root is then listed flat.
            const bool root = subfolders && isDiskRoot(folder, &HomePageState::fileSystemDeviceOf);
            LocalMissionListing listed = listLocalMissionFiles(folder, subfolders && !root);
            listed.diskRoot = root;
            return listed;
        });
        const LocalMissionListing listed = co_await std::move(listing);
        life.check();
        if (listed.diskRoot) {
            if (mounted) {
                const QString message = homeText(services, QStringLiteral("localMissionRootSubfoldersSkipped"));
                log(message);
                showSnackBar(message);
            } else {
                log(QStringLiteral("Disk root selected as missions folder. Subfolders will not be scanned."));
            }
        }
        // Thrown into the catch below, where it is logged as a scan error.
        if (listed.error)
            throw FileSystemError(*listed.error, folder);
        for (const QString &unreadable : listed.unreadableFolders)
            log(QStringLiteral("Skipped unreadable local mission folder: %1").arg(unreadable));

        QList<ScannedLocalMission> scanned;
        QHash<QString, QString> fingerprints;
        for (const QString &path : listed.files) {
            // Another folder, or a newer scan of this one: the rest is no longer wanted.
            if (localFolderPath != folder || scan != localScanGeneration)
                co_return;
            auto inspecting = storage_work::onLocalWorker(folder, [path] { return inspectMissionFile(path); });
            const InspectedFile file = co_await std::move(inspecting);
            life.check();
            // A reason from the parser is logged as that reason. Otherwise the file exceeded
            // kKmzMaxFileBytes, shown in whole MiB from dividing by 1024 × 1024.
            if (file.kind == InspectedFile::Kind::tooLarge && file.overLimit != KmzOverLimit::none) {
                log(QStringLiteral("Skipped local KMZ, %1: %2").arg(kmzOverLimitText(file.overLimit), path));
            } else if (file.kind == InspectedFile::Kind::tooLarge) {
                log(QStringLiteral("Skipped local KMZ larger than %1 MiB (%2 bytes): %3")
                        .arg(QString::number(kKmzMaxFileBytes / (1024 * 1024)), QString::number(file.size), path));
            } else if (file.kind == InspectedFile::Kind::mission) {
                // Each mission keeps its basename, full path, time, waypoint count, and its folder
                // relative to the scanned one (none for files directly in it).
                scanned.append(ScannedLocalMission{pathBasename(path), path, file.modified, file.waypointCount,
                                                   relativeDirectoryPath(folder, QFileInfo(path).path())});
                // Fingerprints are kept only for missions; other files have none to compare next
                // time.
                fingerprints.insert(path, fingerprintOf(file));
            }
        }
        // The user has moved on to another folder, or a newer scan took over: this result is no
        // longer wanted.
        if (localFolderPath != folder || scan != localScanGeneration)
            co_return;

        // A folder of thousands of missions is badged and sorted on a worker.
        QFuture<QList<LocalMission>> ordering = QtConcurrent::run([scanned = std::move(scanned)] {
            QList<LocalMission> missions = buildLocalMissionsWithDirectoryBadges(scanned);
            std::stable_sort(missions.begin(), missions.end(),
                             [](const LocalMission &a, const LocalMission &b) { return a.modified > b.modified; });
            return missions;
        });
        const QList<LocalMission> missions = co_await ordering;
        life.check();
        if (localFolderPath != folder || scan != localScanGeneration)
            co_return;
        // The selection stays on the same path when it is still present, otherwise falls to the
        // newest mission, or to none for an empty list.
        std::optional<LocalMission> selection;
        if (selectedLocalMission) {
            const auto same = std::find_if(missions.begin(), missions.end(),
                                           [&](const LocalMission &m) { return m.path == selectedLocalMission->path; });
            if (same != missions.end())
                selection = *same;
        }
        if (!selection && !missions.isEmpty())
            selection = missions.first();

        bool dropped = false;
        // For each path of the previous scan whose fingerprint changed, or that is gone, cached
        // preview bytes and loads keyed "bundle_bg_v4|<path>|..." are dropped.
        for (auto old = localMissionFingerprints.constBegin(); old != localMissionFingerprints.constEnd(); ++old) {
            const auto now = fingerprints.constFind(old.key());
            if (now != fingerprints.constEnd() && *now == old.value())
                continue;
            const QString prefix = QStringLiteral("bundle_bg_v4|") + old.key() + QLatin1Char('|');
            const auto stale = [&prefix](const auto &entry) { return entry.key().startsWith(prefix); };
            // removeIf is evaluated before "|| dropped", so both caches are pruned even after an
            // earlier removal.
            dropped = localPreviewBytes.removeIf(stale) > 0 || dropped;
            dropped = localPreviewLoads.removeIf(stale) > 0 || dropped;
        }
        localMissions = missions;
        selectedLocalMission = selection;
        localMissionFingerprints = fingerprints;
        rebuild();
        // The preview revision is bumped only when something was dropped.
        if (dropped)
            bumpPreviewRevision();
        log(QStringLiteral("Local missions found: %1.").arg(missions.size()));
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &error) {
        // An error after the state is gone reaches the caller as AbandonedError instead of a log
        // line.
        if (!life.alive())
            throw AbandonedError();
        log(QStringLiteral("Local mission scan error: %1").arg(errorText(error)));
    }
}

LocalMissionListing HomePageState::listLocalMissionFiles(const QString &directory, bool recursive)
{
    LocalMissionListing listing;
    // Links are never followed; only plain files and folders count.
    const QDir::Filters files = QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System;
    const auto take = [&listing](const QFileInfo &entry) {
        // Takes entries that are files, not links, and end in ".kmz".
        if (entry.isFile() && !entry.isSymLink() && isMissionFileName(entry.fileName()))
            listing.files.append(entry.filePath());
    };
    if (!recursive) {
        const QDir dir(directory);
        // In flat mode an unreadable folder is the listing's error. In the walk below it is only
        // recorded in unreadableFolders, even for the starting folder.
        if (!dir.isReadable()) {
            listing.error = QStringLiteral("Cannot list folder");
            return listing;
        }
        const QFileInfoList entries = dir.entryInfoList(files, QDir::NoSort);
        for (const QFileInfo &entry : entries)
            take(entry);
        return listing;
    }
    // Breadth first from depth 0. A folder at depth 5 is listed, but its subfolders are not
    // queued.
    std::deque<std::pair<QString, int>> queue{{directory, 0}};
    while (!queue.empty()) {
        const auto [folder, depth] = queue.front();
        queue.pop_front();
        // Each folder listed is progress: a large slow tree is not a stuck one.
        local_files::noteProgress(1);
        const QDir dir(folder);
        if (!dir.isReadable()) {
            listing.unreadableFolders.append(folder);
            continue;
        }
        const QFileInfoList entries =
            dir.entryInfoList(files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo &entry : entries) {
            // Links are skipped first, so a linked folder never enters the queue.
            if (entry.isSymLink())
                continue;
            if (entry.isFile()) {
                take(entry);
            } else if (entry.isDir() && depth < kMaxScanDepth && !isSkippedFolderName(entry.fileName().toLower())) {
                queue.emplace_back(entry.filePath(), depth + 1);
            }
        }
    }
    return listing;
}

bool HomePageState::isRootDirectoryPath(const QString &path)
{
    const QString text = path.trimmed();
    if (text.isEmpty())
        return false;
    // Drive forms such as "C:", "C:\" and "C:/", also with repeated separators, count as roots.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[/\\\\]*$"));
    if (drive.match(text).hasMatch())
        return true;
    // A UNC path is a root when it has at most two segments: "\\server\share" counts,
    // "\\server\share\x" does not.
    if (text.startsWith(QLatin1String("\\\\"))) {
        QString unified = text;
        unified.replace(QLatin1Char('/'), QLatin1Char('\\'));
        return unified.split(QLatin1Char('\\'), Qt::SkipEmptyParts).size() <= 2;
    }
    // Otherwise only paths made of slashes alone, such as "/", count as roots.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c == QLatin1Char('/'); });
}

// The written form decides first. Otherwise, a folder whose file-system device differs from its
// parent's is a mount point and counts as a disk root.
bool HomePageState::isDiskRoot(const QString &path, const DeviceIdLookup &deviceOf)
{
    if (isRootDirectoryPath(path))
        return true;
    const QString folder = trimTrailingPathSeparators(path);
    if (folder.isEmpty())
        return false;
    // "<folder>/.." is the parent of what the folder leads to, also when it is a link.
    const std::optional<quint64> own = deviceOf(folder);
    // The parent is looked up only when the folder's own lookup succeeded. Either lookup failing
    // gives false.
    const std::optional<quint64> parent = own ? deviceOf(folder + QStringLiteral("/..")) : std::nullopt;
    return own && parent && *own != *parent;
}

std::optional<quint64> HomePageState::fileSystemDeviceOf(const QString &path)
{
#ifdef Q_OS_WIN
    // A volume mounted in a folder is rare there; the written forms decide.
    Q_UNUSED(path);
    return std::nullopt;
#else
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    // The stat device id; a failed stat gives nothing.
    return quint64(st.st_dev);
#endif
}

// Example: root "C:/Missions" with directory "C:/Missions/a/b" gives "a/b". The same folder,
// compared case-insensitively, gives none.
std::optional<QString> HomePageState::relativeDirectoryPath(const QString &root, const QString &directory)
{
    const QString r = trimTrailingPathSeparators(root);
    const QString d = trimTrailingPathSeparators(directory);
    if (r.compare(d, Qt::CaseInsensitive) == 0)
        return std::nullopt;
    // gap is 0 when the trimmed root still ends in a separator, as "C:\" or "/" do; otherwise it
    // is 1, for the separator after the root.
    const int gap = !r.isEmpty() && isSeparator(r.back()) ? 0 : 1;
    // A directory outside the root, or no longer than it, falls back to its basename.
    if (!d.toLower().startsWith(r.toLower()) || r.size() + gap >= d.size())
        return pathBasename(d);
    // "C:/Missions2" starts with "C:/Missions", but the next character is no separator, so it is
    // not inside the root and gets its basename.
    if (gap == 1 && !isSeparator(d[r.size()]))
        return pathBasename(d);
    const QString rest = normalizeDisplayPath(d.mid(r.size() + gap));
    if (rest.isEmpty())
        return std::nullopt;
    return rest;
}

QString HomePageState::trimTrailingPathSeparators(const QString &path)
{
    QString text = path.trimmed();
    // Examples: "C:/Missions//" becomes "C:/Missions", and "//" becomes "/". "C:\" stays, and a
    // lone "/" stays because it is shorter than two characters.
    while (text.size() >= 2 && isSeparator(text.back()) && !isDriveWithOneSeparator(text))
        text.chop(1);
    return text;
}

QString HomePageState::normalizeDisplayPath(const QString &path)
{
    QString text = path;
    // Example: "a\b//c" becomes "a/b/c".
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression runs(QStringLiteral("/{2,}"));
    text.replace(runs, QStringLiteral("/"));
    return text;
}

QStringList HomePageState::pathSegments(const QString &path)
{
    return normalizeDisplayPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString HomePageState::pathBasename(const QString &path)
{
    const QStringList segments = pathSegments(path);
    // Without segments, as for "/", the path is returned unchanged.
    return segments.isEmpty() ? path : segments.last();
}

QList<LocalMission> HomePageState::buildLocalMissionsWithDirectoryBadges(const QList<ScannedLocalMission> &scanned)
{
    // The distinct relative folders. Files directly in the scanned folder have none and get no
    // label.
    QSet<QString> directories;
    for (const ScannedLocalMission &mission : scanned)
        if (mission.relativeDirectory)
            directories.insert(*mission.relativeDirectory);
    QHash<QString, QString> labels;
    for (const QString &directory : std::as_const(directories))
        labels.insert(directory, shortUniqueDirectoryLabel(directory, directories));
    QList<LocalMission> missions;
    missions.reserve(scanned.size());
    for (const ScannedLocalMission &mission : scanned) {
        std::optional<QString> label;
        if (mission.relativeDirectory)
            label = labels.value(*mission.relativeDirectory);
        missions.append(LocalMission{mission.fileName, mission.path, mission.modified, mission.waypointCount, label});
    }
    return missions;
}

// Example with "a/x" and "b/x": the tail "x" clashes, so the labels become "a/x" and "b/x". With
// "x" and "a/x", "x" clashes at every length and falls back to its full path "x".
QString HomePageState::shortUniqueDirectoryLabel(const QString &directory, const QSet<QString> &directories)
{
    const QStringList segments = pathSegments(directory);
    if (segments.isEmpty())
        return directory;
    const auto tail = [](const QStringList &parts, qsizetype n) { return parts.mid(parts.size() - n).join(QLatin1Char('/')); };
    for (qsizetype n = 1; n <= segments.size(); ++n) {
        const QString candidate = tail(segments, n);
        const bool clash = std::any_of(directories.begin(), directories.end(), [&](const QString &other) {
            if (other == directory)
                return false;
            const QStringList otherSegments = pathSegments(other);
            return otherSegments.size() >= n && tail(otherSegments, n) == candidate;
        });
        if (!clash)
            return candidate;
    }
    return segments.join(QLatin1Char('/'));
}

QCoro::Task<> HomePageState::deleteLocalMission(LocalMission mission)
{
    const LifetimeToken life = lifetime.token();
    auto confirming = confirmDeleteLocalDialog(mission);
    const std::optional<bool> confirmed = co_await std::move(confirming);
    life.check();
    // Only an explicit yes deletes. A dismissed dialog (no value) or a no does nothing.
    if (confirmed != true)
        co_return;
    QString failure;
    try {
        // The file is removed on the worker for the root that localStepRoot gives for this path. A
        // failed remove throws with Qt's error text.
        auto removing = storage_work::onLocalWorker(homefiles::localStepRoot(*this, mission.path), [path = mission.path] {
            QFile file(path);
            if (!file.remove())
                throw FileSystemError(QStringLiteral("Cannot delete file"), path, std::nullopt, file.errorString());
        });
        co_await std::move(removing);
        life.check();
        log(QStringLiteral("Local mission deleted: %1").arg(mission.fileName));
        // A deleted selection is cleared; the rescan then selects the newest mission.
        if (selectedLocalMission && selectedLocalMission->path == mission.path)
            selectedLocalMission.reset();
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &error) {
        // The lifetime is checked before the error is kept, so a disposed state is not reported
        // to.
        life.check();
        failure = errorText(error);
    }
    // A failure is reported, and the list is not rescanned.
    if (!failure.isEmpty()) {
        homefiles::reportFailure(*this, QStringLiteral("Delete local mission error: "),
                                 QStringLiteral("deleteLocalMissionFailed"), failure);
        co_return;
    }
    auto scanning = scanLocalMissions();
    co_await std::move(scanning);
}

} // namespace quorvix
