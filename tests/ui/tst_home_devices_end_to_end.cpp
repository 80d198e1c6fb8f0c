// The device workflow on real child programs: the real AdbTransport over the fake adb
// serving a folder as the phone, and the real MtpTransport over a mount-root folder.

#include "services/adb_test_fixture.h"
#include "services/mission_service.h"
#include "services/mtp_transport.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"

#include <QJsonObject>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

void writeFile(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.flush();
    file.setFileTime(modified, QFileDevice::FileModificationTime);
}

} // namespace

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
        MissionService::resetForTests();
        AdbFixture fx;
        FakeTools tools;
        QTemporaryDir adbPhone;
        fx.useFakeAdbFolder(tools, adbPhone.path(), kAdb.id, QJsonObject{{"model", "Galaxy_S23"}});
        writeFile(QStringLiteral("%1%2/%3/%3.kmz").arg(adbPhone.path(), kV5Lower, kUuidA), kmzWithWaypoints(4),
                  at(1700000300));
        writeFile(QStringLiteral("%1%2/%3/%3.kmz").arg(adbPhone.path(), kV5Lower, kUuidB), kmzWithWaypoints(2),
                  at(1700000100));

        QTemporaryDir mounts;
        const QString mtpPhone = mounts.filePath(QStringLiteral("Pixel"));
        writeFile(QStringLiteral("%1/%2/%3/%3.kmz").arg(mtpPhone, kMtpV5, kUuidC), kmzWithWaypoints(5),
                  at(1700000200));
        MtpTransport::resetForTests();
        PlatformContext mtpPlatform;
        mtpPlatform.environment.insert(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"), mtpPhone);
        MtpTransport::setPlatformForTests(mtpPlatform);
        const auto restoreMtp = qScopeGuard([] { MtpTransport::setPlatformForTests(std::nullopt); });

        AdbTransport adb;
        MtpTransport mtp;
        // The state's waits on the clock end, with it gone, before the transports go.
        const auto drain = qScopeGuard([] { QTest::qWait(400); });
        HomeServices services;
        services.transports = {{ConnectionType::adb, &adb}, {ConnectionType::mtp, &mtp}};
        services.debugLog = [](const QString &) {};
        HomePageState state(std::move(services));
        for (const auto &[kind, transport] : state.services.transports)
            state.missionServices[kind] = state.services.missionServiceFactory(
                kind, *transport, [&state](const QString &line) { state.log(line); });
        state.smartMode = smart;

        await(state.refreshDevices());
        QCOMPARE(state.devices.size(), 2);
        QCOMPARE(state.devices[0].id, kAdb.id);
        QCOMPARE(state.devices[1].id, QStringLiteral("mtp-fs:") + mtpPhone);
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
