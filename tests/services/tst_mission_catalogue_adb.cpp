/*
 * Tests the mission catalogue, MissionService over AdbTransport, against a fake adb that serves a
 * temporary folder as the device's storage. Each test lays KMZ files and previews into that
 * folder, runs loads, and compares missions that describe flattens field by field. The table test
 * runs each layout twice: first through FolderByFolder, which forwards each DeviceTransport call
 * to the wrapped AdbTransport, then through AdbTransport directly. Both walks must give equal
 * results, and the direct walk must use exactly two adb runs. Other tests call listMissionFolders
 * and readMissionKmzs directly, swap the device's cat for a script that changes files mid-stream,
 * and add scenario rules that cut answers short. MissionService's remembered roots are static, so
 * they are reset in init and at the start of each walk.
 */
#include "services/adb_output.h"
#include "services/adb_test_fixture.h"
#include "services/mission_service.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <sys/time.h>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {
// Creates missing parent folders, truncates the file, and can set its modification time. A failed
// QVERIFY returns only from this helper, but the calling test is still marked failed.
void writeFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modified = std::nullopt)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    // The buffered bytes must reach the file before the time is set; a write landing afterwards
    // would move the modification time again.
    file.flush();
    if (modified)
        file.setFileTime(*modified, QFileDevice::FileModificationTime);
}
// Returns "<missing>" when the file cannot be opened, so a comparison against expected bytes fails
// visibly instead of matching an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The fake adb serving a folder as the phone, behaving as real adb and a real phone do.
struct FolderPhone {
    // Supplies the platform context that AdbTransport uses to find adb, and the working directory
    // the tests check for stray files.
    AdbFixture fx;
    // Holds the fake tools and records each run's argv, which tests count and inspect.
    FakeTools tools;
    // Host folder whose contents stand for the device's storage; it is removed when the phone goes
    // out of scope.
    QTemporaryDir storage;

    // The fixture's executableDir must point at the tools folder before any transport runs, or
    // AdbTransport would not find the fake adb.
    explicit FolderPhone(const QJsonObject &extra = {})
    {
        installFakeAdb(tools, QStringLiteral("platform-tools"));
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        setArgs(extra);
    }
    // Can be called again mid-test to change the device's behaviour; realPhone turns
    // failTransferAfterBytes on and then off this way.
    void setArgs(const QJsonObject &extra)
    {
        tools.setScenario(QStringLiteral("platform-tools/adb"), adbFolderScenario(storage.path(), kAdb.id, extra));
    }
    // Device paths begin with "/", so plain concatenation puts them under the storage folder; for
    // example "/sdcard/x" becomes "<storage>/sdcard/x".
    QString host(const QString &devicePath) const { return storage.path() + devicePath; }
};

// The same transport without its batch listing: the catalogue walks it folder by folder, one
// adb run per step, as it walks any other transport.
class FolderByFolder : public DeviceTransport {
public:
    // Keeps only a reference, so the wrapped transport must outlive this object; in walk both are
    // locals and the inner one is declared first.
    explicit FolderByFolder(DeviceTransport &inner) : m_inner(inner) {}
    QCoro::Task<QList<Device>> getConnectedDevices() override { return m_inner.getConnectedDevices(); }
    QCoro::Task<QStringList> listDirectories(Device d, QString p) override { return m_inner.listDirectories(d, p); }
    QCoro::Task<bool> fileExists(Device d, QString p) override { return m_inner.fileExists(d, p); }
    QCoro::Task<bool> directoryExists(Device d, QString p) override { return m_inner.directoryExists(d, p); }
    QCoro::Task<> pullFile(Device d, QString l, QString r) override { return m_inner.pullFile(d, l, r); }
    QCoro::Task<> pushFile(Device d, QString l, QString r) override { return m_inner.pushFile(d, l, r); }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device d, QString p) override { return m_inner.readFileBytes(d, p); }
    QCoro::Task<> deleteFile(Device d, QString p) override { return m_inner.deleteFile(d, p); }
    QCoro::Task<> createDirectory(Device d, QString p) override { return m_inner.createDirectory(d, p); }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device d, QString p) override
    {
        return m_inner.getLastModified(d, p);
    }
    QCoro::Task<> setFileModifiedNow(Device d, QString p) override { return m_inner.setFileModifiedNow(d, p); }

private:
    DeviceTransport &m_inner;
};

