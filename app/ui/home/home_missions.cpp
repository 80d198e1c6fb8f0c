/*
 * Loads the selected device's mission list and then fills in waypoint counts in the background.
 * loadMissionsForSelectedDevice tags each load with a request id and runs the catalogue scan,
 * which on MTP is bounded by a progress-aware wait. It drops the result if a newer load or another
 * selection came first. Otherwise a worker picks the mission to keep selected and the preview keys
 * to keep, stale preview entries are pruned, and a waypoint pass starts.
 * runMissionWaypointBackground counts missions in small batches and places each result with
 * placeDeviceMission, which keeps the list in compareDeviceMissions order. Raising
 * missionLoadRequestId or waypointBackgroundGeneration makes a running load or pass drop out at
 * its next check.
 */
#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/with_timeout.h"
#include "services/storage_work.h"
#include "ui/home/home_files.h"

#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvix {

namespace {

using namespace std::chrono_literals;

// How often a held-back waypoint pass looks again whether the loading, pause or transfer is over.
constexpr auto kBusyPoll = 250ms;
// Pause between two waypoint batches, so each batch's reads do not follow each other without a
// break.
constexpr auto kBatchPause = 20ms;

// Names one counting attempt by connection type, device id, path and modification time in ms, so a
// mission whose file changed gets a new key and is counted again.
QString missionWaypointKey(const Device &device, const Mission &mission)
{
    return QStringLiteral("%1:%2:%3:%4")
        .arg(connectionTypeText(device.connectionType), device.id, mission.missionPath,
             QString::number(mission.modified.toMSecsSinceEpoch()));
}

// Awaits one mission's count and turns any exception into an empty result, so a failed read only
// skips that mission; its key stays attempted until the next load.
QCoro::Task<std::optional<int>> countWaypoints(HomePageState *state, LifetimeToken life, MissionService *service,
                                               Device device, Mission mission)
{
    std::optional<QString> failure;
    std::optional<int> count;
    try {
        count = co_await service->loadWaypointCountForMission(device, mission);
    } catch (...) {
        failure = currentErrorText();
    }
    // The failure is logged only while the page state is still alive, since state may be gone
    // after the await.
    if (failure && life.alive())
        state->log(QStringLiteral("Waypoint count load failed for %1 (%2): %3")
                       .arg(mission.uuid, mission.missionPath, *failure));
    co_return count;
}

} // namespace

