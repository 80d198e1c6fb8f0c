/*
 * Downloads a device mission's KMZ or preview picture into the local missions folder, and saves a
 * local mission's rendered preview next to its file. The HomePageState entry points check that a
 * device download may start, raise downloadingFromDevice and rebuild, then await a fetch coroutine
 * wrapped in homefiles::reportingFailure, and finish through endDeviceDownload. Each coroutine
 * takes a lifetime token and checks it after every await, so nothing touches the state once its
 * lifetime has ended. The KMZ path picks a target name (asking when one exists), pulls into a
 * private incoming folder, rewrites the template author on a worker, and only then moves the file
 * over the target.
 */
#include "ui/home/home_page_state.h"

#include "core/errors.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "services/local_files.h"
#include "services/storage_work.h"
#include "ui/home/home_files.h"
#include "ui/home/home_leftovers.h"
#include "ui/home/home_text.h"

#include <QDir>
#include <QFileInfo>

namespace quorvix {

using homefiles::joinPath;

namespace {

// Highest " (n)" suffix resolveKmzDownloadPath tries; when every name from 1 to this is taken, it
// yields no path and the download ends as "Download cancelled."
constexpr int kMaxNumberedName = 9999;

// The uuid becomes a local file name: only a mission id may.
void requireMissionUuid(const Mission &mission)
{
    // Throws for any uuid isMissionUuid rejects, before that uuid is joined into a local path.
    if (!MissionService::isMissionUuid(mission.uuid))
        throw InvalidArgumentError(QStringLiteral("Not a mission id: %1").arg(mission.uuid));
}

// One device download at a time, and none while a send holds the device.
bool deviceDownloadMayStart(const HomePageState &state)
{
    // Needs both a selected device and a local folder, because callers dereference both right
    // after this returns true.
    return state.selectedDevice && state.localFolderPath && !state.downloadingFromDevice && !state.sendFlowActive
        && !state.sendingToDevice;
}

// The catalogue of the selected device for a device download that may start now; nullptr
// when it may not, or when the device has none (then logged).
MissionService *catalogueForDeviceDownload(HomePageState &state)
{
    return deviceDownloadMayStart(state) ? homefiles::catalogueOrLog(state, *state.selectedDevice) : nullptr;
}

// Lowers the busy flag and rebuilds before background waypoint fetching resumes for the selected
// device. Both device entry points call this after the wrapped fetch, also when the fetch failed
// with a reported error.
void endDeviceDownload(HomePageState &state)
{
    state.downloadingFromDevice = false;
    state.rebuild();
    state.resumeMissionWaypointBackgroundForSelectedDevice();
    state.notePreviewHoldFlags();
}

// mkpath also succeeds when the folder already exists; FileSystemError only when it could not be
// made.
void makeFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create folder"), folder);
}

// Writes a preview picture over any file of that name, in a folder made when missing, on a
// local-file worker; logs the line and shows where it went.
QCoro::Task<> savePreviewFile(HomePageState *state, QString folder, QString target, QByteArray bytes, QString logLine)
{
    // Each life.check() after an await stops the coroutine if the state's lifetime ended while it
    // was suspended.
    const LifetimeToken life = state->lifetime.token();
    // The lambda captures copies because it runs on a worker thread while this coroutine is
    // suspended.
    auto writing = storage_work::onLocalWorker(folder, [folder, target, bytes] {
        makeFolder(folder);
        homefiles::writeFileAtomically(target, bytes);
    });
    co_await std::move(writing);
    life.check();
    state->log(logLine);
    state->showSnackBar(homeText(state->services, QStringLiteral("previewSavedTo"), {{QStringLiteral("path"), target}}),
                        SnackDuration::success);
}

QCoro::Task<> fetchMissionKmz(HomePageState *state, MissionService *service, Device device, Mission mission,
                              QString folder)
{
    const LifetimeToken life = state->lifetime.token();
    {
        // The folder is made first because resolveKmzDownloadPath checks for an existing file
        // inside it.
        auto making = storage_work::onLocalWorker(folder, [folder] { makeFolder(folder); });
        co_await std::move(making);
        life.check();
    }
    requireMissionUuid(mission);
    // Asks for "<folder>/<uuid>.kmz"; the answer may be that path, a " (n)" variant of it, or
    // nothing when the user cancels or no numbered name is free.
    auto resolving = state->resolveKmzDownloadPath(joinPath(folder, mission.uuid + QStringLiteral(".kmz")));
    const std::optional<QString> target = co_await std::move(resolving);
    life.check();
    if (!target) {
        state->log(QStringLiteral("Download cancelled."));
        co_return;
    }
    // From the device read to the local file in place, the exit waits.
    const TransferRun transferRun(state);
    // The device copy lands in a private folder next to the target and replaces the
    // target only once it is whole (and rewritten), so a failure never touches it.
    const QString targetFolder = storage_work::parentFolder(*target);
    QString incomingFolder;
    {
        // The private folder is made in the target's own folder, while the step is bounded on the
        // local missions folder.
        auto creating = storage_work::onLocalWorker(folder, [targetFolder] { return leftovers::createDownloadFolder(targetFolder); });
        incomingFolder = co_await std::move(creating);
        life.check();
    }
    storage_work::FolderCleanupLater incoming{incomingFolder};
    // The device copy always lands under one fixed name inside the private folder.
    const QString pulled = joinPath(incoming.path, QStringLiteral("mission.kmz"));
    auto fetching = storage_work::removingFolderAfter(
        &incoming, [state, life, service, device, pulled, mission, folder, to = *target]() -> QCoro::Task<> {
            auto pulling = service->downloadMissionKmz(device, pulled, mission);
            co_await std::move(pulling);
            life.check();
            auto normalizing = state->normalizeDownloadedKmzAuthorIfNeeded(pulled);
            co_await std::move(normalizing);
            life.check();
            // moveFileReplacing replaces an existing target, which is what an overwrite choice in
            // the dialog needs.
            auto moving = storage_work::onLocalWorker(folder, [pulled, to] { local_files::moveFileReplacing(pulled, to); });
            co_await std::move(moving);
        });
    co_await std::move(fetching);
    life.check();
    // Reached only when the pull, rewrite and move all succeeded; any throw skips the messages and
    // the rescan.
    state->log(QStringLiteral("Download completed: %1 -> %2").arg(mission.missionPath, *target));
    state->showSnackBar(homeText(state->services, QStringLiteral("kmzSavedTo"), {{QStringLiteral("path"), *target}}),
                        SnackDuration::success);
    // Rescans so the new file appears among the local missions.
    auto scanning = state->scanLocalMissions();
    co_await std::move(scanning);
    life.check();
}

QCoro::Task<> fetchMissionPreview(HomePageState *state, MissionService *service, Device device, Mission mission,
                                  QString folder)
{
    const LifetimeToken life = state->lifetime.token();
    // From the device read to the picture in place, the exit waits.
    const TransferRun transferRun(state);
    // A missing result and an empty one both become a GenericError, which the caller's
    // reportingFailure logs and shows.
    auto reading = service->loadPreviewBytes(device, mission);
    const std::optional<QByteArray> bytes = co_await std::move(reading);
    life.check();
    if (!bytes || bytes->isEmpty())
        throw GenericError(QStringLiteral("Preview image not readable from device"));
    requireMissionUuid(mission);
    // The name follows the bytes, not the device path: PNG bytes give
    // "<folder>/<uuid>_preview.png", anything else "<uuid>_preview.jpg".
    const QString target =
        joinPath(folder, mission.uuid + QStringLiteral("_preview.") + HomePageState::detectImageExtension(*bytes));
    auto saving = savePreviewFile(state, folder, target, *bytes,
                                  QStringLiteral("Preview download completed: %1 -> %2").arg(*mission.previewPath, target));
    co_await std::move(saving);
}

QCoro::Task<> saveLocalPreview(HomePageState *state, LocalMission mission)
{
    const LifetimeToken life = state->lifetime.token();
    auto loading = state->loadLocalPreview(mission).wait();
    const std::optional<QByteArray> bytes = co_await std::move(loading);
    life.check();
    if (!bytes || bytes->isEmpty())
        throw GenericError(QStringLiteral("Preview cannot be generated for this local mission"));
    const QString folder = storage_work::parentFolder(mission.path);
    // Example: "Trip.KMZ" loses its extension (matched case-insensitively) and gives
    // "Trip_preview.png" in the same folder; a name without ".kmz" keeps its full name.
    QString name = HomePageState::pathBasename(mission.path);
    if (name.endsWith(QLatin1String(".kmz"), Qt::CaseInsensitive))
        name.chop(4);
    const QString target = joinPath(folder, name + QStringLiteral("_preview.png"));
    auto saving = savePreviewFile(state, folder, target, *bytes, QStringLiteral("Local preview saved: %1").arg(target));
    co_await std::move(saving);
}

// What the author rewrite of a downloaded KMZ did.
struct AuthorRewrite {
    bool rewritten = false;
    // The template author read before any rewrite; it stays unset when the file was empty, and the
    // log shows "missing" when it is absent.
    std::optional<QString> previousAuthor;
    // Text of a caught exception. When it is set, the rewrite was skipped and, because the write
    // is atomic, the file still holds what was read.
    QString failure;
};

// Unzips, rewrites and rezips on a worker: a large mission takes a while.
AuthorRewrite rewriteDownloadedAuthor(const QString &path)
{
    AuthorRewrite outcome;
    // Every std::exception is caught here, so a failed rewrite never fails the download; the
    // caller only logs it.
    try {
        const QByteArray bytes = homefiles::readKmzFile(path);
        // An empty file leaves every field at its default, so the caller logs nothing.
        if (bytes.isEmpty())
            return outcome;
        outcome.previousAuthor = KmzMissionRewriter::readTemplateAuthor(bytes);
        // An author that authorContainsQuorv accepts leaves the file untouched and logs nothing.
        if (KmzMissionRewriter::authorContainsQuorv(outcome.previousAuthor))
            return outcome;
        homefiles::writeFileAtomically(path, KmzMissionRewriter::rewriteTemplateAuthor(bytes));
        outcome.rewritten = true;
    } catch (const std::exception &error) {
        outcome.failure = errorText(error);
    }
    return outcome;
}

} // namespace

