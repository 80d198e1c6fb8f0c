#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/setting_file.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "services/storage_work.h"
#include "ui/home/home_files.h"
#include "ui/home/home_leftovers.h"
#include "ui/home/home_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <tuple>
#include <utility>

namespace quorvix {

using homefiles::joinPath;

namespace {

const QString kOverwriteScreen = QStringLiteral("home_overwrite");
const QString kSelectBothLine = QStringLiteral("Select both a device mission and a local mission first.");
const QString kMandatoryUpdateCounterFile = QStringLiteral("mandatory_update_transfer_count.txt");
const QString kNonQuorvCounterFile = QStringLiteral("non_quorv_transfer_count.txt");

QJsonValue jsonOrNull(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

UsageExtra sendExtras(const QString &phase, const LocalMission &local, std::optional<qint64> localSize,
                      const Mission &target)
{
    UsageExtra extra{{QStringLiteral("phase"), phase},
                     {QStringLiteral("local_mission_name"), local.fileName},
                     {QStringLiteral("local_mission_path"), local.path}};
    if (localSize)
        extra.emplace_back(QStringLiteral("local_mission_size"), double(*localSize));
    extra.emplace_back(QStringLiteral("target_uuid"), target.uuid);
    extra.emplace_back(QStringLiteral("target_mission_path"), target.missionPath);
    extra.emplace_back(QStringLiteral("target_preview_path"), jsonOrNull(target.previewPath));
    extra.emplace_back(QStringLiteral("target_storage_label"), jsonOrNull(target.storageLabel));
    return extra;
}

QString currentExceptionText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentErrorText();
    }
}

// A counter file's count: trimmed decimal text; anything else counts as 0.
int readCounterFile(const QString &path)
{
    const std::optional<QByteArray> bytes = readSettingFile(path);
    if (!bytes)
        return 0;
    bool ok = false;
    const int count = QString::fromUtf8(*bytes).trimmed().toInt(&ok);
    return ok && count >= 0 ? count : 0;
}

void writeCounterFile(const std::optional<QString> &path, int count)
{
    if (!path)
        return;
    try {
        QDir().mkpath(QFileInfo(*path).absolutePath());
        homefiles::writeFileAtomically(*path, QByteArray::number(count));
    } catch (const std::exception &) {
    }
}

// The staged preview's name takes the device's extension only when it is a plain word.
QString stagedPreviewExtension(const QString &extension)
{
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9]{1,8}$"));
    return plain.match(extension).hasMatch() ? extension : QStringLiteral("png");
}

// The staging folder of one send: removed on a local-file worker when the send ends, unless
// it was kept because it holds the device's backup.
using StagingFolder = storage_work::FolderCleanupLater;

// Removes a file on a local-file worker; failures are ignored.
QCoro::Task<> removeFile(QString path)
{
    try {
        auto working = storage_work::onLocalWorker(storage_work::parentFolder(path), [path] { QFile::remove(path); });
        co_await std::move(working);
    } catch (...) {
    }
}

// The device's KMZ as it was before an overwrite, kept on the PC until the device holds a
// confirmed KMZ again: the new one, or this one written back. It lies in the support
// folder under a pending name (a later start keeps what a killed run left there), or,
// without a support folder, in the staging folder, which then outlives the send.
class DeviceBackup {
public:
    DeviceBackup(QString path, StagingFolder *staging) : m_path(std::move(path)), m_staging(staging) {}
    DeviceBackup(const DeviceBackup &) = delete;
    DeviceBackup &operator=(const DeviceBackup &) = delete;
    ~DeviceBackup()
    {
        if (m_kept)
            return;
        if (m_guarding) {
            // Whatever ended the send (the screen went away, a failure nobody caught)
            // ended it before the device was known to be whole.
            if (m_staging)
                m_staging->keep();
            return;
        }
        if (!m_staging)
            startDetached(removeFile(m_path), QStringLiteral("Backup removal"));
    }

    const QString &path() const { return m_path; }
    bool inStaging() const { return m_staging != nullptr; }
    // The backup's file when the send is done with it and it is to go; it is then the
    // caller's to remove.
    std::optional<QString> takeRemoval()
    {
        if (m_kept || m_guarding || m_staging)
            return std::nullopt;
        m_kept = true;
        return m_path;
    }
    // The device is about to be written.
    void guard() { m_guarding = true; }
    // The device holds a confirmed KMZ.
    void release() { m_guarding = false; }
    // Kept where it is now: the staging folder, or (keptPath) its kept name.
    QString keep(const QString &keptPath)
    {
        m_kept = true;
        if (m_staging) {
            m_staging->keep();
            m_path = m_staging->path;
        } else {
            m_path = keptPath;
        }
        return m_path;
    }

private:
    QString m_path;
    StagingFolder *m_staging;
    bool m_guarding = false;
    bool m_kept = false;
};

