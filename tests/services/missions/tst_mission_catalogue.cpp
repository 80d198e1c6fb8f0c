/*
 * Tests MissionService: its process-wide remembered waypoint roots, its path and UUID helpers,
 * mission sorting, Windows scan-row conversion and diagnostics, and loadMissionsForDevice. Loads
 * run against a RecordingTransport, which serves fake files and records each call as "<operation>
 * <path>", so tests check both the missions returned and the exact call sequence. init resets the
 * shared root lists, clears the log and installs a FakeClock through ScopedClock, so every slot
 * starts with nothing remembered and a fixed "now"; cleanup removes the clock. Loads are
 * coroutines driven to the end with await or spinUntil. HoldPoint pauses one transport call so a
 * test can change the device or destroy the service mid-load.
 */
#include "core/clock.h"
#include "services/missions/mission_service.h"
#include "support/mission_fixtures.h"
#include "support/relentless_service.h"
#include "support/task_helpers.h"

#include <QJsonObject>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

// Builds a scan row with uuid, path and time, then copies extra's keys in. insert replaces, so
// extra can override any base key. A Null unixSeconds means the scan gave no time.
MissionScanRow row(const QString &uuid, const QString &path, QJsonValue unixSeconds = QJsonValue::Null,
                   const QJsonObject &extra = {})
{
    MissionScanRow r{{scan_row::uuid, uuid}, {scan_row::missionPath, path}, {scan_row::unixSeconds, unixSeconds}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r.insert(it.key(), it.value());
    return r;
}

// Lists uuids in result order, so one QCOMPARE checks both membership and sorting.
QStringList uuidsOf(const QList<Mission> &missions)
{
    QStringList out;
    for (const auto &m : missions)
        out << m.uuid;
    return out;
}

// Paths distinguish entries that share a uuid, such as aliases or ties.
QStringList pathsOf(const QList<Mission> &missions)
{
    QStringList out;
    for (const auto &m : missions)
        out << m.missionPath;
    return out;
}

} // namespace

class MissionCatalogueTest : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9))};
    // Held in a unique_ptr so cleanup can end the clock's scope before the next init installs a
    // fresh one.
    std::unique_ptr<ScopedClock> m_scopedClock;
    // Every line the service logs through the callback passed in service(), in order.
    QStringList m_log;

    // Builds a service whose log callback appends to m_log. windows selects the behaviour used
    // when the service runs on Windows.
    MissionService service(RecordingTransport &t, bool windows = false)
    {
        return MissionService(t, [this](const QString &line) { m_log << line; }, windows);
    }