// A refused start returns silently, or after a log line when the device has no catalogue.
QCoro::Task<> HomePageState::downloadMissionKmz(Mission mission)
{
    MissionService *service = catalogueForDeviceDownload(*this);
    if (!service)
        co_return;
    // Device and folder are copied before any await, so changing the selection during the download
    // does not redirect it.
    const Device device = *selectedDevice;
    const QString folder = *localFolderPath;
    // Unlike the preview download, this one pauses every background fetch of the device, not only
    // the waypoint one.
    pauseDeviceBackgroundFetches();
    // The flag is raised before the rebuild, so the screen shows the busy state and
    // deviceDownloadMayStart refuses a second download.
    downloadingFromDevice = true;
    rebuild();
    log(QStringLiteral("Downloading mission %1 KMZ...").arg(mission.uuid));
    auto downloading = homefiles::reportingFailure(this, fetchMissionKmz(this, service, device, mission, folder),
                                        QStringLiteral("KMZ download error: "), QStringLiteral("downloadFailed"));
    co_await std::move(downloading);
    endDeviceDownload(*this);
}

QCoro::Task<> HomePageState::sendSelectedDeviceMissionToLocalMissionsAdd()
{
    if (!selectedDeviceMission)
        co_return;
    auto downloading = downloadMissionKmz(*selectedDeviceMission);
    co_await std::move(downloading);
}

