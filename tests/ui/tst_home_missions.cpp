// Device missions of the home screen: loads and their races, the MTP bound, the waypoint
// filler, order and pause/resume, over the real catalogue on recording transports.

#include "core/errors.h"
#include "services/adb/adb_test_fixture.h"
#include "services/adb/adb_transport.h"
#include "support/home_fakes.h"
#include "support/kmz_builder.h"
#include "support/mission_fixtures.h"
#include "support/relentless_service.h"
#include "support/task_helpers.h"
#include "ui/home/home_view_model.h"

#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;
using namespace std::chrono_literals;

namespace {

// One device for each connection type. The MTP and iOS devices get their missions from the
// batch-scan handlers set by serveScannedMissions, and the ADB device gets them from files added
// to the recording ADB transport.
const Device kPhoneMtp{QStringLiteral("mtp-wpd:UGhvbmU="), QStringLiteral("MTP Phone"), ConnectionType::mtp};
const Device kPhoneIos{QStringLiteral("ios-afc:U1"), QStringLiteral("iPhone"), ConnectionType::iosAfc};
const Device kPhoneAdb{QStringLiteral("SER1"), QStringLiteral("Pixel"), ConnectionType::adb};

// Each index gives its own UUID-shaped string, with i as eight zero-padded lowercase hex digits:
// uuidAt(10) gives "0000000a-0000-4000-8000-000000000000".
QString uuidAt(int i)
{
    return QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 16, QLatin1Char('0'));
}

// Serves `count` missions through the transport's batch scan (without counts), newest
// first, each with a KMZ the filler can count.
QStringList serveScannedMissions(RecordingTransport &t, const Device &device, const QString &root, int count,
                                 const QByteArray &kmz = kmzWithWaypoints(3))
{
    MissionScanRows rows;
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("%1/%2/%2.kmz").arg(root, uuidAt(i));
        t.addFile(device.id, path, kmz);
        // The stamp falls by one second per index, so index 0 is the newest. With three rows the
        // stamps are 1700000000, 1699999999 and 1699999998, and the newest-first list keeps index
        // order. Tests that expect uuidAt(0) first, or a given position to hold a given index,
        // rely on this. The rows carry no waypoint count, so every mission starts uncounted.
        rows << MissionScanRow{{scan_row::uuid, uuidAt(i)}, {scan_row::missionPath, path},
                               {scan_row::unixSeconds, 1700000000 - i}, {scan_row::waypointRoot, root}};
        paths << path;
    }
    // The rows are captured by value, so the handler outlives this function. It returns the same
    // rows on every scan, whatever device and roots it is asked about.
    const auto handler = [rows](const Device &, const QStringList &) { return rows; };
    // Only iOS devices go to the iOS handler. Every other type gets the WPD handler, so callers
    // pass MTP or iOS devices only.
    if (device.connectionType == ConnectionType::iosAfc)
        t.setIosScanHandler(handler);
    else
        t.setWpdScanHandler(handler);
    // The paths come back in index order, so a test can aim at one mission's KMZ: paths[1] belongs
    // to uuidAt(1).
    return paths;
}

QStringList uuidsOf(const QList<Mission> &missions)
{
    QStringList out;
    for (const Mission &m : missions)
        out << m.uuid;
    return out;
}

// The optional count converts to bool, so a mission counts as counted once its count is set, even
// to zero.
int countedMissions(const QList<Mission> &missions)
{
    return int(std::count_if(missions.begin(), missions.end(), [](const Mission &m) { return m.waypointCount; }));
}

} // namespace