// Joins every field into one line so a QCOMPARE failure shows which mission and field differ. The
// time's spec is printed as a number because two QDateTimes at the same instant compare equal even
// when their zone kinds differ.
QString describe(const Mission &m)
{
    return QStringList{m.uuid,
                       m.missionPath,
                       m.previewPath.value_or(QStringLiteral("<no preview path>")),
                       m.modified.toString(Qt::ISODateWithMs) + QStringLiteral(" zone kind ") + QString::number(int(m.modified.timeSpec())),
                       m.previewAvailable ? QStringLiteral("preview") : QStringLiteral("no preview"),
                       m.waypointCount ? QString::number(*m.waypointCount) : QStringLiteral("<no count>"),
                       m.storageLabel.value_or(QStringLiteral("<no label>"))}
        .join(QStringLiteral(" | "));
}
// Keeps the list's order, so comparisons also check the order in which missions are returned.
QStringList describe(const QList<Mission> &missions)
{
    QStringList out;
    for (const Mission &m : missions)
        out << describe(m);
    return out;
}

// The KMZ sits in a folder named after the UUID; kmzOf("/r", "u") gives "/r/u/u.kmz".
QString kmzOf(const QString &root, const QString &uuid)
{
    return QStringLiteral("%1/%2/%2.kmz").arg(root, uuid);
}
// previewOf("/r", "u", "jpg") gives "/r/map_preview/u/u.jpg"; the extension varies per mission.
QString previewOf(const QString &root, const QString &uuid, const QString &extension)
{
    return QStringLiteral("%1/map_preview/%2/%2.%3").arg(root, uuid, extension);
}

// Devices the table of walks runs on.
enum class Layout { mixed, twoFoldersOneUuid, oneFolderTwoSpellings, times, quotedRememberedRoot, removedBetweenLoads };

// kUuidD is lower case and kUuidE upper case, so the tests cover both spellings of UUID hex
// digits.
const QString kUuidD = QStringLiteral("dddddddd-0000-4000-8000-00000000000d");
const QString kUuidE = QStringLiteral("EEEEEEEE-0000-4000-8000-00000000000E");
// This root holds double and single quotes, spaces, $(...) and backticks. Any unquoted use in a
// device shell command would run touch and leave a PWNED file, which the table test looks for.
const QString kQuotedRoot = QStringLiteral("/sdcard/My \"drone\" it's $(touch PWNED) `x`/waypoint");

// Some writes go through phone.host(kmzOf(kV5Lower, ...)) and others through kmzOf(v5, ...); both
// name the same host path, because v5 is already mapped.
void lay(const FolderPhone &phone, Layout layout)
{
    const QString v5 = phone.host(kV5Lower);
    const QString v5Upper = phone.host(kV5Upper);
    const QString v4 = phone.host(kV4Upper);
    switch (layout) {
    case Layout::mixed:
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(4), at(1700000300));
        writeFile(phone.host(previewOf(kV5Lower, kUuidA, "png")), "PNG");
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2), at(1700000100));
        writeFile(phone.host(previewOf(kV5Lower, kUuidB, "png")), "PNG");
        writeFile(phone.host(previewOf(kV5Lower, kUuidB, "jpg")), "JPG");
        writeFile(phone.host(kmzOf(kV4Upper, kUuidC)), kmzWithWaypoints(7), at(1700000200));
        writeFile(phone.host(previewOf(kV4Upper, kUuidC, "jpeg")), "JPEG");
        // The KMZ may be a link; tests follow it as [ -f ] does.
        writeFile(v4 + "/elsewhere/real.kmz", kmzWithWaypoints(3), at(1700000400));
        // QFile::link does not create parent folders, so the mission folder is made before the
        // link.
        QDir().mkpath(v4 + "/" + kUuidD);
        QVERIFY(QFile::link(v4 + "/elsewhere/real.kmz", phone.host(kmzOf(kV4Upper, kUuidD))));
        // Not missions: no KMZ of its own name, no UUID, a file, a hidden folder.
        writeFile(v5 + "/" + kUuidE + "/other.kmz", "x");
        // Braces around the UUID, an extra trailing digit, and a plain word each break the UUID
        // form, so none of these KMZs may be listed.
        writeFile(kmzOf(v5, "{" + kUuidC + "}"), "x");
        writeFile(kmzOf(v5, kUuidC + "0"), "x");
        writeFile(kmzOf(v5, "notes"), "x");
        // A plain file carrying a valid UUID name is not a mission folder.
        writeFile(v5 + "/" + kUuidC, "a file named as a mission");
        writeFile(kmzOf(v5, QStringLiteral(".") + kUuidC.mid(1)), "x");
        // A folder name with a newline in it, to check that it cannot split a listing line into a
        // false mission entry.
        writeFile(QStringLiteral("%1/x\n%2/%2.kmz").arg(v5, kUuidC), "x");
        writeFile(QStringLiteral("%1/%2 /%2.kmz").arg(v5, kUuidC), "x");
        // Folders under map_preview are preview stores, not missions; temp.jpg is the cache that
        // listsReadsAndOverwrites expects to be cleared.
        writeFile(v5 + "/map_preview/temp/temp.jpg", "TMP");
        break;
    case Layout::twoFoldersOneUuid:
        // A case-sensitive storage: "Waypoint" and "waypoint" are two folders holding the same
        // mission; the newer one is listed.
        writeFile(kmzOf(v5Upper, kUuidA), kmzWithWaypoints(1), at(1700000100));
        // Worked case: kUuidA is 1700000100 under the upper-case spelling and 1700000500 under the
        // lower-case one, so the lower-case copy with 5 waypoints is the one expected.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(5), at(1700000500));
        writeFile(kmzOf(v5, kUuidB), kmzWithWaypoints(2), at(1700000200));
        writeFile(kmzOf(v5Upper, kUuidC), kmzWithWaypoints(3), at(1700000300));
        writeFile(phone.host(previewOf(kV5Upper, kUuidC, "jpg")), "JPG");
        break;
    case Layout::oneFolderTwoSpellings:
        // Both default spellings lead to this one folder: each mission is listed once.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(5), at(1700000500));
        writeFile(phone.host(previewOf(kV5Lower, kUuidA, "jpg")), "JPG");
        writeFile(kmzOf(v5, kUuidB), kmzWithWaypoints(2), at(1700000200));
        break;
    case Layout::times:
        // A time the device prints as negative is none: the folder's time, else the epoch.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(2));
        writeFile(kmzOf(v5, kUuidB), kmzWithWaypoints(2));
        writeFile(kmzOf(v5, kUuidC), QByteArray(), at(1700000100)); // empty: no count
        // Content that is not a zip archive, so the mission is expected to be listed with no
        // waypoint count.
        writeFile(kmzOf(v5, kUuidD), "not a zip at all", at(1700000200));
        break;
    case Layout::quotedRememberedRoot:
        // Mission A exists only under the quoted root, so it can be found only if that root is
        // used, with its odd characters kept intact.
        writeFile(phone.host(kmzOf(kQuotedRoot, kUuidA)), kmzWithWaypoints(6), at(1700000300));
        writeFile(phone.host(previewOf(kQuotedRoot, kUuidA, "jpg")), "JPG");
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2), at(1700000100));
        break;
    case Layout::removedBetweenLoads:
        // One mission under each default root, so deleting them between loads checks both roots.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(2), at(1700000100));
        writeFile(kmzOf(v4, kUuidB), kmzWithWaypoints(3), at(1700000200));
        break;
    }
}