// The backup under its kept name, renamed on a local-file worker; its pending name when that
// fails (the next start keeps it).
QCoro::Task<QString> keptBackupPath(QString pendingPath)
{
    try {
        auto keeping = storage_work::onLocalWorker(storage_work::parentFolder(pendingPath),
                                                   [pendingPath] { return leftovers::keepBackup(pendingPath); });
        QString kept = co_await std::move(keeping);
        co_return kept;
    } catch (const std::exception &) {
        co_return pendingPath;
    }
}

// Writes the backup over the device's KMZ once (the transport's own retries happen inside
// the call); whether the device confirmed it.
QCoro::Task<bool> writeBackupBack(MissionService *service, Device device, QString backupPath, Mission target)
{
    try {
        auto restoring = service->uploadMissionKmz(device, backupPath, target, false);
        co_await std::move(restoring);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// What the write-back after a failed upload gave: the device restored, or where the backup
// is kept.
struct WriteBack {
    bool restored = false;
    QString keptPath;
};

QCoro::Task<WriteBack> writeBackOrKeep(MissionService *service, Device device, Mission target, QString backupPath,
                                       bool inStaging)
{
    auto restoring = writeBackupBack(service, device, backupPath, target);
    const bool restored = co_await std::move(restoring);
    if (restored || inStaging)
        co_return WriteBack{restored, backupPath};
    auto keeping = keptBackupPath(backupPath);
    QString kept = co_await std::move(keeping);
    co_return WriteBack{false, std::move(kept)};
}

QCoro::Task<> refreshDevicesAfterLoss(HomePageState *state, LifetimeToken life)
{
    std::exception_ptr failure;
    try {
        auto refreshing = state->refreshDevices(false);
        co_await std::move(refreshing);
    } catch (...) {
        failure = std::current_exception();
    }
    life.check();
    state->resumeMissionWaypointBackgroundForSelectedDevice();
    state->notePreviewHoldFlags();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

QCoro::Task<> HomePageState::sendSelectedLocalMissionToDevice()
{
    if (!selectedLocalMission) {
        log(QStringLiteral("No local mission selected."));
        co_return;
    }
    auto sending = sendLocalMissionToSelectedDevice(*selectedLocalMission);
    co_await std::move(sending);
}

namespace {

// One overwrite, from the confirmation to its end: what it works on and what each phase
// hands to the next.
struct OverwriteRun {
    Device device;
    Mission target;
    LocalMission local;
    qint64 localSize = 0;
    MissionService *service = nullptr;
    MandatoryUpdateGateResult updateGate;
    AuthorGateResult authorGate;
    bool isAdb = false;
    bool isMtp = false;
    qint64 startedMs = 0;
    // The step under way: a failure's usage event names it.
    QString phase;
    std::unique_ptr<StagingFolder> staging;
    // After the staging folder: it goes first, so that it can keep the folder.
    std::optional<DeviceBackup> backup;
    // Only its time is used: every path and the uuid come from the target.
    Mission destination;
    QString stagedKmz;
    // The local file as staged, and its fingerprint, until its preview is made.
    QByteArray stagedBytes;
    QString stagedFingerprint;
    std::optional<QString> stagedPreview;
    std::optional<QByteArray> previewBytes;
    bool previewFailedOnMtp = false;
    // After a failed write: where the backup is kept, for the failure's message.
    QString failureSuffix;
};

// The local file's size, or nothing when it is gone (reported, and the folder rescanned).
// Read on a worker: the folder may lie on a share that stopped answering.
QCoro::Task<std::optional<qint64>> checkLocalFileForSend(HomePageState *state, LocalMission local, Device device,
                                                         Mission target)
{
    const LifetimeToken life = state->lifetime.token();
    auto checking = storage_work::onLocalWorker(homefiles::localStepRoot(*state, local.path),
                                                [path = local.path]() -> std::optional<qint64> {
                                                    const QFileInfo info(path);
                                                    return info.isFile() ? std::optional<qint64>(info.size())
                                                                         : std::nullopt;
                                                });
    const std::optional<qint64> presentSize = co_await std::move(checking);
    life.check();
    if (presentSize)
        co_return presentSize;
    const FileSystemError missing(QStringLiteral("Local mission file not found"), local.path);
    UsageEventOptions options;
    options.device = device;
    options.error = std::make_exception_ptr(missing);
    options.result = QStringLiteral("local_file_missing");
    options.extra = sendExtras(QStringLiteral("local_preflight"), local, std::nullopt, target);
    state->trackUsageEvent(QStringLiteral("import_fail"), kOverwriteScreen, std::move(options));
    state->log(QStringLiteral("Local mission file not found: %1").arg(local.path));
    state->showSnackBar(
        homeText(state->services, QStringLiteral("sendToDeviceFailed"), {{QStringLiteral("error"), missing.text()}}),
        SnackDuration::failure);
    startDetached(state->scanLocalMissions(), QStringLiteral("Local mission scan"));
    co_return std::nullopt;
}

// The update gate, the author gate and the confirmation; filled in when the user let the
// send go on for the device and target still selected.
QCoro::Task<bool> passSendGates(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    auto updateGating = state->ensureMandatoryUpdateTransferAccepted();
    run->updateGate = co_await std::move(updateGating);
    life.check();
    if (!run->updateGate.proceed) {
        state->log(QStringLiteral("Send to device cancelled due to mandatory update warning."));
        co_return false;
    }
    auto authorGating = state->ensureQuorvAuthorWarningAccepted(run->local);
    run->authorGate = co_await std::move(authorGating);
    life.check();
    if (!run->authorGate.proceed) {
        state->log(QStringLiteral("Send to device cancelled after mission source warning."));
        co_return false;
    }
    auto djiFlyChecking = state->refreshDjiFlyCheckState();
    co_await std::move(djiFlyChecking);
    life.check();
    auto confirming = state->confirmOverwriteDialog(run->target, run->local);
    const std::optional<bool> confirmed = co_await std::move(confirming);
    life.check();
    const bool sameSelection = state->selectedDevice
        && state->selectedDevice->stableIdentity() == run->device.stableIdentity() && state->selectedDeviceMission
        && state->selectedDeviceMission->missionPath == run->target.missionPath;
    if (confirmed != true || !sameSelection) {
        state->log(QStringLiteral("Send to device cancelled."));
        co_return false;
    }
    co_return true;
}

// The local file's check, then the pause of the background reads and the gates; *proceed
// when the overwrite is to run. A failure (the local folder stopped answering) passes on.
QCoro::Task<> prepareSend(HomePageState *state, OverwriteRun *run, bool *paused, bool *proceed)
{
    const LifetimeToken life = state->lifetime.token();
    auto checking = checkLocalFileForSend(state, run->local, run->device, run->target);
    const std::optional<qint64> localSize = co_await std::move(checking);
    life.check();
    if (!localSize)
        co_return;
    run->localSize = *localSize;
    state->pauseDeviceBackgroundFetches();
    *paused = true;
    auto gating = passSendGates(state, run);
    *proceed = co_await std::move(gating);
}

// Phase "resolve_destination": the destination's time (ADB), the staging folder, and the
// device's current KMZ on the PC.
QCoro::Task<> resolveDestinationAndBackUp(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    const Mission &target = run->target;
    run->phase = QStringLiteral("resolve_destination");
    run->destination = target;
    if (run->isAdb) {
        auto reading = run->service->loadMissionByUuid(run->device, target.uuid,
                                                       HomePageState::waypointRootFromMission(target));
        const std::optional<Mission> found = co_await std::move(reading);
        life.check();
        if (found)
            run->destination = *found;
    }
    // The uuid names local files below.
    if (!MissionService::isMissionUuid(target.uuid))
        throw InvalidArgumentError(QStringLiteral("Not a mission id: %1").arg(target.uuid));
    const QString temporaryRoot =
        state->services.paths ? state->services.paths->temporaryFolder() : privateTempFolder().value_or(QString());
    if (temporaryRoot.isEmpty())
        throw FileSystemError(QStringLiteral("No private temporary folder"), QDir::tempPath());
    {
        auto creating = storage_work::onLocalWorker(temporaryRoot, [temporaryRoot] {
            QTemporaryDir made(joinPath(temporaryRoot, leftovers::stagingFolderTemplate()));
            if (!made.isValid())
                throw FileSystemError(QStringLiteral("Cannot create the staging folder"), temporaryRoot, std::nullopt,
                                      made.errorString());
            made.setAutoRemove(false);
            return made.path();
        });
        QString made = co_await std::move(creating);
        life.check();
        run->staging = std::make_unique<StagingFolder>(std::move(made));
    }
    const QString stagingPath = run->staging->path;

    // The device's current KMZ, the one the upload replaces, read before the device is
    // written so that a failed upload can be undone.
    Mission backupSource = target;
    if (run->isAdb)
        backupSource.missionPath =
            MissionService::dirname(target.missionPath) + QLatin1Char('/') + target.uuid + QStringLiteral(".kmz");
    std::optional<QString> pendingBackup;
    if (const std::optional<QString> support = state->resolveAppSupportBaseDir()) {
        const QString folder = leftovers::backupFolder(*support);
        auto naming = storage_work::onLocalWorker(
            *support, [folder, uuid = target.uuid, now = Clock::instance().now()]() -> std::optional<QString> {
                if (!QDir().mkpath(folder))
                    return std::nullopt;
                return leftovers::claimPendingBackupPath(folder, uuid, now);
            });
        pendingBackup = co_await std::move(naming);
        life.check();
    }
    if (pendingBackup)
        run->backup.emplace(*pendingBackup, nullptr);
    else
        run->backup.emplace(joinPath(stagingPath, leftovers::stagedBackupName()), run->staging.get());
    {
        auto pulling = run->service->downloadMissionKmz(run->device, run->backup->path(), backupSource);
        co_await std::move(pulling);
        life.check();
    }
    {
        // The claimed name is an empty file until the device's copy replaced it.
        auto checking = storage_work::onLocalWorker(storage_work::parentFolder(run->backup->path()),
                                                    [path = run->backup->path()] {
                                                        const QFileInfo info(path);
                                                        return info.isFile() && info.size() > 0;
                                                    });
        const bool present = co_await std::move(checking);
        life.check();
        if (!present)
            throw FileSystemError(QStringLiteral("Device mission backup missing"), run->backup->path());
    }
}

// Phase "stage_kmz": the local file, read once (and fingerprinted as read: the folder scan
// may be older), staged under the target's name.
QCoro::Task<> stageKmz(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    const QString stagingPath = run->staging->path;
    run->phase = QStringLiteral("stage_kmz");
    run->stagedKmz = joinPath(stagingPath, run->target.uuid + QStringLiteral(".kmz"));
    {
        auto reading = storage_work::onLocalWorker(homefiles::localStepRoot(*state, run->local.path), [path = run->local.path] {
            const QFileInfo info(path);
            const QString fingerprint = homefiles::fileFingerprint(info.lastModified(), info.size());
            return std::make_pair(fingerprint, homefiles::readKmzFile(path));
        });
        std::tie(run->stagedFingerprint, run->stagedBytes) = co_await std::move(reading);
        life.check();
        const std::optional<QDateTime> stamp =
            run->isAdb ? std::optional<QDateTime>(run->destination.modified) : std::nullopt;
        auto writing = storage_work::onLocalWorker(stagingPath, [stagedKmz = run->stagedKmz, kmz = run->stagedBytes, stamp] {
            if (stamp)
                homefiles::writeFileAtomically(stagedKmz, kmz, *stamp);
            else
                homefiles::writeFileAtomically(stagedKmz, kmz);
        });
        co_await std::move(writing);
        life.check();
        if (run->isAdb) {
            state->log(QStringLiteral("Prepared staged overwrite KMZ with destination timestamp %1")
                           .arg(run->destination.modified.toString(Qt::ISODateWithMs)));
        } else {
            state->log(QStringLiteral("Prepared staged overwrite KMZ for %1 mission %2.")
                           .arg(connectionTypeLabel(run->device.connectionType), run->target.uuid));
        }
    }
}

// Phase "prepare_preview": the preview of what is sent, staged when the target has one.
QCoro::Task<> preparePreview(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    const Mission &target = run->target;
    const LocalMission &local = run->local;
    const QString stagingPath = run->staging->path;
    run->phase = QStringLiteral("prepare_preview");
    const bool targetHasPreviewPath = target.previewPath && !target.previewPath->isEmpty();
    const QString extension = run->isAdb || !targetHasPreviewPath
        ? QStringLiteral("jpg")
        : HomePageState::extensionFromPath(*target.previewPath);
    if (run->stagedFingerprint != state->localMissionFingerprints.value(local.path, QStringLiteral("0"))) {
        // The cached previews show the file as the scan saw it; this one shows what is sent.
        state->log(QStringLiteral("Local mission \"%1\" changed since the folder scan; rendering its preview from "
                                  "the staged file.")
                       .arg(local.fileName));
        auto building = state->buildDevicePreviewBytesFromLocalKmz(local, extension, run->stagedBytes);
        run->previewBytes = co_await std::move(building);
        life.check();
    } else {
        {
            auto building = state->buildDevicePreviewBytesFromLocalKmz(local, extension);
            run->previewBytes = co_await std::move(building);
            life.check();
        }
        if (!run->previewBytes || run->previewBytes->isEmpty()) {
            state->log(QStringLiteral("Primary preview generation returned empty for \"%1\". Trying fallback preview "
                                      "loader...")
                           .arg(local.fileName));
            auto loading = state->loadLocalPreview(local).wait();
            run->previewBytes = co_await std::move(loading);
            life.check();
        }
    }
    run->stagedBytes.clear();
    const bool generated = run->previewBytes && !run->previewBytes->isEmpty();
    if (!generated || !target.previewAvailable || !targetHasPreviewPath) {
        state->log(QStringLiteral("Preview overwrite skipped: generated=%1 targetPreviewAvailable=%2 targetPreviewPath=%3")
                       .arg(generated ? QStringLiteral("true") : QStringLiteral("false"),
                            target.previewAvailable ? QStringLiteral("true") : QStringLiteral("false"),
                            target.previewPath.value_or(QStringLiteral("null"))));
        co_return;
    }
    run->stagedPreview = joinPath(stagingPath, QStringLiteral("preview.") + stagedPreviewExtension(extension));
    auto writing = storage_work::onLocalWorker(stagingPath, [path = *run->stagedPreview, bytes = *run->previewBytes] {
        homefiles::writeFileAtomically(path, bytes);
    });
    co_await std::move(writing);
    life.check();
    state->log(QStringLiteral("Prepared preview for overwrite: %1 (ext=%2)").arg(*target.previewPath, extension));
}

// After a failed write: the backup written back, else kept; the suffix for the message.
QCoro::Task<> restoreOrKeepBackup(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    auto restoring =
        writeBackOrKeep(run->service, run->device, run->target, run->backup->path(), run->backup->inStaging());
    const WriteBack writeBack = co_await std::move(restoring);
    life.check();
    if (writeBack.restored) {
        run->backup->release();
        state->log(QStringLiteral("Device mission restored from backup: %1").arg(run->target.missionPath));
        co_return;
    }
    const QString kept = run->backup->keep(writeBack.keptPath);
    state->log(QStringLiteral("Device mission backup kept: %1").arg(kept));
    run->failureSuffix = QStringLiteral(" (backup: %1)").arg(kept);
}

// Phases "upload_kmz" and "upload_preview": a failed KMZ upload, or on ADB and iOS a failed
// preview upload, writes the backup back, so the device is left as it was.
QCoro::Task<> uploadWithWriteBack(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    run->phase = QStringLiteral("upload_kmz");
    run->backup->guard();
    std::exception_ptr uploadFailure;
    try {
        auto uploading = run->service->uploadMissionKmz(run->device, run->stagedKmz, run->target, run->isAdb);
        co_await std::move(uploading);
    } catch (...) {
        uploadFailure = std::current_exception();
    }
    life.check();
    if (uploadFailure) {
        auto restoring = restoreOrKeepBackup(state, run);
        co_await std::move(restoring);
        std::rethrow_exception(uploadFailure);
    }
    if (run->stagedPreview) {
        run->phase = QStringLiteral("upload_preview");
        std::exception_ptr previewFailure;
        try {
            auto uploading =
                run->service->uploadMissionPreview(run->device, *run->stagedPreview, run->target, run->isAdb);
            co_await std::move(uploading);
        } catch (...) {
            previewFailure = std::current_exception();
        }
        life.check();
        if (previewFailure && !run->isMtp) {
            // A failed send leaves the device as it was: the new route never stands under
            // the old picture.
            auto restoring = restoreOrKeepBackup(state, run);
            co_await std::move(restoring);
            std::rethrow_exception(previewFailure);
        }
        if (previewFailure) {
            const QString text = currentExceptionText(previewFailure);
            UsageEventOptions options;
            options.device = run->device;
            options.error = previewFailure;
            options.result = QStringLiteral("non_fatal");
            options.extra = sendExtras(run->phase, run->local, run->localSize, run->target);
            state->trackUsageEvent(QStringLiteral("import_preview_fail"), kOverwriteScreen, std::move(options));
            state->log(QStringLiteral("Preview overwrite failed after KMZ upload; continuing for MTP: %1").arg(text));
            run->previewFailedOnMtp = true;
        } else {
            state->log(QStringLiteral("Preview overwrite completed: %1").arg(*run->target.previewPath));
        }
    }
    run->backup->release();
}

// Phases "invalidate_preview_cache", "touch_waypoint_roots" (ADB) and
// "refresh_local_preview_cache": the device's caches, the list entry, the success and the
// counters.
QCoro::Task<> refreshAfterOverwrite(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    const Device &device = run->device;
    const Mission &target = run->target;
    run->phase = QStringLiteral("invalidate_preview_cache");
    {
        auto invalidating = run->service->invalidateWaypointPreviewTempCache(device, target);
        co_await std::move(invalidating);
        life.check();
    }
    if (run->isAdb) {
        run->phase = QStringLiteral("touch_waypoint_roots");
        auto touching = run->service->touchWaypointRootsForMission(device, target);
        co_await std::move(touching);
        life.check();
    }

    run->phase = QStringLiteral("refresh_local_preview_cache");
    {
        auto invalidating = state->invalidateDevicePreviewCacheForMission(device, target);
        co_await std::move(invalidating);
        life.check();
    }
    Mission entry;
    entry.uuid = target.uuid;
    entry.missionPath = target.missionPath;
    entry.previewPath = target.previewPath;
    entry.previewAvailable = target.previewAvailable;
    entry.storageLabel = target.storageLabel;
    entry.modified = Clock::instance().now();
    // The device kept its old preview when its upload failed: the tile reads it again.
    if (!run->previewFailedOnMtp) {
        auto seeding = state->seedDevicePreviewCacheForMission(device, entry, run->previewBytes);
        co_await std::move(seeding);
        life.check();
    }
    state->log(QStringLiteral("Overwrite completed: %1 -> %2").arg(run->local.path, target.missionPath));
    state->showSnackBar(homeText(state->services, QStringLiteral("missionSentToDevice")), SnackDuration::success);
    if (state->selectedDevice && state->selectedDevice->stableIdentity() == device.stableIdentity()) {
        if (run->isAdb) {
            auto refreshing = state->refreshSingleDeviceMission(device, target);
            co_await std::move(refreshing);
            life.check();
        } else {
            state->upsertDeviceMission(entry, true);
        }
    }
    {
        UsageEventOptions options;
        options.device = device;
        options.durationMs = Clock::instance().monotonicMs() - run->startedMs;
        state->trackUsageEvent(QStringLiteral("import_ok"), kOverwriteScreen, std::move(options));
    }
    if (run->updateGate.prompted) {
        auto counting = state->incrementMandatoryUpdateTransferCounter();
        co_await std::move(counting);
        life.check();
    }
    if (run->authorGate.nonQuorv) {
        auto counting = state->incrementNonQuorvTransferCounter();
        co_await std::move(counting);
        life.check();
    }
}

// The overwrite itself, once confirmed: its phases in order, a failure reported with the
// phase it stopped in, then the backup and the staging folder put away. Whether the MTP
// device looks lost.
QCoro::Task<bool> overwriteDeviceMission(HomePageState *state, OverwriteRun *run)
{
    const LifetimeToken life = state->lifetime.token();
    // From the first device step to the end, write-back included, the exit waits.
    TransferRun transferRun(state);
    run->startedMs = Clock::instance().monotonicMs();
    {
        UsageEventOptions options;
        options.device = run->device;
        state->trackUsageEvent(QStringLiteral("import_start"), kOverwriteScreen, std::move(options));
    }
    state->log(QStringLiteral("Sending local mission \"%1\" to device mission %2...")
                   .arg(run->local.fileName, run->target.uuid));
    std::exception_ptr failure;
    try {
        auto resolving = resolveDestinationAndBackUp(state, run);
        co_await std::move(resolving);
        auto staging = stageKmz(state, run);
        co_await std::move(staging);
        auto previewing = preparePreview(state, run);
        co_await std::move(previewing);
        auto uploading = uploadWithWriteBack(state, run);
        co_await std::move(uploading);
        auto refreshing = refreshAfterOverwrite(state, run);
        co_await std::move(refreshing);
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A wait that failed may have ended after the state went away.
    life.check();

    bool lostMtpDevice = false;
    if (failure) {
        const QString text = currentExceptionText(failure);
        lostMtpDevice = run->isMtp && HomePageState::isLikelyMtpDeviceLostError(text);
        UsageEventOptions options;
        options.device = run->device;
        options.durationMs = Clock::instance().monotonicMs() - run->startedMs;
        options.error = failure;
        options.result = QStringLiteral("exception");
        options.extra = sendExtras(run->phase, run->local, run->localSize, run->target);
        state->trackUsageEvent(QStringLiteral("import_fail"), kOverwriteScreen, std::move(options));
        state->log(QStringLiteral("Send to device error: %1").arg(text));
        transferRun.markFailed();
        state->showSnackBar(homeText(state->services, QStringLiteral("sendToDeviceFailed"),
                                     {{QStringLiteral("error"), text + run->failureSuffix}}),
                            SnackDuration::failure);
    }
    if (run->backup) {
        if (const std::optional<QString> done = run->backup->takeRemoval()) {
            auto removing = removeFile(*done);
            co_await std::move(removing);
        }
    }
    run->backup.reset();
    if (run->staging && !run->staging->path.isEmpty()) {
        auto removing = run->staging->removeNow();
        co_await std::move(removing);
    }
    run->staging.reset();
    life.check();
    co_return lostMtpDevice;
}

} // namespace

QCoro::Task<> HomePageState::sendLocalMissionToSelectedDevice(LocalMission local)
{
    const LifetimeToken life = lifetime.token();
    // Checked and marked in one turn, before the first wait: a second request (a click, the
    // context menu, a device download) finds the mark and is refused. A send works on what
    // was selected when it started (device, target, local file).
    if (!selectedDevice || !selectedDeviceMission || sendingToDevice || sendFlowActive || downloadingFromDevice) {
        log(kSelectBothLine);
        co_return;
    }
    OverwriteRun run;
    run.device = *selectedDevice;
    run.target = *selectedDeviceMission;
    run.local = local;
    run.isAdb = run.device.connectionType == ConnectionType::adb;
    run.isMtp = run.device.connectionType == ConnectionType::mtp;
    run.service = homefiles::catalogueOrLog(*this, run.device);
    if (!run.service)
        co_return;
    sendFlowActive = true;
    rebuild();
    bool paused = false;
    bool lostMtpDevice = false;
    auto endFlow = qScopeGuard([this, life, &paused, &lostMtpDevice] {
        if (!life.alive())
            return;
        sendFlowActive = false;
        if (paused && lostMtpDevice) {
            log(QStringLiteral("MTP device/path disappeared during transfer. Refreshing devices."));
            startDetached(refreshDevicesAfterLoss(this, life), QStringLiteral("Device refresh"));
        } else if (paused) {
            resumeMissionWaypointBackgroundForSelectedDevice();
            notePreviewHoldFlags();
        }
        // The transfer buttons follow the mark: the screen hears that it is off, however the
        // flow ended.
        rebuild();
    });

    bool proceed = false;
    auto preparing = homefiles::reportingFailure(this, prepareSend(this, &run, &paused, &proceed),
                                                 QStringLiteral("Send to device error: "),
                                                 QStringLiteral("sendToDeviceFailed"));
    co_await std::move(preparing);
    life.check();
    if (!proceed)
        co_return;

    sendingToDevice = true;
    rebuild();
    auto overwriting = overwriteDeviceMission(this, &run);
    lostMtpDevice = co_await std::move(overwriting);
    life.check();
    sendingToDevice = false;
    rebuild();
}

QCoro::Task<MandatoryUpdateGateResult> HomePageState::ensureMandatoryUpdateTransferAccepted()
{
    if (!updateInfo || !updateInfo->updateAvailable || !updateInfo->mandatory)
        co_return MandatoryUpdateGateResult{true, false};
    const LifetimeToken life = lifetime.token();
    const QString given = updateInfo->downloadUrl.trimmed();
    const QString link = given.isEmpty() ? services.serviceBaseUrl + QStringLiteral("/Quorvix/download") : given;
    const int countdown = mandatoryUpdateTransferCount < 5 ? 0 : std::min(mandatoryUpdateTransferCount - 2, 10);
    auto asking = showMandatoryUpdateTransferDialog(countdown, link);
    const std::optional<bool> answer = co_await std::move(asking);
    life.check();
    co_return MandatoryUpdateGateResult{answer == true, true};
}

QCoro::Task<AuthorGateResult> HomePageState::ensureQuorvAuthorWarningAccepted(LocalMission mission)
{
    const LifetimeToken life = lifetime.token();
    auto inspecting = inspectKmzAuthor(mission.path);
    const KmzAuthorInspection inspection = co_await std::move(inspecting);
    life.check();
    if (inspection.containsQuorv)
        co_return AuthorGateResult{false, true};
    UsageEventOptions options;
    options.detectedAuthor = inspection.author && !inspection.author->trimmed().isEmpty() ? *inspection.author
                                                                                         : QStringLiteral("missing");
    options.result = QStringLiteral("warning_shown");
    trackUsageEvent(QStringLiteral("non_quorv_detected"), QStringLiteral("home_transfer_gate"), std::move(options));
    auto asking = showNonQuorvAuthorWarningDialog(nonQuorvTransferCount);
    const std::optional<bool> answer = co_await std::move(asking);
    life.check();
    co_return AuthorGateResult{true, answer == true};
}

QCoro::Task<KmzAuthorInspection> HomePageState::inspectKmzAuthor(QString path)
{
    // Read and parsed on a local-file worker: the file may be large, and its folder may stop
    // answering (that fails the inspection within the worker's bound; an unreadable or
    // unparsable file has no author).
    auto inspecting = storage_work::onLocalWorker(homefiles::localStepRoot(*this, path), [path]() {
        try {
            const QByteArray bytes = homefiles::readKmzFile(path);
            if (bytes.isEmpty())
                return KmzAuthorInspection{};
            std::optional<QString> author = KmzMissionRewriter::readTemplateAuthor(bytes);
            const bool brand = KmzMissionRewriter::authorContainsQuorv(author);
            return KmzAuthorInspection{std::move(author), brand};
        } catch (...) {
            return KmzAuthorInspection{};
        }
    });
    KmzAuthorInspection inspection = co_await std::move(inspecting);
    co_return inspection;
}

QCoro::Task<> HomePageState::initMandatoryUpdateTransferCounter()
{
    try {
        mandatoryUpdateTransferCountFile = resolvePreferenceFile(kMandatoryUpdateCounterFile);
        mandatoryUpdateTransferCount =
            mandatoryUpdateTransferCountFile ? readCounterFile(*mandatoryUpdateTransferCountFile) : 0;
    } catch (const std::exception &) {
        mandatoryUpdateTransferCountFile.reset();
        mandatoryUpdateTransferCount = 0;
    }
    co_return;
}

QCoro::Task<> HomePageState::initNonQuorvTransferCounter()
{
    try {
        nonQuorvTransferCountFile = resolvePreferenceFile(kNonQuorvCounterFile);
        nonQuorvTransferCount = nonQuorvTransferCountFile ? readCounterFile(*nonQuorvTransferCountFile) : 0;
    } catch (const std::exception &) {
        nonQuorvTransferCountFile.reset();
        nonQuorvTransferCount = 0;
    }
    co_return;
}

QCoro::Task<> HomePageState::incrementMandatoryUpdateTransferCounter()
{
    ++mandatoryUpdateTransferCount;
    writeCounterFile(mandatoryUpdateTransferCountFile, mandatoryUpdateTransferCount);
    co_return;
}

QCoro::Task<> HomePageState::incrementNonQuorvTransferCounter()
{
    ++nonQuorvTransferCount;
    writeCounterFile(nonQuorvTransferCountFile, nonQuorvTransferCount);
    co_return;
}

QCoro::Task<> HomePageState::refreshSingleDeviceMission(Device device, Mission mission)
{
    const LifetimeToken life = lifetime.token();
    MissionService *service = missionServiceForDevice(device);
    if (!service)
        co_return;
    auto reading = service->loadMissionByUuid(device, mission.uuid, waypointRootFromMission(mission));
    const std::optional<Mission> found = co_await std::move(reading);
    life.check();
    if (!found)
        co_return;
    auto invalidating = invalidateDevicePreviewCacheForMission(device, mission);
    co_await std::move(invalidating);
    life.check();
    upsertDeviceMission(*found, true);
}

bool HomePageState::isLikelyMtpDeviceLostError(const QString &errorText)
{
    static const QStringList markers{
        QStringLiteral("0x80070002"),           QStringLiteral("parent path not found"),
        QStringLiteral("remote file not found"), QStringLiteral("device not found"),
        QStringLiteral("path not found"),        QStringLiteral("no raw devices found"),
        QStringLiteral("unable to initialize device"), QStringLiteral("unable to open raw device"),
        QStringLiteral("no mtp devices"),        QStringLiteral("libusb_claim_interface() = -3"),
    };
    const QString lower = errorText.toLower();
    return std::any_of(markers.begin(), markers.end(), [&lower](const QString &m) { return lower.contains(m); });
}

QString HomePageState::extensionFromPath(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == path.size() - 1)
        return QStringLiteral("png");
    return path.mid(dot + 1).toLower();
}

QString HomePageState::waypointRootFromMission(const Mission &mission)
{
    return MissionService::dirname(MissionService::dirname(mission.missionPath));
}

} // namespace quorvix
