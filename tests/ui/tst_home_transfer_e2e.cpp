// The overwrite end to end on real child programs and real folders: the ADB transport over
// the fake adb serving a folder as the phone, and the MTP transport over a mount root.

#include "services/adb_test_fixture.h"
#include "services/mtp_transport.h"
#include "support/mission_fixtures.h"
#include "support/send_rig.h"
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
    writeTestFile(path, bytes);
    if (modified) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(*modified, QFileDevice::FileModificationTime));
    }
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList tree(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Points the state at one catalogue over a real transport and selects the device's first mission.
void selectFirstMission(SendRig &rig, ConnectionType type, DeviceTransport &transport, const Device &device)
{
    rig.state->missionServices[type] = std::make_unique<MissionService>(transport, [](const QString &) {}, false);
    const QList<Mission> missions = await(rig.state->missionServices[type]->loadMissionsForDevice(device));
    QCOMPARE(missions.size(), 1);
    rig.device = device;
    rig.target = missions.first();
    rig.state->selectedDevice = device;
    rig.state->selectedDeviceMission = rig.target;
}

} // namespace

class HomeTransferEndToEndTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { MissionService::resetForTests(); }

    void overAdb()
    {
        AdbFixture adbFx;
        FakeTools tools;
        QTemporaryDir phone;
        adbFx.useFakeAdbFolder(tools, phone.path(), kAdb.id);
        const QString root = phone.path() + kV5Lower;
        const QString uuid = kUuidC;
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(root, uuid), kmzWithWaypoints(3), at(1700000000));
        writeFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(root, uuid), "OLD PNG");
        writeFile(root + "/map_preview/temp/temp.jpg", "TMP");

        SendRig rig(ConnectionType::adb);
        AdbTransport transport;
        selectFirstMission(rig, ConnectionType::adb, transport, kAdb);
        rig.sendAndWait();

        QCOMPARE(rig.fx.usage.eventNames(), (QStringList{"import_start", "import_ok"}));
        const QString kmzRel = QStringLiteral("sdcard/Android/data/dji.go.v5/files/waypoint/%1/%1.kmz").arg(uuid);
        const QString jpgRel = QStringLiteral("sdcard/Android/data/dji.go.v5/files/waypoint/map_preview/%1/%1.jpg").arg(uuid);
        QCOMPARE(tree(phone.path()), (QStringList{kmzRel, jpgRel}));
        QCOMPARE(readFile(phone.filePath(kmzRel)), rig.newKmz);
        QVERIFY(readFile(phone.filePath(jpgRel)).startsWith("\xff\xd8\xff"));
        QVERIFY(QFileInfo(phone.filePath(kmzRel)).lastModified() > at(1700000000));
        QVERIFY(rig.stagingLeftovers().isEmpty());
        QCOMPARE(rig.fx.snacks.texts(), QStringList{"Mission sent to device"});
    }

    void overMountedMtp()
    {
        QTemporaryDir dir;
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", dir.filePath("none"));
        MtpTransport::setPlatformForTests(platform);
        auto restore = qScopeGuard([] { MtpTransport::setPlatformForTests(std::nullopt); });
        const QString phoneRoot = dir.filePath("phone");
        const QString waypoint = phoneRoot + "/Internal shared storage/Android/data/dji.go.v5/files/waypoint";
        const QString uuid = kUuidC;
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(waypoint, uuid), kmzWithWaypoints(3), at(1700000000));
        writeFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(waypoint, uuid), "OLD PNG");
        writeFile(waypoint + "/map_preview/temp/temp.jpg", "TMP");

        SendRig rig(ConnectionType::mtp);
        MtpTransport transport;
        const Device device{"mtp-fs:" + phoneRoot, "MTP phone", ConnectionType::mtp};
        selectFirstMission(rig, ConnectionType::mtp, transport, device);
        const QStringList before = tree(phoneRoot);
        // Partial copies that killed runs left (no process has id 2147483647), and one of a
        // write that still runs.
        const QStringList ended{QStringLiteral("%1/%2/.%2.kmz.2147483647_3.part").arg(waypoint, uuid),
                                QStringLiteral("%1/map_preview/%2/.%2.png.2147483647_1.part").arg(waypoint, uuid)};
        const QString running = QStringLiteral("%1/%2/.%2.kmz.%3_1.part").arg(waypoint, uuid).arg(QCoreApplication::applicationPid());
        for (const QString &path : ended + QStringList{running})
            writeFile(path, "PART");
        rig.sendAndWait();

        QCOMPARE(rig.fx.usage.eventNames(), (QStringList{"import_start", "import_ok"}));
        QVERIFY(QFileInfo::exists(running));
        QFile::remove(running);
        QCOMPARE(tree(phoneRoot), before);
        QCOMPARE(readFile(QStringLiteral("%1/%2/%2.kmz").arg(waypoint, uuid)), rig.newKmz);
        QVERIFY(readFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(waypoint, uuid)).startsWith("\x89PNG"));
        QCOMPARE(readFile(waypoint + "/map_preview/temp/temp.jpg"), QByteArray("TMP"));
        QVERIFY(rig.stagingLeftovers().isEmpty());
    }
};

QTEST_MAIN(HomeTransferEndToEndTest)
#include "tst_home_transfer_e2e.moc"
