// The device workflow on real child programs: the real AdbTransport over the fake adb
// serving a folder as the phone, and the real MtpTransport over a mount-root folder.

#include "support/home_fakes.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"
#include "support/two_phones.h"
#include "ui/home/home_page_state.h"

#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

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
        QCOMPARE(countsOf(), smart ? mtpCounts : adbCounts);

        await(state.onDeviceSelected(state.devices[smart ? 0 : 1]));
        QCOMPARE(countsOf(), smart ? adbCounts : mtpCounts);
        QVERIFY(!state.missionsLoading);
        await(state.refreshDjiFlyCheckState());
    }
};

QTEST_GUILESS_MAIN(HomeDevicesEndToEndTest)
#include "tst_home_devices_end_to_end.moc"