QCoro::Task<> HomePageState::loadMissionsForSelectedDevice(bool forcePreviewLazyRefresh)
{
    // With no selection there is nothing to load, and the current list is left as it is.
    if (!selectedDevice)
        co_return;
    const Device device = *selectedDevice;
    // The list of a device that cannot be read: empty, and no older load may fill it.
    const auto showNoMissions = [this] {
        retireMissionLoad();
        if (mounted) {
            deviceMissions.clear();
            selectedDeviceMission.reset();
            rebuild();
        }
    };
    // A visible but unreadable MTP device is logged and shown empty, which also retires any load
    // in flight.
    const MtpUsbReadabilityIssue issue = mtpReadabilityIssueFor(device);
    if (issue != MtpUsbReadabilityIssue::none) {
        if (issue == MtpUsbReadabilityIssue::djiRcUnsupported)
            log(QStringLiteral("DJI RC is connected in MTP mode but treated as not connected: this device is blocked "
                               "for Quorvix over MTP."));
        log(QStringLiteral("Selected MTP device is visible but not readable via USB protocol. Close blocking apps or "
                           "switch USB mode to File transfer (MTP), then refresh."));
        showNoMissions();
        co_return;
    }
    const QString key = device.key();
    // A second call for the device already loading does nothing; a call for another device goes
    // ahead and its new request id makes the older load drop its result.
    if (missionsLoading && loadingMissionsDeviceKey == key)
        co_return;
    MissionService *service = homefiles::catalogueOrLog(*this, device);
    if (!service) {
        showNoMissions();
        co_return;
    }
    // Taken before the list is cleared, so the same mission can be selected again once the new
    // list arrives.
    const std::optional<QString> rememberedPath =
        selectedDeviceMission ? std::optional<QString>(selectedDeviceMission->missionPath) : std::nullopt;

    // The new id makes any older load drop its result, the generation bump ends the running
    // waypoint pass, and clearing the attempted keys lets every mission be counted again.
    const int requestId = ++missionLoadRequestId;
    ++waypointBackgroundGeneration;
    attemptedWaypointKeys.clear();
    loadingMissionsDeviceKey = key;
    missionsLoading = true;
    deviceMissions.clear();
    selectedDeviceMission.reset();
    rebuild();
    log(QStringLiteral("Scanning DJI waypoint missions on %1...").arg(device.id));

    const LifetimeToken life = lifetime.token();
    // Runs on every exit, including exceptions and early returns, but only the latest load clears
    // missionsLoading, so an older load ending cannot mark a newer one done.
    const auto finish = qScopeGuard([this, life, requestId] {
        if (!life.alive() || !mounted || missionLoadRequestId != requestId)
            return;
        missionsLoading = false;
        rebuild();
        loadingMissionsDeviceKey.reset();
    });

    std::optional<QList<Mission>> result;
    std::optional<QString> failure;
    bool timedOut = false;
    const bool mtp = device.connectionType == ConnectionType::mtp;
    // The scan can outlive this coroutine after a time-out, so the callback holds its own
    // references to these marks.
    auto progress = std::make_shared<ProgressMark>();
    auto stepped = std::make_shared<bool>(false);
    bool silentFromTheStart = false;
    try {
        if (mtp) {
            // The scan is left running when the bound passes; its late result is dropped. A
            // walk over mounted storage tells of each step it takes: a slow phone that keeps
            // answering is waited for, one that stops is not.
            auto loading = service->loadMissionsForDevice(device, [progress, stepped] {
                progress->note();
                *stepped = true;
            });
            std::optional<QList<Mission>> bounded =
                co_await waitWhileProgressing(std::move(loading), mtpMissionLoadLimit, progress);
            // An empty result from waitWhileProgressing means the bound passed without the scan
            // finishing.
            timedOut = !bounded;
            result = std::move(bounded);
        } else {
            QList<Mission> missions = co_await service->loadMissionsForDevice(device);
            result = std::move(missions);
        }
    } catch (...) {
        failure = currentErrorText();
        // Only an MTP failure of the not-answering kind that came before any step counts as
        // silence from the start.
        silentFromTheStart = mtp && !*stepped && storage_work::isNotAnswering(std::current_exception());
    }
    life.check();
    if (silentFromTheStart) {
        // A storage that never returned a step is a load without progress: the load's own
        // bound ends it, as the time-out, when its step bound ended it first.
        const qint64 idleMs = Clock::instance().monotonicMs() - progress->lastMs();
        if (idleMs < mtpMissionLoadLimit.count()) {
            auto waiting = Clock::instance().sleep(std::chrono::milliseconds(mtpMissionLoadLimit.count() - idleMs));
            co_await std::move(waiting);
            life.check();
            // Another load (a new selection, a refresh) has its own bound and its own text.
            if (!mounted || missionLoadRequestId != requestId)
                co_return;
        }
        // The error text is cleared so that only the time-out message is logged for this case.
        failure.reset();
        timedOut = true;
    }
    if (timedOut)
        log(QStringLiteral("Mission scan timeout on Windows MTP (45s). Please refresh again or reconnect the device."));
    if (failure)
        log(QStringLiteral("Mission scan error: %1").arg(*failure));
    // The load belongs to its device: a newer load, or a selection that moved on without a new
    // load, drops it.
    const auto stillWanted = [&] {
        return mounted && missionLoadRequestId == requestId && selectedDevice
            && deviceStableIdentity(*selectedDevice) == deviceStableIdentity(device);
    };
    // On a time-out or failure the result is empty and nothing is shown; the finish guard still
    // clears the loading state.
    if (!result || !stillWanted())
        co_return;

    const QList<Mission> missions = *result;
    const QString prefix = devicePreviewCachePrefix(device);
    // The selection to keep and the previews to keep are found on a worker: the list may
    // hold thousands of missions.
    struct Kept {
        std::optional<Mission> selection;
        QSet<QString> previewKeys;
    };
    // The lambda captures copies, so the worker reads no member of this object. The remembered
    // mission is kept if still listed, else the first mission, else none for an empty list.
    QFuture<Kept> finding = QtConcurrent::run([missions, rememberedPath, prefix] {
        Kept kept;
        if (rememberedPath) {
            const auto found = std::find_if(missions.cbegin(), missions.cend(),
                                            [&](const Mission &mission) { return mission.missionPath == *rememberedPath; });
            if (found != missions.cend())
                kept.selection = *found;
        }
        if (!kept.selection && !missions.isEmpty())
            kept.selection = missions.first();
        kept.previewKeys.reserve(missions.size());
        for (const Mission &mission : missions)
            kept.previewKeys.insert(missionPreviewKeyUnder(prefix, mission));
        return kept;
    });
    const Kept kept = co_await finding;
    life.check();
    if (!stillWanted())
        co_return;
    const std::optional<Mission> &selection = kept.selection;
    const QSet<QString> &keep = kept.previewKeys;
    // Only keys under this device's prefix that are not in the new list are stale; other devices'
    // preview entries are untouched.
    const auto stale = [&](const QString &cacheKey) { return cacheKey.startsWith(prefix) && !keep.contains(cacheKey); };
    // Keys are collected first and removed afterwards, because removing from a hash while
    // iterating it invalidates the iterators. A key may be collected up to three times, and
    // removing an absent key does nothing.
    QStringList dropped;
    for (auto it = devicePreviewBytes.cbegin(); it != devicePreviewBytes.cend(); ++it)
        if (stale(it.key()))
            dropped << it.key();
    for (auto it = devicePreviewLoads.cbegin(); it != devicePreviewLoads.cend(); ++it)
        if (stale(it.key()))
            dropped << it.key();
    for (auto it = lazyPreviewRefreshTimes.cbegin(); it != lazyPreviewRefreshTimes.cend(); ++it)
        if (stale(it.key()))
            dropped << it.key();

    // Assigned only after the worker's await and a fresh stillWanted check, so a superseded load
    // never writes the list.
    deviceMissions = missions;
    selectedDeviceMission = selection;
    for (const QString &cacheKey : std::as_const(dropped)) {
        devicePreviewBytes.remove(cacheKey);
        devicePreviewLoads.remove(cacheKey);
        lazyPreviewRefreshTimes.remove(cacheKey);
    }
    dropLazyPreviewRefreshes(stale);
    rebuild();
    // A tile that still asks for a dropped entry gets a fresh read, not the old image.
    if (!dropped.isEmpty())
        bumpPreviewRevision();
    log(QStringLiteral("Missions found: %1.").arg(missions.size()));
    if (forcePreviewLazyRefresh)
        triggerForcedLazyPreviewRefreshForMissions(device, missions);
    // Starts a new generation of the waypoint pass over the list just shown.
    startMissionWaypointBackground(device);
}