private Q_SLOTS:
    void init()
    {
        // The root lists are static and outlive each service, so without this reset one slot's
        // remembered roots would reorder another's.
        MissionService::resetForTests();
        m_log.clear();
        m_scopedClock = std::make_unique<ScopedClock>(&m_clock);
    }
    void cleanup() { m_scopedClock.reset(); }

    // ADB lists each app folder in both spellings, upper then lower. MTP lists each app folder
    // under the two storage names.
    void defaultRoots()
    {
        QCOMPARE(MissionService::defaultWaypointRootsForDevice(kIos), QStringList{kIosRoot});
        QCOMPARE(MissionService::defaultWaypointRootsForDevice(kAdb),
                 (QStringList{kV5Upper, kV5Lower, "/sdcard/Android/data/dji.go.v4/files/Waypoint",
                              "/sdcard/Android/data/dji.go.v4/files/waypoint",
                              "/sdcard/Android/data/com.dji.industry.pilot/files/Waypoint",
                              "/sdcard/Android/data/com.dji.industry.pilot/files/waypoint"}));
        QCOMPARE(MissionService::defaultWaypointRootsForDevice(kMtp),
                 (QStringList{kMtpV5, "disk/Android/data/dji.go.v5/files/waypoint",
                              "Internal shared storage/Android/data/dji.go.v4/files/waypoint",
                              "disk/Android/data/dji.go.v4/files/waypoint",
                              "Internal shared storage/Android/data/com.dji.industry.pilot/files/waypoint",
                              "disk/Android/data/com.dji.industry.pilot/files/waypoint"}));
    }

    void rememberedRootsAcrossDevices()
    {
        const QStringList defaults = MissionService::defaultWaypointRootsForDevice(kAdb);
        MissionService::rememberPreferredWaypointRoot(kAdb, QStringLiteral("/sdcard/R1"));
        MissionService::rememberPreferredWaypointRoot(kAdbOther, QStringLiteral("/sdcard/R2"));
        // An empty root is not remembered, so the lists below hold only R1 and R2.
        MissionService::rememberPreferredWaypointRoot(kAdb, QString()); // ignored
        // The device's own root first, then the shared list (without repeating it), then the defaults.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb), QStringList({"/sdcard/R1", "/sdcard/R2"}) + defaults);
        QCOMPARE(MissionService::orderedWaypointRoots(kAdbOther),
                 QStringList({"/sdcard/R2", "/sdcard/R1"}) + defaults);
        // A remembered default is not listed twice.
        MissionService::rememberPreferredWaypointRoot(kAdb, kV5Lower);
        // kV5Lower is now both kAdb's own root and a default, and it still appears once.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).count(kV5Lower), 1);
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV5Lower);

        // Forgetting drops the device's own entry but keeps the shared list.
        MissionService::forgetPreferredWaypointRoot(kAdb);
        // With kAdb's own entry gone, its order is the shared list, most recent first: kV5Lower,
        // R2, R1.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).mid(0, 3),
                 QStringList({kV5Lower, "/sdcard/R2", "/sdcard/R1"}));

        // The shared list keeps the 8 most recent roots.
        MissionService::resetForTests();
        // Nine roots go into a list that keeps 8, so /r1, the oldest, falls off and /r9 leads.
        for (int i = 1; i <= 9; ++i)
            MissionService::rememberPreferredWaypointRoot(kAdbOther, QStringLiteral("/r%1").arg(i));
        const QStringList ordered = MissionService::orderedWaypointRoots(kAdb);
        QCOMPARE(ordered.mid(0, 8), QStringList({"/r9", "/r8", "/r7", "/r6", "/r5", "/r4", "/r3", "/r2"}));
        QVERIFY(!ordered.contains("/r1"));
        QCOMPARE(ordered.mid(8), defaults);
    }

    void windowsRootsSkipSdcardForMtp()
    {
        // The Windows lists are separate from the preferred ones, and their ordering for MTP drops
        // both "/sdcard/…" and "sdcard/…" entries.
        MissionService::rememberWindowsWaypointRoot(kMtp, QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint"));
        MissionService::rememberWindowsWaypointRoot(kAdb, QStringLiteral("sdcard/x"));
        MissionService::rememberWindowsWaypointRoot(kAdb, QStringLiteral("disk/y"));
        // Remembered, yet an MTP ordering leaves the "/sdcard/" spellings out.
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(kMtp),
                 QStringList{"disk/y"} + MissionService::defaultWaypointRootsForDevice(kMtp));
        // ADB's Windows ordering keeps every remembered root, newest first.
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(kAdb).mid(0, 3),
                 QStringList({"disk/y", "sdcard/x", "/sdcard/Android/data/dji.go.v5/files/waypoint"}));
        // The preferred pair is separate.
        QCOMPARE(MissionService::orderedWaypointRoots(kMtp), MissionService::defaultWaypointRootsForDevice(kMtp));
    }

    // Rows name one of three path helpers, an input, and the expected output.
    void pathHelpers_data()
    {
        QTest::addColumn<QString>("helper");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // "<absent>" for no value
        const QString absent = QStringLiteral("<absent>");
        // Labels come from a case-sensitive prefix followed by a slash: "disk/" gives SD, and
        // either internal storage name gives Internal. A bare "disk" and ADB paths get none.
        QTest::newRow("label sd") << "label" << "disk/Android/x.kmz" << "SD";
        QTest::newRow("label internal shared") << "label" << "Internal shared storage/a" << "Internal";
        QTest::newRow("label internal") << "label" << "Internal storage/a" << "Internal";
        QTest::newRow("label case-sensitive") << "label" << "Disk/a" << absent;
        QTest::newRow("label bare disk") << "label" << "disk" << absent;
        QTest::newRow("label adb") << "label" << "/sdcard/a" << absent;
        // The dedupe key rewrites a leading "/sdcard/" or "sdcard/" to the internal storage name,
        // so the ADB and MTP spellings of a file compare equal. "/sdcard" alone, with no slash
        // after it, stays as it is.
        QTest::newRow("alias /sdcard") << "alias" << "/sdcard/Android/x" << "Internal shared storage/Android/x";
        QTest::newRow("alias sdcard") << "alias" << "sdcard/Android/x" << "Internal shared storage/Android/x";
        QTest::newRow("alias other") << "alias" << "disk/Android/x" << "disk/Android/x";
        QTest::newRow("alias /sdcard alone") << "alias" << "/sdcard" << "/sdcard";
        // dirname drops the last component. A single top-level entry or a name without a slash
        // comes back unchanged, and a trailing slash only removes the empty last part.
        QTest::newRow("dirname") << "dirname" << "a/b/c.kmz" << "a/b";
        QTest::newRow("dirname root child") << "dirname" << "/sdcard" << "/sdcard";
        QTest::newRow("dirname no slash") << "dirname" << "file" << "file";
        QTest::newRow("dirname absolute") << "dirname" << "/sdcard/x" << "/sdcard";
        QTest::newRow("dirname trailing") << "dirname" << "a/b/" << "a/b";
    }
    void pathHelpers()
    {
        QFETCH(QString, helper);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QString got;
        // An absent label is shown as "<absent>" so one string column covers the optional.
        if (helper == "label")
            got = MissionService::storageLabelForPath(input).value_or(QStringLiteral("<absent>"));
        else if (helper == "alias")
            got = MissionService::windowsMtpDedupeKeyForPath(input);
        else
            got = MissionService::dirname(input);
        QCOMPARE(got, expected);
    }

    // A mission folder name must be exactly a hex UUID in 8-4-4-4-12 form, upper or lower case,
    // with nothing before or after it.
    void uuidNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("upper") << kUuidA << true;
        QTest::newRow("lower") << kUuidB << true;
        QTest::newRow("braces") << "{" + kUuidC + "}" << false;
        QTest::newRow("one too many") << kUuidC + "5" << false;
        QTest::newRow("trailing newline") << kUuidC + "\n" << false;
        QTest::newRow("leading newline") << "\n" + kUuidC << false;
        QTest::newRow("parent escape") << "../x-" + kUuidC << false;
        QTest::newRow("non hex") << "g1111111-2222-3333-4444-555555555555" << false;
        QTest::newRow("empty") << "" << false;
    }
    void uuidNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QCOMPARE(MissionService::isMissionUuid(name), accepted);
    }

    void sortOrder()
    {
        // Traced: the three entries at 200 come first, ordered A, A, B by uuid and p/a1 before
        // p/a2 by path. Then p/c at 100, then p/e at epoch(), the oldest time, last.
        const QList<Mission> input{
            Mission{.uuid = kUuidC, .missionPath = "p/c", .modified = at(100)},
            Mission{.uuid = kUuidB, .missionPath = "p/b", .modified = at(200)},
            Mission{.uuid = kUuidA, .missionPath = "p/a2", .modified = at(200)},
            Mission{.uuid = kUuidA, .missionPath = "p/a1", .modified = at(200)},
            Mission{.uuid = kUuidC, .missionPath = "p/e", .modified = MissionService::epoch()},
        };
        QList<Mission> sorted = input;
        MissionService::sortMissions(sorted);
        // Newest first; on a tie the smaller uuid ("0A" before "0a"), then the path.
        QCOMPARE(pathsOf(sorted), QStringList({"p/a1", "p/a2", "p/b", "p/c", "p/e"}));
    }

    // 10,000 missions, as an ADB phone lists them, sorted without holding a thread for long:
    // each local time is converted once, not twice a comparison. (3,000 under the
    // sanitizers, which slow every step.)
    void sortingManyMissionsDoesNotHoldTheLoop()
    {
        QList<Mission> missions;
        // 7919 and 10000 share no factor, so (i * 7919) % 10000 visits every value once in
        // scrambled order, giving distinct unsorted uuids. Times repeat every 5000 missions, so
        // ties force the uuid comparison.
        for (int i = 0; i < (kSanitizedBuild ? 3000 : 10000); ++i)
            missions << Mission{.uuid = QStringLiteral("%1-0000-4000-8000-000000000000").arg((i * 7919) % 10000, 8, 10,
                                                                                             QLatin1Char('0')),
                                .missionPath = QStringLiteral("p/%1").arg(i),
                                .modified = at(1700000000 + ((i * 7919) % 5000) * 60)};
        QList<Mission> sorted = missions;
        // LoopProbe measures the gaps between its ticks on the event loop. The sort runs inside a
        // timer callback on that loop, so a long sort shows up as one large gap.
        LoopProbe probe;
        bool done = false;
        QTimer::singleShot(5, [&] {
            MissionService::sortMissions(sorted);
            done = true;
        });
        QVERIFY(spinUntil([&] { return done; }));
        spinUntil([] { return false; }, 20); // the probe's first tick after the sort

        // No gap may reach 100 ms. The report text explains a failure.
        QVERIFY2(probe.largestGapMs() < 100, qPrintable(probe.report()));
        // Reference order from a plain stable sort with the same comparison. sortMissions must
        // produce an identical sequence.
        std::stable_sort(missions.begin(), missions.end(), &MissionService::compareMissions);
        QCOMPARE(pathsOf(sorted), pathsOf(missions));
    }

    void adbWalkExactCalls()
    {
        RecordingTransport t;
        addMission(t, kAdb, kV5Upper, kUuidA, at(1700000000));
        auto s = service(t);
        // A walk of the first default root: the mission's KMZ is checked, its time is read, three
        // preview extensions are probed in order, and its bytes are read for the count. Every
        // other default root is then only checked for existence.
        const QList<Mission> missions = await(s.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 1);
        const QString kmz = QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidA);
        const QString preview = QStringLiteral("%1/map_preview/%2/%2.").arg(kV5Upper, kUuidA);
        QStringList expected{"directoryExists " + kV5Upper,
                             "listDirectories " + kV5Upper,
                             "fileExists " + kmz,
                             "getLastModified " + kmz,
                             "fileExists " + preview + "jpg",
                             "fileExists " + preview + "jpeg",
                             "fileExists " + preview + "png",
                             "readFileBytes " + kmz};
        // mid(1) skips kV5Upper, which was already walked at the start of the list.
        for (const QString &root : MissionService::defaultWaypointRootsForDevice(kAdb).mid(1))
            expected << "directoryExists " + root;
        QCOMPARE(t.callLines(), expected);

        const Mission &m = missions.first();
        QCOMPARE(m.uuid, kUuidA);
        QCOMPARE(m.missionPath, kmz);
        QCOMPARE(m.modified, at(1700000000));
        // None of the three preview files exist, so there is neither a flag nor a path.
        QVERIFY(!m.previewAvailable);
        QVERIFY(!m.previewPath);
        // The ADB walk fills the waypoint count from the bytes it read. The other routes leave it
        // empty.
        QCOMPARE(m.waypointCount, std::optional<int>(3));
        // A "/sdcard" path matches no label prefix.
        QVERIFY(!m.storageLabel);
        // The root that yielded a mission is remembered and leads kAdb's next ordering.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV5Upper);
    }

    void adbWalkBothFolderNames()
    {
        RecordingTransport t;
        addMission(t, kAdb, kV5Upper, kUuidA, at(100), "jpg");
        addMission(t, kAdb, kV5Lower, kUuidB, at(300), "png", 5);
        // A mission folder without "<uuid>.kmz", and names that are no UUID.
        t.addFile(kAdb.id, QStringLiteral("%1/%2/other.kmz").arg(kV5Upper, kUuidC), "x");
        addMission(t, kAdb, kV5Upper, "{" + kUuidC + "}", at(500));
        addMission(t, kAdb, kV5Upper, kUuidC + "0", at(500));
        addMission(t, kAdb, kV5Upper, "notes", at(500));
        auto s = service(t);

        const QList<Mission> missions = await(s.loadMissionsForDevice(kAdb));
        // B, modified at 300, sorts before A at 100, and both roots contribute.
        QCOMPARE(uuidsOf(missions), QStringList({kUuidB, kUuidA}));
        // The preview path is the first extension probe that exists: png for B, jpg for A.
        QCOMPARE(missions[0].previewPath, QStringLiteral("%1/map_preview/%2/%2.png").arg(kV5Lower, kUuidB));
        QVERIFY(missions[0].previewAvailable);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(5));
        QCOMPARE(missions[1].previewPath, QStringLiteral("%1/map_preview/%2/%2.jpg").arg(kV5Upper, kUuidA));
        // Both roots yielded; the one walked last became the device's root and the front of the shared list.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).mid(0, 2), QStringList({kV5Lower, kV5Upper}));
        QCOMPARE(MissionService::orderedWaypointRoots(kAdbOther).mid(0, 2), QStringList({kV5Lower, kV5Upper}));
    }

    void adbWalkSameFolderUnderBothSpellings()
    {
        RecordingTransport t;
        // On this device the lower-case root resolves to the same folder as the upper-case one, so
        // the walk meets A twice.
        t.addAlias(kAdb.id, kV5Lower, kV5Upper);
        addMission(t, kAdb, kV5Upper, kUuidA, at(100));
        auto s = service(t);
        const QList<Mission> missions = await(s.loadMissionsForDevice(kAdb));
        // Android's storage is case-insensitive: one mission, under the first root's spelling;
        // the second spelling yielded nothing new and is not remembered.
        QCOMPARE(pathsOf(missions), QStringList({QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidA)}));
        // The second sighting is dropped before its bytes are read.
        QCOMPARE(t.callLines("readFileBytes").size(), 1);
        // Only kV5Upper reached the shared list, as kAdbOther's ordering shows.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdbOther).first(), kV5Upper);
        // The next load starts at that root and still lists the mission once.
        QCOMPARE(pathsOf(await(s.loadMissionsForDevice(kAdb))).size(), 1);
    }

    void adbWalkTimeFallsBackToFolderThenEpoch()
    {
        RecordingTransport t;
        // A has no KMZ time but its folder has one. B has neither.
        addMission(t, kAdb, kV5Upper, kUuidA, std::nullopt);
        t.addDirectory(kAdb.id, kV5Upper + "/" + kUuidA, at(4242));
        addMission(t, kAdb, kV5Upper, kUuidB, std::nullopt);
        auto s = service(t);
        const QList<Mission> missions = await(s.loadMissionsForDevice(kAdb));
        // A's folder time, 4242, ranks it above B, which falls back to the epoch.
        QCOMPARE(uuidsOf(missions), QStringList({kUuidA, kUuidB}));
        QCOMPARE(missions[0].modified, at(4242));
        // An epoch time is reported as still needing a real modified time.
        QVERIFY(MissionService::needsModifiedTime(missions[1]));
        QCOMPARE(missions[1].modified.toMSecsSinceEpoch(), 0);
    }

    void adbRewalkAfterMissionsRemoved()
    {
        RecordingTransport t;
        addMission(t, kAdb, kV5Lower, kUuidA, at(100));
        auto s = service(t);
        QCOMPARE(await(s.loadMissionsForDevice(kAdb)).size(), 1);

        // The second load starts at the remembered kV5Lower, which now has no missions.
        t.removePath(kAdb.id, kV5Lower + "/" + kUuidA);
        t.clearCalls();
        QVERIFY(await(s.loadMissionsForDevice(kAdb)).isEmpty());
        // The remembered root was tried first, then the defaults, then the defaults once more.
        const QStringList defaults = MissionService::defaultWaypointRootsForDevice(kAdb);
        QStringList expected{"directoryExists " + kV5Lower, "listDirectories " + kV5Lower};
        // First pass: the remembered root, then each other default, with only kV5Lower existing
        // and being listed.
        for (const QString &root : defaults) {
            if (root == kV5Lower)
                continue;
            expected << "directoryExists " + root;
        }
        // Finding nothing after starting from a remembered root triggers one more pass over all
        // the defaults.
        for (const QString &root : defaults) {
            expected << "directoryExists " + root;
            if (root == kV5Lower)
                expected << "listDirectories " + root;
        }
        QCOMPARE(t.callLines(), expected);
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV5Lower); // still first of the shared list
        t.clearCalls();
        QVERIFY(await(s.loadMissionsForDevice(kAdb)).isEmpty());
        // kAdb's own entry is forgotten, so its order is the shared kV5Lower plus the other
        // defaults. That is exactly defaults.size() existence checks and no second pass.
        QCOMPARE(t.callLines("directoryExists").size(), defaults.size()); // forgotten: no second pass
    }

    void serviceDestroyedDuringAHeldOperation()
    {
        RecordingTransport t;
        addMission(t, kAdb, kV5Upper, kUuidA, at(100));
        // Pauses the first fileExists call, that of A's KMZ, until release.
        HoldPoint hold = t.holdOn(QStringLiteral("fileExists"));
        auto s = std::make_unique<MissionService>(t, [this](const QString &line) { m_log << line; }, false);
        auto running = s->loadMissionsForDevice(kAdb);
        QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
        // The service is destroyed while its load is parked inside the transport.
        s.reset();
        hold.release();
        // On resuming, the load sees its service gone, throws AbandonedError, and makes no further
        // fileExists call.
        QVERIFY_THROWS_EXCEPTION(AbandonedError, await(std::move(running)));
        QCOMPARE(t.callLines("fileExists").size(), 1);
    }

    void walkFailurePropagates()
    {
        RecordingTransport t;
        addMission(t, kAdb, kV5Upper, kUuidA, at(100));
        // A read failure of the KMZ is not treated as that mission's own fault. It fails the whole
        // load.
        t.failOn("readFileBytes", "", ProcessError("adb", {"exec-out"}, "device offline", 1));
        auto s = service(t);
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(s.loadMissionsForDevice(kAdb)));
        // A failed load remembers no root.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb), MissionService::defaultWaypointRootsForDevice(kAdb));
    }

    // A failure of one mission's own files (a link out of the storage, an unreadable time or
    // preview) leaves that mission out, named in the log; the others are listed.
    void ownFailureCostsOnlyThatMission()
    {
        RecordingTransport t;
        addMission(t, kAdb, kV5Upper, kUuidA, at(100));
        addMission(t, kAdb, kV5Upper, kUuidB, at(200));
        addMission(t, kAdb, kV5Upper, kUuidC, at(300), "jpg");
        const QString kmzB = QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidB);
        const QString kmzC = QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidC);
        const QString jpgC = QStringLiteral("%1/map_preview/%2/%2.jpg").arg(kV5Upper, kUuidC);
        // B fails while its time is read, and C fails while its jpg preview is probed.
        t.failOn("getLastModified", kmzB, FileSystemError("Remote path leaves the device storage", kmzB));
        t.failOn("fileExists", jpgC, FileSystemError("Remote path leaves the device storage", jpgC));
        auto s = service(t);
        QCOMPARE(uuidsOf(await(s.loadMissionsForDevice(kAdb))), QStringList{kUuidA});
        // Each skipped mission is logged under its KMZ path. The error text names the path that
        // actually failed, which is the jpg path for C.
        QCOMPARE(m_log, (QStringList{
                            "[Missions] skipped " + kmzB
                                + ": FileSystemException: Remote path leaves the device storage, path = '" + kmzB + "'",
                            "[Missions] skipped " + kmzC
                                + ": FileSystemException: Remote path leaves the device storage, path = '" + jpgC + "'"}));
        // A still listed, so the root is remembered as usual.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV5Upper);
    }

    // The same failure while the device itself is gone fails the load.
    void failureOfAGoneDeviceFailsTheLoad_data()
    {
        QTest::addColumn<bool>("rootStillAnswers");
        QTest::newRow("root gone") << true;
        QTest::newRow("device stops answering") << false;
    }
    void failureOfAGoneDeviceFailsTheLoad()
    {
        QFETCH(bool, rootStillAnswers);
        RecordingTransport t;
        addMission(t, kAdb, kV5Upper, kUuidA, at(100));
        addMission(t, kAdb, kV5Upper, kUuidB, at(200));
        const QString kmzB = QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidB);
        const FileSystemError gone("Cannot read file: No such device", kmzB);
        auto s = service(t);
        // B's check fails with a no-device error while held. The root is removed during the hold,
        // so the service, finding the root gone, fails the load instead of skipping B.
        if (rootStillAnswers) {
            t.failOn("fileExists", kmzB, gone);
            HoldPoint hold = t.holdOn("fileExists", kmzB);
            auto load = s.loadMissionsForDevice(kAdb);
            QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
            t.removePath(kAdb.id, kV5Upper);
            hold.release();
            QVERIFY_THROWS_EXCEPTION(FileSystemError, await(std::move(load)));
        } else {
            // Calls are counted from zero: 0 and 1 are the root check and listing, and 2 to 7 are
            // A's steps, so 8 is B's fileExists.
            const int kmzBCall = 8; // after the root, its listing and the first mission's six steps
            // From call 8 on, the device is treated as vanished and every call fails with gone.
            t.vanishFromCall(kmzBCall, gone);
            QVERIFY_THROWS_EXCEPTION(FileSystemError, await(s.loadMissionsForDevice(kAdb)));
            // Confirms that the failure hit B's KMZ check, not some other call.
            QCOMPARE(t.calls().at(kmzBCall).path, kmzB);
        }
        // A load that fails this way logs no "skipped" line.
        QVERIFY(m_log.isEmpty());
    }

    void scanRowConversion()
    {
        const QString sdcardPath = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/%1/%1.kmz").arg(kUuidA);
        const QString internalPath = QStringLiteral("%1/%2/%2.kmz").arg(kMtpV5, kUuidA);
        const QString sdPath = QStringLiteral("disk/Android/data/dji.go.v5/files/waypoint/%1/mission.kmz").arg(kUuidB);
        // Rows cover: A under ADB and MTP spellings of one file, B with no time, two C rows at the
        // same time under different paths, and four rows rejected for a braced uuid, a newline, an
        // empty path, or no path.
        const MissionScanRows rows{
            row(kUuidA, sdcardPath, 100),
            row(kUuidA, internalPath, 200.9, {{"storageLabel", ""}, {"previewAvailable", true}, {"previewPath", ""}}),
            row(kUuidB, sdPath, QJsonValue::Null, {{"previewAvailable", true}, {"previewPath", "disk/p.png"}}),
            row(kUuidC, "x/tie.kmz", 300, {{"storageLabel", QJsonValue::Null}, {"previewAvailable", "true"}, {"previewPath", "x/p.jpg"}}),
            row(kUuidC, "sdcard/../tie.kmz", 300, {}),
            row("{" + kUuidC + "}", "x/braced.kmz", 1),
            row(kUuidC + "\n", "x/newline.kmz", 1),
            row(kUuidC, "", 1),
            MissionScanRow{{scan_row::uuid, kUuidC}},
        };
        const QList<Mission> missions = MissionService::missionsFromWindowsScan(rows);
        // Order: the two C rows at 300, tied and ordered by path ("s" before "x"), then A's
        // surviving alias at 200, then B at the epoch. The two C paths do not share a dedupe key,
        // so both stay.
        QCOMPARE(pathsOf(missions), QStringList({"sdcard/../tie.kmz", "x/tie.kmz", internalPath, sdPath}));

        const Mission &tie = missions[1];
        QVERIFY(!tie.previewAvailable); // the text "true" is no boolean
        QCOMPARE(tie.previewPath, QString("x/p.jpg"));
        QVERIFY(!tie.storageLabel);      // null: derived from the path, which has no storage prefix

        const Mission &internal = missions[2];
        QCOMPARE(internal.modified, at(200)); // the newer alias wins; fractions are cut
        // An empty label is kept as given, but it does not count as having a label.
        QCOMPARE(internal.storageLabel, QString(""));
        QVERIFY(!internal.hasStorageLabel());
        QVERIFY(!internal.previewAvailable);
        // previewAvailable true with an empty previewPath leaves neither.
        QVERIFY(!internal.previewPath);

        const Mission &sd = missions[3];
        QVERIFY(MissionService::needsModifiedTime(sd));
        // B's label is derived from its "disk/" prefix.
        QCOMPARE(sd.storageLabel, QString("SD"));
        QVERIFY(sd.previewAvailable);
        QCOMPARE(sd.previewPath, QString("disk/p.png"));
        // Scan rows carry no waypoint counts.
        QVERIFY(!sd.waypointCount);

        // On a tie of alias and time the first row stays.
        const QList<Mission> tied = MissionService::missionsFromWindowsScan(
            {row(kUuidA, sdcardPath, 100), row(kUuidA, internalPath, 100)});
        QCOMPARE(pathsOf(tied), QStringList{sdcardPath});
    }

    void diagnosticsLines()
    {
        // Two spellings of one A file, whose dedupe keys are equal. B has no time and C has no
        // storage root.
        const QString sdcardPath = QStringLiteral("/sdcard/w/%1/%1.kmz").arg(kUuidA);
        const QString internalPath = QStringLiteral("Internal shared storage/w/%1/%1.kmz").arg(kUuidA);
        const MissionScanRows rows{
            row(kUuidA, sdcardPath, 1778000000, {{"waypointRoot", "/sdcard/w"}}),
            row(kUuidA, internalPath, 1778000400,
                {{"waypointRoot", "Internal shared storage/w"}, {"storageRoot", "s1"}, {"storageIndex", 0},
                 {"storageLabel", "Internal"}}),
            row(kUuidB, "disk/w/b.kmz", QJsonValue::Null, {{"storageRoot", "s2"}}),
            row(kUuidC, "disk/w/c.kmz", 1778000000, {{"waypointRoot", "/sdcard/w"}}),
        };
        const QList<Mission> missions = MissionService::missionsFromWindowsScan(rows);
        const QStringList roots{"Internal shared storage/w", "disk/w"};
        const qint64 nowSecs = m_clock.now().toSecsSinceEpoch();
        const auto sample = [&](const QString &uuid, qint64 secs) {
            // Each sample is "uuid:<now minus secs>s:<ISO time>". B's missing time appears as 0,
            // the epoch.
            return QStringLiteral("%1:%2s:%3").arg(uuid).arg(nowSecs - secs).arg(at(secs).toString(Qt::ISODateWithMs));
        };
        // Five lines: the requested roots; the scan rows per waypointRoot, with "(missing root)"
        // for rows without one; storage roots as index:root:label with "?" for missing parts; raw
        // versus deduped counts with the duplicate pair; and time samples, newest first.
        QCOMPARE(MissionService::windowsScanDiagnostics(missions, roots, rows),
                 (QStringList{
                     "[Windows MTP] roots requested (2): Internal shared storage/w | disk/w",
                     "[Windows MTP] raw scan roots (3): /sdcard/w=2 | Internal shared storage/w=1 | (missing root)=1",
                     "[Windows MTP] storage roots with missions (2): 0:s1:Internal=1 | ?:s2:?=1",
                     "[Windows MTP] raw=4 afterAliasDedupe=3 duplicateAliases=" + sdcardPath + " <=> " + internalPath,
                     "[Windows MTP] mtime samples deltaFromNow: " + sample(kUuidA, 1778000400) + " | "
                         + sample(kUuidC, 1778000000) + " | " + sample(kUuidB, 0),
                 }));

        // With no input every list is shown as "(none)", except the requested roots, which end
        // empty after the colon.
        QCOMPARE(MissionService::windowsScanDiagnostics({}, {}, {}),
                 (QStringList{"[Windows MTP] roots requested (0): ", "[Windows MTP] raw scan roots (0): (none)",
                              "[Windows MTP] storage roots with missions (0): (none)",
                              "[Windows MTP] raw=0 afterAliasDedupe=0 duplicateAliases=(none)",
                              "[Windows MTP] mtime samples deltaFromNow: (none)"}));
    }

    void mtpScanEnrichesAndRemembers()
    {
        RecordingTransport t;
        const QString pathA = QStringLiteral("%1/%2/%2.kmz").arg(kMtpV5, kUuidA);
        const QString pathB = QStringLiteral("%1/%2/%2.kmz").arg(kMtpV5, kUuidB);
        t.addFile(kMtp.id, pathB, "kmz", at(900));
        t.setWpdScanHandler([&](const Device &, const QStringList &) {
            // A arrives with a time. B and C do not, and only B's file exists on the device.
            return MissionScanRows{row(kUuidA, pathA, 500), row(kUuidB, pathB, QJsonValue::Null, {{"waypointRoot", kMtpV5}}),
                                   row(kUuidC, "disk/x/c.kmz", QJsonValue::Null)};
        });
        auto s = service(t, true);
        const QList<Mission> missions = await(s.loadMissionsForDevice(kMtp));
        // B got its time from the device; C has none anywhere and sorts last at the epoch.
        QCOMPARE(uuidsOf(missions), QStringList({kUuidB, kUuidA, kUuidC}));
        QCOMPARE(missions[0].modified, at(900));
        QVERIFY(MissionService::needsModifiedTime(missions[2]));
        // One batch scan of the ordered Windows roots, then time enrichment for rows without a
        // time. C's missing file falls back to its folder, disk/x, and then to the epoch.
        QCOMPARE(t.callLines(),
                 (QStringList{"scanWindowsDjiMissions " + MissionService::defaultWaypointRootsForDevice(kMtp).join('|'),
                              "getLastModified " + pathB, "getLastModified disk/x/c.kmz", "getLastModified disk/x"}));
        QCOMPARE(m_log.size(), 7);
        // found=3 with mtimeReady=1/3: only A had a time from the scan itself.
        QCOMPARE(m_log[5], "[Windows MTP] batch scan on " + kMtp.id + " found=3 mtimeReady=1/3 in 0ms");
        QCOMPARE(m_log[6], "[Windows MTP] modified-time enrich on " + kMtp.id + " count=3 in 0ms");
        // B's waypointRoot is remembered in the Windows lists only. The preferred lists stay at
        // the defaults.
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(kMtp).first(), kMtpV5);
        QCOMPARE(MissionService::orderedWaypointRoots(kMtp), MissionService::defaultWaypointRootsForDevice(kMtp));
    }

    void mtpRescanRule()
    {
        RecordingTransport t;
        const QStringList defaults = MissionService::defaultWaypointRootsForDevice(kMtp);
        const QString stale = QStringLiteral("disk/old/waypoint");
        MissionService::rememberWindowsWaypointRoot(kMtp, stale);
        QList<QStringList> requested;
        t.setWpdScanHandler([&](const Device &, const QStringList &roots) {
            requested << roots;
            return MissionScanRows{};
        });
        auto s = service(t, true);
        QVERIFY(await(s.loadMissionsForDevice(kMtp)).isEmpty());
        // The scan of stale plus defaults finds nothing, so a second scan of the defaults alone
        // follows.
        QCOMPARE(requested, (QList<QStringList>{QStringList{stale} + defaults, defaults}));
        QVERIFY(m_log.last().startsWith("[Windows MTP] default rescan on " + kMtp.id + " found=0 mtimeReady=0/0 in "));
        QCOMPARE(m_log.size(), 12);
        // Only the device's own entry is forgotten.
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(kMtp), QStringList{stale} + defaults);
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(Device{"other", "x", ConnectionType::mtp}).first(), stale);

        // Ordered roots that are exactly the defaults: one scan.
        MissionService::resetForTests();
        requested.clear();
        QVERIFY(await(s.loadMissionsForDevice(kMtp)).isEmpty());
        // When the ordered roots are exactly the defaults, the rescan would repeat the first scan,
        // so only one scan runs. The scan route never probes folders.
        QCOMPARE(requested, QList<QStringList>{defaults});
        QVERIFY(t.callLines("directoryExists").isEmpty());
    }

    void mtpSdcardRootRememberedButSkipped()
    {
        RecordingTransport t;
        const QString sdcardRoot = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");
        t.setWpdScanHandler([&](const Device &, const QStringList &) {
            // Three rows: one with an empty waypointRoot, one under the ADB-style root, and one
            // under disk/other.
            return MissionScanRows{row(kUuidA, sdcardRoot + "/" + kUuidA + "/" + kUuidA + ".kmz", 10,
                                       {{"waypointRoot", ""}}),
                                   row(kUuidB, "disk/b.kmz", 10, {{"waypointRoot", sdcardRoot}}),
                                   row(kUuidC, "disk/c.kmz", 10, {{"waypointRoot", "disk/other"}})};
        });
        auto s = service(t, true);
        QCOMPARE(await(s.loadMissionsForDevice(kMtp)).size(), 3);
        // The test expects sdcardRoot at the front of the shared Windows list, as ADB's ordering
        // shows. MTP's ordering, which drops sdcard spellings, equals the defaults.
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(kAdb).first(), sdcardRoot);
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(kMtp), MissionService::defaultWaypointRootsForDevice(kMtp));
    }

    void mtpScanFailureFallsBack()
    {
        RecordingTransport t;
        const QString disk5 = QStringLiteral("disk/Android/data/dji.go.v5/files/waypoint");
        t.failOn("scanWindowsDjiMissions", "", DeviceStateError("Windows WPD bridge failed (scan-dji-missions)"));
        // No KMZ in A's folder: the fallback does not look.
        t.addDirectory(kMtp.id, disk5 + "/" + kUuidA, at(700));
        t.addFile(kMtp.id, QStringLiteral("%1/%2/%2.kmz").arg(disk5, kUuidB), "k", at(800));
        t.addDirectory(kMtp.id, disk5 + "/not-a-mission");
        auto s = service(t, true);
        const QList<Mission> missions = await(s.loadMissionsForDevice(kMtp));
        // The scan fails, so the folder walk runs instead. not-a-mission is skipped, and B's KMZ
        // time (800) ranks it above A's folder time (700).
        QCOMPARE(uuidsOf(missions), QStringList({kUuidB, kUuidA}));
        // A's path is built as <uuid>/<uuid>.kmz even though that file is absent.
        QCOMPARE(missions[1].missionPath, QStringLiteral("%1/%2/%2.kmz").arg(disk5, kUuidA));
        QCOMPARE(missions[1].modified, at(700));
        QCOMPARE(missions[0].storageLabel, QString("SD"));
        QVERIFY(!missions[0].previewAvailable);
        // This fallback walk probes no previews and reads no bytes.
        QVERIFY(!missions[0].waypointCount);
        // After the failed scan: the first default is absent, the second exists and is listed, and
        // A's time is read straight from its KMZ path.
        QCOMPARE(t.callLines().mid(1, 4), (QStringList{"directoryExists " + kMtpV5, "directoryExists " + disk5,
                                                        "listDirectories " + disk5,
                                                        QStringLiteral("getLastModified %1/%2/%2.kmz").arg(disk5, kUuidA)}));
        QVERIFY(m_log.isEmpty()); // a failed scan is not logged
        // The walked root is remembered in both the preferred and the Windows lists.
        QCOMPARE(MissionService::orderedWaypointRoots(kMtp).first(), disk5);
        QCOMPARE(MissionService::orderedWindowsWaypointRoots(kMtp).first(), disk5);

        // Neither default root exists: empty.
        RecordingTransport empty;
        empty.failOn("scanWindowsDjiMissions", "", GenericError("boom"));
        auto s2 = service(empty, true);
        QVERIFY(await(s2.loadMissionsForDevice(kMtp)).isEmpty());
        // A failed scan of any error kind falls back, and all six default roots are probed and
        // found missing.
        QCOMPARE(empty.callLines("directoryExists").size(), 6);
    }

    void mountRootDevices_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("walked");
        QTest::newRow("windows drive letter: scan only") << true << false;
        QTest::newRow("linux mount root: walked") << false << true;
    }
    void mountRootDevices()
    {
        QFETCH(bool, windows);
        QFETCH(bool, walked);
        // An "mtp-fs:" id carrying a mount path. Which route it takes depends only on the windows
        // flag.
        const Device drive{QStringLiteral("mtp-fs:/run/user/1000/gvfs/mtp:host=DJI"), "MTP DJI", ConnectionType::mtp};
        RecordingTransport t;
        addMission(t, drive, kMtpV5, kUuidA, at(100));
        auto s = service(t, windows);
        const QList<Mission> missions = await(s.loadMissionsForDevice(drive));
        // On Windows the scan runs and the fake has no scan rows, so the mission placed for the
        // walk is not seen.
        QCOMPARE(missions.size(), walked ? 1 : 0);
        QCOMPARE(t.callLines("scanWindowsDjiMissions").size(), walked ? 0 : 1);
        if (walked) {
            // The label comes from the mission path's internal storage prefix.
            QCOMPARE(missions[0].storageLabel, QString("Internal"));
            // Counted by the waypoint filler after the list is shown, never by the walk.
            QVERIFY(!missions[0].waypointCount);
            QVERIFY(t.callLines("readFileBytes").isEmpty());
        }
    }

    void iosScanAndFallbackWalk()
    {
        RecordingTransport t;
        const QString pathA = QStringLiteral("%1/%2/%2.kmz").arg(kIosRoot, kUuidA);
        const QString pathB = QStringLiteral("%1/%2/%2.kmz").arg(kIosRoot, kUuidB);
        t.addFile(kIos.id, pathA, kmzWithWaypoints(4), at(100));
        t.addFile(kIos.id, pathB, kmzWithWaypoints(2), at(200));
        t.setIosScanHandler([&](const Device &, const QStringList &) {
            // The scan rows give no times, so each mission's time is read from the device
            // afterwards.
            return MissionScanRows{row(kUuidA, pathA), row(kUuidB, pathB)};
        });
        auto s = service(t);
        const QList<Mission> scanned = await(s.loadMissionsForDevice(kIos));
        QCOMPARE(uuidsOf(scanned), QStringList({kUuidB, kUuidA}));
        // The scan route reads no KMZ bytes, so no count is filled.
        QCOMPARE(t.callLines(), (QStringList{"scanDjiFlyMissions", "getLastModified " + pathA, "getLastModified " + pathB}));
        QVERIFY(!scanned[0].waypointCount);
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kIosRoot); // shared by every kind

        // An empty scan is an answer: no walk.
        MissionService::resetForTests();
        t.clearCalls();
        t.setIosScanHandler({});
        // With an empty scan result, no walk follows and no root is remembered.
        QVERIFY(await(s.loadMissionsForDevice(kIos)).isEmpty());
        QCOMPARE(t.callLines(), QStringList{"scanDjiFlyMissions"});
        QCOMPARE(MissionService::orderedWaypointRoots(kIos), QStringList{kIosRoot});

        // A failed scan is answered by the walk, with counts.
        t.clearCalls();
        // A scan error triggers the walk, which reads the bytes and fills counts from each KMZ.
        t.failOn("scanDjiFlyMissions", "", ProcessError("afcclient", {"ls"}, "ERROR: Device not found", 1));
        const QList<Mission> walked = await(s.loadMissionsForDevice(kIos));
        QCOMPARE(uuidsOf(walked), QStringList({kUuidB, kUuidA}));
        QCOMPARE(walked[0].waypointCount, std::optional<int>(2));
        QCOMPARE(t.callLines().mid(0, 3), (QStringList{"scanDjiFlyMissions", "directoryExists " + kIosRoot,
                                                        "listDirectories " + kIosRoot}));
    }

    // Rows give device type, id, platform flag and scanner availability, and the expected route.
    void searchRoutes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("scanners");
        QTest::addColumn<int>("route");
        using R = MissionService::SearchRoute;
        // ADB walks folders even on Windows with scanners present.
        QTest::newRow("adb never scans") << int(ConnectionType::adb) << "S" << true << true << int(R::folderWalk);
        // An "mtp-wpd:" id takes the Windows scan route even with the flag false. Without a
        // scanner it walks.
        QTest::newRow("mtp wpd") << int(ConnectionType::mtp) << "mtp-wpd:x" << false << true << int(R::windowsMtpScan);
        QTest::newRow("mtp without scanner") << int(ConnectionType::mtp) << "mtp-wpd:x" << true << false << int(R::folderWalk);
        // For "mtp-fs:" ids the windows flag chooses between the scan route and the walk.
        QTest::newRow("mtp-fs windows") << int(ConnectionType::mtp) << "mtp-fs:E:" << true << true << int(R::windowsMtpScan);
        QTest::newRow("mtp-fs linux") << int(ConnectionType::mtp) << "mtp-fs:/media/u/P" << false << true << int(R::folderWalk);
        // iOS uses its scan whenever a scanner is available and walks otherwise.
        QTest::newRow("ios") << int(ConnectionType::iosAfc) << "U" << true << true << int(R::iosScan);
        QTest::newRow("ios without scanner") << int(ConnectionType::iosAfc) << "U" << true << false << int(R::folderWalk);
    }
    void searchRoutes()
    {
        QFETCH(int, type);
        QFETCH(QString, id);
        QFETCH(bool, windows);
        QFETCH(bool, scanners);
        QFETCH(int, route);
        const Device device{id, "d", ConnectionType(type)};
        // The same availability is passed for both scanners, so each row tests them together.
        QCOMPARE(int(MissionService::searchRouteFor(device, windows, scanners, scanners)), route);
    }

    void concurrentLoadsShareRoots()
    {
        // Two loads interleave at their awaits; both update the shared lists, the last one wins.
        RecordingTransport t;
        addMission(t, kAdb, kV5Upper, kUuidA, at(100));
        addMission(t, kAdbOther, kV5Lower, kUuidB, at(100));
        // Holds the first load just before reading A's bytes, after it has walked kV5Upper.
        HoldPoint hold = t.holdOn("readFileBytes", QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidA));
        auto s = service(t);
        std::optional<QList<Mission>> first;
        // A coroutine that stores the first load's result so the test can poll for it. svc and out
        // are locals that outlive the poll.
        auto runFirst = [](MissionService &svc, std::optional<QList<Mission>> &out) -> QCoro::Task<> {
            QList<Mission> got = co_await svc.loadMissionsForDevice(kAdb);
            out = got;
        };
        auto running = runFirst(s, first);
        QVERIFY(spinUntil([&] { return hold.waiting() == 1; }));
        // While the first load is held, kAdbOther's load finishes and puts kV5Lower at the front
        // of the shared list. kAdb has no own entry yet, so its order starts there.
        QCOMPARE(await(s.loadMissionsForDevice(kAdbOther)).size(), 1);
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV5Lower);
        hold.release();
        QVERIFY(spinUntil([&] { return first.has_value(); }));
        QCOMPARE(first->size(), 1);
        // The first load finishes last: kV5Upper becomes kAdb's own root and the front of the
        // shared list, while kAdbOther keeps kV5Lower as its own.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).mid(0, 2), QStringList({kV5Upper, kV5Lower}));
        QCOMPARE(MissionService::orderedWaypointRoots(kAdbOther).mid(0, 2), QStringList({kV5Lower, kV5Upper}));
    }
};

QTEST_GUILESS_MAIN(MissionCatalogueTest)
#include "tst_mission_catalogue.moc"
