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
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The fake adb serving a folder as the phone, behaving as real adb and a real phone do.
struct FolderPhone {
    AdbFixture fx;
    FakeTools tools;
    QTemporaryDir storage;

    explicit FolderPhone(const QJsonObject &extra = {})
    {
        installFakeAdb(tools, QStringLiteral("platform-tools"));
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        setArgs(extra);
    }
    void setArgs(const QJsonObject &extra)
    {
        tools.setScenario(QStringLiteral("platform-tools/adb"), adbFolderScenario(storage.path(), kAdb.id, extra));
    }
    QString host(const QString &devicePath) const { return storage.path() + devicePath; }
};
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
        QTemporaryDir device;
        fx.useFakeAdbFolder(tools, device.path(), kAdb.id);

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
        // Storage is case-insensitive: the folder is found under its first spelling, once.
        QCOMPARE(missions[0].missionPath, QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidA));
        QCOMPARE(missions[0].previewPath, QStringLiteral("%1/map_preview/%2/%2.png").arg(kV5Upper, kUuidA));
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

    void realPhone_data()
    {
        QTest::addColumn<bool>("shellV2");
        QTest::newRow("shell protocol") << true;
        QTest::newRow("old daemon, terminal shell") << false;
    }
    void realPhone()
    {
        QFETCH(bool, shellV2);
        FolderPhone phone(QJsonObject{{"shellV2", shellV2}});
        // One folder, reached under both default spellings.
        const QString folder = phone.host(kV5Lower);
        const QByteArray kmz = kmzWithWaypoints(6);
        const QByteArray preview("\xff\xd8\x00\r\n\n\x1a\xff\xd9", 9);
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(folder, kUuidA), kmz, at(1700000300));
        writeFile(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(folder, kUuidA), preview);
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(folder, kUuidB), kmzWithWaypoints(2), at(1700000100));

        AdbTransport transport;
        MissionService service(transport, {});
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 2);
        QCOMPARE(missions[0].uuid, kUuidA);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(6));
        QCOMPARE(missions[1].waypointCount, std::optional<int>(2));
        QCOMPARE(await(service.loadPreviewBytes(kAdb, missions[0])).value_or("<absent>"), preview);
        QCOMPARE(await(service.loadMissionKmzBytes(kAdb, missions[0])).value_or("<absent>"), kmz);
        // Listed once again on the next load, from the remembered root.
        QCOMPARE(await(service.loadMissionsForDevice(kAdb)).size(), 2);

        // A download that breaks off leaves the user's file as it was.
        QTemporaryDir local;
        const QString mine = local.filePath("mine.kmz");
        writeFile(mine, "the user's file");
        phone.setArgs(QJsonObject{{"shellV2", shellV2}, {"failTransferAfterBytes", 10}});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(service.downloadMissionKmz(kAdb, mine, missions[0])));
        QCOMPARE(readAll(mine), QByteArray("the user's file"));
        phone.setArgs(QJsonObject{{"shellV2", shellV2}});
        await(service.downloadMissionKmz(kAdb, mine, missions[0]));
        QCOMPARE(readAll(mine), kmz);
    }

    void caseSensitiveControlDevice()
    {
        FolderPhone phone(QJsonObject{{"caseSensitive", true}});
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(phone.host(kV5Upper), kUuidA), kmzWithWaypoints(1), at(1700000300));
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(phone.host(kV5Lower), kUuidB), kmzWithWaypoints(2), at(1700000100));
        AdbTransport transport;
        MissionService service(transport, {});
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 2);
        QCOMPARE(missions[0].missionPath, QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidA));
        QCOMPARE(missions[1].missionPath, QStringLiteral("%1/%2/%2.kmz").arg(kV5Lower, kUuidB));
    }
};

QTEST_GUILESS_MAIN(MissionCatalogueAdbTest)
#include "tst_mission_catalogue_adb.moc"