MissionService *HomePageState::missionServiceForDevice(const Device &device) const
{
    // Null when no service is registered for the device's connection type.
    const auto it = missionServices.find(device.connectionType);
    return it == missionServices.end() ? nullptr : it->second.get();
}

void HomePageState::startMissionWaypointBackground(Device device)
{
    MissionService *service = missionServiceForDevice(device);
    if (!service)
        return;
    // The pre-increment gives this pass its own generation; any earlier pass sees a mismatch at
    // its next check and ends.
    const int generation = ++waypointBackgroundGeneration;
    startDetached(runMissionWaypointBackground(device, service, generation), QStringLiteral("Waypoint counts"));
}

QCoro::Task<> HomePageState::runMissionWaypointBackground(Device device, MissionService *service, int generation)
{
    const LifetimeToken life = lifetime.token();
    // iOS AFC devices get batches of 2 concurrent reads, all other connection types get 4.
    const int batchLimit = device.connectionType == ConnectionType::iosAfc ? 2 : 4;
    const auto heldBack = [this] {
        return missionsLoading || backgroundFetchesPaused || sendingToDevice || downloadingFromDevice;
    };
    // Each mission is looked at once: the missions before the cursor were taken into a batch
    // already. A list that was replaced meanwhile is looked through again from the top, and
    // so is the whole list once more at the end, which costs nothing but a pass.
    qsizetype cursor = 0;
    bool lookedThroughAll = false;
    // The data pointer and size together tell whether deviceMissions was replaced since the last
    // turn, which restarts the cursor from the top.
    const Mission *seenRows = nullptr;
    qsizetype seenSize = -1;
    // The screen is brought up to date once a share of the list was counted or a second went
    // by, not after every batch: each update goes over the whole list.
    int countedSinceUpdate = 0;
    qint64 lastUpdateMs = Clock::instance().monotonicMs();
    const auto updateScreen = [&](bool force) {
        if (countedSinceUpdate == 0)
            return;
        // For example, 640 missions give a share of 640 / 32 = 20 counts per redraw, while 40
        // missions give max(4, 1) = 4 on a non-AFC device.
        const qsizetype share = std::max<qsizetype>(batchLimit, deviceMissions.size() / 32);
        if (!force && countedSinceUpdate < share && Clock::instance().monotonicMs() - lastUpdateMs < 1000)
            return;
        countedSinceUpdate = 0;
        lastUpdateMs = Clock::instance().monotonicMs();
        rebuild();
    };
    // A final forced redraw on any exit shows the counts made since the last update.
    const auto finishing = qScopeGuard([&] {
        if (life.alive() && mounted)
            updateScreen(true);
    });
    while (true) {
        // The pass ends once its generation is old or the selection moved to another device id or
        // connection type.
        if (!mounted || waypointBackgroundGeneration != generation || !selectedDevice
            || selectedDevice->id != device.id || selectedDevice->connectionType != device.connectionType)
            co_return;
        // While held back, pending counts are shown, the cursor restarts, and the pass polls again
        // after kBusyPoll.
        if (heldBack()) {
            updateScreen(true);
            cursor = 0;
            co_await Clock::instance().sleep(kBusyPoll);
            life.check();
            continue;
        }
        if (deviceMissions.constData() != seenRows || deviceMissions.size() != seenSize) {
            cursor = 0;
            seenRows = deviceMissions.constData();
            seenSize = deviceMissions.size();
        }
        QList<Mission> batch;
        QList<qsizetype> places;
        for (; cursor < deviceMissions.size() && batch.size() < batchLimit; ++cursor) {
            const Mission &mission = deviceMissions.at(cursor);
            // Missions that already have a count, or were tried once in this load, are skipped.
            if (mission.waypointCount || attemptedWaypointKeys.contains(missionWaypointKey(device, mission)))
                continue;
            batch.append(mission);
            places.append(cursor);
        }
        // The first empty batch triggers one more pass from the top; a second in a row ends the
        // pass. Any non-empty batch resets lookedThroughAll.
        if (batch.isEmpty()) {
            if (lookedThroughAll)
                co_return;
            lookedThroughAll = true;
            cursor = 0;
            continue;
        }
        lookedThroughAll = false;
        // Keys are marked before reading, so a mission whose read fails is not asked again in this
        // load.
        for (const Mission &mission : std::as_const(batch))
            attemptedWaypointKeys.insert(missionWaypointKey(device, mission));

        // All reads of the batch are created before any is awaited, so they can run side by side;
        // their counts come back in batch order, matching places.
        std::vector<QCoro::Task<std::optional<int>>> reads;
        reads.reserve(size_t(batch.size()));
        for (const Mission &mission : std::as_const(batch))
            reads.push_back(countWaypoints(this, life, service, device, mission));
        QList<std::optional<int>> counts;
        for (auto &read : reads) {
            std::optional<int> count = co_await read;
            counts.append(count);
        }
        life.check();
        if (!mounted || waypointBackgroundGeneration != generation)
            co_return;
        if (heldBack()) {
            // Counted while a transfer began: dropped, and not asked again before the next load.
            continue;
        }
        for (qsizetype i = 0; i < batch.size(); ++i) {
            if (!counts[i])
                continue;
            // The remembered index is used while it still holds the same path; otherwise the
            // mission is looked up by path.
            const qsizetype at = places[i] < deviceMissions.size()
                    && deviceMissions.at(places[i]).missionPath == batch[i].missionPath
                ? places[i]
                : indexOfDeviceMission(deviceMissions, batch[i].missionPath);
            placeDeviceMission(at, batch[i].withWaypointCount(counts[i]), false);
            ++countedSinceUpdate;
        }
        // What this turn changed in place leaves the list's rows where they were.
        seenRows = deviceMissions.constData();
        seenSize = deviceMissions.size();
        updateScreen(false);
        co_await Clock::instance().sleep(kBatchPause);
        life.check();
    }
}