// Returns the path itself when nothing is there or the user chooses overwrite, nothing on cancel,
// and otherwise the first free " (n)" name.
QCoro::Task<std::optional<QString>> HomePageState::resolveKmzDownloadPath(QString path)
{
    const LifetimeToken life = lifetime.token();
    const QString folder = storage_work::parentFolder(path);
    {
        // The existence check runs on a worker bounded on the folder, which may lie on a share
        // that stopped answering.
        auto checking = storage_work::onLocalWorker(folder, [path] { return QFileInfo::exists(path); });
        const bool exists = co_await std::move(checking);
        life.check();
        if (!exists)
            co_return path;
    }
    auto asking = showExistingFileChoiceDialog(path);
    const std::optional<ExistingFileAction> action = co_await std::move(asking);
    life.check();
    // A dialog closed without a choice counts as cancel.
    if (!action || *action == ExistingFileAction::cancel)
        co_return std::nullopt;
    if (*action == ExistingFileAction::overwrite)
        co_return path;
    // The numbered name is built from the file name, never from a dot in a folder name.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // The last dot must fall in the file name, with text both before and after it. "/a/b.c/m.kmz"
    // gives "/a/b.c/m (1).kmz"; "/a.b/m", ".hidden" or "m." get no split and gain " (1)" at the
    // end.
    const bool splits = dot > slash + 1 && dot < path.size() - 1;
    const QString base = splits ? path.left(dot) : path;
    const QString extension = splits ? path.mid(dot) : QString();
    auto numbering = storage_work::onLocalWorker(folder, [base, extension]() -> std::optional<QString> {
        for (int n = 1; n <= kMaxNumberedName; ++n) {
            const QString candidate = QStringLiteral("%1 (%2)%3").arg(base, QString::number(n), extension);
            if (!QFileInfo::exists(candidate))
                return candidate;
            // Each taken name counts as progress for the worker's bound, so a long run of taken
            // names is not taken for a stuck share.
            local_files::noteProgress(1);
        }
        return std::nullopt;
    });
    // Nothing after the last numbered name; fetchMissionKmz then logs the download as cancelled.
    std::optional<QString> free = co_await std::move(numbering);
    co_return free;
}