// Each slot builds its own HomeFixture, so no state carries from one test to the next.
class HomeMissionsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A load for device B started during A's: only B's missions show, whichever ends first.
    void newerLoadWins_data()
    {
        QTest::addColumn<bool>("olderEndsFirst");
        QTest::newRow("older ends first") << true;
        QTest::newRow("older ends last") << false;
    }
    // Both scans are parked so that the two loads are in flight together. The row decides which
    // scan is released first. Either way only B's three iOS missions may land, and A's "Missions
    // found: 2." must never be logged.
    void newerLoadWins()
    {
        QFETCH(bool, olderEndsFirst);
        HomeFixture fx;
        fx.makeRecordingState();
        serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 2);
        serveScannedMissions(fx.ios, kPhoneIos, kIosRoot, 3);
        // Calls to the named transport method park at a HoldPoint until release(). waiting() is
        // the number of calls parked there.
        HoldPoint older = fx.mtp.holdOn("scanWindowsDjiMissions");
        HoldPoint newer = fx.ios.holdOn("scanDjiFlyMissions");
        fx->selectedDevice = kPhoneMtp;
        auto loadA = fx->loadMissionsForSelectedDevice();
        // B's load is started through the selection path while A's scan is still parked; this
        // overlap is the race under test.
        auto loadB = fx->onDeviceSelected(kPhoneIos);
        QCOMPARE(older.waiting(), 1);
        QCOMPARE(newer.waiting(), 1);
        (olderEndsFirst ? older : newer).release();
        // Spinning lets the first released scan's continuation run before the second is released,
        // so the two landings really happen in the row's order.
        fx.spin();
        (olderEndsFirst ? newer : older).release();
        await(std::move(loadA));
        await(std::move(loadB));
        QCOMPARE(fx->deviceMissions.size(), 3);
        for (const Mission &mission : std::as_const(fx->deviceMissions))
            QVERIFY(mission.missionPath.startsWith(kIosRoot));
        // The selection falls on the newest mission, uuidAt(0), because the rows are stamped
        // newest first.
        QCOMPARE(fx->selectedDeviceMission->uuid, uuidAt(0));
        QVERIFY(!fx->missionsLoading);
        QVERIFY(!fx->loadingMissionsDeviceKey);
        // Exactly one log line is allowed, so B's result must not be reported twice, once per
        // finished load.
        QCOMPARE(fx.timesLogged("Missions found: 3."), 1);
        QVERIFY(!fx.logged("Missions found: 2."));
    }

    // A running load whose device is no longer the selection never lands.
    void staleLoadNeverLandsOnAnotherDevice_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("unreadable MTP device picked") << "unreadable";
        QTest::newRow("DJI RC over MTP picked") << "djiRc";
        QTest::newRow("refresh ends without a device") << "gone";
    }
    // Three ways the selection leaves device A while A's scan is parked: picking an MTP device
    // flagged unreadable, picking one named as a DJI RC, or a refresh that finds no device at all.
    void staleLoadNeverLandsOnAnotherDevice()
    {
        QFETCH(QString, how);
        HomeFixture fx;
        fx.makeRecordingState();
        serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 2);
        HoldPoint slow = fx.mtp.holdOn("scanWindowsDjiMissions");
        fx->selectedDevice = kPhoneMtp;
        auto loadA = fx->loadMissionsForSelectedDevice();
        QVERIFY(fx->missionsLoading);
        if (how == "gone") {
            // The recording state's refresh finds no device, so the selection is cleared rather
            // than moved.
            await(fx->refreshDevices());
            QVERIFY(!fx->selectedDevice);
        } else {
            const Device b = how == "djiRc" ? Device{"mtp-fs:/rc", "MTP DJI RC", ConnectionType::mtp}
                                            : Device{"mtp-fs:/b", "MTP Other (generic)", ConnectionType::mtp};
            // Only the unreadable row registers a readability issue, and it is keyed by the device
            // key, not the id.
            if (how == "unreadable")
                fx->mtpIssueByDeviceKey.insert(b.key(), MtpUsbReadabilityIssue::likelyNotFileTransfer);
            await(fx->onDeviceSelected(b));
            // The unreadable-device message is expected in both selecting rows, the DJI RC row
            // too. The DJI block message is expected only in the DJI RC row.
            QVERIFY(fx.logged("Selected MTP device is visible but not readable via USB protocol. Close blocking apps "
                              "or switch USB mode to File transfer (MTP), then refresh."));
            QCOMPARE(fx.logged("DJI RC is connected in MTP mode but treated as not connected: this device is blocked "
                               "for Quorvix over MTP."),
                     how == "djiRc");
        }
        // Leaving A clears the loading flag at once, before A's scan has returned.
        QVERIFY(!fx->missionsLoading);
        slow.release();
        await(std::move(loadA));
        // A's scan finishes after the selection moved, and its two rows land nowhere.
        QVERIFY(fx->deviceMissions.isEmpty());
        QVERIFY(!fx->selectedDeviceMission);
        QVERIFY(!fx->missionsLoading);
        QVERIFY(!fx.logged("Missions found: 2."));

        // Picking A again loads it: no stale "A is loading" mark is left.
        await(fx->onDeviceSelected(kPhoneMtp));
        QCOMPARE(fx->deviceMissions.size(), 2);
        QCOMPARE(fx.mtp.callLines("scanWindowsDjiMissions").size(), 2);
    }

    // A second load for the device whose load is running returns an already finished task without
    // scanning. Only the first load fills the list.
    void sameDeviceTwiceLoadsOnce()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 2);
        HoldPoint held = fx.mtp.holdOn("scanWindowsDjiMissions");
        fx->selectedDevice = kPhoneMtp;
        auto first = fx->loadMissionsForSelectedDevice();
        auto second = fx->loadMissionsForSelectedDevice();
        QVERIFY(second.isReady());
        held.release();
        await(std::move(first));
        QCOMPARE(fx.mtp.callLines("scanWindowsDjiMissions").size(), 1);
        QCOMPARE(fx->deviceMissions.size(), 2);
    }

    // The MTP load is bounded on the fake clock. At 44999 ms the task is still pending. One more
    // millisecond ends it with the timeout message, the loading flag cleared and no device key
    // recorded as loading.
    void mtpLoadIsBoundedAt45Seconds()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 2);
        HoldPoint held = fx.mtp.holdOn("scanWindowsDjiMissions");
        fx->selectedDevice = kPhoneMtp;
        auto load = fx->loadMissionsForSelectedDevice();
        fx.clock.advance(44999ms);
        QVERIFY(!load.isReady());
        QVERIFY(fx->missionsLoading);
        fx.clock.advance(1ms);
        QVERIFY(load.isReady());
        QVERIFY(fx.logged("Mission scan timeout on Windows MTP (45s). Please refresh again or reconnect the device."));
        QVERIFY(!fx->missionsLoading);
        QVERIFY(!fx->loadingMissionsDeviceKey);
        // The scan ran on; its late result is dropped.
        held.release();
        // Spinning and moving the clock on give the late scan's continuation, and any filler it
        // might start, every chance to run. The list stays empty and no KMZ is read.
        fx.spin();
        fx.advance(1s, 250ms);
        QVERIFY(fx->deviceMissions.isEmpty());
        QVERIFY(!fx.logged("Missions found: 2."));
        QVERIFY(fx.mtp.callLines("readFileBytes").isEmpty());
    }

    // An ADB load has no such bound: it is still pending after 60 s on the fake clock and ends
    // without a timeout once released. Its mission already carries a count of 3 when the load
    // ends, while a scanned MTP or iOS list starts uncounted.
    void adbLoadIsWaitedFor()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        addMission(fx.adbTransport, kPhoneAdb, kV5Lower, kUuidA, at(1700000000));
        HoldPoint held = fx.adbTransport.holdOn("listDirectories");
        fx->selectedDevice = kPhoneAdb;
        auto load = fx->loadMissionsForSelectedDevice();
        fx.clock.advance(60s);
        QVERIFY(!load.isReady());
        held.release();
        await(std::move(load));
        QVERIFY(!fx.logLines().join('\n').contains("timeout"));
        QCOMPARE(uuidsOf(fx->deviceMissions), QStringList{kUuidA});
        QCOMPARE(fx->deviceMissions[0].waypointCount, std::optional<int>(3));
    }

    void failedLoadLeavesAnEmptyList()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        addMission(fx.adbTransport, kPhoneAdb, kV5Lower, kUuidA, at(1700000000));
        const ProcessError offline("adb", {"shell"}, "device offline", 1);
        // directoryExists throws the ProcessError during the load, and the logged text is that
        // error's text after the "Mission scan error: " prefix.
        fx.adbTransport.failOn("directoryExists", {}, offline);
        fx->selectedDevice = kPhoneAdb;
        // A list and selection left from before the load must be cleared by the failure, not kept
        // on screen.
        fx->deviceMissions = {Mission{"old", "/old.kmz"}};
        fx->selectedDeviceMission = fx->deviceMissions[0];
        await(fx->loadMissionsForSelectedDevice());
        QVERIFY(fx.logged("Mission scan error: " + offline.text()));
        QVERIFY(fx->deviceMissions.isEmpty());
        QVERIFY(!fx->selectedDeviceMission);
        QVERIFY(!fx->missionsLoading);
        QVERIFY(!fx->loadingMissionsDeviceKey);
    }

    void missingServiceAndNoSelection()
    {
        HomeFixture fx;
        // Only an ADB mission service is set up. A load with no selected device returns without
        // logging anything. A load for the iOS phone logs the missing service and empties the old
        // list.
        fx.makeRecordingState({ConnectionType::adb});
        await(fx->loadMissionsForSelectedDevice());
        QVERIFY(fx.logLines().isEmpty());
        fx->selectedDevice = kPhoneIos;
        fx->deviceMissions = {Mission{"old", "/old.kmz"}};
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(fx.logLines(), QStringList{"Mission service not configured for iOS."});
        QVERIFY(fx->deviceMissions.isEmpty());
    }

    // The selection is matched by mission path across reloads. The first load picks the newest
    // mission, A. After B is picked, a reload keeps B. Once B's folder is gone, the selection
    // falls back to the newest, A. Once both are gone, there is no selection and zero missions are
    // logged.
    void reloadKeepsTheSelectedMissionByPath()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        addMission(fx.adbTransport, kPhoneAdb, kV5Lower, kUuidA, at(1700000300));
        addMission(fx.adbTransport, kPhoneAdb, kV5Lower, kUuidB, at(1700000100));
        fx->selectedDevice = kPhoneAdb;
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(uuidsOf(fx->deviceMissions), (QStringList{kUuidA, kUuidB}));
        QCOMPARE(fx->selectedDeviceMission->uuid, kUuidA);

        fx->selectedDeviceMission = fx->deviceMissions[1];
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(fx->selectedDeviceMission->uuid, kUuidB);

        // A mission's folder is the waypoint root joined with its uuid, and removing it takes the
        // KMZ inside with it.
        fx.adbTransport.removePath(kPhoneAdb.id, QStringLiteral("%1/%2").arg(kV5Lower, kUuidB));
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(fx->selectedDeviceMission->uuid, kUuidA);

        fx.adbTransport.removePath(kPhoneAdb.id, QStringLiteral("%1/%2").arg(kV5Lower, kUuidA));
        await(fx->loadMissionsForSelectedDevice());
        QVERIFY(!fx->selectedDeviceMission);
        QVERIFY(fx.logged("Missions found: 0."));
    }

    void reloadPrunesOnlyThisDevicesVanishedPreviews()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        addMission(fx.adbTransport, kPhoneAdb, kV5Lower, kUuidA, at(1700000300));
        addMission(fx.adbTransport, kPhoneAdb, kV5Lower, kUuidB, at(1700000200));
        fx->selectedDevice = kPhoneAdb;
        // The keys of the missions as the catalogue reports them.
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(fx->deviceMissions.size(), 2);
        const Mission kept = fx->deviceMissions.at(0);
        const Mission gone = fx->deviceMissions.at(1);
        QCOMPARE(gone.uuid, kUuidB);
        // The keys are built from the missions as loaded, so they match the keys the state itself
        // uses for its preview stores.
        const QString keptKey = fx->deviceMissionPreviewCacheKey(kPhoneAdb, kept);
        const QString goneKey = fx->deviceMissionPreviewCacheKey(kPhoneAdb, gone);
        // This key pairs the vanished mission with another device. It must survive, because
        // pruning covers only the device that was reloaded.
        const QString otherKey = fx->deviceMissionPreviewCacheKey(kPhoneIos, gone);
        for (const QString &key : {keptKey, goneKey, otherKey}) {
            fx->devicePreviewBytes.insert(key, QByteArray("png"));
            fx->lazyPreviewRefreshTimes.insert(key, fx.clock.now());
            fx->lazyPreviewRefreshKeys.insert(key);
        }
        // The dirname of the KMZ path is the mission folder, so B disappears from the next
        // listing.
        fx.adbTransport.removePath(kPhoneAdb.id, MissionService::dirname(gone.missionPath));
        const int revision = fx->previewRevision;
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(fx->deviceMissions.size(), 1);
        QCOMPARE(QSet<QString>(fx->devicePreviewBytes.keyBegin(), fx->devicePreviewBytes.keyEnd()),
                 (QSet<QString>{keptKey, otherKey}));
        QCOMPARE(fx->lazyPreviewRefreshKeys, (QSet<QString>{keptKey, otherKey}));
        QVERIFY(!fx->lazyPreviewRefreshTimes.contains(goneKey));
        // Tiles that showed a dropped entry ask again.
        QVERIFY(fx->previewRevision > revision);
    }

    // ---- the waypoint filler -------------------------------------------------------------

    void fillerBatches_data()
    {
        // Nine scanned missions are counted in batches of four over MTP and two over iOS. Each row
        // lists the running total of KMZ reads after each batch: 4+4+1 gives 4, 8, 9, and
        // 2+2+2+2+1 gives 2, 4, 6, 8, 9.
        QTest::addColumn<bool>("ios");
        QTest::addColumn<QList<int>>("readsAfterEachBatch");
        QTest::newRow("MTP: 4, 4, 1") << false << QList<int>{4, 8, 9};
        QTest::newRow("iOS: 2, 2, 2, 2, 1") << true << QList<int>{2, 4, 6, 8, 9};
    }
    void fillerBatches()
    {
        QFETCH(bool, ios);
        QFETCH(QList<int>, readsAfterEachBatch);
        HomeFixture fx;
        fx.makeRecordingState();
        const Device device = ios ? kPhoneIos : kPhoneMtp;
        RecordingTransport &t = ios ? fx.ios : fx.mtp;
        serveScannedMissions(t, device, ios ? kIosRoot : kMtpV5, 9);
        fx->selectedDevice = device;
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(countedMissions(fx->deviceMissions), 0);
        // The first turn finds the load's own busy flag still set.
        QCOMPARE(t.callLines("readFileBytes").size(), 0);
        // 250 ms on the clock lets the filler take its first turn now that the load has finished.
        fx.clock.advance(250ms);
        for (const int reads : readsAfterEachBatch) {
            QCOMPARE(t.callLines("readFileBytes").size(), reads);
            // The batch's counts come back from the workers before its pause begins.
            fx.spin();
            // 20 ms on the clock is enough for the next batch to start, so the pause between
            // batches fits within it.
            fx.clock.advance(20ms);
        }
        // Once the clock has moved well past the last batch there are still only nine reads, so no
        // mission is read twice. All nine are counted, and the newest-first order is kept.
        fx.advance(1s, 100ms);
        QCOMPARE(t.callLines("readFileBytes").size(), 9);
        QCOMPARE(countedMissions(fx->deviceMissions), 9);
        QCOMPARE(uuidsOf(fx->deviceMissions).first(), uuidAt(0));
    }

    // A survey of 65,535 waypoints is counted off the window's thread on every route: by the
    // filler of a scanned phone (MTP, iOS) and in the ADB read of one mission that a send
    // makes before and after its copy.
    void surveyIsCountedOffTheLoop_data()
    {
        QTest::addColumn<int>("connection");
        QTest::newRow("MTP filler") << int(ConnectionType::mtp);
        QTest::newRow("iOS filler") << int(ConnectionType::iosAfc);
        QTest::newRow("ADB mission read") << int(ConnectionType::adb);
    }
    void surveyIsCountedOffTheLoop()
    {
        QFETCH(int, connection);
        // The survey KMZ is built once and shared by all three rows.
        static const QByteArray survey =
            KmzBuilder().add(QStringLiteral("wpmz/waylines.wpml"), KmzBuilder::surveyRoute(65535)).build();
        HomeFixture fx;
        fx.makeRecordingState();
        std::optional<LoopProbe> probe;
        if (ConnectionType(connection) == ConnectionType::adb) {
            fx.adbTransport.addFile(kPhoneAdb.id, QStringLiteral("%1/%2/%2.kmz").arg(kV5Lower, uuidAt(0)), survey);
            // The probe starts before the single-mission ADB read, so the gap it reports covers
            // the count of 65,535 waypoints.
            probe.emplace();
            const std::optional<Mission> read =
                await(fx->missionServiceForDevice(kPhoneAdb)->loadMissionByUuid(kPhoneAdb, uuidAt(0), kV5Lower));
            QVERIFY(read);
            QCOMPARE(read->waypointCount, std::optional<int>(65535));
        } else {
            const bool ios = ConnectionType(connection) == ConnectionType::iosAfc;
            const Device device = ios ? kPhoneIos : kPhoneMtp;
            serveScannedMissions(ios ? fx.ios : fx.mtp, device, ios ? kIosRoot : kMtpV5, 3, survey);
            fx->selectedDevice = device;
            await(fx->loadMissionsForSelectedDevice());
            // On the scanned routes the probe starts after the load, so only the filler's counting
            // is measured.
            probe.emplace();
            // The fake clock moves on whenever the loop is idle, so the filler's pauses pass.
            QVERIFY(detail::runLoopUntil([&] { return countedMissions(fx->deviceMissions) == 3; }, scaledMs(60000),
                                         [&] { fx.clock.advance(50ms); }, 5));
            QCOMPARE(fx->deviceMissions.first().waypointCount, std::optional<int>(65535));
        }
        // No turn of the window's loop may be held for 100 ms or more while the survey is counted.
        QVERIFY2(probe->largestGapMs() < 100, qPrintable(probe->report()));
    }

    // Filling the counts of 3,000 missions costs the same for each: no turn of the filler
    // sorts or copies the whole list, and the screen, which goes over the whole list at
    // each update, is updated a bounded number of times, not after every batch of four
    // (750 updates). The screen also follows once a second of the clock, and the clock runs
    // on whenever the loop idles, so a slow build sees more of those: they are allowed for.
    void fillOfThousandsStaysLinear()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 3000);
        fx->selectedDevice = kPhoneMtp;
        await(fx->loadMissionsForSelectedDevice());
        // The spy is attached after the load, so only the filler's updates are counted.
        QSignalSpy updates(&*fx, &HomePageState::changed);
        const qint64 startMs = fx.clock.monotonicMs();
        LoopProbe probe;
        QVERIFY(detail::runLoopUntil([&] { return countedMissions(fx->deviceMissions) == 3000; }, scaledMs(120000),
                                     [&] { fx.clock.advance(50ms); }, 5));
        QVERIFY2(probe.largestGapMs() < 100, qPrintable(probe.report()));
        // These are the whole seconds the fake clock moved while filling. For example, 12 s allows
        // at most 52 updates, against the 750 batches of four.
        const qint64 clockSeconds = (fx.clock.monotonicMs() - startMs) / 1000;
        QVERIFY2(updates.size() <= 40 + clockSeconds,
                 qPrintable(QStringLiteral("%1 updates in %2 s").arg(updates.size()).arg(clockSeconds)));
        // 3,000 descending stamps keep uuidAt(0) first and uuidAt(2999) last while the counts are
        // filled in.
        QCOMPARE(uuidsOf(fx->deviceMissions).first(), uuidAt(0));
        QCOMPARE(uuidsOf(fx->deviceMissions).last(), uuidAt(2999));
    }

    // An ADB phone that lists thousands of missions, served by the fake adb from a folder:
    // its listing, the stream of its KMZs, the list put together and sorted, and the
    // screen's model taking it never hold the window's loop. (3,000 under the sanitizers.)
    void adbListOfThousandsHoldsNoTurn()
    {
        // 3,000 missions under the sanitizers, 10,000 otherwise.
        const int missions = kSanitizedBuild ? 3000 : 10000;
        AdbFixture adb;
        FakeTools tools;
        QTemporaryDir phone;
        // The temporary folder is served as the phone with kAdb's id, so listings and file reads
        // come from real files.
        adb.useFakeAdbFolder(tools, phone.path(), kAdb.id);
        const QByteArray kmz = kmzWithWaypoints(4);
        for (int i = 0; i < missions; ++i) {
            // Stamped out of order, so that the list is sorted for real.
            const QString path = QStringLiteral("%1%2/%3/%3.kmz").arg(phone.path(), kV5Lower, uuidAt(i));
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kmz);
            // The stamp offset is (i * 7919) % missions: with 10,000 missions, index 1 gets 7919
            // and index 2 gets 5838. 7919 shares no factor with 3,000 or 10,000, so every offset
            // from 0 to missions - 1 is used exactly once. The order is scrambled, yet no two
            // stamps tie.
            QVERIFY(file.setFileTime(at(1700000000 + (i * 7919) % missions), QFileDevice::FileModificationTime));
        }
        MissionService::resetForTests();
        AdbTransport transport;
        const std::unique_ptr<HomePageState> home = homeStateOver(ConnectionType::adb, transport);
        HomeViewModel screen;
        // The view model is attached before the load, so its model takes the whole list the way
        // the screen would.
        screen.setState(home.get());
        home->selectedDevice = kAdb;

        LoopProbe probe;
        await(home->loadMissionsForSelectedDevice(), scaledMs(120000));
        QVERIFY2(probe.largestGapMs() < kLargestLoopGapMs, qPrintable(probe.report()));
        QCOMPARE(home->deviceMissions.size(), missions);
        QCOMPARE(countedMissions(home->deviceMissions), missions);
        // The view model's row count must match the state's list in full.
        QCOMPARE(screen.deviceMissions()->rowCount(), missions);
        // With the greater-than comparator, is_sorted checks that modification times never rise
        // along the list, which is newest first.
        QVERIFY(std::is_sorted(home->deviceMissions.cbegin(), home->deviceMissions.cend(),
                               [](const Mission &a, const Mission &b) { return a.modified > b.modified; }));
        // The state is disposed while the view model still points at it, before both go out of
        // scope.
        home->dispose();
    }

    // The Refresh button re-reads the preview of every listed mission: a few at a time, so
    // that hundreds of missions do not start hundreds of device reads (each an adb process)
    // at once, and the screen follows once for the previews of a moment, not once (twice)
    // for each.
    // The re-reads still waiting for a turn when another device is shown are dropped, not
    // read later from a phone that may be gone.
    void forcedPreviewRefreshTakesTurns_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("expectedReads");
        QTest::newRow("nothing") << QString() << 200;
        QTest::newRow("another device shown") << QStringLiteral("device") << 4;
    }
    // 200 ADB missions, each with a jpg preview. Reads made by the load itself are taken off the
    // total through readsBefore. With reads parked, one spin shows exactly four started.
    void forcedPreviewRefreshTakesTurns()
    {
        QFETCH(QString, meanwhile);
        QFETCH(int, expectedReads);
        HomeFixture fx;
        fx.makeRecordingState();
        constexpr int kMissions = 200;
        for (int i = 0; i < kMissions; ++i)
            addMission(fx.adbTransport, kPhoneAdb, kV5Lower, uuidAt(i), at(1700000000 + i), QStringLiteral("jpg"));
        fx->selectedDevice = kPhoneAdb;
        await(fx->loadMissionsForSelectedDevice());
        QCOMPARE(fx->deviceMissions.size(), kMissions);
        const qsizetype readsBefore = fx.adbTransport.callLines("readFileBytes").size();

        HoldPoint reads = fx.adbTransport.holdOn("readFileBytes");
        QSignalSpy updates(&*fx, &HomePageState::changed);
        fx->triggerForcedLazyPreviewRefreshForMissions(kPhoneAdb, fx->deviceMissions);
        fx.spin();
        QCOMPARE(reads.waiting(), 4);
        if (meanwhile == "device")
            fx->selectedDevice = kPhoneMtp;
        const QSignalSpy::size_type updatesBefore = updates.size();
        reads.release();
        fx.advance(1s, 50ms);
        // In both rows the queue ends empty. With another device shown, only the four reads
        // already started are made, and none of their bytes are kept.
        QVERIFY(fx->lazyPreviewQueue.empty());
        QCOMPARE(fx.adbTransport.callLines("readFileBytes").size() - readsBefore, expectedReads);
        // At most three screen updates follow the release, whether 200 previews arrive or none.
        QVERIFY2(updates.size() - updatesBefore <= 3, qPrintable(QString::number(updates.size())));
        QCOMPARE(fx->devicePreviewBytes.size(), meanwhile.isEmpty() ? kMissions : 0);
    }

    void failingCountIsLoggedAndTheFillerGoesOn()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        const QStringList paths = serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 9);
        // Only the second mission's KMZ fails to read. The failure is logged with its uuid, path
        // and error text. The other eight are counted, and the failed one is not read again: nine
        // reads in all.
        fx.mtp.failOn("readFileBytes", paths[1], DeviceStateError("read failed"));
        fx->selectedDevice = kPhoneMtp;
        await(fx->loadMissionsForSelectedDevice());
        fx.advance(1s, 10ms);
        QVERIFY(fx.logged(QStringLiteral("Waypoint count load failed for %1 (%2): %3")
                              .arg(uuidAt(1), paths[1], DeviceStateError("read failed").text())));
        QCOMPARE(countedMissions(fx->deviceMissions), 8);
        QVERIFY(!fx->deviceMissions[1].waypointCount);
        QCOMPARE(fx.mtp.callLines("readFileBytes").size(), 9);
    }

    // The first batch's four reads are parked, and the send flag is set before they finish. Their
    // counts are dropped, and no new batch starts while sending.
    void batchDoneDuringASendIsDropped()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 9);
        fx->selectedDevice = kPhoneMtp;
        await(fx->loadMissionsForSelectedDevice());
        HoldPoint reads = fx.mtp.holdOn("readFileBytes");
        fx.clock.advance(250ms);
        QCOMPARE(reads.waiting(), 4);
        fx->sendingToDevice = true;
        reads.release();
        fx.spin();
        fx.advance(1s, 50ms);
        QCOMPARE(countedMissions(fx->deviceMissions), 0);
        QCOMPARE(fx.mtp.callLines("readFileBytes").size(), 4);
        // Once the send ends, the filler goes on with the five missions left. The four dropped
        // ones, indexes 0 to 3 in list order, stay uncounted until the next load.
        fx->sendingToDevice = false;
        fx.advance(1s, 10ms);
        // The dropped batch is not asked again before the next load.
        QCOMPARE(fx.mtp.callLines("readFileBytes").size(), 9);
        QCOMPARE(countedMissions(fx->deviceMissions), 5);
        for (int i = 0; i < 4; ++i)
            QVERIFY(!fx->deviceMissions[i].waypointCount);
    }

    void compareDeviceMissions_data()
    {
        QTest::addColumn<qint64>("timeA");
        QTest::addColumn<QString>("uuidA");
        QTest::addColumn<QString>("pathA");
        QTest::addColumn<qint64>("timeB");
        QTest::addColumn<QString>("uuidB");
        QTest::addColumn<QString>("pathB");
        QTest::addColumn<int>("sign");
        // Each row gives the expected sign of comparing a with b: a newer time first, then uuid,
        // then path with a prefix before its extensions. Uuids compare by character code, so "0A"
        // comes before "0a".
        QTest::newRow("newer first") << qint64(20) << "b" << "/b" << qint64(10) << "a" << "/a" << -1;
        QTest::newRow("same time: uuid") << qint64(10) << "b" << "/a" << qint64(10) << "a" << "/b" << 1;
        QTest::newRow("upper case before lower case") << qint64(10) << "0A" << "/x" << qint64(10) << "0a" << "/x" << -1;
        QTest::newRow("same uuid: path, prefix first") << qint64(10) << "a" << "/m" << qint64(10) << "a" << "/m2" << -1;
        QTest::newRow("equal") << qint64(10) << "a" << "/m" << qint64(10) << "a" << "/m" << 0;
    }
    void compareDeviceMissions()
    {
        QFETCH(qint64, timeA);
        QFETCH(QString, uuidA);
        QFETCH(QString, pathA);
        QFETCH(qint64, timeB);
        QFETCH(QString, uuidB);
        QFETCH(QString, pathB);
        QFETCH(int, sign);
        const Mission a{uuidA, pathA, {}, at(timeA)};
        const Mission b{uuidB, pathB, {}, at(timeB)};
        const int result = HomePageState::compareDeviceMissions(a, b);
        // (r > 0) - (r < 0) reduces any result to -1, 0 or 1, so only the sign is checked. The
        // swapped call must give the opposite sign, or 0 for equal missions.
        QCOMPARE((result > 0) - (result < 0), sign);
        const int reverse = HomePageState::compareDeviceMissions(b, a);
        QCOMPARE((reverse > 0) - (reverse < 0), -sign);
    }

    // Upserting b with a newer time moves it ahead of a, so the list stays newest first, and the
    // selected b takes on its new count. An older c goes to the end. Passing false leaves the
    // selection alone, and passing true selects the upserted mission.
    void upsert()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        fx->deviceMissions = {Mission{"a", "/a", {}, at(30)}, Mission{"b", "/b", {}, at(20)}};
        fx->selectedDeviceMission = fx->deviceMissions[1];
        fx->upsertDeviceMission(Mission{"b", "/b", {}, at(40)}.withWaypointCount(7), false);
        QCOMPARE(uuidsOf(fx->deviceMissions), (QStringList{"b", "a"}));
        QCOMPARE(fx->selectedDeviceMission->waypointCount, std::optional<int>(7));
        fx->upsertDeviceMission(Mission{"c", "/c", {}, at(10)}, false);
        QCOMPARE(uuidsOf(fx->deviceMissions), (QStringList{"b", "a", "c"}));
        QCOMPARE(fx->selectedDeviceMission->uuid, QStringLiteral("b"));
        fx->upsertDeviceMission(Mission{"c", "/c", {}, at(10)}, true);
        QCOMPARE(fx->selectedDeviceMission->uuid, QStringLiteral("c"));
    }

    void pauseAndResume()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        // Resuming when nothing was paused logs nothing.
        fx->resumeMissionWaypointBackgroundForSelectedDevice();
        QVERIFY(fx.logLines().isEmpty());
        const int generation = fx->waypointBackgroundGeneration;
        const int previews = fx->devicePreviewGeneration;
        fx->lazyPreviewRefreshKeys.insert("k");
        // Each pause bumps both generations and logs, even when already paused: two pauses add 2
        // to each. Pausing also clears the lazy refresh keys. Pausing only the waypoint filler
        // bumps its generation once more.
        fx->pauseDeviceBackgroundFetches();
        fx->pauseDeviceBackgroundFetches();
        QVERIFY(fx->backgroundFetchesPaused);
        QVERIFY(fx->lazyPreviewRefreshKeys.isEmpty());
        QCOMPARE(fx->waypointBackgroundGeneration, generation + 2);
        QCOMPARE(fx->devicePreviewGeneration, previews + 2);
        fx->pauseMissionWaypointBackground();
        QCOMPARE(fx->waypointBackgroundGeneration, generation + 3);
        fx->resumeMissionWaypointBackgroundForSelectedDevice();
        QVERIFY(!fx->backgroundFetchesPaused);
        QCOMPARE(fx.logLines(), (QStringList{"Device background fetches paused.", "Device background fetches paused.",
                                             "Device background fetches resumed."}));

        // Resuming starts the filler for the selection, unless something is busy.
        serveScannedMissions(fx.mtp, kPhoneMtp, kMtpV5, 2);
        fx->selectedDevice = kPhoneMtp;
        await(fx->loadMissionsForSelectedDevice());
        // While paused, the filler counts nothing, however far the clock runs.
        fx->pauseDeviceBackgroundFetches();
        fx.advance(1s, 50ms);
        QCOMPARE(countedMissions(fx->deviceMissions), 0);
        fx->downloadingFromDevice = true;
        // A resume while downloading starts no filler. Clearing the flag afterwards does not start
        // one either, so counting waits for the next resume, which counts both missions after one
        // spin.
        fx->resumeMissionWaypointBackgroundForSelectedDevice();
        fx->downloadingFromDevice = false;
        fx.advance(1s, 50ms);
        QCOMPARE(countedMissions(fx->deviceMissions), 0);
        fx->resumeMissionWaypointBackgroundForSelectedDevice();
        fx.spin();
        QCOMPARE(countedMissions(fx->deviceMissions), 2);
    }
};

// The test runs under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(HomeMissionsTest)
#include "tst_home_missions.moc"
