// The catalogue over mounted phones ("mtp-fs:"): the walk answers as the folder-by-folder walk
// does, a mission whose files lead out of the storage costs that mission only, and a mission
// whose write ended between its two renames is listed again.

#include "core/errors.h"
#include "core/process_runner.h"
#include "services/local_files.h"
#include "services/missions/mission_service.h"
#include "services/mtp/mtp_transport.h"
#include "support/folder_by_folder.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

// Creates the parent folders first, so a test can write a deep phone-side path in one call. The
// modification time is set only after the bytes are written and flushed, so the write does not
// replace the requested time.
void writeFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modified = std::nullopt)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.flush();
    if (modified)
        QVERIFY(file.setFileTime(*modified, QFileDevice::FileModificationTime));
}

// A mounted phone in a temporary folder, served by the MTP transport.
struct Phone {
    // Removed with the Phone. It must stay declared before root, because members are initialised
    // in declaration order and root is built from dir.
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("phone"));

    // Resets the transport's test state and points its mount-root variable at root, so the
    // transport treats this folder as the mounted phone. cleanup() clears the platform again after
    // each test.
    Phone()
    {
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", root);
        MtpTransport::setPlatformForTests(platform);
    }
    // Builds the Device directly from the "mtp-fs:" prefix and the mount root, without a device
    // query, so each layout is listed through the same device value.
    Device device() const { return Device{QStringLiteral("mtp-fs:") + root, QStringLiteral("MTP phone"), ConnectionType::mtp}; }
    // Maps a path as the phone shows it to the local file, e.g. at("Android") gives root +
    // "/Android".
    QString at(const QString &remotePath) const { return root + QLatin1Char('/') + remotePath; }
};

// Everything one listing produced: the described missions, every log line the service emitted, and
// the ordered waypoint roots the service keeps afterwards. walkListsAsFolderByFolder compares two
// of these field by field.
struct Listed {
    QStringList missions;
    QStringList log;
    QStringList rootsAfter;
};

// Resets the service's static state before listing, so roots kept from an earlier listing cannot
// change this listing's order or rootsAfter. The log lambda captures listed by reference and is
// only called while service exists inside this function.
Listed listWith(DeviceTransport &transport, const Device &device)
{
    MissionService::resetForTests();
    Listed listed;
    MissionService service(transport, [&](const QString &line) { listed.log << line; }, false);
    listed.missions = describe(await(service.loadMissionsForDevice(device)));
    listed.rootsAfter = MissionService::orderedWaypointRoots(device);
    return listed;
}

// The waypoint folder, relative to the mount root, that the swap and skip tests write missions
// under.
const QString kRemoteRoot = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");
// Passed as the first argument when this test binary relaunches itself. main() then runs
// swapAndDie instead of the test slots.
const QString kSwapRole = QStringLiteral("--swap-and-die");

// Unlike Phone, asks the transport for connected devices, so a success also proves the root is
// currently found as a mount. It throws GenericError unless exactly one device is listed. root is
// taken by value so the coroutine frame keeps its own copy across the co_await.
QCoro::Task<Device> mountedPhone(MtpTransport &transport, QString root)
{
    MtpTransport::resetForTests();
    PlatformContext platform;
    platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", root);
    MtpTransport::setPlatformForTests(platform);
    const QList<Device> devices = co_await transport.getConnectedDevices();
    if (devices.size() != 1)
        throw GenericError(QStringLiteral("%1 mounted phones").arg(devices.size()));
    co_return devices.first();
}

// On a mount that cannot rename over a file, the new mission's first try to take its name is
// refused; whenTakingName runs at the second, between the swap's two renames.
void refuseRenameOver(std::function<bool()> whenTakingName)
{
    // Held by a shared_ptr so the count outlives this function and every copy of the filter lambda
    // updates the same counter.
    auto tries = std::make_shared<std::atomic<int>>(0);
    local_files::setRenameFilterForTests([tries, whenTakingName](const QString &source, const QString &) {
        // Only renames whose source is a ".quorvix-part-" file are counted; any other rename, such
        // as moving the old KMZ aside, goes through.
        if (!QFileInfo(source).fileName().startsWith(QLatin1String(".quorvix-part-")))
            return true;
        // The first part-file rename is refused (false); the second and any later one return what
        // whenTakingName returns.
        return ++*tries == 1 ? false : whenTakingName();
    });
}

