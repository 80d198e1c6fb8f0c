#include "ui/home/home_page_state.h"

#include "core/errors.h"
#include "services/kmz_mission_rewriter.h"
#include "ui/home/home_files.h"
#include "ui/home/home_leftovers.h"
#include "ui/home/home_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace quorvix {

using homefiles::joinPath;

namespace {

constexpr int kMaxNumberedName = 9999;

// The uuid becomes a local file name: only a mission id may.
void requireMissionUuid(const Mission &mission)
{
    if (!MissionService::isMissionUuid(mission.uuid))
        throw InvalidArgumentError(QStringLiteral("Not a mission id: %1").arg(mission.uuid));
}

// One device download at a time, and none while a send holds the device.
bool deviceDownloadMayStart(const HomePageState &state)
{
    return state.selectedDevice && state.localFolderPath && !state.downloadingFromDevice && !state.sendFlowActive
        && !state.sendingToDevice;
}

void endDeviceDownload(HomePageState &state)
{
    state.downloadingFromDevice = false;
    state.rebuild();
    state.resumeMissionWaypointBackgroundForSelectedDevice();
    state.notePreviewHoldFlags();
}

void makeFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create folder"), folder);
}

} // namespace

QCoro::Task<> HomePageState::downloadMissionKmz(Mission mission)
{
    if (!deviceDownloadMayStart(*this))
        co_return;
    const LifetimeToken life = lifetime.token();
    const Device device = *selectedDevice;
    const QString folder = *localFolderPath;
    MissionService *service = homefiles::catalogueOrLog(*this, device);
    if (!service)
        co_return;
    pauseDeviceBackgroundFetches();
    downloadingFromDevice = true;
    rebuild();
    log(QStringLiteral("Downloading mission %1 KMZ...").arg(mission.uuid));

    QString failure;
    try {
        makeFolder(folder);
        requireMissionUuid(mission);
        auto resolving = resolveKmzDownloadPath(joinPath(folder, mission.uuid + QStringLiteral(".kmz")));
        const std::optional<QString> target = co_await std::move(resolving);
        life.check();
        if (!target) {
            log(QStringLiteral("Download cancelled."));
        } else {
            // The device copy lands in a private folder next to the target and replaces the
            // target only once it is whole (and rewritten), so a failure never touches it.
            QTemporaryDir incoming(joinPath(QFileInfo(*target).absolutePath(), leftovers::downloadFolderTemplate()));
            if (!incoming.isValid())
                throw FileSystemError(QStringLiteral("Cannot create a download folder"), folder, std::nullopt,
                                      incoming.errorString());
            const QString pulled = joinPath(incoming.path(), QStringLiteral("mission.kmz"));
            auto pulling = service->downloadMissionKmz(device, pulled, mission);
            co_await std::move(pulling);
            life.check();
            auto normalizing = normalizeDownloadedKmzAuthorIfNeeded(pulled);
            co_await std::move(normalizing);
            life.check();
            homefiles::writeFileAtomically(*target, homefiles::readWholeFile(pulled));
            log(QStringLiteral("Download completed: %1 -> %2").arg(mission.missionPath, *target));
            showSnackBar(homeText(services, QStringLiteral("kmzSavedTo"), {{QStringLiteral("path"), *target}}),
                         SnackDuration::success);
            auto scanning = scanLocalMissions();
            co_await std::move(scanning);
            life.check();
        }
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    life.check();
    if (!failure.isEmpty())
        homefiles::reportFailure(*this, QStringLiteral("KMZ download error: "), QStringLiteral("downloadFailed"), failure);
    endDeviceDownload(*this);
}

QCoro::Task<> HomePageState::sendSelectedDeviceMissionToLocalMissionsAdd()
{
    if (!selectedDeviceMission)
        co_return;
    auto downloading = downloadMissionKmz(*selectedDeviceMission);
    co_await std::move(downloading);
}

QCoro::Task<std::optional<QString>> HomePageState::resolveKmzDownloadPath(QString path)
{
    if (!QFileInfo::exists(path))
        co_return path;
    const LifetimeToken life = lifetime.token();
    auto asking = showExistingFileChoiceDialog(path);
    const std::optional<ExistingFileAction> action = co_await std::move(asking);
    life.check();
    if (!action || *action == ExistingFileAction::cancel)
        co_return std::nullopt;
    if (*action == ExistingFileAction::overwrite)
        co_return path;
    // The numbered name is built from the file name, never from a dot in a folder name.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const bool splits = dot > slash + 1 && dot < path.size() - 1;
    const QString base = splits ? path.left(dot) : path;
    const QString extension = splits ? path.mid(dot) : QString();
    for (int n = 1; n <= kMaxNumberedName; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(base, QString::number(n), extension);
        if (!QFileInfo::exists(candidate))
            co_return candidate;
    }
    co_return std::nullopt;
}

QCoro::Task<> HomePageState::normalizeDownloadedKmzAuthorIfNeeded(QString path)
{
    try {
        const QByteArray bytes = homefiles::readWholeFile(path);
        if (bytes.isEmpty())
            co_return;
        const std::optional<QString> author = KmzMissionRewriter::readTemplateAuthor(bytes);
        if (KmzMissionRewriter::authorContainsQuorv(author))
            co_return;
        const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(bytes);
        homefiles::writeFileAtomically(path, rewritten);
        log(QStringLiteral("Downloaded KMZ author normalized to \"%1\" (previous author: %2).")
                .arg(KmzMissionRewriter::productAuthor(), author.value_or(QStringLiteral("missing"))));
    } catch (const std::exception &error) {
        log(QStringLiteral("Downloaded KMZ author normalization skipped: %1").arg(errorText(error)));
    }
}

QCoro::Task<> HomePageState::downloadMissionPreview(Mission mission)
{
    if (!deviceDownloadMayStart(*this))
        co_return;
    const LifetimeToken life = lifetime.token();
    const Device device = *selectedDevice;
    const QString folder = *localFolderPath;
    MissionService *service = homefiles::catalogueOrLog(*this, device);
    if (!service)
        co_return;
    if (!mission.previewAvailable || !mission.previewPath || mission.previewPath->isEmpty()) {
        log(QStringLiteral("Preview not available for mission %1.").arg(mission.uuid));
        co_return;
    }
    pauseMissionWaypointBackground();
    downloadingFromDevice = true;
    rebuild();
    log(QStringLiteral("Downloading preview image for mission %1...").arg(mission.uuid));

    QString failure;
    try {
        auto reading = service->loadPreviewBytes(device, mission);
        const std::optional<QByteArray> bytes = co_await std::move(reading);
        life.check();
        if (!bytes || bytes->isEmpty())
            throw GenericError(QStringLiteral("Preview image not readable from device"));
        requireMissionUuid(mission);
        makeFolder(folder);
        const QString target = joinPath(folder, mission.uuid + QStringLiteral("_preview.") + detectImageExtension(*bytes));
        homefiles::writeFileAtomically(target, *bytes);
        log(QStringLiteral("Preview download completed: %1 -> %2").arg(*mission.previewPath, target));
        showSnackBar(homeText(services, QStringLiteral("previewSavedTo"), {{QStringLiteral("path"), target}}),
                     SnackDuration::success);
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    life.check();
    if (!failure.isEmpty())
        homefiles::reportFailure(*this, QStringLiteral("Preview download error: "), QStringLiteral("previewDownloadFailed"),
                                 failure);
    endDeviceDownload(*this);
}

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
    const LifetimeToken life = lifetime.token();
    QString failure;
    try {
        auto loading = loadLocalPreview(mission).wait();
        const std::optional<QByteArray> bytes = co_await std::move(loading);
        life.check();
        if (!bytes || bytes->isEmpty())
            throw GenericError(QStringLiteral("Preview cannot be generated for this local mission"));
        const QFileInfo kmz(mission.path);
        QString name = kmz.fileName();
        if (name.endsWith(QLatin1String(".kmz"), Qt::CaseInsensitive))
            name.chop(4);
        const QString folder = kmz.path();
        makeFolder(folder);
        const QString target = joinPath(folder, name + QStringLiteral("_preview.png"));
        homefiles::writeFileAtomically(target, *bytes);
        log(QStringLiteral("Local preview saved: %1").arg(target));
        showSnackBar(homeText(services, QStringLiteral("previewSavedTo"), {{QStringLiteral("path"), target}}),
                     SnackDuration::success);
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    life.check();
    if (!failure.isEmpty())
        homefiles::reportFailure(*this, QStringLiteral("Local preview save error: "), QStringLiteral("previewSaveFailed"),
                                 failure);
}

} // namespace quorvix
