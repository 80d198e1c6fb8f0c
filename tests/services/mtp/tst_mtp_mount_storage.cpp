// Mount-root storage ("mtp-fs:") for real, on folder trees laid out like a controller's or a
// phone's storage, and its discovery.

#include "core/clock.h"
#include "core/detached_task.h"
#include "services/local_files.h"
#include "services/missions/mission_service.h"
#include "services/mtp/mtp_transport.h"
#include "support/mission_fixtures.h"
#include "support/mount_blocker.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"
#include "support/test_devices.h"
#include "ui/home/home_page_state.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>

#include <csignal>

#include <sys/resource.h>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

// Tests MtpTransport's mount-root storage, where a device id "mtp-fs:<folder>" maps device paths
// onto files below that folder, against real folder trees in temporary directories. Each test
// first resets the transport's test state, then sets a PlatformContext whose environment names the
// mount roots (or a runtime folder holding gvfs mounts), and clears that platform at the end; the
// transport must be built and called only after that setup. The Phone helper builds a storage tree
// holding one mission and its preview. Filter scopes, a file-size limit, a fake clock and
// MountBlocker inject short writes, stalls and hangs, so the tests can check that targets survive
// and that time bounds fire.
const QString kUuid = QStringLiteral("0f8c2a4e-1b3d-4e5f-9a7b-c6d5e4f3a2b1");
// The device-side path of the waypoint folder; the tests expect the transport to resolve it onto
// the waypoint folder below the phone's storage folder.
const QString kWaypoint = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");

// Creates missing parent folders first, so callers can name deep paths. A failed QVERIFY here only
// returns from this helper; the failure is still recorded against the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    // Truncate makes a rewrite replace the whole content, so a shorter new text leaves no tail of
    // the old one.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file and an empty file both give an empty array here, so checks that
    // need to tell them apart use the transport instead.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A phone whose storage lies one level down, as an MTP file system mounts it.
class Phone {
public:
    // The base class list is empty, and m_dir is built before this body runs, so the paths below
    // already point into a fresh temporary folder.
    Phone()
    {
        MtpTransport::resetForTests();
        PlatformContext platform;
        // The only listed root is a path that is never created, so discovery from the environment
        // finds nothing and the tests reach the phone through device() instead.
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", m_dir.filePath("none"));
        MtpTransport::setPlatformForTests(platform);
        // The storage sits one level below the root, so paths must be resolved through this named
        // storage folder.
        storage = root() + "/Internal shared storage";
        waypoint = storage + "/Android/data/dji.go.v5/files/waypoint";
        // Lays out the mission as waypoint/<uuid>/<uuid>.kmz and its preview as
        // waypoint/map_preview/<uuid>/<uuid>.jpg; several tests compare against the "old mission"
        // text written here.
        writeFile(waypoint + "/" + kUuid + "/" + kUuid + ".kmz", "old mission");
        writeFile(waypoint + "/map_preview/" + kUuid + "/" + kUuid + ".jpg", "jpg");
        // An empty DCIM folder beside Android; listAndTest and linksNeverLeaveTheRoot build on it.
        QDir().mkpath(storage + "/DCIM");
    }
    // Clears the override so the next test does not inherit this phone's environment; m_dir is
    // then removed with its tree.
    ~Phone() { MtpTransport::setPlatformForTests(std::nullopt); }
    QString root() const { return m_dir.filePath("phone"); }
    // The id is the "mtp-fs:" prefix plus the root folder, which is what the transport resolves
    // every path against.
    Device device() const { return Device{"mtp-fs:" + root(), "MTP phone", ConnectionType::mtp}; }
    QString outside() const { return m_dir.filePath("outside.txt"); }

    QString storage;
    QString waypoint;

private:
    QTemporaryDir m_dir;
};

// Lays out a phone's waypoint folder with this many missions.
void writeMissions(const QString &waypoint, int count)
{
    // Each mission carries the same three-waypoint KMZ.
    const QByteArray kmz = test::missionfx::kmzWithWaypoints(3);
    for (int i = 0; i < count; ++i) {
        // Pads the index to the 12 hex digits of a UUID's last group, e.g. 7 gives
        // "0f8c2a4e-1b3d-4e5f-9a7b-000000000007"; index 0 yields a different id from kUuid, so 40
        // missions here plus the Phone's one give 41.
        const QString uuid = QStringLiteral("0f8c2a4e-1b3d-4e5f-9a7b-%1").arg(i, 12, 10, QLatin1Char('0'));
        writeFile(waypoint + "/" + uuid + "/" + uuid + ".kmz", kmz);
    }
}