// Sets access and modification time to the same whole second. Negative values fall before the
// epoch; -86400 is one day earlier. The QCOMPARE fails the test if utimes reports an error.
void setTime(const QString &path, qint64 unixSeconds)
{
    const struct timeval times[2] = {{time_t(unixSeconds), 0}, {time_t(unixSeconds), 0}};
    QCOMPARE(::utimes(QFile::encodeName(path).constData(), times), 0);
}

// Times of folders are set after their contents, which change them.
void stampTimes(const FolderPhone &phone, Layout layout)
{
    // Only the times layout needs hand-set times; every other layout keeps those given by
    // writeFile.
    if (layout != Layout::times)
        return;
    const QString v5 = phone.host(kV5Lower);
    // Worked case: A's KMZ is at -86400 and its folder at 1600000000, so A is expected to take the
    // folder's time; B's KMZ and folder are both negative, so B falls back to the epoch.
    setTime(kmzOf(v5, kUuidA), -86400);
    setTime(v5 + "/" + kUuidA, 1600000000);
    setTime(kmzOf(v5, kUuidB), -86400);
    setTime(v5 + "/" + kUuidB, -3600);
}

struct WalkOutcome {
    // Each load is stored as describe lines, so two walks can be compared in a single QCOMPARE.
    QStringList firstLoad;
    QStringList secondLoad;
    QStringList rootsAfter;
    // Counts only the adb runs made by the first load.
    int adbRuns = 0;
};

