// The catalogue over mounted phones ("mtp-fs:"): a mission whose files lead out of the storage
// costs that mission only.

#include "services/mission_service.h"
#include "services/mtp_transport.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

// Creates the parent folders, then writes the bytes over any old content. A failed QVERIFY here
// returns only from this helper, so the calling test goes on and fails later on a missing file.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class MissionCatalogueMountTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { MissionService::resetForTests(); }
    void cleanup()
    {
        // The platform override is cleared before the service is reset, so no later test discovers
        // devices from this test's mount root.
        MtpTransport::setPlatformForTests(std::nullopt);
        MissionService::resetForTests();
    }

    void linkLeadingOutSkipsOnlyItsMission()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("phone");
        // remoteRoot is the path as the device reports it, relative to the mount root; waypoint is
        // where that folder lies on disk.
        const QString remoteRoot = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");
        const QString waypoint = root + "/" + remoteRoot;
        // Each mission sits in a folder named by its uuid and holds uuid.kmz, e.g. kUuidA gives
        // waypoint/kUuidA/kUuidA.kmz.
        const auto kmz = [&](const QString &uuid) { return QStringLiteral("%1/%2/%2.kmz").arg(waypoint, uuid); };
        const auto remoteKmz = [&](const QString &uuid) { return QStringLiteral("%1/%2/%2.kmz").arg(remoteRoot, uuid); };
        writeFile(kmz(kUuidA), kmzWithWaypoints(4));
        writeFile(kmz(kUuidC), kmzWithWaypoints(2));
        // These two files sit beside the phone folder, outside the mount root, and are reached
        // only through the links below.
        writeFile(dir.filePath("outside.kmz"), kmzWithWaypoints(9));
        writeFile(dir.filePath("outside.jpg"), "JPG");
        // The KMZ of one mission and the preview of another are links out of the phone.
        QVERIFY(QDir().mkpath(waypoint + "/" + kUuidB));
        QVERIFY(QFile::link(dir.filePath("outside.kmz"), kmz(kUuidB)));
        const QString uuidD = QStringLiteral("dddddddd-0000-4000-8000-00000000000d");
        writeFile(kmz(uuidD), kmzWithWaypoints(3));
        const QString previewD = QStringLiteral("%1/map_preview/%2/%2.jpg").arg(remoteRoot, uuidD);
        QVERIFY(QDir().mkpath(QFileInfo(root + "/" + previewD).absolutePath()));
        QVERIFY(QFile::link(dir.filePath("outside.jpg"), root + "/" + previewD));

        MtpTransport::resetForTests();
        PlatformContext platform;
        // The mount-root variable is the only source of devices here, so exactly one device, the
        // phone folder, is expected.
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", root);
        MtpTransport::setPlatformForTests(platform);
        MtpTransport transport;
        const QList<Device> devices = await(transport.getConnectedDevices());
        QCOMPARE(devices.size(), 1);
        QStringList log;
        MissionService service(transport, [&](const QString &line) { log << line; }, false);

        const QList<Mission> missions = await(service.loadMissionsForDevice(devices[0]));
        QStringList uuids;
        for (const Mission &mission : missions)
            uuids << mission.uuid;
        uuids.sort();
        // B fails on its KMZ and D only on its preview, yet both are dropped, while A and C load.
        QCOMPARE(uuids, (QStringList{kUuidA, kUuidC}));
        const QString leaves = QStringLiteral("FileSystemException: Remote path leaves the device storage, path = '%1'");
        // Each skipped line names the mission's KMZ, but the error inside names the path that led
        // out, which for D is the preview; B is logged before D.
        QCOMPARE(log, (QStringList{"[Missions] skipped " + remoteKmz(kUuidB) + ": " + leaves.arg(remoteKmz(kUuidB)),
                                   "[Missions] skipped " + remoteKmz(uuidD) + ": " + leaves.arg(previewD)}));
        // Reading that path still fails.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.readFileBytes(devices[0], remoteKmz(kUuidB))));
    }
};

QTEST_GUILESS_MAIN(MissionCatalogueMountTest)
#include "tst_mission_catalogue_mount.moc"
