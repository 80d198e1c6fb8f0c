// The device workflow on real child programs: the real AdbTransport over the fake adb
// serving a folder as the phone, and the real MtpTransport over a mount-root folder.

#include "core/clock.h"
#include "core/detached_task.h"
#include "services/startup_diagnostics.h"
#include "support/home_fakes.h"
#include "support/mission_fixtures.h"
#include "support/mount_blocker.h"
#include "support/task_helpers.h"
#include "support/two_phones.h"
#include "ui/home/home_page_state.h"

#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;
using namespace std::chrono_literals;

class HomeDevicesEndToEndTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsPicksAndLoads_data()
    {
        QTest::addColumn<bool>("smart");
        QTest::addColumn<int>("selectedType");
        QTest::newRow("smart mode: the readable MTP phone") << true << int(ConnectionType::mtp);
        QTest::newRow("nerd mode: the ADB phone") << false << int(ConnectionType::adb);
    }
    void listsPicksAndLoads()
    {
        QFETCH(bool, smart);
        QFETCH(int, selectedType);
        TwoPhones phones;
        writeTestFile(phones.adbMissionPath(kUuidA), kmzWithWaypoints(4), at(1700000300));
        writeTestFile(phones.adbMissionPath(kUuidB), kmzWithWaypoints(2), at(1700000100));
        writeTestFile(phones.mtpMissionPath(kUuidC), kmzWithWaypoints(5), at(1700000200));

        HomeServices services;
        services.transports = phones.transports();
        services.debugLog = [](const QString &) {};
        HomePageState state(std::move(services));
        addMissionCatalogues(state);
        state.smartMode = smart;

        await(state.refreshDevices());
        QCOMPARE(state.devices.size(), 2);
        QCOMPARE(state.devices[0].id, kAdb.id);
        QCOMPARE(state.devices[1].id, QStringLiteral("mtp-fs:") + phones.mtpPhone);
        QCOMPARE(state.devices[1].name, QStringLiteral("MTP Pixel"));
        QCOMPARE(state.devicesForCurrentMode().size(), 2);
        QCOMPARE(int(state.selectedDevice->connectionType), selectedType);

        const auto countsOf = [&state] {
            QList<std::optional<int>> counts;
            for (const Mission &mission : std::as_const(state.deviceMissions))
                counts << mission.waypointCount;
            return counts;
        };
        const QList<std::optional<int>> adbCounts{4, 2};
        const QList<std::optional<int>> mtpCounts{5};
        // A mount's missions are counted by the waypoint filler after the list is shown.
        const auto expectCounts = [&](bool mount) {
            if (mount)
                QVERIFY(spinUntil([&] { return countsOf() == mtpCounts; }));
            else
                QCOMPARE(countsOf(), adbCounts);
        };
        expectCounts(smart);
        if (QTest::currentTestFailed())
            return;

        await(state.onDeviceSelected(state.devices[smart ? 0 : 1]));
        expectCounts(!smart);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!state.missionsLoading);
        await(state.refreshDjiFlyCheckState());
    }

    // A mount whose phone locked or lost its link blocks every file call on it: the refresh
    // still ends at the mount scan's bound with the ADB phone listed, later refreshes leave
    // the mount out without waiting on it, and once it answers again it is listed again.
    void aHungMountLeavesTheAdbPhoneListed_data()
    {
        QTest::addColumn<bool>("hangsFromTheStart");
        QTest::newRow("hung from the start") << true;
        QTest::newRow("hangs after the start") << false;
    }
    void aHungMountLeavesTheAdbPhoneListed()
    {
        QFETCH(bool, hangsFromTheStart);
        FakeClock clock;
        ScopedClock scopedClock(&clock);
        TwoPhones phones;
        writeTestFile(phones.adbMissionPath(kUuidA), kmzWithWaypoints(4), at(1700000300));
        writeTestFile(phones.mtpMissionPath(kUuidC), kmzWithWaypoints(5), at(1700000200));
        HomeServices services;
        services.transports = phones.transports();
        services.debugLog = [](const QString &) {};
        auto owned = std::make_unique<HomePageState>(std::move(services));
        HomePageState &state = *owned;
        addMissionCatalogues(state);
        const auto listed = [&state] {
            QStringList ids;
            for (const Device &device : std::as_const(state.devices))
                ids << device.id;
            return ids;
        };
        const QStringList both{kAdb.id, "mtp-fs:" + phones.mtpPhone};
        if (!hangsFromTheStart) {
            await(state.refreshDevices());
            QCOMPARE(listed(), both);
            QCOMPARE(state.selectedDevice->connectionType, ConnectionType::mtp);
        }

        QStringList logged;
        const auto listening = StartupDiagnostics::instance().addListener([&logged](const QString &line) { logged << line; });
        const auto stopListening = qScopeGuard([listening] { StartupDiagnostics::instance().removeListener(listening); });
        auto blocker = std::make_unique<MountBlocker>(phones.mtpPhone);
        startDetached(state.refreshDevices(), QStringLiteral("refresh"));
        QVERIFY(spinUntil([&] { return blocker->held() == 1; }));
        clock.advance(10s);
        QVERIFY(spinUntil([&] { return !state.deviceRefreshRunning; }));
        QCOMPARE(listed(), QStringList{kAdb.id});
        QCOMPARE(state.selectedDevice->id, kAdb.id);
        QVERIFY(spinUntil([&] { return state.deviceMissions.size() == 1; }));
        // The mount's own line; the waypoint filler's reads that fail on it say it too.
        const QString notAnswering = "[MTP/WPD] Mounted storage not answering: " + phones.mtpPhone;
        QCOMPARE(logged.filter(notAnswering).size(), 1);

        // The next refresh does not wait on the stuck mount.
        await(state.refreshDevices(), 5000);
        QCOMPARE(listed(), QStringList{kAdb.id});
        QCOMPARE(blocker->held(), 1);

        blocker.reset();
        for (int i = 0; i < 100 && listed() != both; ++i) {
            spinUntil([] { return false; }, 20);
            await(state.refreshDevices(), 5000);
        }
        QCOMPARE(listed(), both);
        QCOMPARE(logged.filter(notAnswering).size(), 1);
        owned.reset();
        for (int i = 0; i < 100 && clock.pendingTimers() > 0; ++i) {
            clock.advance(1s);
            spinUntil([] { return false; }, 5);
        }
    }
};

QTEST_GUILESS_MAIN(HomeDevicesEndToEndTest)
#include "tst_home_devices_end_to_end.moc"