// Every rename of the replacing writes goes through this filter while it is in scope.
struct WrittenFilterScope {
    // Installs the filter on construction and clears it with an empty filter on destruction, so it
    // only acts inside the enclosing block.
    explicit WrittenFilterScope(local_files::WrittenFilter filter) { local_files::setWrittenFilterForTests(std::move(filter)); }
    ~WrittenFilterScope() { local_files::setWrittenFilterForTests({}); }
};

// Same pattern for the rename filter. The hang test returns true from it, and the rename still
// takes effect afterwards.
struct RenameFilterScope {
    explicit RenameFilterScope(local_files::RenameFilter filter) { local_files::setRenameFilterForTests(std::move(filter)); }
    ~RenameFilterScope() { local_files::setRenameFilterForTests({}); }
};

} // namespace

class MtpMountStorageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The five listed roots yield two devices. The trailing-slash form and the plain form of E
    // count once, H holds neither DCIM nor a storage with Android, and the missing path is
    // skipped. Names are "MTP " plus the folder's last name.
    void discovery()
    {
        QTemporaryDir dir;
        const QString e = dir.filePath("E"), g = dir.filePath("RC"), h = dir.filePath("H");
        QDir().mkpath(e + "/DCIM");
        QDir().mkpath(g + "/Internal shared storage/Android");
        QDir().mkpath(h + "/Documents");
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", QStringList{e + "/", g, h, e, dir.filePath("missing")}.join(':'));
        MtpTransport::setPlatformForTests(platform);
        QTemporaryDir logs;
        // Sends startup diagnostics to a temporary log folder for the length of the test.
        StartupDiagnostics::resetForTests(QStringList{logs.path()});

        // No PowerShell here: the mount roots are the devices.
        MtpTransport transport;
        // Devices keep the order in which their roots are listed.
        const QList<Device> devices = await(transport.getConnectedDevices());
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].id, "mtp-fs:" + e);
        QCOMPARE(devices[0].name, QStringLiteral("MTP E"));
        QCOMPARE(devices[1].id, "mtp-fs:" + g);
        QCOMPARE(devices[1].name, QStringLiteral("MTP RC"));

        // gvfs lists each device as "mtp:..." below its folder.
        platform.environment.remove("QUORVIX_MTP_MOUNT_ROOTS");
        // With the root list removed, the transport looks for gvfs mounts in the gvfs folder under
        // XDG_RUNTIME_DIR.
        platform.environment.insert("XDG_RUNTIME_DIR", dir.path());
        platform.environment.insert("USER", "nobody-here");
        const QString pixel = dir.filePath("gvfs/mtp:host=Google_Pixel_7_28201FDH2000AB");
        QDir().mkpath(pixel + "/Internal shared storage/Android");
        // The smb share has a DCIM folder but no "mtp:" prefix, so only one gvfs device is
        // expected.
        QDir().mkpath(dir.filePath("gvfs/smb-share:server=x/DCIM"));
        MtpTransport::setPlatformForTests(platform);
        const QList<Device> gvfs = await(transport.getConnectedDevices());
        QCOMPARE(gvfs.size(), 1);
        QCOMPARE(gvfs[0].id, "mtp-fs:" + pixel);
        // The name comes from the host= part, with underscores turned into spaces and the last
        // underscore-separated part left out.
        QCOMPARE(gvfs[0].name, QStringLiteral("MTP Google Pixel 7"));
        // The list of roots may name that folder itself.
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", pixel + ":" + e);
        MtpTransport::setPlatformForTests(platform);
        // The gvfs folder is both listed and found under the runtime folder, yet it appears once,
        // ahead of E.
        QCOMPARE(idsOf(await(transport.getConnectedDevices())), (QStringList{"mtp-fs:" + pixel, "mtp-fs:" + e}));

        // Clears both overrides so later tests start clean.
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
        // Only folders are listed, hidden ones included; the file and the symlink to DCIM are left
        // out. The names come back in byte order, so ".hidden" sorts before the digit-led UUID and
        // "map_preview".
        QCOMPARE(await(transport.listDirectories(d, kWaypoint)), (QStringList{".hidden", kUuid, "map_preview"}));
        // A missing folder gives an empty list rather than an error.
        QCOMPARE(await(transport.listDirectories(d, kWaypoint + "/nothing")), QStringList{});

        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        QVERIFY(await(transport.fileExists(d, kmz)));
        // fileExists is false for a folder, and directoryExists is false for a file.
        QVERIFY(!await(transport.fileExists(d, kWaypoint)));
        QVERIFY(await(transport.directoryExists(d, kWaypoint)));
        // A "/storage/emulated/0/" prefix is also accepted, followed by a path relative to the
        // mount root.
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
        // A missing file gives no value, while an empty file gives a present but empty array.
        QVERIFY(!await(transport.readFileBytes(d, kWaypoint + "/gone.kmz")).has_value());
        writeFile(phone.waypoint + "/empty.kmz", "");
        const auto empty = await(transport.readFileBytes(d, kWaypoint + "/empty.kmz"));
        QVERIFY(empty.has_value() && empty->isEmpty());

        QTemporaryDir local;
        const QString target = local.filePath("deep/new/folder/mission.kmz");
        // pullFile creates the missing local parent folders.
        await(transport.pullFile(d, target, kmz));
        QCOMPARE(readFile(target), QByteArray("old mission"));
        writeFile(target, "a longer local file that must be replaced");
        // The longer local file is replaced whole: reading back shows "old mission" with none of
        // the longer text after it.
        await(transport.pullFile(d, target, kmz));
        QCOMPARE(readFile(target), QByteArray("old mission"));
        try {
            // A missing remote file throws a FileSystemError carrying the device path. The local
            // file is kept as it was, which the check after the catch confirms.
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
        await(transport.pushFile(d, staged, kmz));
        QCOMPARE(readFile(phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz"), QByteArray("new"));
        // No leftovers beside the mission.
        QCOMPARE(QDir(phone.waypoint + "/" + kUuid).entryList(QDir::Files | QDir::Hidden), QStringList{kUuid + ".kmz"});

        // Missing device folders on the way are created.
        await(transport.pushFile(d, staged, kWaypoint + "/fresh/sub/x.kmz"));
        QCOMPARE(readFile(phone.waypoint + "/fresh/sub/x.kmz"), QByteArray("new"));
        try {
            // A missing local source is reported with the local path, not the device path.
            await(transport.pushFile(d, local.filePath("missing.kmz"), kmz));
            QFAIL("no error");
        } catch (const FileSystemError &e) {
            QCOMPARE(e.message(), QStringLiteral("Local file not found"));
            QCOMPARE(e.path(), local.filePath("missing.kmz"));
        }

        await(transport.deleteFile(d, kWaypoint + "/fresh/sub/x.kmz"));
        QVERIFY(!QFileInfo::exists(phone.waypoint + "/fresh/sub/x.kmz"));
        // Deleting a file that is already gone succeeds silently.
        await(transport.deleteFile(d, kWaypoint + "/fresh/sub/x.kmz"));
        await(transport.deleteFile(d, kWaypoint + "/fresh")); // a folder is not a file
        QVERIFY(QFileInfo(phone.waypoint + "/fresh").isDir());

        await(transport.createDirectory(d, kWaypoint + "/a/b/c"));
        QVERIFY(QFileInfo(phone.waypoint + "/a/b/c").isDir());
        // Creating a folder chain that already exists succeeds silently.
        await(transport.createDirectory(d, kWaypoint + "/a/b/c"));
    }

    void times()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        const QString file = phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        // Modification times are read straight from the mounted files, for files and folders
        // alike; a missing path gives no value.
        QCOMPARE(await(transport.getLastModified(d, kmz)).value(), QFileInfo(file).lastModified());
        QCOMPARE(await(transport.getLastModified(d, kWaypoint)).value(), QFileInfo(phone.waypoint).lastModified());
        QVERIFY(!await(transport.getLastModified(d, kWaypoint + "/gone")).has_value());

        FakeClock clock(QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9)));
        ScopedClock scoped(&clock);
        const QDateTime folderBefore = QFileInfo(phone.waypoint).lastModified();
        // The time set is the fake clock's now, not the wall clock's.
        await(transport.setFileModifiedNow(d, kmz));
        QCOMPARE(QFileInfo(file).lastModified(), clock.now());
        // Only the timestamp changes; the content stays.
        QCOMPARE(readFile(file), QByteArray("old mission"));
        await(transport.setFileModifiedNow(d, kWaypoint));
        // For a folder, setFileModifiedNow leaves its time as it was.
        QCOMPARE(QFileInfo(phone.waypoint).lastModified(), folderBefore);
        // Best effort: a missing file or a foreign device changes nothing and fails nothing.
        await(transport.setFileModifiedNow(d, kWaypoint + "/gone"));
        // An id without the "mtp-fs:" prefix is not a mount device, and this call still returns
        // without throwing.
        await(transport.setFileModifiedNow(Device{"usb:1", "x", ConnectionType::mtp}, kmz));
    }

    void catalogueFindsStoragesNamedInAnyLanguage()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Pixel 7");
        const QString uuid2 = QStringLiteral("1f8c2a4e-1b3d-4e5f-9a7b-c6d5e4f3a2b2");
        const QByteArray kmz = test::missionfx::kmzWithWaypoints(5);
        // Binary bytes, compared byte for byte below, so any text conversion on the read path
        // would show.
        const QByteArray preview("\xff\xd8\x00\r\n\x1a\xff\xd9", 8);
        writeFile(root + "/Interner gemeinsamer Speicher/Android/data/dji.go.v5/files/waypoint/" + kUuid + "/" + kUuid + ".kmz", kmz);
        writeFile(root + "/Interner gemeinsamer Speicher/Android/data/dji.go.v5/files/waypoint/map_preview/" + kUuid + "/" + kUuid
                      + ".jpg",
                  preview);
        // A second storage under another name, holding a mission under another app data folder
        // with two waypoints.
        writeFile(root + "/SD-Karte/Android/data/dji.go.v4/files/waypoint/" + uuid2 + "/" + uuid2 + ".kmz",
                  test::missionfx::kmzWithWaypoints(2));
        // A top-level folder without Android, which must not be taken as a storage.
        QDir().mkpath(root + "/Dokumente");
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", root);
        MtpTransport::setPlatformForTests(platform);
        const auto restore = qScopeGuard([] { MtpTransport::setPlatformForTests(std::nullopt); });
        // Clears MissionService's remembered state so this test's scan starts fresh.
        MissionService::resetForTests();

        MtpTransport transport;
        const QList<Device> devices = await(transport.getConnectedDevices());
        QCOMPARE(devices.size(), 1);
        MissionService service(transport, {}, false);
        // Missions come back in no fixed order, so the uuids are sorted and the two missions are
        // picked out by uuid.
        const QList<Mission> missions = await(service.loadMissionsForDevice(devices[0]));
        QCOMPARE(missions.size(), 2);
        QStringList uuids;
        for (const Mission &mission : missions)
            uuids << mission.uuid;
        uuids.sort();
        QCOMPARE(uuids, (QStringList{kUuid, uuid2}));
        const Mission &first = missions[0].uuid == kUuid ? missions[0] : missions[1];
        const Mission &second = missions[0].uuid == kUuid ? missions[1] : missions[0];
        // Listed without counts: the waypoint filler reads them after.
        QVERIFY(!first.waypointCount && !second.waypointCount);
        // The counts read later match the KMZ contents: 5 for the first storage and 2 for the
        // second.
        QCOMPARE(await(service.loadWaypointCountForMission(devices[0], first)), std::optional<int>(5));
        QCOMPARE(await(service.loadWaypointCountForMission(devices[0], second)), std::optional<int>(2));
        QCOMPARE(await(service.loadMissionKmzBytes(devices[0], first)).value_or("<absent>"), kmz);
        // The preview is found under map_preview in the same storage as its mission.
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
        writeFile(localTarget, "user's file");

        // Saves the current file-size limit so it can be put back.
        struct rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Four bytes: every write in this test is longer, so the push of the staged file and the
        // pull of the 11-byte "old mission" both fail partway.
        small.rlim_cur = 4;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto restoreLimit = [&] {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, oldHandler);
        };
        // The guard puts the limit back if a check below returns early.
        auto restore = qScopeGuard(restoreLimit);
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 await(transport.pushFile(phone.device(), staged, kWaypoint + "/" + kUuid + "/" + name)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 await(transport.pullFile(phone.device(), localTarget, kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz")));
        // Dismisses the guard and restores the limit at once, so the checks that follow run under
        // the normal limit and the restore runs only once.
        restore.dismiss();
        restoreLimit();
        QCOMPARE(readFile(target), QByteArray("old mission"));
        QCOMPARE(readFile(localTarget), QByteArray("user's file"));
        // Two files: the long-named target and the Phone's own mission, so no temporary was left
        // behind.
        QCOMPARE(QDir(phone.waypoint + "/" + kUuid).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void linksNeverLeaveTheRoot()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        writeFile(phone.outside(), "outside");
        // The link points at the temporary folder that contains the phone root, so following it
        // leaves the root.
        QVERIFY(QFile::link(QFileInfo(phone.outside()).absolutePath(), phone.storage + "/DCIM/away"));
        QTemporaryDir local;
        const QString staged = local.filePath("x.kmz");
        writeFile(staged, "new");
        // A relative path is resolved against the mount root.
        const QString through = "Internal shared storage/DCIM/away/outside.txt";
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.readFileBytes(d, through)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.pushFile(d, staged, through)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.deleteFile(d, through)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.pullFile(d, local.filePath("y"), through)));
        // None of the four calls changed the file outside the root.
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
        // The ".." climbs out of the storage folder; each call must throw and leave the outside
        // file as it was.
        const QString escape = "/sdcard/../outside.txt";
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.pushFile(d, staged, escape)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.deleteFile(d, escape)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.readFileBytes(d, escape)));
        // Three ".." steps after one folder climb above the root.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.listDirectories(d, "Android/../../..")));
        QCOMPARE(readFile(phone.outside()), QByteArray("outside"));
        // Inside the root, ".." is harmless.
        QVERIFY(await(transport.directoryExists(d, kWaypoint + "/../waypoint")));
    }

    // A mount answers at the pace of its USB link: no operation does its file work inside
    // the caller's turn of the event loop.
    void everyMountOperationLeavesTheLoopFree()
    {
        Phone phone;
        MtpTransport transport;
        const Device d = phone.device();
        QTemporaryDir local;
        const QString staged = local.filePath("new.kmz");
        writeFile(staged, "new");
        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        const QString pulled = local.filePath("pulled.kmz");
        const QString folder = kWaypoint + "/x";
        // The path of a file that does not exist, so the delete takes the silent missing-file
        // path.
        const QString inFolder = kWaypoint + "/x/y";
        // No temporaries in the awaited expressions: GCC 12 may destroy those twice.
        const QList<std::pair<const char *, std::function<QCoro::Task<>()>>> operations{
            {"getConnectedDevices", [&]() -> QCoro::Task<> { co_await transport.getConnectedDevices(); }},
            {"listDirectories", [&]() -> QCoro::Task<> { co_await transport.listDirectories(d, kWaypoint); }},
            {"fileExists", [&]() -> QCoro::Task<> { co_await transport.fileExists(d, kmz); }},
            {"directoryExists", [&]() -> QCoro::Task<> { co_await transport.directoryExists(d, kWaypoint); }},
            {"readFileBytes", [&]() -> QCoro::Task<> { co_await transport.readFileBytes(d, kmz); }},
            {"getLastModified", [&]() -> QCoro::Task<> { co_await transport.getLastModified(d, kmz); }},
            {"pullFile", [&]() -> QCoro::Task<> { co_await transport.pullFile(d, pulled, kmz); }},
            {"pushFile", [&]() -> QCoro::Task<> { co_await transport.pushFile(d, staged, kmz); }},
            {"setFileModifiedNow", [&]() -> QCoro::Task<> { co_await transport.setFileModifiedNow(d, kmz); }},
            {"createDirectory", [&]() -> QCoro::Task<> { co_await transport.createDirectory(d, folder); }},
            {"deleteFile", [&]() -> QCoro::Task<> { co_await transport.deleteFile(d, inFolder); }},
        };
        // A worker may now and then finish before its caller awaits it; it never does so
        // twenty times in a row, while work done in the caller's turn always has.
        for (const auto &[name, start] : operations) {
            bool suspended = false;
            for (int attempt = 0; attempt < 20 && !suspended; ++attempt) {
                // A task that is not ready right after it starts has suspended, which means its
                // work was handed off the caller's turn.
                QCoro::Task<> running = start();
                suspended = !running.isReady();
                // Each run is awaited before the next, so the operations run in list order: the
                // pull reads the old mission before the push writes "new".
                await(std::move(running));
            }
            QVERIFY2(suspended, name);
        }
        // The push wrote "new", and the later setFileModifiedNow left the content alone.
        QCOMPARE(readFile(phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz"), QByteArray("new"));
    }

    // A write that hangs in the mount leaves the event loop running; the write ends when
    // the mount answers.
    void aHungMountLeavesTheLoopRunning()
    {
        Phone phone;
        MtpTransport transport;
        QTemporaryDir local;
        const QString staged = local.filePath("new.kmz");
        writeFile(staged, "new mission");
        QSemaphore answer;
        std::atomic<bool> onLoopThread{false};
        QThread *const loopThread = QThread::currentThread();
        // Records whether the rename ran on the loop thread, then blocks until the loop's timer
        // releases the semaphore. The three-second limit keeps the test from hanging if that
        // release never comes.
        const RenameFilterScope hang([&](const QString &, const QString &) {
            if (QThread::currentThread() == loopThread)
                onLoopThread = true;
            answer.tryAcquire(1, 3000);
            return true;
        });
        bool loopTurned = false;
        QObject scope;
        // Tied to scope, so the timer is dropped if the test leaves before it fires. Only a
        // running loop can fire it.
        QTimer::singleShot(50, &scope, [&] {
            loopTurned = true;
            answer.release();
        });
        await(transport.pushFile(phone.device(), staged, kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz"));
        QVERIFY(loopTurned);
        QVERIFY(!onLoopThread);
        QCOMPARE(readFile(phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz"), QByteArray("new mission"));
    }

    // The home screen's 45 s bound on an MTP load holds for a mount: the time-out ends the
    // load, and the scan's late result never reaches the list.
    void aMountLoadIsBoundedAndItsLateResultDropped()
    {
        Phone phone;
        // Forty missions plus the Phone's own give the 41 expected after the second load.
        writeMissions(phone.waypoint, 40);
        FakeClock clock;
        ScopedClock scopedClock(&clock);
        MissionService::resetForTests();
        // Guards clear the remembered roots and the diagnostics at every exit, early ones
        // included.
        const auto resetRoots = qScopeGuard([] { MissionService::resetForTests(); });
        QTemporaryDir logs;
        StartupDiagnostics::resetForTests(QStringList{logs.path()});
        const auto resetLog = qScopeGuard([] { StartupDiagnostics::resetForTests(); });
        MtpTransport transport;
        HomeServices services;
        services.transports = {{ConnectionType::mtp, &transport}};
        services.debugLog = [](const QString &) {};
        auto owned = std::make_unique<HomePageState>(std::move(services));
        HomePageState &state = *owned;
        // The screen's MTP loads go through this service on the same transport.
        state.missionServices[ConnectionType::mtp] =
            std::make_unique<MissionService>(transport, [](const QString &) {}, false);
        state.selectedDevice = phone.device();

        // Started without awaiting, so the test can move the clock while the load is under way.
        startDetached(state.loadMissionsForSelectedDevice(), QStringLiteral("bounded load"));
        QVERIFY(state.missionsLoading);
        // The mount work under way is done on its worker before the time jumps: no bound of its
        // own passes, the load's does.
        QThread::msleep(100);
        clock.advance(45s);
        // Once the clock passes 45 s the load stops and logs the timeout line checked below.
        QVERIFY(spinUntil([&] { return !state.missionsLoading; }));
        const QString timeout =
            QStringLiteral("Mission scan timeout on Windows MTP (45s). Please refresh again or reconnect the device.");
        const QStringList &logged = state.uiLogLines.lines();
        QVERIFY(std::any_of(logged.cbegin(), logged.cend(), [&](const QString &line) { return line.endsWith(timeout); }));
        // The scan runs on to its end (it remembers the storage it found missions in), and
        // what it found stays out of the list.
        const QString found = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");
        // The late scan still records the storage it found, which shows it ran to its end.
        QVERIFY(spinUntil([&] { return MissionService::orderedWaypointRoots(phone.device()).contains(found); }));
        // Gives the late result 100 ms to arrive; the list must still be empty afterwards.
        spinUntil([] { return false; }, 100);
        QVERIFY(state.deviceMissions.isEmpty());
        QVERIFY(!state.missionsLoading);

        // A second load, this time without a clock jump, lists every mission.
        await(state.loadMissionsForSelectedDevice());
        QCOMPARE(state.deviceMissions.size(), 41);
        // The waypoint fillers the loads started wait on the fake clock: run its timers out so
        // they resume, find the screen gone and finish instead of staying suspended.
        owned.reset();
        for (int i = 0; i < 1000 && clock.pendingTimers() > 0; ++i) {
            // Advances by at least 1 ms, so the loop moves on even when a timer is already due. It
            // stops after 1000 steps or once no timers remain.
            clock.advance(std::chrono::milliseconds(std::max<qint64>(1, clock.msUntilNextTimer())));
            spinUntil([] { return false; }, 1);
        }
    }

    // A root whose work hangs (a phone that locked, a link that died) is left out of the
    // scan at its bound while the others are listed; later scans and file calls do not join
    // the stuck work, and once it returns the root is listed again.
    void aHungRootIsLeftOutUntilItAnswers()
    {
        QTemporaryDir mounts;
        const QString hung = mounts.filePath("hung");
        const QString sound = mounts.filePath("sound");
        for (const QString &root : {hung, sound})
            QVERIFY(QDir().mkpath(root + "/Internal shared storage/Android"));
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", hung + ":" + sound);
        MtpTransport::setPlatformForTests(platform);
        const auto restore = qScopeGuard([] { MtpTransport::setPlatformForTests(std::nullopt); });
        FakeClock clock;
        ScopedClock scopedClock(&clock);
        QStringList logged;
        // The guard below removes the listener before logged is destroyed, since guards are
        // destroyed in reverse order.
        const auto listening = StartupDiagnostics::instance().addListener([&logged](const QString &line) { logged << line; });
        const auto stopListening = qScopeGuard([listening] { StartupDiagnostics::instance().removeListener(listening); });
        const QString notAnswering = "Mounted storage not answering: " + hung;
        const auto ids = [](const QList<Device> &devices) {
            QStringList out;
            for (const Device &device : devices)
                out << device.id;
            return out;
        };
        MtpTransport transport;
        // Blocks work on the hung root until the blocker is destroyed.
        auto blocker = std::make_unique<MountBlocker>(hung);

        QCoro::Task<QList<Device>> scanning = transport.getConnectedDevices();
        // Waits until the scan's worker is stuck inside the hung root, so the clock jumps below
        // measure from a known point.
        QVERIFY(spinUntil([&] { return blocker->held() == 1; }));
        // At 9999 ms the scan must still be waiting; the extra 1 ms reaches the 10 s bound and
        // releases it with only the sound root.
        clock.advance(9999ms);
        spinUntil([] { return false; }, 50);
        QVERIFY(!scanning.isReady());
        clock.advance(1ms);
        QCOMPARE(ids(await(std::move(scanning), 2000)), QStringList{"mtp-fs:" + sound});
        // The root that does not answer is logged once.
        QCOMPARE(logged.filter(notAnswering).size(), 1);

        // No second worker on the stuck root: the next scan and a file call end at once.
        QCOMPARE(ids(await(transport.getConnectedDevices(), 2000)), QStringList{"mtp-fs:" + sound});
        const Device device{"mtp-fs:" + hung, "MTP hung", ConnectionType::mtp};
        QVERIFY_THROWS_EXCEPTION(DeviceStateError, await(transport.listDirectories(device, "/sdcard"), 2000));
        // Still one held call, so neither the second scan nor the file call started new work on
        // the stuck root, and no second log line appeared.
        QCOMPARE(blocker->held(), 1);
        QCOMPARE(logged.filter(notAnswering).size(), 1);

        // Releasing the blocker lets the stuck work finish. The loop rescans up to 100 times, 20
        // ms apart, until both roots are listed again.
        blocker.reset();
        // The stuck work returns on its worker and then on the event loop.
        QList<Device> listed;
        for (int i = 0; i < 100 && listed.size() != 2; ++i) {
            spinUntil([] { return false; }, 20);
            listed = await(transport.getConnectedDevices(), 2000);
        }
        QCOMPARE(ids(listed), (QStringList{"mtp-fs:" + hung, "mtp-fs:" + sound}));
    }

    // A copy that stops moving bytes fails at the stall bound, and so does every later call
    // on its root at once; when the mount answers again the abandoned copy stops before it
    // replaces anything.
    void aCopyThatStopsFailsAndReplacesNothing()
    {
        Phone phone;
        FakeClock clock;
        ScopedClock scopedClock(&clock);
        MtpTransport transport;
        QTemporaryDir local;
        const QString staged = local.filePath("new.kmz");
        // 3 MiB, enough that the copy is still moving bytes when the blocker stops it partway.
        writeFile(staged, QByteArray(3 << 20, 'n'));
        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        const QString device = phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        auto blocker = std::make_unique<MountBlocker>(phone.root(), MountBlocker::From::midCopy);

        QCoro::Task<> pushing = transport.pushFile(phone.device(), staged, kmz);
        QVERIFY(spinUntil([&] { return blocker->held() == 1; }));
        // Its first bytes moved: the bound runs from there (as the watch, once a second, saw them).
        clock.advance(29s);
        spinUntil([] { return false; }, 50);
        QVERIFY(!pushing.isReady());
        clock.advance(2s);
        try {
            await(std::move(pushing), 2000);
            QFAIL("no error");
        } catch (const DeviceStateError &e) {
            // The message names the mount root.
            QCOMPARE(e.message(), "Mounted storage not answering: " + phone.root());
        }
        writeFile(staged, "old mission");
        // The root is now marked as not answering, so a fresh push fails at once without touching
        // the file.
        QVERIFY_THROWS_EXCEPTION(DeviceStateError, await(transport.pushFile(phone.device(), staged, kmz), 2000));

        blocker.reset();
        // After release, the abandoned copy removes its temporary and does not rename it onto the
        // device file.
        QVERIFY(spinUntil([&] {
            return QDir(QFileInfo(device).path()).entryList(QDir::Files | QDir::Hidden) == QStringList{kUuid + ".kmz"};
        }));
        // Still the Phone's original text: the copy was dropped, and the second push wrote
        // nothing.
        QCOMPARE(readFile(device), QByteArray("old mission"));
        // The root answers again.
        spinUntil([] { return false; }, 50);
        // Once the stuck work has returned, the root takes calls again.
        QVERIFY(await(transport.fileExists(phone.device(), kmz), 2000));
    }

    // A mount that drops the end of a write: the short copy is found before it takes the
    // device file's name, so the device file is never touched and the upload fails with the sizes.
    void aShortCopyFailsTheUpload()
    {
        Phone phone;
        MtpTransport transport;
        QTemporaryDir local;
        const QString staged = local.filePath("new.kmz");
        writeFile(staged, QByteArray(10000, 'n'));
        const QString kmz = kWaypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        const QString device = phone.waypoint + "/" + kUuid + "/" + kUuid + ".kmz";
        const QByteArray before = readFile(device);
        {
            // Cuts every written temporary to 4096 bytes before it would be renamed, so the
            // transport's size check sees 10000 expected against 4096 on the device.
            const WrittenFilterScope drop([](const QString &written, const QString &) { QFile(written).resize(4096); });
            try {
                await(transport.pushFile(phone.device(), staged, kmz));
                QFAIL("no error");
            } catch (const FileSystemError &e) {
                QCOMPARE(e.message(), QStringLiteral("Upload check failed for %1: expected 10000 bytes, device has 4096 bytes")
                                          .arg(kmz));
                QCOMPARE(e.path(), kmz);
            }
        }
        // The device file still holds its earlier content, and only it is in the folder, so the
        // short temporary was removed.
        QCOMPARE(readFile(device), before);
        QCOMPARE(QDir(QFileInfo(device).path()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(device).fileName()});
        // Over a sound mount the same upload goes through.
        await(transport.pushFile(phone.device(), staged, kmz));
        QCOMPARE(readFile(device), QByteArray(10000, 'n'));
    }
};

// Runs the tests under a QCoreApplication, whose event loop drives the timers and coroutines the
// tests wait on.
QTEST_GUILESS_MAIN(MtpMountStorageTest)
#include "tst_mtp_mount_storage.moc"
