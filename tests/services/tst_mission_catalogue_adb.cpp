#include "services/adb_test_fixture.h"
#include "services/mission_service.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QDirIterator>
#include <QJsonObject>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {
void writeFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modified = std::nullopt)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.flush();
    if (modified)
        file.setFileTime(*modified, QFileDevice::FileModificationTime);
}
} // namespace

// The catalogue over the real AdbTransport and the fake adb serving a folder as the device.
class MissionCatalogueAdbTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { MissionService::resetForTests(); }

    void listsReadsAndOverwrites()
    {
        AdbFixture fx;
        FakeTools tools;
        installFakeAdb(tools, QStringLiteral("platform-tools"));
        QTemporaryDir device;
        tools.setScenario(QStringLiteral("platform-tools/adb"),
                          QJsonObject{{"default", QJsonObject{{"mode", "adb-folder"},
                                                              {"modeArgs", QJsonObject{{"root", device.path()},
                                                                                       {"serial", kAdb.id}}}}}});
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);

        const QString v5 = device.path() + kV5Lower;
        const QString v4 = device.path() + kV4Upper;
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(v5, kUuidA), kmzWithWaypoints(4), at(1700000300));
        writeFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(v5, kUuidA), "PNG");
        writeFile(v5 + "/map_preview/temp/temp.jpg", "TMP");
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(v4, kUuidB), kmzWithWaypoints(2), at(1700000100));
        // Names that must not become missions, nor reach the device shell as code.
        writeFile(QStringLiteral("%1/x\n%2/%2.kmz").arg(v5, kUuidC), "x");
        writeFile(QStringLiteral("%1/%2\n/%2.kmz").arg(v5, kUuidC), "x");
        writeFile(QStringLiteral("%1/$(touch PWNED)/%2.kmz").arg(v5, kUuidC), "x");
        writeFile(QStringLiteral("%1/..%2/%2.kmz").arg(v5, kUuidC), "x");

        AdbTransport transport;
        MissionService service(transport, {});
        QList<Mission> missions;
        try {
            missions = await(service.loadMissionsForDevice(kAdb));
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QCOMPARE(missions.size(), 2);
        QCOMPARE(missions[0].uuid, kUuidA);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(4));
        QCOMPARE(missions[0].modified, at(1700000300));
        QCOMPARE(missions[0].previewPath, QStringLiteral("%1/map_preview/%2/%2.png").arg(kV5Lower, kUuidA));
        QCOMPARE(missions[1].uuid, kUuidB);
        QVERIFY(!missions[1].previewAvailable);
        QCOMPARE(await(service.loadPreviewBytes(kAdb, missions[0])), std::optional<QByteArray>("PNG"));
        QDirIterator it(device.path(), QStringList{"PWNED"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(!it.hasNext());
        QVERIFY(!QFile::exists(fx.cwd() + "/PWNED"));

        QTemporaryDir local;
        const QString downloaded = local.filePath("a.kmz");
        await(service.downloadMissionKmz(kAdb, downloaded, missions[0]));
        QFile in(downloaded);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), kmzWithWaypoints(4));

        const QString newKmz = local.filePath("new.kmz");
        const QString newJpg = local.filePath("new.jpg");
        writeFile(newKmz, kmzWithWaypoints(9));
        writeFile(newJpg, "NEWJPG");
        await(service.uploadMissionKmz(kAdb, newKmz, missions[0], true));
        await(service.uploadMissionPreview(kAdb, newJpg, missions[0], true));
        await(service.invalidateWaypointPreviewTempCache(kAdb, missions[0]));
        await(service.touchWaypointRootsForMission(kAdb, missions[0]));
        QVERIFY(QFile::exists(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(v5, kUuidA)));
        QVERIFY(!QFile::exists(QStringLiteral("%1/map_preview/%2/%2.png").arg(v5, kUuidA)));
        QVERIFY(!QFile::exists(v5 + "/map_preview/temp/temp.jpg"));

        const std::optional<Mission> again = await(service.loadMissionByUuid(kAdb, kUuidA, kV5Lower));
        QVERIFY(again);
        QCOMPARE(again->waypointCount, std::optional<int>(9));
        QVERIFY(again->modified > at(1700000300));
    }
};

QTEST_GUILESS_MAIN(MissionCatalogueAdbTest)
#include "tst_mission_catalogue_adb.moc"
