// Mount-root storage ("mtp-fs:") for real, on folder trees laid out like a controller's or a
// phone's storage, and its discovery.

#include "core/clock.h"
#include "services/mission_service.h"
#include "services/mtp_transport.h"
#include "support/mission_fixtures.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/resource.h>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// One mission id, used both as its folder name and as the base name of its KMZ and preview.
const QString kUuid = QStringLiteral("0f8c2a4e-1b3d-4e5f-9a7b-c6d5e4f3a2b1");
// Paths are given as the device spells them; the tests expect this /sdcard form to land in the
// phone's single storage folder.
const QString kWaypoint = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");

// A failed QVERIFY returns only from this helper, so the caller keeps running.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
// An unreadable or missing file yields an empty array, which no non-empty expected content
// matches.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A phone whose storage lies one level down, as an MTP file system mounts it.
class Phone {
public:
    // Installs mount roots that name a folder that is never created, so discovery finds nothing
    // and each test builds its Device directly. The storage then holds one mission KMZ with the
    // text "old mission", its preview and an empty DCIM folder.
    Phone()
    {
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", m_dir.filePath("none"));
        MtpTransport::setPlatformForTests(platform);
        storage = root() + "/Internal shared storage";
        waypoint = storage + "/Android/data/dji.go.v5/files/waypoint";
        writeFile(waypoint + "/" + kUuid + "/" + kUuid + ".kmz", "old mission");
        writeFile(waypoint + "/map_preview/" + kUuid + "/" + kUuid + ".jpg", "jpg");
        QDir().mkpath(storage + "/DCIM");
    }
    ~Phone() { MtpTransport::setPlatformForTests(std::nullopt); }
    QString root() const { return m_dir.filePath("phone"); }
    // The device id is the "mtp-fs:" prefix followed by the absolute root path.
    Device device() const { return Device{"mtp-fs:" + root(), "MTP phone", ConnectionType::mtp}; }
    // A path beside the root, inside the same temporary folder, used as the target that links and
    // ".." must never reach.
    QString outside() const { return m_dir.filePath("outside.txt"); }

    QString storage;
    QString waypoint;

private:
    QTemporaryDir m_dir;
};

} // namespace

class MtpMountStorageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void discovery()
    {
        QTemporaryDir dir;
        // E has DCIM, RC has a storage holding Android and H has only Documents, so only the first
        // two look like device storage.
        const QString e = dir.filePath("E"), g = dir.filePath("RC"), h = dir.filePath("H");
        QDir().mkpath(e + "/DCIM");
        QDir().mkpath(g + "/Internal shared storage/Android");
        QDir().mkpath(h + "/Documents");
        MtpTransport::resetForTests();
        PlatformContext platform;
        // The list repeats E with and without a trailing slash and names a missing folder; the
        // test expects one device per distinct existing root, in list order, named "MTP " plus the
        // folder name.
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", QStringList{e + "/", g, h, e, dir.filePath("missing")}.join(':'));
        MtpTransport::setPlatformForTests(platform);
        QTemporaryDir logs;
        // Diagnostics are pointed at a temporary folder, so any line written during discovery
        // stays out of real log folders.
        StartupDiagnostics::resetForTests(QStringList{logs.path()});

        // No PowerShell here: the mount roots are the devices.
        MtpTransport transport;
        const QList<Device> devices = await(transport.getConnectedDevices());
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].id, "mtp-fs:" + e);
        QCOMPARE(devices[0].name, QStringLiteral("MTP E"));
        QCOMPARE(devices[1].id, "mtp-fs:" + g);
        QCOMPARE(devices[1].name, QStringLiteral("MTP RC"));

        // gvfs lists each device as "mtp:..." below its folder.
        platform.environment.remove("QUORVIX_MTP_MOUNT_ROOTS");
        platform.environment.insert("XDG_RUNTIME_DIR", dir.path());
        platform.environment.insert("USER", "nobody-here");
        QDir().mkpath(dir.filePath("gvfs/mtp:host=PIXEL/Internal shared storage/Android"));
        QDir().mkpath(dir.filePath("gvfs/smb-share:server=x/DCIM"));
        MtpTransport::setPlatformForTests(platform);
        // discoverMountRoots is static and returns at once, unlike the awaited
        // getConnectedDevices.
        const QList<Device> gvfs = MtpTransport::discoverMountRoots();
        QCOMPARE(gvfs.size(), 1);
        QCOMPARE(gvfs[0].id, "mtp-fs:" + dir.filePath("gvfs/mtp:host=PIXEL"));

        MtpTransport::setPlatformForTests(std::nullopt);
        StartupDiagnostics::resetForTests();
    }

    void listAndTest()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        writeFile(phone.waypoint + "/notes.txt", "x");
        QDir().mkpath(phone.waypoint + "/.hidden");
        QVERIFY(QFile::link(phone.storage + "/DCIM", phone.waypoint + "/linked"));
        // Only real folders are listed, hidden ones included, in sorted order; the file notes.txt
        // and the link "linked" are left out.
        QCOMPARE(await(transport.listDirectories(d, kWaypoint)), (QStringList{".hidden", kUuid, "map_preview"}));
        // A missing folder lists as empty rather than failing.
        QCOMPARE(await(transport.listDirectories(d, kWaypoint + "/nothing")), QStringList{});

        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        // fileExists holds only for files and directoryExists only for folders; each is checked
        // both ways here.
        QVERIFY(await(transport.fileExists(d, kmz)));
        QVERIFY(!await(transport.fileExists(d, kWaypoint)));
        QVERIFY(await(transport.directoryExists(d, kWaypoint)));
        // This spelling names the storage folder itself and is still expected to resolve inside
        // the root.
        QVERIFY(await(transport.directoryExists(d, "/storage/emulated/0/Internal shared storage/DCIM")));
        QVERIFY(!await(transport.directoryExists(d, kmz)));
    }

    void readAndPull()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        QCOMPARE(await(transport.readFileBytes(d, kmz)).value(), QByteArray("old mission"));
        // readFileBytes returns no value for a missing file but an empty array for an empty one,
        // so callers can tell the two apart.
        QVERIFY(!await(transport.readFileBytes(d, kWaypoint + "/gone.kmz")).has_value());
        writeFile(phone.waypoint + "/empty.kmz", "");
        const auto empty = await(transport.readFileBytes(d, kWaypoint + "/empty.kmz"));
        QVERIFY(empty.has_value() && empty->isEmpty());

        QTemporaryDir local;
        const QString target = local.filePath("deep/new/folder/mission.kmz");
        // pullFile first creates the missing local folders deep/new/folder.
        await(transport.pullFile(d, target, kmz));
        QCOMPARE(readFile(target), QByteArray("old mission"));
        writeFile(target, "a longer local file that must be replaced");
        // Pulling over a longer local file must replace it whole, leaving no tail of the old
        // bytes.
        await(transport.pullFile(d, target, kmz));
        QCOMPARE(readFile(target), QByteArray("old mission"));
        try {
            // A missing remote file throws with the remote path, and the local file from the
            // earlier pull is left as it was.
            await(transport.pullFile(d, target, kWaypoint + "/gone.kmz"));
            QFAIL("no error");
        } catch (const FileSystemError &e) {
            QCOMPARE(e.message(), QStringLiteral("Remote file not found"));
            QCOMPARE(e.path(), kWaypoint + "/gone.kmz");
        }
        QCOMPARE(readFile(target), QByteArray("old mission"));
    }

    void pushDeleteCreate()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        QTemporaryDir local;
        const QString staged = local.filePath(kUuid + ".kmz");
        writeFile(staged, "new");
        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        // Pushing over an existing KMZ replaces its content and leaves no temporary file, hidden
        // or not, in that folder.
        await(transport.pushFile(d, staged, kmz));
        QCOMPARE(readFile(phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz"), QByteArray("new"));
        // No leftovers beside the mission.
        QCOMPARE(QDir(phone.waypoint + "/" + kUuid).entryList(QDir::Files | QDir::Hidden), QStringList{kUuid + ".kmz"});

        // The missing remote folders fresh/sub are created on the way.
        await(transport.pushFile(d, staged, kWaypoint + "/fresh/sub/x.kmz"));
        QCOMPARE(readFile(phone.waypoint + "/fresh/sub/x.kmz"), QByteArray("new"));
        try {
            // A missing local source throws and reports the local path, not the remote one.
            await(transport.pushFile(d, local.filePath("missing.kmz"), kmz));
            QFAIL("no error");
        } catch (const FileSystemError &e) {
            QCOMPARE(e.message(), QStringLiteral("Local file not found"));
            QCOMPARE(e.path(), local.filePath("missing.kmz"));
        }

        await(transport.deleteFile(d, kWaypoint + "/fresh/sub/x.kmz"));
        QVERIFY(!QFileInfo::exists(phone.waypoint + "/fresh/sub/x.kmz"));
        // Deleting a file that is already gone succeeds quietly.
        await(transport.deleteFile(d, kWaypoint + "/fresh/sub/x.kmz"));
        await(transport.deleteFile(d, kWaypoint + "/fresh")); // a folder is not a file
        QVERIFY(QFileInfo(phone.waypoint + "/fresh").isDir());

        // createDirectory makes every missing level and may be repeated without error.
        await(transport.createDirectory(d, kWaypoint + "/a/b/c"));
        QVERIFY(QFileInfo(phone.waypoint + "/a/b/c").isDir());
        await(transport.createDirectory(d, kWaypoint + "/a/b/c"));
    }

    void times()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        const QString file = phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        // Modification times come straight from the entries on disk, for folders as for files; a
        // missing path gives no value.
        QCOMPARE(await(transport.getLastModified(d, kmz)).value(), QFileInfo(file).lastModified());
        QCOMPARE(await(transport.getLastModified(d, kWaypoint)).value(), QFileInfo(phone.waypoint).lastModified());
        QVERIFY(!await(transport.getLastModified(d, kWaypoint + "/gone")).has_value());

        // With the fake clock in scope, setFileModifiedNow stamps the file with the clock's time
        // instead of the real one, without touching its content.
        FakeClock clock(QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9)));
        ScopedClock scoped(&clock);
        const QDateTime folderBefore = QFileInfo(phone.waypoint).lastModified();
        await(transport.setFileModifiedNow(d, kmz));
        QCOMPARE(QFileInfo(file).lastModified(), clock.now());
        QCOMPARE(readFile(file), QByteArray("old mission"));
        // On a folder it changes nothing, as the unchanged folder time shows.
        await(transport.setFileModifiedNow(d, kWaypoint));
        QCOMPARE(QFileInfo(phone.waypoint).lastModified(), folderBefore);
        // Best effort: a missing file or a foreign device changes nothing and fails nothing.
        await(transport.setFileModifiedNow(d, kWaypoint + "/gone"));
        // An id without the "mtp-fs:" prefix is not a mount device; the call still returns without
        // throwing.
        await(transport.setFileModifiedNow(Device{"usb:1", "x", ConnectionType::mtp}, kmz));
    }

    void catalogueFindsStoragesNamedInAnyLanguage()
    {
        QTemporaryDir dir;
        // Storage folders with German names, and missions in differently named app folders under
        // two storages: the catalogue must find missions by folder layout, not by fixed storage
        // names.
        const QString root = dir.filePath("Pixel 7");
        const QString uuid2 = QStringLiteral("1f8c2a4e-1b3d-4e5f-9a7b-c6d5e4f3a2b2");
        const QByteArray kmz = test::missionfx::kmzWithWaypoints(5);
        // Binary bytes that must come back unchanged through loadPreviewBytes below.
        const QByteArray preview("\xff\xd8\x00\r\n\x1a\xff\xd9", 8);
        writeFile(root + "/Interner gemeinsamer Speicher/Android/data/dji.go.v5/files/waypoint/" + kUuid + "/" + kUuid + ".kmz", kmz);
        writeFile(root + "/Interner gemeinsamer Speicher/Android/data/dji.go.v5/files/waypoint/map_preview/" + kUuid + "/" + kUuid
                      + ".jpg",
                  preview);
        writeFile(root + "/SD-Karte/Android/data/dji.go.v4/files/waypoint/" + uuid2 + "/" + uuid2 + ".kmz",
                  test::missionfx::kmzWithWaypoints(2));
        // A folder beside the storages that holds no missions.
        QDir().mkpath(root + "/Dokumente");
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", root);
        MtpTransport::setPlatformForTests(platform);
        // The guard clears the override even when a failed QCOMPARE returns early.
        const auto restore = qScopeGuard([] { MtpTransport::setPlatformForTests(std::nullopt); });
        MissionService::resetForTests();

        MtpTransport transport;
        const QList<Device> devices = await(transport.getConnectedDevices());
        QCOMPARE(devices.size(), 1);
        MissionService service(transport, {}, false);
        const QList<Mission> missions = await(service.loadMissionsForDevice(devices[0]));
        QCOMPARE(missions.size(), 2);
        QStringList uuids;
        for (const Mission &mission : missions)
            uuids << mission.uuid;
        uuids.sort();
        QCOMPARE(uuids, (QStringList{kUuid, uuid2}));
        // The order of missions is not fixed, so each is picked by uuid.
        const Mission &first = missions[0].uuid == kUuid ? missions[0] : missions[1];
        const Mission &second = missions[0].uuid == kUuid ? missions[1] : missions[0];
        QCOMPARE(first.waypointCount, std::optional<int>(5));
        QCOMPARE(second.waypointCount, std::optional<int>(2));
        // value_or turns a missing result into text that cannot equal the expected bytes.
        QCOMPARE(await(service.loadMissionKmzBytes(devices[0], first)).value_or("<absent>"), kmz);
        QCOMPARE(await(service.loadPreviewBytes(devices[0], first)).value_or("<absent>"), preview);
        MissionService::resetForTests();
    }

    void failedWritesKeepTheTarget()
    {
        Phone phone;
        MtpTransport transport;
        // A name so long that no temporary name fits beside it: nothing may then be written
        // into the target itself, which a failing write would leave truncated.
        const QString name = QString(240, QLatin1Char('m')) + ".kmz";
        const QString target = phone.waypoint + "/" + kUuid + "/" + name;
        writeFile(target, "old mission");
        QTemporaryDir local;
        const QString staged = local.filePath("new.kmz");
        writeFile(staged, "a new mission, longer than the limit");
        const QString localTarget = local.filePath(name);
        // A local file of the same name, which a failing pull must also leave intact.
        writeFile(localTarget, "user's file");

        // Only the soft limit is lowered, so setting the saved value back stays allowed.
        struct rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // SIGXFSZ would end the process when a write passes the limit; ignoring it makes the write
        // fail with an error instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Four bytes is less than every content written below, so each push or pull write breaks
        // off.
        small.rlim_cur = 4;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto restoreLimit = [&] {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, oldHandler);
        };
        auto restore = qScopeGuard(restoreLimit);
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 await(transport.pushFile(phone.device(), staged, kWaypoint + "/" + kUuid + "/" + name)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 await(transport.pullFile(phone.device(), localTarget, kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz")));
        // The limit is lifted before the checks, so test output and later tests run without it;
        // dismiss keeps the guard from restoring a second time.
        restore.dismiss();
        restoreLimit();
        QCOMPARE(readFile(target), QByteArray("old mission"));
        QCOMPARE(readFile(localTarget), QByteArray("user's file"));
        // Two files remain, the original KMZ and the long-named target, so no temporary file was
        // left behind.
        QCOMPARE(QDir(phone.waypoint + "/" + kUuid).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void linksNeverLeaveTheRoot()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        writeFile(phone.outside(), "outside");
        // DCIM/away is a link to the temporary folder that holds outside.txt, so the path below
        // leads out through a real folder inside the storage.
        QVERIFY(QFile::link(QFileInfo(phone.outside()).absolutePath(), phone.storage + "/DCIM/away"));
        QTemporaryDir local;
        const QString staged = local.filePath("x.kmz");
        writeFile(staged, "new");
        // Given relative to the root, unlike the /sdcard paths elsewhere.
        const QString through = "Internal shared storage/DCIM/away/outside.txt";
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.readFileBytes(d, through)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.pushFile(d, staged, through)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.deleteFile(d, through)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.pullFile(d, local.filePath("y"), through)));
        // No read, write or delete reached the outside file.
        QCOMPARE(readFile(phone.outside()), QByteArray("outside"));
    }

    void parentSegmentsNeverLeaveTheRoot()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        writeFile(phone.outside(), "outside");
        QTemporaryDir local;
        const QString staged = local.filePath("x.kmz");
        writeFile(staged, "new");
        // The test expects each operation to refuse this path rather than resolve it against the
        // phone folders.
        const QString escape = "/sdcard/../outside.txt";
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.pushFile(d, staged, escape)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.deleteFile(d, escape)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.readFileBytes(d, escape)));
        // Three ".." steps after Android are more than the depth below the root, so listing must
        // fail instead of showing folders above it.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.listDirectories(d, "Android/../../..")));
        QCOMPARE(readFile(phone.outside()), QByteArray("outside"));
        // Inside the root, ".." is harmless.
        QVERIFY(await(transport.directoryExists(d, kWaypoint + "/../waypoint")));
    }
};

QTEST_GUILESS_MAIN(MtpMountStorageTest)
#include "tst_mtp_mount_storage.moc"