QCoro::Task<> HomePageState::normalizeDownloadedKmzAuthorIfNeeded(QString path)
{
    const LifetimeToken life = lifetime.token();
    // The rewrite unzips and rezips, so it runs on a worker bounded on the file's folder.
    auto rewriting = storage_work::onLocalWorker(storage_work::parentFolder(path), [path] { return rewriteDownloadedAuthor(path); });
    const AuthorRewrite outcome = co_await std::move(rewriting);
    life.check();
    // A failure and a rewrite are each logged; a file left untouched is not.
    if (!outcome.failure.isEmpty())
        log(QStringLiteral("Downloaded KMZ author normalization skipped: %1").arg(outcome.failure));
    else if (outcome.rewritten)
        log(QStringLiteral("Downloaded KMZ author normalized to \"%1\" (previous author: %2).")
                .arg(KmzMissionRewriter::productAuthor(), outcome.previousAuthor.value_or(QStringLiteral("missing"))));
}

QCoro::Task<> HomePageState::downloadMissionPreview(Mission mission)
{
    MissionService *service = catalogueForDeviceDownload(*this);
    if (!service)
        co_return;
    const Device device = *selectedDevice;
    const QString folder = *localFolderPath;
    // Checked after the catalogue but before the busy flag, so a missing preview only logs and
    // changes no state.
    if (!mission.previewAvailable || !mission.previewPath || mission.previewPath->isEmpty()) {
        log(QStringLiteral("Preview not available for mission %1.").arg(mission.uuid));
        co_return;
    }
    // Only the waypoint background is paused here; endDeviceDownload resumes it.
    pauseMissionWaypointBackground();
    downloadingFromDevice = true;
    rebuild();
    log(QStringLiteral("Downloading preview image for mission %1...").arg(mission.uuid));
    auto downloading = homefiles::reportingFailure(this, fetchMissionPreview(this, service, device, mission, folder),
                                        QStringLiteral("Preview download error: "),
                                        QStringLiteral("previewDownloadFailed"));
    co_await std::move(downloading);
    endDeviceDownload(*this);
}

// Returns "png" only for the eight-byte PNG signature. The JPEG start bytes, unknown bytes and
// empty input all give "jpg".
QString HomePageState::detectImageExtension(const QByteArray &bytes)
{
    static const QByteArray png("\x89PNG\r\n\x1a\n", 8);
    if (bytes.startsWith("\xff\xd8\xff"))
        return QStringLiteral("jpg");
    if (bytes.startsWith(png))
        return QStringLiteral("png");
    return QStringLiteral("jpg");
}

QCoro::Task<> HomePageState::downloadLocalMissionPreview(LocalMission mission)
{
    // No device is involved, so no device-download check and no busy flag apply here.
    auto saving = homefiles::reportingFailure(this, saveLocalPreview(this, mission), QStringLiteral("Local preview save error: "),
                                   QStringLiteral("previewSaveFailed"));
    co_await std::move(saving);
}

} // namespace quorvix