// Replaces the entry with the same path or inserts a new one in sorted order, then redraws.
void HomePageState::upsertDeviceMission(Mission mission, bool select)
{
    const qsizetype at = indexOfDeviceMission(deviceMissions, mission.missionPath);
    placeDeviceMission(at, std::move(mission), select);
    rebuild();
}

qsizetype HomePageState::indexOfDeviceMission(const QList<Mission> &missions, const QString &missionPath)
{
    const auto same = std::find_if(missions.cbegin(), missions.cend(),
                                   [&](const Mission &m) { return m.missionPath == missionPath; });
    // Returns -1 when no entry has the path.
    return same == missions.cend() ? -1 : same - missions.cbegin();
}

void HomePageState::placeDeviceMission(qsizetype at, Mission mission, bool select)
{
    // The selection takes the new entry when asked to, or when it is the selected mission, so it
    // carries the new data such as a count.
    if (select || (selectedDeviceMission && selectedDeviceMission->missionPath == mission.missionPath))
        selectedDeviceMission = mission;
    // The list stays sorted as it is: an entry whose order is unchanged (a new count) keeps
    // its place; another goes where halving the list finds its place.
    if (at >= 0) {
        const Mission &old = deviceMissions.at(at);
        // With the same modification time and uuid the sort position is unchanged, so the entry is
        // replaced in place without moving.
        if (old.modified == mission.modified && old.uuid == mission.uuid) {
            deviceMissions[at] = std::move(mission);
            return;
        }
        deviceMissions.remove(at);
    }
    // partition_point needs deviceMissions sorted by compareDeviceMissions; the entry goes after
    // every listed entry that compares equal or earlier.
    const auto before = [&](const Mission &listed) { return compareDeviceMissions(listed, mission) <= 0; };
    const auto place = std::partition_point(deviceMissions.cbegin(), deviceMissions.cend(), before);
    deviceMissions.insert(place - deviceMissions.cbegin(), std::move(mission));
}