// Returns both loads and the roots remembered afterwards, so the two transports can be compared on
// the same device.
WalkOutcome walk(FolderPhone &phone, Layout layout, bool folderByFolder)
{
    // Clears remembered roots, so the second walk does not benefit from what the first one
    // remembered.
    MissionService::resetForTests();
    if (layout == Layout::quotedRememberedRoot)
        MissionService::rememberPreferredWaypointRoot(kAdbOther, kQuotedRoot);
    AdbTransport adb;
    FolderByFolder slow(adb);
    // The cast gives both branches of the conditional the same type, DeviceTransport&.
    DeviceTransport &transport = folderByFolder ? static_cast<DeviceTransport &>(slow) : adb;
    MissionService service(transport, {});
    // Clears earlier calls, so argvs below holds only this first load's runs.
    phone.tools.clearCalls(QStringLiteral("platform-tools/adb"));
    WalkOutcome out;
    out.firstLoad = describe(await(service.loadMissionsForDevice(kAdb)));
    out.adbRuns = int(phone.tools.argvs(QStringLiteral("platform-tools/adb")).size());
    if (layout == Layout::removedBetweenLoads) {
        // Deletes both missions after the first load, so the second load must stop listing them.
        QDir(phone.host(kV5Lower + "/" + kUuidA)).removeRecursively();
        QDir(phone.host(kV4Upper + "/" + kUuidB)).removeRecursively();
    }
    out.secondLoad = describe(await(service.loadMissionsForDevice(kAdb)));
    out.rootsAfter = MissionService::orderedWaypointRoots(kAdb);
    if (layout == Layout::removedBetweenLoads)
        lay(phone, layout);
    return out;
}
} // namespace

// Lets Layout be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(Layout)