// A sending run killed between the swap's renames. Arguments: mount root, remote path, local file.
int swapAndDie(int argc, char **argv)
{
    // Arguments: 1 is kSwapRole, 2 the mount root, 3 the remote path, 4 the local file. pushFile
    // takes the local file before the remote path.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // In this child process, SIGKILL is raised at the second part-file rename, between the swap's
    // two renames. The return after it is never reached.
    refuseRenameOver([] {
        std::raise(SIGKILL);
        return true;
    });
    MtpTransport transport;
    // Any failure exits with 1. The parent only accepts a crash, so a normal exit of 0 or 1 fails
    // the test.
    try {
        const Device phone = await(mountedPhone(transport, args.value(2)));
        await(transport.pushFile(phone, args.value(4), args.value(3)));
    } catch (...) {
        return 1;
    }
    return 0;
}

} // namespace

class MissionCatalogueMountTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // init and cleanup reset the service's static state, and cleanup also clears the rename filter
    // and the transport platform, so no hook or root leaks into the next slot.
    void init() { MissionService::resetForTests(); }
    void cleanup()
    {
        local_files::setRenameFilterForTests({});
        MtpTransport::setPlatformForTests(std::nullopt);
        MissionService::resetForTests();
    }

    // Three ways a swap can stop between its renames: the sending process is killed; it is killed
    // and the mount then disappears and returns before listing; or, in this process, the mount is
    // moved away during the swap and later restored.
    void endedSwapIsPutBackWhenListed_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("killed") << "killed";
        QTest::newRow("killed, mount left and came back") << "killed, remounted";
        QTest::newRow("mount left between the renames and came back") << "unplugged";
    }
    void endedSwapIsPutBackWhenListed()
    {
        QFETCH(QString, ending);
        QTemporaryDir dir;
        const QString root = dir.filePath("phone");
        const QString away = dir.filePath("phone-away");
        const QString remoteFolder = kRemoteRoot + "/" + kUuidA;
        const QString remoteKmz = remoteFolder + "/" + kUuidA + ".kmz";
        const QString folder = root + "/" + remoteFolder;
        const QString previewFolder = QStringLiteral("%1/%2/map_preview/%3").arg(root, kRemoteRoot, kUuidA);
        const QByteArray oldKmz = kmzWithWaypoints(4);
        writeFile(folder + "/" + kUuidA + ".kmz", oldKmz);
        writeFile(previewFolder + "/" + kUuidA + ".jpg", "JPG");
        const QString local = dir.filePath("new.kmz");
        writeFile(local, kmzWithWaypoints(7));

        MtpTransport transport;
        // The killed rows relaunch this binary in the swap role; run.crashed confirms the SIGKILL
        // was reached.
        if (ending.startsWith("killed")) {
            ProcessRequest request{QCoreApplication::applicationFilePath(), {kSwapRole, root, remoteKmz, local}};
            const ProcessResult run = await(runProcess(request));
            QVERIFY(run.crashed);
        } else {
            // At the second part-file rename the hook moves the whole mount away and refuses, so
            // neither the new file nor the old one can take the name. pushFile is expected to
            // report exactly that.
            refuseRenameOver([&] {
                QDir().rename(root, away);
                return false;
            });
            const Device phone = await(mountedPhone(transport, root));
            try {
                await(transport.pushFile(phone, local, remoteKmz));
                QFAIL("the send went through");
            } catch (const FileSystemError &error) {
                QVERIFY2(error.text().contains("nor the old one back"), qPrintable(error.text()));
            }
            // The filter is cleared before the mount is restored, so this rename and all later
            // ones are not intercepted.
            local_files::setRenameFilterForTests({});
            QVERIFY(QDir().rename(away, root));
        }
        // Every ending must leave the mission folder with two files, one of them the old KMZ moved
        // aside under the ".quorvix-old-<digits>-<digits>-<uuid>.kmz" name.
        const QStringList stranded = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(stranded.size(), 2);
        QVERIFY2(stranded.filter(QRegularExpression("^\\.quorvix-old-\\d+-\\d+-" + kUuidA + "\\.kmz$")).size() == 1,
                 qPrintable(stranded.join(", ")));
        // While the root is moved away, mountedPhone must throw because no phone is found. This
        // shows the listing below starts from a fresh mount.
        if (ending == "killed, remounted") {
            QVERIFY(QDir().rename(root, away));
            QVERIFY_THROWS_EXCEPTION(GenericError, await(mountedPhone(transport, root)));
            QVERIFY(QDir().rename(away, root));
        }

        // Listing must restore the old KMZ under its own name: one mission, a single "put back"
        // log line, bytes equal to the four-waypoint file (not the seven-waypoint one), a folder
        // holding only the KMZ, and the preview untouched.
        const Device phone = await(mountedPhone(transport, root));
        QStringList log;
        MissionService service(transport, [&](const QString &line) { log << line; }, false);
        const QList<Mission> missions = await(service.loadMissionsForDevice(phone));
        QCOMPARE(missions.size(), 1);
        QCOMPARE(missions[0].uuid, kUuidA);
        QCOMPARE(log, QStringList{"Device mission put back: " + missions[0].missionPath});
        // value_or("<absent>") turns a missing file into a readable mismatch instead of an empty
        // optional.
        QCOMPARE(await(transport.readFileBytes(phone, missions[0].missionPath)).value_or("<absent>"), oldKmz);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{kUuidA + ".kmz"});
        QCOMPARE(QDir(previewFolder).entryList(QDir::Files | QDir::Hidden), QStringList{kUuidA + ".jpg"});
    }

    // What the walk over the mount lists, field by field, is what the folder-by-folder walk
    // (one call per path, as over any transport) lists from the same files.
    void walkListsAsFolderByFolder_data()
    {
        // Each row builds one phone layout; both walks then list the same files.
        QTest::addColumn<QString>("layout");
        QTest::newRow("previews of every kind, times, folders that are no mission") << "mixed";
        QTest::newRow("the phone itself is the storage, and an SD card") << "storages";
        QTest::newRow("links inside the storage") << "links";
        QTest::newRow("no missions") << "empty";
    }
    void walkListsAsFolderByFolder()
    {
        QFETCH(QString, layout);
        // Constructed first, so the transport's platform points at this root before any listing.
        const Phone phone;
        const QString internal = kMtpV5;
        // Writes a three-waypoint KMZ with the given modification time and, when preview is not
        // empty, a preview with that extension under map_preview/<uuid>/.
        const auto mission = [&](const QString &root, const QString &uuid, qint64 seconds, const QString &preview) {
            writeFile(phone.at(QStringLiteral("%1/%2/%2.kmz").arg(root, uuid)), kmzWithWaypoints(3), at(seconds));
            if (!preview.isEmpty())
                writeFile(phone.at(QStringLiteral("%1/map_preview/%2/%2.%3").arg(root, uuid, preview)), "img");
        };
        const QString uuidD = QStringLiteral("dddddddd-0000-4000-8000-00000000000d");
        const QString uuidE = QStringLiteral("EEEEEEEE-0000-4000-8000-00000000000E");
        if (layout == "mixed") {
            mission(internal, kUuidA, 1700000000, "jpg");
            // B and C share a modification time, so both walks must also agree on the order of
            // ties.
            mission(internal, kUuidB, 1700000500, "png");
            mission(internal, kUuidC, 1700000500, {});
            // Both a ".jpeg" and a ".png": the ".jpeg" comes first.
            mission(internal, uuidD, 1690000000, "png");
            writeFile(phone.at(QStringLiteral("%1/map_preview/%2/%2.jpeg").arg(internal, uuidD)), "img");
            // A ".jpg" that is a folder is no preview.
            mission(internal, uuidE, 1690000001, "png");
            QVERIFY(QDir().mkpath(phone.at(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(internal, uuidE))));
            // A folder without its KMZ, a KMZ that is a folder, a name that is no UUID, a file.
            QVERIFY(QDir().mkpath(phone.at(internal + "/22222222-2222-4222-8222-222222222222")));
            QVERIFY(QDir().mkpath(phone.at(internal + "/33333333-3333-4333-8333-333333333333/"
                                                      "33333333-3333-4333-8333-333333333333.kmz")));
            writeFile(phone.at(internal + "/not-a-uuid/not-a-uuid.kmz"), kmzWithWaypoints(1));
            writeFile(phone.at(internal + "/44444444-4444-4444-8444-444444444444"), "file");
        } else if (layout == "storages") {
            // One waypoint root lies directly under the mount root and two under separate
            // top-level folders; the row name calls these the phone storage and an SD card.
            const QString own = QStringLiteral("Android/data/dji.go.v4/files/waypoint");
            QVERIFY(QDir().mkpath(phone.at("Android")));
            mission(own, kUuidA, 1700000000, "jpg");
            mission(QStringLiteral("disk/Android/data/dji.go.v5/files/waypoint"), kUuidB, 1700000100, "jpeg");
            mission(QStringLiteral("Carte SD/Android/data/com.dji.industry.pilot/files/waypoint"), kUuidC, 1700000200, {});
        } else if (layout == "links") {
            mission(internal, kUuidA, 1700000000, {});
            // A KMZ and a preview that are links to files inside the storage count as files.
            writeFile(phone.at("Internal shared storage/Download/kept.kmz"), kmzWithWaypoints(2), at(1650000000));
            writeFile(phone.at("Internal shared storage/Download/kept.jpg"), "img");
            QVERIFY(QDir().mkpath(phone.at(internal + "/" + kUuidB)));
            QVERIFY(QFile::link(phone.at("Internal shared storage/Download/kept.kmz"),
                                phone.at(QStringLiteral("%1/%2/%2.kmz").arg(internal, kUuidB))));
            QVERIFY(QDir().mkpath(phone.at(QStringLiteral("%1/map_preview/%2").arg(internal, kUuidA))));
            QVERIFY(QFile::link(phone.at("Internal shared storage/Download/kept.jpg"),
                                phone.at(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(internal, kUuidA))));
            // A mission folder that is a link is not walked into.
            mission(QStringLiteral("Internal shared storage/Download"), kUuidC, 1700000300, {});
            // C's real folder and KMZ lie in Download; only the link sits under the waypoint root.
            QVERIFY(QFile::link(phone.at("Internal shared storage/Download/" + kUuidC), phone.at(internal + "/" + kUuidC)));
        } else {
            QVERIFY(QDir().mkpath(phone.at(internal)));
        }

        MtpTransport transport;
        // Both walks go through the same transport; byFolder lists through it one path at a time.
        FolderByFolder byFolder(transport);
        const Listed walked = listWith(transport, phone.device());
        const Listed expected = listWith(byFolder, phone.device());
        QCOMPARE(walked.missions, expected.missions);
        QCOMPARE(walked.log, expected.log);
        QCOMPARE(walked.rootsAfter, expected.rootsAfter);
        // Only the empty layout may list nothing, so the equal comparisons above cannot pass on
        // two empty listings.
        QCOMPARE(walked.missions.isEmpty(), layout == "empty");
    }

    void linkLeadingOutSkipsOnlyItsMission()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("phone");
        const QString remoteRoot = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");
        const QString waypoint = root + "/" + remoteRoot;
        const auto kmz = [&](const QString &uuid) { return QStringLiteral("%1/%2/%2.kmz").arg(waypoint, uuid); };
        const auto remoteKmz = [&](const QString &uuid) { return QStringLiteral("%1/%2/%2.kmz").arg(remoteRoot, uuid); };
        writeFile(kmz(kUuidA), kmzWithWaypoints(4));
        writeFile(kmz(kUuidC), kmzWithWaypoints(2));
        writeFile(dir.filePath("outside.kmz"), kmzWithWaypoints(9));
        writeFile(dir.filePath("outside.jpg"), "JPG");
        // The KMZ of one mission and the preview of another are links out of the phone.
        QVERIFY(QDir().mkpath(waypoint + "/" + kUuidB));
        // B's KMZ is a link to a file outside the mount root. D's KMZ is real, but its preview is
        // a link to an outside file.
        QVERIFY(QFile::link(dir.filePath("outside.kmz"), kmz(kUuidB)));
        const QString uuidD = QStringLiteral("dddddddd-0000-4000-8000-00000000000d");
        writeFile(kmz(uuidD), kmzWithWaypoints(3));
        const QString previewD = QStringLiteral("%1/map_preview/%2/%2.jpg").arg(remoteRoot, uuidD);
        QVERIFY(QDir().mkpath(QFileInfo(root + "/" + previewD).absolutePath()));
        QVERIFY(QFile::link(dir.filePath("outside.jpg"), root + "/" + previewD));

        // The same platform setup as mountedPhone, done inline so the device count is checked with
        // QCOMPARE.
        MtpTransport::resetForTests();
        PlatformContext platform;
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
        // Sorted because only which missions survive matters, not their order.
        QCOMPARE(uuids, (QStringList{kUuidA, kUuidC}));
        const QString leaves = QStringLiteral("FileSystemException: Remote path leaves the device storage, path = '%1'");
        // Each skip line names the mission by its KMZ, while the error names the path that left
        // the storage: for D, that is the preview.
        QCOMPARE(log, (QStringList{"[Missions] skipped " + remoteKmz(kUuidB) + ": " + leaves.arg(remoteKmz(kUuidB)),
                                   "[Missions] skipped " + remoteKmz(uuidD) + ": " + leaves.arg(previewD)}));
        // Reading that path still fails.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.readFileBytes(devices[0], remoteKmz(kUuidB))));
    }
};

int main(int argc, char **argv)
{
    // Checked before any QCoreApplication exists, because swapAndDie creates its own and qExec
    // would not accept kSwapRole as an argument.
    if (argc >= 2 && kSwapRole == QLatin1String(argv[1]))
        return swapAndDie(argc, argv);
    QCoreApplication app(argc, argv);
    MissionCatalogueMountTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_mission_catalogue_mount.moc"
