/*
 * Exercises HomePageState's preview pipeline for device missions and local KMZ files. A device
 * preview is looked up first in the memory map devicePreviewBytes, then in a ".bin" file in the
 * device cache folder, and only then read from the device through the transport. Loads in flight
 * are shared through devicePreviewLoads, and a disk hit schedules a throttled lazy re-read. Local
 * previews are rendered through two serialized lanes and cached on disk as a ".png" with a ".meta"
 * fingerprint. Each test builds a SendRig holding the state, a scripted transport, a device, a
 * target mission and a local mission, and reads results through the PendingBytes futures the
 * loaders return.
 */
#include "core/asset_store.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/missions/mission_preview_renderer.h"
#include "services/storage_work.h"
#include "support/full_disk.h"
#include "support/mission_fixtures.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"
#include "ui/home/home_view_model.h"
#include "ui/models/preview_handle.h"
#include "ui/models/preview_image_store.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

// Registers ConnectionType with the meta-type system so it can be used as a QFETCH column.
Q_DECLARE_METATYPE(quorvix::ConnectionType)

namespace {

// A job of the render lanes that stops until released.
struct GatedJob {
    // started is set when the job body begins, and released opens the gate. waiter holds the
    // suspended coroutine between the two.
    bool started = false;
    bool released = false;
    std::coroutine_handle<> waiter;
    struct Awaiter {
        GatedJob *job;
        // A job released before it reaches the gate does not suspend at all.
        bool await_ready() const noexcept { return job->released; }
        void await_suspend(std::coroutine_handle<> handle) { job->waiter = handle; }
        void await_resume() const noexcept {}
    };
    // Resumes the waiter through a queued call on the application object, so the coroutine
    // continues from the event loop rather than inside release. Exchanging the handle for an empty
    // one means a second release resumes nothing.
    void release()
    {
        released = true;
        if (auto handle = std::exchange(waiter, {}))
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

// Marks the job started and appends its id before waiting, so order records the sequence in which
// the lanes start jobs. After release it throws when fail is set and otherwise returns result.
QCoro::Task<std::optional<QByteArray>> runGated(GatedJob *job, QByteArray result, bool fail, QStringList *order, int id)
{
    job->started = true;
    order->append(QString::number(id));
    GatedJob::Awaiter awaiter{job};
    co_await awaiter;
    if (fail)
        throw GenericError(QStringLiteral("render failed"));
    co_return result;
}

// Blocks on the future's wait task and hands back its bytes or nothing.
std::optional<QByteArray> take(PendingBytes future)
{
    return await(future.wait());
}

// The bytes behind a tile's "image://preview/<id>?..." source, or nothing.
std::optional<QByteArray> shownBytes(const PreviewHandle *handle)
{
    // Only a Ready handle has bytes to show.
    if (!handle || handle->status() != PreviewHandle::Ready)
        return std::nullopt;
    const QString id = handle->source().section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0);
    return PreviewImageStore::instance().bytes(id);
}

} // namespace

class HomePreviewsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Resets MissionService so each test starts without anything an earlier test left behind.
        MissionService::resetForTests();
        // The screen settles without binding loops.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected")));
    }

    void keys()
    {
        // The expected keys are fixed strings, so the same input gives the same cache file name in
        // every run.
        QCOMPARE(HomePageState::stableCacheKey("abc"), QStringLiteral("-18e05de6fabea8b5"));
        QCOMPARE(HomePageState::stableCacheKey("ab"), QStringLiteral("089c4407b545986a"));
        QCOMPARE(HomePageState::stableCacheKey(""), QStringLiteral("-340d631b7bdddcdb"));
        QCOMPARE(HomePageState::stableCacheKey("a"), QStringLiteral("-509c23b379fe1374"));
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        // The namespace joins a fixed prefix with the app version, so a different version no
        // longer matches keys made under the old one.
        QCOMPARE(state.previewCacheNamespace(), QStringLiteral("preview_cache_v1|app:1.7.1+260511"));
        Mission mission = rig.target;
        // The device key joins the namespace, the device serial with the preview path, and the
        // mission's modified time in milliseconds.
        QCOMPARE(state.deviceMissionPreviewCacheKey(kAdb, mission),
                 "preview_cache_v1|app:1.7.1+260511|SER123:" + *mission.previewPath + "|1700000000000");
        // Without a preview path the mission path takes its place, and the milliseconds keep their
        // sub-second part (the trailing 999).
        mission.previewPath.reset();
        mission.modified = QDateTime::fromMSecsSinceEpoch(1700000000999);
        QCOMPARE(state.deviceMissionPreviewCacheKey(kAdb, mission),
                 "preview_cache_v1|app:1.7.1+260511|SER123:" + mission.missionPath + "|1700000000999");
        // Local runtime keys join "bundle_bg_v4", the path and a fingerprint. The fingerprint is
        // the stored one, "0" when none is stored, or an explicit override such as "x".
        state.localMissionFingerprints.insert("/l/a.kmz", "17:20");
        QCOMPARE(state.localPreviewRuntimeCacheKey("/l/a.kmz"), QStringLiteral("bundle_bg_v4|/l/a.kmz|17:20"));
        QCOMPARE(state.localPreviewRuntimeCacheKey("/l/b.kmz"), QStringLiteral("bundle_bg_v4|/l/b.kmz|0"));
        QCOMPARE(state.localPreviewRuntimeCacheKey("/l/a.kmz", QString("x")), QStringLiteral("bundle_bg_v4|/l/a.kmz|x"));
        // An unresolved version gives "app:unknown" in the namespace.
        state.appVersion.reset();
        QCOMPARE(state.previewCacheNamespace(), QStringLiteral("preview_cache_v1|app:unknown"));
        // bytesEqual treats two absent values as unequal, so a missing preview never counts as
        // unchanged.
        QVERIFY(HomePageState::bytesEqual(QByteArray("a"), QByteArray("a")));
        QVERIFY(!HomePageState::bytesEqual(std::nullopt, std::nullopt));
        QVERIFY(!HomePageState::bytesEqual(QByteArray("a"), QByteArray("ab")));
    }

    void unresolvedVersionAnswersNothing()
    {
        SendRig rig(ConnectionType::adb);
        // Without a version, neither loader starts work, records a shared load or calls the
        // transport.
        rig.state->appVersion.reset();
        QCOMPARE(take(rig.state->loadPreview(rig.target)), std::nullopt);
        QCOMPARE(take(rig.state->loadLocalPreview(rig.local)), std::nullopt);
        QVERIFY(rig.state->devicePreviewLoads.isEmpty() && rig.state->localPreviewLoads.isEmpty());
        QVERIFY(rig.transport.calls().isEmpty());
    }

    // The shared result is published before its work starts, so the work's own removal
    // wins: a device without a catalogue leaves no finished "nothing" behind.
    void loadThatEndsAtOnceLeavesNoEntry()
    {
        SendRig rig(ConnectionType::adb);
        // With no mission services, the load ends at once.
        rig.state->missionServices.clear();
        QCOMPARE(take(rig.state->loadPreview(rig.target)), std::nullopt);
        QVERIFY(rig.state->devicePreviewLoads.isEmpty());
    }

    // Two tiles of one mission share one device read, and later tiles the finished result.
    void concurrentLoadsReadOnce()
    {
        SendRig rig(ConnectionType::adb);
        // The device read of the preview path is held, so both loads see the same load in flight.
        HoldPoint hold = rig.transport.holdOn("readFileBytes", *rig.target.previewPath);
        PendingBytes first = rig.state->loadPreview(rig.target);
        PendingBytes second = rig.state->loadPreview(rig.target);
        QVERIFY(!first.isDone());
        hold.release();
        // Both futures get the bytes of one read. A third load afterwards is served from memory,
        // which keeps the read count at one.
        QCOMPARE(take(second), std::optional<QByteArray>("img"));
        QCOMPARE(take(first), std::optional<QByteArray>("img"));
        QCOMPARE(take(rig.state->loadPreview(rig.target)), std::optional<QByteArray>("img"));
        QCOMPARE(rig.transport.callLines("readFileBytes").size(), 1);
    }

    // While a transfer holds the device, a tile gets the memory entry or nothing; nothing is
    // stored, and the revision moves on when the flags clear so that it asks again.
    void heldFetchesStoreNothing()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        QSignalSpy revisions(&state, &HomePageState::previewRevisionChanged);
        // While a transfer holds the device, a miss returns nothing without a read or a shared
        // load.
        state.sendingToDevice = true;
        QCOMPARE(take(state.loadPreview(rig.target)), std::nullopt);
        QVERIFY(state.devicePreviewLoads.isEmpty());
        QVERIFY(rig.transport.calls().isEmpty());
        const QString key = state.deviceMissionPreviewCacheKey(kAdb, rig.target);
        // A memory entry is still served while the flag is set.
        state.devicePreviewBytes.insert(key, QByteArray("cached"));
        QCOMPARE(take(state.loadPreview(rig.target)), std::optional<QByteArray>("cached"));
        state.devicePreviewBytes.clear();
        const int before = state.previewRevision;
        // Clearing the flag and rebuilding raises previewRevision by one and emits
        // previewRevisionChanged once, so tiles ask again. The next load then reads the device.
        state.sendingToDevice = false;
        state.rebuild();
        QCOMPARE(state.previewRevision, before + 1);
        QCOMPARE(revisions.count(), 1);
        QCOMPARE(take(state.loadPreview(rig.target)), std::optional<QByteArray>("img"));
    }

    // The screen's device list over a real send: the tile of the overwritten mission asks
    // again, as the list does at every change of the screen, and ends on the new preview that
    // the device holds, without a refresh; on ADB from a read of the device once the send's
    // hold has ended, on MTP and iOS from the seeded bytes at once.
    void tileShowsTheNewPreviewAfterAnOverwrite_data()
    {
        QTest::addColumn<ConnectionType>("type");
        QTest::newRow("adb") << ConnectionType::adb;
        QTest::newRow("mount") << ConnectionType::mtp;
        QTest::newRow("ios") << ConnectionType::iosAfc;
    }
    void tileShowsTheNewPreviewAfterAnOverwrite()
    {
        QFETCH(ConnectionType, type);
        SendRig rig(type);
        HomePageState &state = *rig.state;
        state.deviceMissions = {rig.target};
        HomeViewModel view;
        view.setState(&state);
        DeviceMissionListModel &list = *view.deviceMissions();
        // QPointer clears itself if the handle is deleted, so shownBytes then sees null instead of
        // a dangling tile.
        QPointer<PreviewHandle> tile;
        const auto ask = [&] { tile = list.previewFor(rig.target.missionPath); };
        // ask runs once now and again on every changed signal of the view model, so tile always
        // holds the latest handle the list gave out.
        QObject::connect(&view, &HomeViewModel::changed, &view, ask);
        ask();
        QTRY_COMPARE(shownBytes(tile), std::optional<QByteArray>("img"));

        rig.sendAndWait();
        // The send reported exactly its start and success usage events.
        QCOMPARE(rig.fx.usage.eventNames(), (QStringList{"import_start", "import_ok"}));
        QCOMPARE(state.deviceMissions.size(), 1);
        const Mission shown = state.deviceMissions.first();
        // The new preview is read from the device's file after the send. Its size of more than 100
        // bytes tells it apart from the three-byte "img" seeded at the start.
        const std::optional<QByteArray> onDevice = rig.transport.fileBytes(rig.device.id, *shown.previewPath);
        QVERIFY(onDevice && onDevice->size() > 100);
        QTRY_COMPARE(shownBytes(tile), onDevice);
    }

    void mtpRetriesOnTheClock()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        SendRig rig(ConnectionType::mtp);
        // The first two reads of the preview fail with a busy process error, and the third
        // succeeds.
        rig.transport.failOn("readFileBytes", *rig.target.previewPath, ProcessError("wpdrelay", {}, "busy", 1), 2);
        PendingBytes load = rig.state->loadPreview(rig.target);
        const auto reads = [&] { return rig.transport.callLines("readFileBytes").size(); };
        // After the first failed read, one retry timer is pending on the clock.
        QVERIFY(spinUntil([&] { return reads() == 1 && clock.pendingTimers() == 1; }));
        // At 179 ms the retry has not fired, and at 180 ms it has, so the first delay is 180 ms.
        clock.advance(std::chrono::milliseconds(179));
        QCoreApplication::processEvents();
        QCOMPARE(reads(), 1);
        clock.advance(std::chrono::milliseconds(1));
        QVERIFY(spinUntil([&] { return reads() == 2 && clock.pendingTimers() == 1; }));
        // The second delay is 360 ms, twice the first: nothing happens at 359 ms, and the third
        // read comes at 360 ms and succeeds with "img".
        clock.advance(std::chrono::milliseconds(359));
        QCoreApplication::processEvents();
        QCOMPARE(reads(), 2);
        clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(take(load), std::optional<QByteArray>("img"));
        QCOMPARE(reads(), 3);
    }

    void iosFailureStoresTheMark()
    {
        SendRig rig(ConnectionType::iosAfc);
        // A read of a missing path throws, and the preview file is removed so the load fails.
        rig.transport.setMissingReadThrows(true);
        rig.transport.removePath(rig.device.id, *rig.target.previewPath);
        QCOMPARE(take(rig.state->loadPreview(rig.target)), std::nullopt);
        const QString key = rig.state->deviceMissionPreviewCacheKey(rig.device, rig.target);
        // The failure is stored in memory as a present key with no bytes, so later loads get
        // nothing from memory without a new read.
        QVERIFY(rig.state->devicePreviewBytes.contains(key));
        QVERIFY(!rig.state->devicePreviewBytes.value(key));
        QVERIFY(rig.uiLog().contains("Preview load failed for " + rig.target.uuid + " (" + *rig.target.previewPath + ")"));
    }

    // The disk tier answers without a device read and re-reads at once; a changed picture
    // replaces the entry and drops the shared result; the throttle holds for 8 s.
    void diskTierAndLazyRefresh()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        QTemporaryDir cache;
        state.devicePreviewCacheDir = cache.path();
        const QString key = state.deviceMissionPreviewCacheKey(kAdb, rig.target);
        // The disk file is named by stableCacheKey of the full device key plus ".bin".
        const QString bin = cache.filePath(HomePageState::stableCacheKey(key) + ".bin");
        const QByteArray disk = TinyPreviewRenderer::png();
        writeTestFile(bin, disk);
        // The device now holds bytes that differ from the disk entry.
        rig.transport.addFile(kAdb.id, *rig.target.previewPath, "changed on device");
        // The disk entry answers first. A lazy re-read then fetches the device bytes, logs,
        // replaces the memory entry, drops the shared load, clears the refresh key and rewrites
        // the file, all with one device read.
        QCOMPARE(take(state.loadPreview(rig.target)), std::optional<QByteArray>(disk));
        QVERIFY(spinUntil([&] { return rig.uiLog().contains("Preview cache refreshed from device for " + rig.target.uuid + "."); }));
        QCOMPARE(state.devicePreviewBytes.value(key), std::optional<QByteArray>("changed on device"));
        QVERIFY(!state.devicePreviewLoads.contains(key));
        QVERIFY(state.lazyPreviewRefreshKeys.isEmpty());
        QFile file(bin);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("changed on device"));
        QCOMPARE(rig.transport.callLines("readFileBytes").size(), 1);

        // A second display within 8 s re-reads nothing; a forced one does; after 8 s again.
        take(state.loadPreview(rig.target));
        // Within the 8 s throttle, a second display reads nothing. The forced refresh reads anyway
        // and logs that it was scheduled for one mission.
        QCOMPARE(rig.transport.callLines("readFileBytes").size(), 1);
        state.triggerForcedLazyPreviewRefreshForMissions(kAdb, {rig.target});
        QVERIFY(spinUntil([&] { return state.lazyPreviewRefreshKeys.isEmpty(); }));
        QCOMPARE(rig.transport.callLines("readFileBytes").size(), 2);
        QVERIFY(rig.uiLog().contains("Forced lazy preview refresh scheduled for 1 mission(s)."));
        // Right after the forced read, a scheduled refresh is still inside the throttle window and
        // reads nothing.
        state.scheduleLazyPreviewRefresh(key, state.devicePreviewBytes.value(key), kAdb, rig.target);
        QCOMPARE(rig.transport.callLines("readFileBytes").size(), 2);
        // After 8000 ms on the clock, the same call reads the device again.
        clock.advance(std::chrono::milliseconds(8000));
        state.scheduleLazyPreviewRefresh(key, state.devicePreviewBytes.value(key), kAdb, rig.target);
        QVERIFY(spinUntil([&] { return state.lazyPreviewRefreshKeys.isEmpty(); }));
        QCOMPARE(rig.transport.callLines("readFileBytes").size(), 3);
    }

    // The disk tier's read waits its turn on the cache folder: a send's hold that came
    // meanwhile makes the picture it brings an old one, which is not stored.
    void diskReadOvertakenByAHoldStoresNothing()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        QTemporaryDir cache;
        state.devicePreviewCacheDir = cache.path();
        const QString key = state.deviceMissionPreviewCacheKey(kAdb, rig.target);
        // A valid disk entry exists, so the load goes through the disk tier.
        writeTestFile(cache.filePath(HomePageState::stableCacheKey(key) + ".bin"), TinyPreviewRenderer::png());
        QSemaphore started;
        QSemaphore answer;
        // The hook stops work on the cache folder that carries a negative byte count, signals
        // started, and waits until answer is released.
        storage_work::setWorkHookForTests([&](const QString &root, qint64 bytes) {
            if (root == cache.path() && bytes < 0) {
                started.release();
                answer.acquire();
            }
        });
        // The hook is removed on exit, even when a check fails.
        const auto unhook = qScopeGuard([] { storage_work::setWorkHookForTests({}); });
        PendingBytes loading = state.loadPreview(rig.target);
        QVERIFY(spinUntil([&] { return started.available() > 0; }));
        // The pause arrives while the disk read waits. The bytes it brings are then discarded, and
        // neither memory nor the shared loads keep an entry.
        state.pauseDeviceBackgroundFetches();
        answer.release();
        QCOMPARE(take(loading), std::optional<QByteArray>());
        QVERIFY(!state.devicePreviewBytes.contains(key));
        QVERIFY(!state.devicePreviewLoads.contains(key));
    }

    // A pause during the re-read's device read stores nothing.
    void lazyRefreshDroppedByPause()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        const QString key = state.deviceMissionPreviewCacheKey(kAdb, rig.target);
        // Every readFileBytes call is held, so the lazy refresh's device read stops there.
        HoldPoint hold = rig.transport.holdOn("readFileBytes");
        state.scheduleLazyPreviewRefresh(key, QByteArray("old"), kAdb, rig.target);
        QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
        // The generation is raised while the read is held. The refresh then ends and stores
        // nothing.
        ++state.devicePreviewGeneration;
        hold.release();
        QVERIFY(spinUntil([&] { return state.lazyPreviewRefreshKeys.isEmpty(); }));
        QVERIFY(!state.devicePreviewBytes.contains(key));
    }

    void invalidationByBaseKey()
    {
        SendRig rig(ConnectionType::mtp);
        HomePageState &state = *rig.state;
        QTemporaryDir cache;
        state.devicePreviewCacheDir = cache.path();
        // older differs from the target only in its modified time, and other only in its preview
        // path.
        const Mission older = rig.target.withModified(at(1600000000));
        Mission other = rig.target;
        other.previewPath = *rig.target.previewPath + "2";
        // Seeding writes a memory entry, a finished shared load and a disk file for each mission.
        await(state.seedDevicePreviewCacheForMission(kMtp, rig.target, QByteArray("new")));
        await(state.seedDevicePreviewCacheForMission(kMtp, older, QByteArray("old")));
        await(state.seedDevicePreviewCacheForMission(kMtp, other, QByteArray("other")));
        const QString newKey = state.deviceMissionPreviewCacheKey(kMtp, rig.target);
        QCOMPARE(take(state.devicePreviewLoads.value(newKey)), std::optional<QByteArray>("new"));
        // A throttle time is stored for the key to show that invalidation clears it.
        state.lazyPreviewRefreshTimes.insert(newKey, QDateTime::currentDateTime());
        QCOMPARE(QDir(cache.path()).entryList(QDir::Files).size(), 3);
        const int revision = state.previewRevision;
        // Invalidating the target removes every entry for the same device and preview path,
        // whatever the modified time. The "new" and "old" entries go, files included, while
        // "other" stays; the throttle times clear and the revision rises.
        await(state.invalidateDevicePreviewCacheForMission(kMtp, rig.target));
        QCOMPARE(state.devicePreviewBytes.keys(), QStringList{state.deviceMissionPreviewCacheKey(kMtp, other)});
        QCOMPARE(state.devicePreviewLoads.size(), 1);
        QVERIFY(state.lazyPreviewRefreshTimes.isEmpty());
        QCOMPARE(QDir(cache.path()).entryList(QDir::Files),
                 QStringList{HomePageState::stableCacheKey(state.deviceMissionPreviewCacheKey(kMtp, other)) + ".bin"});
        QVERIFY(state.previewRevision > revision);
        QVERIFY(rig.uiLog().contains("Device preview cache invalidated for mission " + rig.target.uuid + "."));
    }

    // The disk slot serves a render only for the fingerprint it was made for.
    void localSlotAndFingerprint()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        QTemporaryDir cache;
        state.localPreviewCacheDir = cache.path();
        state.localMissionFingerprints.insert(rig.local.path, "100:5");
        // The slot name leaves out the fingerprint, which lives in the ".meta" file beside the
        // ".png".
        const QString slot = HomePageState::stableCacheKey(state.previewCacheNamespace() + "|bundle_bg_v4|" + rig.local.path);
        writeTestFile(cache.filePath(slot + ".png"), "stale png");
        // The meta holds "99:5" while the current fingerprint is "100:5", so the pair is stale.
        // The file is rendered afresh, logged as stale, and the meta is rewritten as "100:5" with
        // no line feed.
        writeTestFile(cache.filePath(slot + ".meta"), "99:5\n");
        QCOMPARE(take(state.loadLocalPreview(rig.local)), std::optional<QByteArray>(TinyPreviewRenderer::png()));
        QCOMPARE(rig.tinyRenderer.renders, 1);
        QVERIFY(rig.uiLog().contains("[PREVIEW] disk cache stale route.kmz slot=" + slot + " current=100:5"));
        QFile meta(cache.filePath(slot + ".meta"));
        QVERIFY(meta.open(QIODevice::ReadOnly));
        QCOMPARE(meta.readAll(), QByteArray("100:5"));

        // The pair for the current fingerprint is a hit.
        state.localPreviewBytes.clear();
        state.localPreviewLoads.clear();
        QCOMPARE(take(state.loadLocalPreview(rig.local)), std::optional<QByteArray>(TinyPreviewRenderer::png()));
        QCOMPARE(rig.tinyRenderer.renders, 1);
        QVERIFY(rig.uiLog().contains(QStringLiteral("[PREVIEW] disk cache hit route.kmz slot=%1 size=%2B")
                                         .arg(slot, QString::number(TinyPreviewRenderer::png().size()))));
    }

    // A disk that fills up during a write leaves no part of an entry: once there is room
    // again, the next run renders, reads the device or builds the background afresh, and
    // what goes to the device is a whole picture.
    void fullDiskLeavesNoBrokenEntry()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        QTemporaryDir local;
        QTemporaryDir device;
        state.localPreviewCacheDir = local.path();
        state.devicePreviewCacheDir = device.path();
        state.localMissionFingerprints.insert(rig.local.path, "100:5");
        const QByteArray png = TinyPreviewRenderer::png();
        {
            // FullDisk leaves room for only half the picture, so the cache writes in this block
            // run out of space.
            FullDisk full(png.size() / 2);
            QVERIFY(full.active());
            // The caller still gets the rendered picture, even though its cache copy cannot be
            // written.
            QCOMPARE(take(state.loadLocalPreview(rig.local)), std::optional<QByteArray>(png));
            await(state.seedDevicePreviewCacheForMission(kAdb, rig.target, png));
            await(state.ensureSharedPreviewBackgroundCache(local.path()));
            // The cache copies are written on the local-file workers, some of them without
            // anyone waiting: they meet the full disk as well.
            QVERIFY(spinUntil([] { return storage_work::isIdleForTests(storage_work::Storage::local); }));
            // Pool work also has to end before the disk gets room back.
            QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        }
        // Neither folder holds any file, hidden ones included, so no partial or temporary write
        // stayed behind.
        QCOMPARE(QDir(local.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(QDir(device.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

        // Memory is cleared so every tier has to start from nothing.
        state.localPreviewBytes.clear();
        state.localPreviewLoads.clear();
        state.devicePreviewBytes.clear();
        state.devicePreviewLoads.clear();
        state.sharedPreviewBackground.reset();
        // The render count rises to two and the device is read once, which shows that no cache
        // entry survived.
        QCOMPARE(await(state.buildDevicePreviewBytesFromLocalKmz(rig.local, "png")), std::optional<QByteArray>(png));
        QCOMPARE(rig.tinyRenderer.renders, 2);
        QCOMPARE(take(state.loadPreview(rig.target)), std::optional<QByteArray>("img"));
        QCOMPARE(rig.transport.callLines("readFileBytes").size(), 1);
        // The background is drawn again and logged as generated.
        await(state.ensureSharedPreviewBackgroundCache(local.path()));
        QCOMPARE(state.sharedPreviewBackground, std::optional<QByteArray>(png));
        QVERIFY(rig.uiLog().contains("[PREVIEW_BG] generated legacy fallback background (" + QString::number(png.size())
                                     + "B)"));
    }

    // Entries an earlier run left broken (empty, cut, a picture without its fingerprint) are
    // misses and are removed; with the source failing as well, nothing broken is served.
    void brokenDiskEntriesAreMisses_data()
    {
        QTest::addColumn<QString>("tier");
        QTest::addColumn<QString>("entry");
        // Three tiers with empty and cut files give six rows, plus one row for a local picture
        // whose ".meta" is absent.
        for (const char *tier : {"local", "device", "background"})
            for (const char *entry : {"empty", "cut"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(tier, entry))) << tier << entry;
        QTest::newRow("local picture without its fingerprint") << "local" << "unpaired";
    }
    void brokenDiskEntriesAreMisses()
    {
        QFETCH(QString, tier);
        QFETCH(QString, entry);
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        QTemporaryDir cache;
        const QByteArray png = TinyPreviewRenderer::png();
        // "empty" is no bytes, "cut" is the first half of the picture, and "unpaired" is the whole
        // picture.
        const QByteArray bytes = entry == "empty" ? QByteArray() : entry == "cut" ? png.left(png.size() / 2) : png;
        const QString fingerprint = "100:5";
        state.localMissionFingerprints.insert(rig.local.path, fingerprint);
        const QString slot = HomePageState::stableCacheKey(state.previewCacheNamespace() + "|bundle_bg_v4|" + rig.local.path);
        QString file;
        if (tier == "local") {
            state.localPreviewCacheDir = cache.path();
            file = cache.filePath(slot + ".png");
            if (entry != "unpaired")
                writeTestFile(cache.filePath(slot + ".meta"), fingerprint.toUtf8());
            // The render throws, so the local source fails as well.
            rig.tinyRenderer.onRender = [] { throw GenericError("render failed"); };
        } else if (tier == "device") {
            state.devicePreviewCacheDir = cache.path();
            file = cache.filePath(HomePageState::stableCacheKey(state.deviceMissionPreviewCacheKey(kAdb, rig.target)) + ".bin");
            // The device read fails, so the device source fails as well.
            rig.transport.failOn("readFileBytes", *rig.target.previewPath, ProcessError("adb", {}, "gone", 1));
        } else {
            // The background file name is fixed. With no renderer, a fresh background cannot be
            // drawn.
            file = cache.filePath("preview_bg_1200x900_v3.bin");
            state.services.renderer = nullptr;
        }
        writeTestFile(file, bytes);

        if (tier == "local")
            QCOMPARE(take(state.loadLocalPreview(rig.local)), std::nullopt);
        else if (tier == "device")
            QCOMPARE(take(state.loadPreview(rig.target)), std::nullopt);
        else
            await(state.ensureSharedPreviewBackgroundCache(cache.path()));
        // The broken file is removed, which leaves the folder empty.
        QCOMPARE(QDir(cache.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        if (tier == "background")
            QCOMPARE(state.sharedPreviewBackground, std::nullopt);
    }

    // A render that finishes after the file changed is dropped, not cached.
    void renderForAChangedFileIsDropped()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        state.localMissionFingerprints.insert(rig.local.path, "1:1");
        // The render changes the stored fingerprint, as an edit of the file during the render
        // would.
        rig.tinyRenderer.onRender = [&state, &rig] { state.localMissionFingerprints.insert(rig.local.path, "2:2"); };
        // The finished render no longer matches the current fingerprint, so it is dropped. The
        // caller gets nothing, and neither the memory map nor the shared loads keep it.
        QCOMPARE(take(state.loadLocalPreview(rig.local)), std::nullopt);
        QCOMPARE(rig.tinyRenderer.renders, 1);
        QVERIFY(state.localPreviewBytes.isEmpty());
        QVERIFY(state.localPreviewLoads.isEmpty());
    }

    void unreadableLocalFileStoresTheMark()
    {
        SendRig rig(ConnectionType::adb);
        // The KMZ no longer exists, so no fingerprint can be taken from it.
        QFile::remove(rig.local.path);
        QCOMPARE(take(rig.state->loadLocalPreview(rig.local)), std::nullopt);
        // The failure mark is stored under the key with fingerprint "0", the value used when none
        // is stored.
        QVERIFY(rig.state->localPreviewBytes.contains("bundle_bg_v4|" + rig.local.path + "|0"));
    }

    // Five renders: two lanes taken in turn, each in order; a failing job leaves its lane.
    void renderLanes()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        // Job i+1 returns the number i+1, except job 1, which fails after release.
        GatedJob jobs[5];
        QStringList started;
        std::vector<QCoro::Task<std::optional<QByteArray>>> results;
        for (int i = 0; i < 5; ++i) {
            GatedJob *job = &jobs[i];
            // Jobs alternate between the two lanes in order of submission: jobs 1, 3 and 5 go to
            // lane 0, and jobs 2 and 4 to lane 1. Each lane runs its jobs one after another.
            results.push_back(state.runSerializedLocalPreviewRender(
                [job, i, &started] { return runGated(job, QByteArray::number(i + 1), i == 0, &started, i + 1); }));
        }
        // Counts the jobs that have started and are not yet released.
        const auto running = [&] {
            int n = 0;
            for (const GatedJob &job : jobs)
                n += job.started && !job.released;
            return n;
        };
        // Only the head of each lane starts, which is jobs 1 and 2.
        QVERIFY(spinUntil([&] { return started.size() == 2; }));
        QCOMPARE(started, (QStringList{"1", "2"}));
        // Lane 1 idle does not take job 3: it belongs to lane 0.
        jobs[1].release();
        QVERIFY(spinUntil([&] { return started.size() == 3; }));
        // Lane 1 moves on to job 4 while lane 0 still holds job 1.
        QCOMPARE(started.last(), QStringLiteral("4"));
        QCOMPARE(running(), 2);
        // Job 1 fails after its release, and lane 0 still goes on to job 3.
        jobs[0].release();
        QVERIFY(spinUntil([&] { return started.size() == 4; }));
        QCOMPARE(started.last(), QStringLiteral("3"));
        QVERIFY(running() <= 2);
        for (GatedJob &job : jobs)
            job.release();
        // The failure reaches only job 1's own result; the other jobs return their numbers.
        bool firstFailed = false;
        try {
            await(std::move(results[0]));
        } catch (const GenericError &) {
            firstFailed = true;
        }
        QVERIFY(firstFailed);
        for (int i = 1; i < 5; ++i)
            QCOMPARE(await(std::move(results[i])), std::optional<QByteArray>(QByteArray::number(i + 1)));
        QCOMPARE(started, (QStringList{"1", "2", "4", "3", "5"}));
        // Lane 0 ran jobs 1, 3 and 5, which gives three log lines marked "(worker=0)".
        QCOMPARE(rig.uiLog().filter("(worker=0)").size(), 3);
    }

    void previewBytesForTheDevice_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<bool>("jpeg");
        // The extension decides the format: "png" returns the rendered PNG unchanged, "jpg" and
        // "JPEG" give JPEG regardless of case, and a blank extension also gives JPEG.
        QTest::newRow("png") << "png" << false;
        QTest::newRow("jpg") << "jpg" << true;
        QTest::newRow("JPEG") << "JPEG" << true;
        QTest::newRow("blank") << " " << true;
    }
    void previewBytesForTheDevice()
    {
        QFETCH(QString, extension);
        QFETCH(bool, jpeg);
        SendRig rig(ConnectionType::mtp);
        const std::optional<QByteArray> bytes = await(rig.state->buildDevicePreviewBytesFromLocalKmz(rig.local, extension));
        QVERIFY(bytes);
        if (jpeg) {
            // JPEG data starts with the marker bytes FF D8 FF.
            QVERIFY(bytes->startsWith("\xff\xd8\xff"));
            QImage image;
            QVERIFY(image.loadFromData(*bytes, "JPEG"));
            QCOMPARE(image.size(), QSize(40, 30));
        } else {
            QCOMPARE(*bytes, TinyPreviewRenderer::png());
        }
    }

    void undecodablePreviewGivesNothing()
    {
        SendRig rig(ConnectionType::mtp);
        // The memory entry under the no-fingerprint key holds bytes that are not an image.
        rig.state->localPreviewBytes.insert("bundle_bg_v4|" + rig.local.path + "|0", QByteArray("not an image"));
        // Both formats give nothing, so the PNG request also fails on bytes that do not decode.
        QCOMPARE(await(rig.state->buildDevicePreviewBytesFromLocalKmz(rig.local, "jpg")), std::nullopt);
        QCOMPARE(await(rig.state->buildDevicePreviewBytesFromLocalKmz(rig.local, "png")), std::nullopt);
    }

    // Without a support folder the fall-back folders are private to the user.
    void cacheFolders()
    {
        SendRig rig(ConnectionType::adb);
        HomePageState &state = *rig.state;
        // With a support folder, both cache folders sit under it, and the background is generated
        // and logged. Its copy reaches the local cache folder later.
        await(state.initPreviewDiskCacheDir());
        QCOMPARE(state.localPreviewCacheDir, std::optional<QString>(rig.fx.supportFile("preview_cache_local_kmz")));
        QCOMPARE(state.devicePreviewCacheDir, std::optional<QString>(rig.fx.supportFile("preview_cache_device_mission")));
        QCOMPARE(state.sharedPreviewBackground, std::optional<QByteArray>(TinyPreviewRenderer::png()));
        QVERIFY(rig.uiLog().contains("[PREVIEW_BG] generated legacy fallback background (" +
                                     QString::number(TinyPreviewRenderer::png().size()) + "B)"));
        QTRY_VERIFY(QFileInfo::exists(rig.fx.supportFile("preview_cache_local_kmz/preview_bg_1200x900_v3.bin")));

        QTemporaryDir runtime;
        // XDG_RUNTIME_DIR points at a temporary folder for the fallback rig and is restored after
        // its init.
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        SendRig fallback(ConnectionType::adb);
        // The support lookup fails for the second rig, so its init takes the fallback root under
        // the runtime folder.
        fallback.fx.paths.failing << "support";
        await(fallback.state->initPreviewDiskCacheDir());
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        const QString privateRoot = runtime.filePath("quorvix/quorvix_preview_cache");
        QCOMPARE(fallback.state->localPreviewCacheDir, std::optional<QString>(privateRoot + "/preview_cache_local_kmz"));
        // The fallback's top folder is not readable by group or others.
        QCOMPARE(QFileInfo(runtime.filePath("quorvix")).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                 QFileDevice::Permissions());
        // The fallback log line appears exactly once.
        QVERIFY(fallback.uiLog().filter("[PREVIEW] fallback cache dirs ready: local=" + privateRoot).size() == 1);
    }

    // The background that the program ships is the one start-up takes; without it the
    // generated one is drawn on a worker, so the UI thread goes on to its first frame.
    void sharedBackgroundComesFromTheAssetOrAWorker()
    {
        SendRig rig(ConnectionType::adb, true);
        HomePageState &state = *rig.state;
        const QString key = "asset/branding/preview_background_1200x900.jpg";
        const FolderAssetStore shipped(QStringLiteral(QUORVIX_HOST_PROGRAM_DIR));
        // The shipped asset is loaded from the program folder, and the test stops early if it is
        // absent.
        const std::optional<QByteArray> asset = shipped.load(key);
        QVERIFY2(asset && !asset->isEmpty(), "the asset is not beside the program");

        // Start-up goes on at once; the copy reaches the cache folder on a worker.
        QTemporaryDir withAsset;
        state.services.assets = &shipped;
        // With an asset store, the background is taken from it without suspending, and the copy
        // into the cache folder finishes later.
        auto taking = state.ensureSharedPreviewBackgroundCache(withAsset.path());
        QVERIFY2(taking.isReady(), "start-up waited for the background's copy");
        QCOMPARE(state.sharedPreviewBackground, asset);
        QVERIFY(rig.uiLog().contains(QStringLiteral("[PREVIEW_BG] loaded bundle asset %1 (%2B)").arg(key).arg(asset->size())));
        // No line says the asset was not loaded.
        QVERIFY(rig.uiLog().filter("not loaded").isEmpty());
        const QString copyPath = withAsset.filePath("preview_bg_1200x900_v3.bin");
        QTRY_VERIFY(QFileInfo::exists(copyPath));
        QFile copy(copyPath);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), *asset);

        QTemporaryDir withoutAsset;
        state.services.assets = nullptr;
        state.sharedPreviewBackground.reset();
        // With no asset store and no background in memory, the call suspends while a worker draws
        // the background.
        auto preparing = state.ensureSharedPreviewBackgroundCache(withoutAsset.path());
        QVERIFY2(!preparing.isReady(), "the background was drawn on the UI thread");
        await(std::move(preparing));
        QVERIFY(state.sharedPreviewBackground);
        // Both images are compared in RGB32, so a difference in pixel format alone does not fail
        // the check.
        QCOMPARE(QImage::fromData(*state.sharedPreviewBackground).convertToFormat(QImage::Format_RGB32),
                 MissionPreviewRenderer::createBackground().convertToFormat(QImage::Format_RGB32));
    }
};

QTEST_MAIN(HomePreviewsTest)
#include "tst_home_previews.moc"