// The catalogue over the real AdbTransport and the fake adb serving a folder as the device.
class MissionCatalogueAdbTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function, so roots remembered by one test cannot shape another.
    void init() { MissionService::resetForTests(); }

    // The walk in a few runs gives what the walk folder by folder gives, field by field, with
    // the same roots remembered, on the same devices.
    void fewRunsWalkMatchesFolderWalk_data()
    {
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<QJsonObject>("device");
        const QJsonObject plain;
        QTest::newRow("mixed") << Layout::mixed << plain;
        // shellV2 set to false makes the fake adb act as a daemon without the shell protocol, so
        // output passes through a terminal-style shell.
        QTest::newRow("mixed, old daemon") << Layout::mixed << QJsonObject{{"shellV2", false}};
        QTest::newRow("one uuid in two folders, case-sensitive")
            << Layout::twoFoldersOneUuid << QJsonObject{{"caseSensitive", true}};
        QTest::newRow("one folder under two spellings") << Layout::oneFolderTwoSpellings << plain;
        QTest::newRow("times") << Layout::times << plain;
        QTest::newRow("remembered root with quotes and blanks") << Layout::quotedRememberedRoot << plain;
        QTest::newRow("missions removed between loads") << Layout::removedBetweenLoads << plain;
        QTest::newRow("missions removed between loads, old daemon")
            << Layout::removedBetweenLoads << QJsonObject{{"shellV2", false}};
    }
    // Both walks use the same phone, one after the other; the folder-by-folder walk runs first.
    void fewRunsWalkMatchesFolderWalk()
    {
        QFETCH(Layout, layout);
        QFETCH(QJsonObject, device);
        FolderPhone phone(device);
        lay(phone, layout);
        stampTimes(phone, layout);

        const WalkOutcome folderWalk = walk(phone, layout, true);
        // Sets the times again so the second walk sees the same times the first one did, whatever
        // the first walk changed.
        stampTimes(phone, layout);
        const WalkOutcome fewRuns = walk(phone, layout, false);
        // Without this check, two empty results would compare equal and the test would pass
        // trivially.
        QVERIFY(!folderWalk.firstLoad.isEmpty());
        QCOMPARE(fewRuns.firstLoad, folderWalk.firstLoad);
        QCOMPARE(fewRuns.secondLoad, folderWalk.secondLoad);
        QCOMPARE(fewRuns.rootsAfter, folderWalk.rootsAfter);
        // One listing and one stream of KMZs.
        QCOMPARE(fewRuns.adbRuns, 2);
        // More than four runs per listed mission shows that the slow path really walks step by
        // step; for example, 4 missions need at least 17 runs.
        QVERIFY(folderWalk.adbRuns > 4 * folderWalk.firstLoad.size());
        // Searches the whole storage tree and the fixture's working directory, so a PWNED file
        // created anywhere by the quoted names would be caught.
        QDirIterator pwned(phone.storage.path(), QStringList{"PWNED"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(!pwned.hasNext());
        QVERIFY(!QFile::exists(phone.fx.cwd() + "/PWNED"));
    }

    // Hundreds of missions: one listing and one stream, every field as the folder gives it.
    void manyMissionsInFewRuns()
    {
        FolderPhone phone;
        // The loop counts down from 449, and each mission's time is 1700000000 + i, so the
        // expected list runs newest first.
        constexpr int kCount = 450; // beyond one share of a device tool's arguments
        const QStringList extensions{"jpg", "jpeg", "png", QString()};
        QStringList expected;
        for (int i = kCount - 1; i >= 0; --i) {
            // The index fills the first UUID group as 8 hex digits; i = 255 gives
            // "000000ff-0000-4000-8000-000000000000".
            const QString uuid = QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 16, QLatin1Char('0'));
            // The extension cycles through four cases by i % 4: 0 jpg, 1 jpeg, 2 png, 3 no
            // preview. For example, i = 6 gets a png preview and 7 waypoints.
            const QString extension = extensions.at(i % extensions.size());
            writeFile(phone.host(kmzOf(kV5Lower, uuid)), kmzWithWaypoints(i % 9 + 1), at(1700000000 + i));
            if (!extension.isEmpty())
                writeFile(phone.host(previewOf(kV5Lower, uuid, extension)), "IMG");
            // Storage is case-insensitive: the first default spelling finds the folder.
            Mission m{uuid, kmzOf(kV5Upper, uuid), std::nullopt, at(1700000000 + i), !extension.isEmpty(), i % 9 + 1,
                      std::nullopt};
            if (!extension.isEmpty())
                m.previewPath = previewOf(kV5Upper, uuid, extension);
            // Files are written under kV5Lower but expected under kV5Upper, because on this
            // case-insensitive storage the first default spelling already reaches the folder.
            expected << describe(m);
        }
        AdbTransport transport;
        MissionService service(transport, {});
        QCOMPARE(describe(await(service.loadMissionsForDevice(kAdb))), expected);
        const QList<QStringList> runs = phone.tools.argvs(QStringLiteral("platform-tools/adb"));
        QCOMPARE(runs.size(), 2); // the listing, then one stream of every KMZ
        // The two run side by side.
        QStringList kinds{runs.value(0).value(2), runs.value(1).value(2)};
        std::sort(kinds.begin(), kinds.end());
        QCOMPARE(kinds, (QStringList{"exec-out", "shell"}));
        // Even with 450 missions, the script passed to each run stays within
        // adb::kMaxCommandBytes.
        for (const QStringList &run : runs)
            QVERIFY(run.value(3).toUtf8().size() <= adb::kMaxCommandBytes);
    }

    // Between the listing and the stream a KMZ vanishes, one grows, one is rewritten with text
    // that looks like the frames around it, one cannot be read: each frame still holds its own
    // file's bytes.
    void streamedKmzsKeepTheirFrames()
    {
        FolderPhone phone;
        // The length is given explicitly so the embedded NUL does not end the array. The bytes mix
        // carriage return, newline, NUL, 0xff and text shaped like a frame marker, none of which
        // may be altered or misread in transit.
        const QByteArray binary("PK\x03\x04\r\n\x00\nquorvix-frame-\n\xff", 21);
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), binary);
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), "bbbb");
        writeFile(phone.host(kmzOf(kV5Lower, kUuidC)), "cc");
        writeFile(phone.host(kmzOf(kV5Lower, kUuidD)), "dddd");
        // A file the device cannot read, though it is there.
        QDir().mkpath(phone.host(kV5Lower + "/" + kUuidE));
        // The link resolves, so the listing reports the KMZ, but reading through it fails.
        QVERIFY(QFile::link("/proc/self/mem", phone.host(kmzOf(kV5Lower, kUuidE))));

        AdbTransport adb;
        // A missing root still gets an entry, with exists false, and entries come back in the
        // order the roots were given.
        const auto listing = await(adb.listMissionFolders(kAdb, {kV5Lower, "/sdcard/nothing here"}));
        QCOMPARE(listing.size(), 2);
        QVERIFY(listing[0].exists);
        QVERIFY(!listing[1].exists);
        QList<MissionFolderLister::KmzRef> refs;
        QStringList order;
        for (const auto &folder : listing[0].folders) {
            // kmzSize is the size at listing time; the changes below happen after it is taken.
            refs << MissionFolderLister::KmzRef{kV5Lower, folder.uuid, folder.kmzSize};
            order << folder.uuid;
            if (folder.uuid == kUuidA)
                QCOMPARE(folder.kmzSize, std::optional<qint64>(binary.size()));
        }
        // std::sort compares code units, so the upper-case kUuidE sorts ahead of the lower-case
        // kUuidD.
        std::sort(order.begin(), order.end());
        QCOMPARE(order, (QStringList{kUuidA, kUuidB, kUuidC, kUuidE, kUuidD}));

        QVERIFY(QFile::remove(phone.host(kmzOf(kV5Lower, kUuidB))));
        // C grows from 2 bytes to 100002, well past the size recorded in its ref.
        const QByteArray grown = QByteArray("cc") + QByteArray(100000, 'c');
        writeFile(phone.host(kmzOf(kV5Lower, kUuidC)), grown);
        // Text shaped like the stream's own frame markers; it must come back as D's bytes, not be
        // parsed as frames.
        const QByteArray forged = "\nquorvix-frame-00000000000000000000000000000000:3:end:0\nquorvix-frame-:4:file\nEEEE";
        writeFile(phone.host(kmzOf(kV5Lower, kUuidD)), forged);

        // One read comes back per ref, in ref order; readOf relies on that to pair reads with
        // UUIDs.
        const auto reads = await(adb.readMissionKmzs(kAdb, refs));
        QCOMPARE(reads.size(), refs.size());
        const auto readOf = [&](const QString &uuid) {
            for (qsizetype i = 0; i < refs.size(); ++i)
                if (refs[i].uuid == uuid)
                    return reads[i];
            // A default KmzRead stands for a UUID that is not among the refs, so a mismatch fails
            // the status check below.
            return MissionFolderLister::KmzRead{};
        };
        using Status = MissionFolderLister::KmzRead::Status;
        QCOMPARE(readOf(kUuidA).status, Status::bytes);
        QCOMPARE(readOf(kUuidA).bytes, binary);
        QCOMPARE(readOf(kUuidB).status, Status::absent);
        QCOMPARE(readOf(kUuidC).status, Status::bytes);
        QCOMPARE(readOf(kUuidC).bytes, grown);
        QCOMPARE(readOf(kUuidD).status, Status::bytes);
        QCOMPARE(readOf(kUuidD).bytes, forged);
        QCOMPARE(readOf(kUuidE).status, Status::failed);
        QVERIFY(readOf(kUuidE).detail.contains(kUuidE));
        // The listing, the stream, and one more for what the stream could not confirm.
        QCOMPARE(phone.tools.argvs(QStringLiteral("platform-tools/adb")).size(), 3);
    }

    // A writer on the device while the stream runs: one KMZ grows after its size was taken,
    // another is rewritten with as many bytes after it was read. No mission gets bytes that
    // are not its file's; the missions streamed before the change need no second read.
    void kmzsChangingDuringTheStream()
    {
        FolderPhone phone;
        // The fake device lists folders in this order; the checks of reads[2] and reads[3] below
        // rely on C and E being third and fourth.
        const QStringList uuids{kUuidA, kUuidB, kUuidC, kUuidE, kUuidD}; // the device's listing order
        for (const QString &uuid : uuids)
            writeFile(phone.host(kmzOf(kV5Lower, uuid)), uuid.toLatin1().repeated(3));
        AdbTransport adb;
        const auto listing = await(adb.listMissionFolders(kAdb, {kV5Lower}));
        QList<MissionFolderLister::KmzRef> refs;
        for (const auto &folder : listing.value(0).folders)
            refs << MissionFolderLister::KmzRef{kV5Lower, folder.uuid, folder.kmzSize};
        QStringList listed;
        for (const auto &ref : refs)
            listed << ref.uuid;
        QCOMPARE(listed, uuids);

        // The device's cat, once: C grows before the read, then E is rewritten.
        const QString tools = QFileInfo(phone.tools.toolPath(QStringLiteral("platform-tools/adb"))).absolutePath()
                              + QStringLiteral("/adb-device-tools");
        // The script's changes run only while this marker file exists, and the script deletes it,
        // so only the first cat run alters files.
        const QString once = tools + QStringLiteral("/writer-once");
        writeFile(once, "");
        const QByteArray grownC = QByteArray(5000, 'c');
        // Same length as E's listed content but with different bytes, so a size check alone cannot
        // detect the rewrite.
        const QByteArray rewrittenE = QByteArray(kUuidE.toLatin1().repeated(3)).replace('E', 'e');
        QVERIFY(QFile::remove(tools + QStringLiteral("/cat")));
        // On its first run the script appends to C before reading, runs the real cat, rewrites E
        // afterwards, and exits with cat's status; later runs exec the real cat unchanged.
        writeFile(tools + QStringLiteral("/cat"),
                  QStringLiteral("#!/bin/sh\nif [ -f '%1' ]; then rm '%1'; printf '%2' >> '%3'\n"
                                 "/bin/cat \"$@\"; s=$?; printf '%4' > '%5'; exit $s; fi\nexec /bin/cat \"$@\"\n")
                      .arg(once, QString(grownC.mid(kUuidC.size() * 3)), phone.host(kmzOf(kV5Lower, kUuidC)),
                           QString::fromLatin1(rewrittenE), phone.host(kmzOf(kV5Lower, kUuidE)))
                      .toUtf8());
        // The new script needs execute permission to run as the device's cat.
        QVERIFY(QFile::setPermissions(tools + QStringLiteral("/cat"), QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner));
        // C is refilled with kUuidC.size()*3 bytes of 'c', keeping its listed size, so the
        // script's append brings it to exactly grownC's 5000 bytes.
        writeFile(phone.host(kmzOf(kV5Lower, kUuidC)), QByteArray(kUuidC.size() * 3, 'c'));
        // Clears the listing's run, so the count below covers only the read.
        phone.tools.clearCalls(QStringLiteral("platform-tools/adb"));

        const auto reads = await(adb.readMissionKmzs(kAdb, refs));
        // The marker being gone proves the script's writing branch actually ran.
        QVERIFY(!QFile::exists(once));
        QCOMPARE(reads.size(), refs.size());
        for (qsizetype i = 0; i < refs.size(); ++i) {
            QCOMPARE(reads[i].status, MissionFolderLister::KmzRead::Status::bytes);
            // Every read must match the file as it is now, after both changes.
            QCOMPARE(reads[i].bytes, readAll(phone.host(kmzOf(kV5Lower, refs[i].uuid))));
        }
        QCOMPARE(reads[2].bytes, grownC);
        QCOMPARE(reads[3].bytes, rewrittenE);
        const QList<QStringList> runs = phone.tools.argvs(QStringLiteral("platform-tools/adb"));
        // The stream plus one more read for the changed files.
        QCOMPARE(runs.size(), 2);
        // A and B were streamed before either change, so the extra read names only C and E.
        QVERIFY(!runs[1].value(3).contains(kUuidA));
        QVERIFY(!runs[1].value(3).contains(kUuidB));
        QVERIFY(runs[1].value(3).contains(kUuidC));
        QVERIFY(runs[1].value(3).contains(kUuidE));
    }

    // A mission whose KMZ the device cannot read is left out and named in the log; the others
    // are listed with their counts.
    void unreadableMissionCostsOnlyItself()
    {
        FolderPhone phone;
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(4), at(1700000300));
        writeFile(phone.host(kmzOf(kV5Lower, kUuidC)), kmzWithWaypoints(2), at(1700000100));
        QDir().mkpath(phone.host(kV5Lower + "/" + kUuidB));
        // The broken link sits between a newer and an older mission, so those two still come back
        // newest first.
        QVERIFY(QFile::link("/proc/self/mem", phone.host(kmzOf(kV5Lower, kUuidB))));
        QStringList log;
        AdbTransport transport;
        // The callback collects each log line the service writes.
        MissionService service(transport, [&](const QString &line) { log << line; });
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 2);
        QCOMPARE(missions[0].uuid, kUuidA);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(4));
        QCOMPARE(missions[1].uuid, kUuidC);
        QCOMPARE(log.size(), 1);
        // The skipped path is spelled under kV5Upper, the spelling through which this storage was
        // reached.
        QCOMPARE(log[0], "[Missions] skipped " + kmzOf(kV5Upper, kUuidB) + ": Cannot read " + kmzOf(kV5Upper, kUuidB)
                             + " on the device (status 1)");
        // The successful load puts the spelling it used first among the roots.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV5Upper);
    }

    // A stream beside the listing that breaks off costs one more read, nothing else.
    void brokenStreamIsReadAgain()
    {
        FolderPhone phone;
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(4), at(1700000300));
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2), at(1700000100));
        QJsonObject scenario = adbFolderScenario(phone.storage.path(), kAdb.id);
        // Only the stream of whole roots names a second root.
        scenario.insert("rules", QJsonArray{QJsonObject{{"matchRegex", "; a 1 '"}, {"stdout", "quorvix-frame-"}, {"exit", 0}}});
        phone.tools.setScenario(QStringLiteral("platform-tools/adb"), scenario);
        AdbTransport transport;
        MissionService service(transport, {});
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 2);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(4));
        QCOMPARE(missions[1].waypointCount, std::optional<int>(2));
        // The listing, the cut stream, and one more read of what the cut stream did not deliver.
        QCOMPARE(phone.tools.argvs(QStringLiteral("platform-tools/adb")).size(), 3);
    }

    // The device that stops answering, or whose answer is cut short, fails the load.
    void deviceFailureFailsTheLoad_data()
    {
        QTest::addColumn<QString>("matchRegex");
        QTest::addColumn<QString>("stdoutText");
        QTest::addColumn<int>("exitCode");
        // matchRegex picks which adb run is faked; its stdout is replaced by stdoutText and it
        // exits with exitCode.
        QTest::newRow("listing cut short") << "quorvix-list-end" << "quorvix-root:0\nm " + kUuidA + " -\n" << 0;
        QTest::newRow("listing refused") << "quorvix-list-end" << "error: device offline\n" << 1;
        QTest::newRow("stream cut short") << "exec-out" << "quorvix-frame-" << 0;
        QTest::newRow("stream refused") << "exec-out" << "error: device offline\n" << 1;
    }
    void deviceFailureFailsTheLoad()
    {
        QFETCH(QString, matchRegex);
        QFETCH(QString, stdoutText);
        QFETCH(int, exitCode);
        FolderPhone phone;
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(4), at(1700000300));
        QJsonObject scenario = adbFolderScenario(phone.storage.path(), kAdb.id);
        scenario.insert("rules", QJsonArray{QJsonObject{{"matchRegex", matchRegex}, {"stdout", stdoutText}, {"exit", exitCode}}});
        phone.tools.setScenario(QStringLiteral("platform-tools/adb"), scenario);
        AdbTransport transport;
        MissionService service(transport, {});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(service.loadMissionsForDevice(kAdb)));
        // A failed load must leave the remembered roots at the device's defaults.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb), MissionService::defaultWaypointRootsForDevice(kAdb));
    }

    void listsReadsAndOverwrites()
    {
        AdbFixture fx;
        FakeTools tools;
        QTemporaryDir device;
        // Sets up the fake adb directly, without FolderPhone, on a bare temporary folder.
        fx.useFakeAdbFolder(tools, device.path(), kAdb.id);

        const QString v5 = device.path() + kV5Lower;
        const QString v4 = device.path() + kV4Upper;
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(v5, kUuidA), kmzWithWaypoints(4), at(1700000300));
        writeFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(v5, kUuidA), "PNG");
        writeFile(v5 + "/map_preview/temp/temp.jpg", "TMP");
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(v4, kUuidB), kmzWithWaypoints(2), at(1700000100));
        // Names that must not become missions, nor reach the device shell as code.
        writeFile(QStringLiteral("%1/x\n%2/%2.kmz").arg(v5, kUuidC), "x");
        // A newline inside a folder name, shell syntax, and a ".." prefix; none may be listed, and
        // the shell syntax must not run.
        writeFile(QStringLiteral("%1/%2\n/%2.kmz").arg(v5, kUuidC), "x");
        writeFile(QStringLiteral("%1/$(touch PWNED)/%2.kmz").arg(v5, kUuidC), "x");
        writeFile(QStringLiteral("%1/..%2/%2.kmz").arg(v5, kUuidC), "x");

        AdbTransport transport;
        MissionService service(transport, {});
        QList<Mission> missions;
        // Turns any exception into a failure message, so the test reports what went wrong instead
        // of aborting.
        try {
            missions = await(service.loadMissionsForDevice(kAdb));
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QCOMPARE(missions.size(), 2);
        // A at 1700000300 comes before B at 1700000100, so missions are returned newest first.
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
        // Both uploads use true for their last argument on mission A. The png preview is then
        // expected gone and a jpg in its place.
        await(service.uploadMissionKmz(kAdb, newKmz, missions[0], true));
        await(service.uploadMissionPreview(kAdb, newJpg, missions[0], true));
        await(service.invalidateWaypointPreviewTempCache(kAdb, missions[0]));
        await(service.touchWaypointRootsForMission(kAdb, missions[0]));
        QVERIFY(QFile::exists(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(v5, kUuidA)));
        QVERIFY(!QFile::exists(QStringLiteral("%1/map_preview/%2/%2.png").arg(v5, kUuidA)));
        QVERIFY(!QFile::exists(v5 + "/map_preview/temp/temp.jpg"));

        // Loads A again by UUID from kV5Lower, to read back the uploaded KMZ.
        const std::optional<Mission> again = await(service.loadMissionByUuid(kAdb, kUuidA, kV5Lower));
        QVERIFY(again);
        QCOMPARE(again->waypointCount, std::optional<int>(9));
        // The upload's write gives the KMZ a time later than the one set when the file was laid
        // out.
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
        // Binary preview bytes with line-ending characters, which a terminal shell without the
        // shell protocol could alter, so the shellV2 false row checks that they come back intact.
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
        // The fake transfer fails after 10 bytes, so the download must not overwrite the target
        // until the transfer succeeds.
        phone.setArgs(QJsonObject{{"shellV2", shellV2}, {"failTransferAfterBytes", 10}});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(service.downloadMissionKmz(kAdb, mine, missions[0])));
        QCOMPARE(readAll(mine), QByteArray("the user's file"));
        // Restores the normal scenario, so the retried download must succeed and replace the file.
        phone.setArgs(QJsonObject{{"shellV2", shellV2}});
        await(service.downloadMissionKmz(kAdb, mine, missions[0]));
        QCOMPARE(readAll(mine), kmz);
    }

    void caseSensitiveControlDevice()
    {
        // On case-sensitive storage the two spellings are separate folders, and each mission must
        // keep the spelling it was found under.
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

// Creates a QCoreApplication without a GUI and runs every private slot as a test function.
QTEST_GUILESS_MAIN(MissionCatalogueAdbTest)
#include "tst_mission_catalogue_adb.moc"