// Newest modification first, then uuid, then path, both case-sensitive and ascending; a negative
// result puts a first. For example, a mission modified at 2000 ms goes before one modified at 1000
// ms.
int HomePageState::compareDeviceMissions(const Mission &a, const Mission &b)
{
    const qint64 left = a.modified.toMSecsSinceEpoch();
    const qint64 right = b.modified.toMSecsSinceEpoch();
    if (left != right)
        return left > right ? -1 : 1;
    if (const int byUuid = QString::compare(a.uuid, b.uuid, Qt::CaseSensitive))
        return byUuid;
    return QString::compare(a.missionPath, b.missionPath, Qt::CaseSensitive);
}

// Stops the running waypoint pass and current preview work by bumping their generations, and drops
// all queued lazy refreshes; the flag keeps later passes held back.
void HomePageState::pauseDeviceBackgroundFetches()
{
    backgroundFetchesPaused = true;
    ++waypointBackgroundGeneration;
    ++devicePreviewGeneration;
    dropLazyPreviewRefreshes([](const QString &) { return true; });
    log(QStringLiteral("Device background fetches paused."));
}

void HomePageState::pauseMissionWaypointBackground()
{
    // Ends the running pass without setting the paused flag, so a later load or resume starts a
    // new one.
    ++waypointBackgroundGeneration;
}

void HomePageState::resumeMissionWaypointBackgroundForSelectedDevice()
{
    if (backgroundFetchesPaused)
        log(QStringLiteral("Device background fetches resumed."));
    backgroundFetchesPaused = false;
    // No pass starts while a load or a transfer runs; the load starts its own pass when it
    // finishes.
    if (selectedDevice && !missionsLoading && !sendingToDevice && !downloadingFromDevice)
        startMissionWaypointBackground(*selectedDevice);
}

// Any load in flight then fails its id checks, so its finish guard no longer clears the flags;
// they are cleared here instead.
void HomePageState::retireMissionLoad()
{
    ++missionLoadRequestId;
    ++waypointBackgroundGeneration;
    missionsLoading = false;
    loadingMissionsDeviceKey.reset();
}

} // namespace quorvix
