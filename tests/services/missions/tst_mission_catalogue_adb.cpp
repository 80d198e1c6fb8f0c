/*
 * Tests the mission catalogue over the real AdbTransport, with a fake adb that serves a temporary
 * folder as the phone's storage and records every run it is asked for. FolderPhone joins that fake
 * tool to an AdbFixture platform. lay, stampTimes and writeFile put KMZs, previews and decoy names
 * on the storage. walk loads twice through MissionService, over either the few-runs transport or a
 * FolderByFolder wrapper, so the two walks can be compared field by field. Other tests drive
 * listMissionFolders and AdbMissionReader directly and check run counts, byte and time bounds,
 * logs and peak memory. Remembered roots are class-level state, so init and walk reset them before
 * each load sequence.
 */
#include "core/clock.h"
#include "services/adb/adb_mission_reader.h"
#include "services/adb/adb_mission_streams.h"
#include "services/adb/adb_output.h"
#include "services/adb/adb_test_fixture.h"
#include "services/missions/mission_service.h"
#include "support/folder_by_folder.h"
#include "support/kmz_builder.h"
#include "support/mission_fixtures.h"
#include "support/peak_memory.h"
#include "support/task_helpers.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <sys/time.h>

using namespace quorvix;
using namespace std::chrono_literals;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {
// Creates any missing parent folders and replaces the file's bytes. If modified is given, the
// modification time is set only after the bytes are written, because the write itself would move
// it.
void writeFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modified = std::nullopt)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    // The flush pushes buffered bytes to disk before the time is set, so no write left over for
    // close() can bump the stamp afterwards.
    file.flush();
    if (modified)
        file.setFileTime(*modified, QFileDevice::FileModificationTime);
}
// A KMZ of count waypoints whose bytes also carry extra as the archive's comment.
QByteArray kmzCarrying(int count, const QByteArray &extra)
{
    // Relies on kmzWithWaypoints ending in an end record whose comment is empty, so the appended
    // bytes become the archive's comment and the archive stays readable. The length is kept in 16
    // bits, so extra must stay under 65536 bytes.
    QByteArray kmz = kmzWithWaypoints(count);
    // The end record is the last 22 bytes; its last two give the comment's length.
    const quint16 length = quint16(extra.size());
    // Little-endian, low byte first. For the 60000-byte extra used below (0xEA60), the bytes are
    // 0x60 and then 0xEA.
    kmz[kmz.size() - 2] = char(length & 0xff);
    kmz[kmz.size() - 1] = char(length >> 8);
    // The comment sits after the end record, so its bytes simply follow the archive.
    return kmz + extra;
}
// The same, padded to size bytes.
QByteArray kmzPaddedTo(int count, qsizetype size)
{
    // Pads through the archive comment, so a KMZ of few waypoints can match the size of one with
    // more. If size is below the bare archive's size, no padding is added and the result is larger
    // than size.
    const qsizetype bare = kmzWithWaypoints(count).size();
    return kmzCarrying(count, QByteArray(std::max<qsizetype>(0, size - bare), ' '));
}
QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A marker stands in for an unreadable file, so a comparison shows the absence instead of an
    // empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The fake adb serving a folder as the phone, behaving as real adb and a real phone do.
struct FolderPhone {
    // Owns the platform context that AdbTransport resolves its adb executable through.
    AdbFixture fx;
    // The fake tool set; its calls are recorded per tool and read back with argvs().
    FakeTools tools;
    // Host folder that plays the device's root. Device paths are appended to it by host().
    QTemporaryDir storage;

    // The extra keys go to adbFolderScenario to shape the device. Keys used below include shellV2,
    // caseSensitive, shell, stat, execOutCuts and statDelayMs.
    explicit FolderPhone(const QJsonObject &extra = {})
    {
        installFakeAdb(tools, QStringLiteral("platform-tools"));
        auto ctx = fx.platform();
        // Points the platform at the fake tools folder so the transport runs the fake adb, not a
        // system one.
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        setArgs(extra);
    }
    // Replaces the whole scenario, so each call must repeat every key it still wants; realPhone
    // passes shellV2 again for this reason.
    void setArgs(const QJsonObject &extra)
    {
        tools.setScenario(QStringLiteral("platform-tools/adb"), adbFolderScenario(storage.path(), kAdb.id, extra));
    }
    // Device paths start with "/", so plain concatenation gives the host path.
    QString host(const QString &devicePath) const { return storage.path() + devicePath; }
};

QString kmzOf(const QString &root, const QString &uuid)
{
    // A mission's KMZ is named after its own folder. For example, root "/r" and uuid u give
    // "/r/u/u.kmz".
    return QStringLiteral("%1/%2/%2.kmz").arg(root, uuid);
}
QString previewOf(const QString &root, const QString &uuid, const QString &extension)
{
    // Previews live in a map_preview tree beside the missions, one folder per UUID, with the
    // extension varying per file.
    return QStringLiteral("%1/map_preview/%2/%2.%3").arg(root, uuid, extension);
}

// Devices the table of walks runs on.
enum class Layout { mixed, twoFoldersOneUuid, oneFolderTwoSpellings, times, quotedRememberedRoot, removedBetweenLoads };

const QString kUuidD = QStringLiteral("dddddddd-0000-4000-8000-00000000000d");
// Upper-case hex, so sorting by code unit puts it before the lower-case UUIDs.
const QString kUuidE = QStringLiteral("EEEEEEEE-0000-4000-8000-00000000000E");
// A root holding quotes, an apostrophe, a command substitution, backticks and blanks. The tests
// check that no shell acted on it by looking for a PWNED file.
const QString kQuotedRoot = QStringLiteral("/sdcard/My \"drone\" it's $(touch PWNED) `x`/waypoint");

// Fills the phone for one layout. For most layouts v5 and phone.host(kV5Lower) name the same host
// folder, so either form may be used. Times go through at() so both walks see the same stamps.
void lay(const FolderPhone &phone, Layout layout)
{
    const QString v5 = phone.host(kV5Lower);
    const QString v5Upper = phone.host(kV5Upper);
    const QString v4 = phone.host(kV4Upper);
    switch (layout) {
    case Layout::mixed:
        // Mixed has A and B under the lower-case v5 root and C and D under the v4 root. B has both
        // a png and a jpg preview.
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(4), at(1700000300));
        writeFile(phone.host(previewOf(kV5Lower, kUuidA, "png")), "PNG");
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2), at(1700000100));
        writeFile(phone.host(previewOf(kV5Lower, kUuidB, "png")), "PNG");
        writeFile(phone.host(previewOf(kV5Lower, kUuidB, "jpg")), "JPG");
        writeFile(phone.host(kmzOf(kV4Upper, kUuidC)), kmzWithWaypoints(7), at(1700000200));
        writeFile(phone.host(previewOf(kV4Upper, kUuidC, "jpeg")), "JPEG");
        // The KMZ may be a link; tests follow it as [ -f ] does.
        writeFile(v4 + "/elsewhere/real.kmz", kmzWithWaypoints(3), at(1700000400));
        // The link's parent folder must exist before QFile::link can create the link in it.
        QDir().mkpath(v4 + "/" + kUuidD);
        QVERIFY(QFile::link(v4 + "/elsewhere/real.kmz", phone.host(kmzOf(kV4Upper, kUuidD))));
        // Not missions: no KMZ of its own name, no UUID, a file, a hidden folder.
        writeFile(v5 + "/" + kUuidE + "/other.kmz", "x");
        // The UUID in braces is not a bare UUID.
        writeFile(kmzOf(v5, "{" + kUuidC + "}"), "x");
        // One character too long for a UUID.
        writeFile(kmzOf(v5, kUuidC + "0"), "x");
        writeFile(kmzOf(v5, "notes"), "x");
        // A plain file carrying a mission's name, with no folder behind it.
        writeFile(v5 + "/" + kUuidC, "a file named as a mission");
        writeFile(kmzOf(v5, QStringLiteral(".") + kUuidC.mid(1)), "x");
        // A folder whose name holds a newline: a listing printed one line per entry would show a
        // line that looks like C's real folder.
        writeFile(QStringLiteral("%1/x\n%2/%2.kmz").arg(v5, kUuidC), "x");
        // Trailing blank after the UUID.
        writeFile(QStringLiteral("%1/%2 /%2.kmz").arg(v5, kUuidC), "x");
        // map_preview/temp holds no mission and must not add one.
        writeFile(v5 + "/map_preview/temp/temp.jpg", "TMP");
        break;
    case Layout::twoFoldersOneUuid:
        // A case-sensitive storage: "Waypoint" and "waypoint" are two folders holding the same
        // mission; the newer one is listed.
        writeFile(kmzOf(v5Upper, kUuidA), kmzWithWaypoints(1), at(1700000100));
        // A newer copy of A under the lower-case spelling, with 5 waypoints against 1.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(5), at(1700000500));
        writeFile(kmzOf(v5, kUuidB), kmzWithWaypoints(2), at(1700000200));
        writeFile(kmzOf(v5Upper, kUuidC), kmzWithWaypoints(3), at(1700000300));
        // C's preview sits only under the upper-case spelling.
        writeFile(phone.host(previewOf(kV5Upper, kUuidC, "jpg")), "JPG");
        break;
    case Layout::oneFolderTwoSpellings:
        // Both default spellings lead to this one folder: each mission is listed once.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(5), at(1700000500));
        // The preview is placed through the lower-case spelling, which is the same folder.
        writeFile(phone.host(previewOf(kV5Lower, kUuidA, "jpg")), "JPG");
        writeFile(kmzOf(v5, kUuidB), kmzWithWaypoints(2), at(1700000200));
        break;
    case Layout::times:
        // A time the device prints as negative is none: the folder's time, else the epoch.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(2));
        // A's and B's KMZ times are made negative later by stampTimes.
        writeFile(kmzOf(v5, kUuidB), kmzWithWaypoints(2));
        writeFile(kmzOf(v5, kUuidC), QByteArray(), at(1700000100)); // empty: no count
        // A file that is not an archive; both walks must treat it alike.
        writeFile(kmzOf(v5, kUuidD), "not a zip at all", at(1700000200));
        break;
    case Layout::quotedRememberedRoot:
        // A mission under the quoted root, which walk remembers before loading.
        writeFile(phone.host(kmzOf(kQuotedRoot, kUuidA)), kmzWithWaypoints(6), at(1700000300));
        writeFile(phone.host(previewOf(kQuotedRoot, kUuidA, "jpg")), "JPG");
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2), at(1700000100));
        break;
    case Layout::removedBetweenLoads:
        // Both missions are deleted by walk after the first load, then laid again.
        writeFile(kmzOf(v5, kUuidA), kmzWithWaypoints(2), at(1700000100));
        writeFile(kmzOf(v4, kUuidB), kmzWithWaypoints(3), at(1700000200));
        break;
    }
}

void setTime(const QString &path, qint64 unixSeconds)
{
    // Sets access and modification time to the same whole second. Negative seconds give times
    // before the epoch.
    const struct timeval times[2] = {{time_t(unixSeconds), 0}, {time_t(unixSeconds), 0}};
    QCOMPARE(::utimes(QFile::encodeName(path).constData(), times), 0);
}

// Times of folders are set after their contents, which change them.
void stampTimes(const FolderPhone &phone, Layout layout)
{
    // Only the times layout needs stamps.
    if (layout != Layout::times)
        return;
    const QString v5 = phone.host(kV5Lower);
    // A's KMZ is a day before the epoch and its folder is at 1600000000; per the rule in lay, A's
    // mission time falls back to 1600000000.
    setTime(kmzOf(v5, kUuidA), -86400);
    setTime(v5 + "/" + kUuidA, 1600000000);
    setTime(kmzOf(v5, kUuidB), -86400);
    // Both of B's times are negative, so by the same rule B falls back to the epoch.
    setTime(v5 + "/" + kUuidB, -3600);
}

struct WalkOutcome {
    // describe() strings of each mission, in load order.
    QStringList firstLoad;
    QStringList secondLoad;
    // The service's remembered root order after both loads.
    QStringList rootsAfter;
    // adb runs counted for the first load only.
    int adbRuns = 0;
};

// Resets remembered roots, optionally remembers the quoted root for kAdbOther, then loads twice
// through a fresh service. Results are compared between two walks over the same phone.
WalkOutcome walk(FolderPhone &phone, Layout layout, bool folderByFolder)
{
    MissionService::resetForTests();
    if (layout == Layout::quotedRememberedRoot)
        MissionService::rememberPreferredWaypointRoot(kAdbOther, kQuotedRoot);
    AdbTransport adb;
    FolderByFolder slow(adb);
    // The cast gives both branches of the conditional the common DeviceTransport type; without it,
    // FolderByFolder and AdbTransport have no common type.
    DeviceTransport &transport = folderByFolder ? static_cast<DeviceTransport &>(slow) : adb;
    MissionService service(transport, {});
    // Drops earlier runs, including a previous walk's, so adbRuns counts only this walk.
    phone.tools.clearCalls(QStringLiteral("platform-tools/adb"));
    WalkOutcome out;
    out.firstLoad = describe(await(service.loadMissionsForDevice(kAdb)));
    // Read before the second load, so the count covers exactly one load.
    out.adbRuns = int(phone.tools.argvs(QStringLiteral("platform-tools/adb")).size());
    if (layout == Layout::removedBetweenLoads) {
        // Removed on the host between loads, so the second load must notice the missing missions.
        QDir(phone.host(kV5Lower + "/" + kUuidA)).removeRecursively();
        QDir(phone.host(kV4Upper + "/" + kUuidB)).removeRecursively();
    }
    out.secondLoad = describe(await(service.loadMissionsForDevice(kAdb)));
    // Taken after the second load, so it reflects roots remembered by both loads.
    out.rootsAfter = MissionService::orderedWaypointRoots(kAdb);
    if (layout == Layout::removedBetweenLoads)
        lay(phone, layout);
    return out;
}

// The transport's few-runs listing and byte runs, with the bounds of every byte run kept.
class BoundsRecorder : public MissionFolderLister {
public:
    // Only a reference is kept, so the inner transport must outlive the recorder.
    explicit BoundsRecorder(AdbTransport &inner) : m_inner(inner) {}
    QCoro::Task<QList<RootListing>> listMissionFolders(Device d, QStringList roots) override
    {
        // The listing is forwarded untouched and not recorded.
        return m_inner.listMissionFolders(d, roots);
    }
    QCoro::Task<ByteRun> runByteCommand(Device d, QString command, AdbByteReadBounds bounds) override
    {
        // Recorded when the run is requested, before its task runs, so runs holds the requests in
        // call order.
        runs << std::pair{command, bounds};
        return m_inner.runByteCommand(d, command, bounds);
    }
    // Each requested byte command with its bounds, in call order.
    QList<std::pair<QString, AdbByteReadBounds>> runs;

private:
    AdbTransport &m_inner;
};

// Mission i of a table row: its own UUID and its own waypoint count.
QString rowUuid(int i)
{
    // i as eight zero-padded hex digits, so i = 10 gives "0000000a-5555-4000-8000-000000000000".
    // Every i below 2^32 gives its own UUID.
    return QStringLiteral("%1-5555-4000-8000-000000000000").arg(i, 8, 16, QLatin1Char('0'));
}
int rowCount(int i)
{
    // Cycles through 1 to 9. For example, i = 8 gives 9 and i = 9 gives 1.
    return i % 9 + 1;
}

// A sparse file of that many bytes: listed at its size, costing no disk.
void writeSparse(const QString &path, qint64 size)
{
    // Parent folders are made first, because a QFile open does not create them.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // resize extends the file without writing data, so the listing sees the full size.
    QVERIFY(file.resize(size));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC marks an AddressSanitizer build with this macro.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature instead.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
// Compilers with neither marker count as unsanitized.
constexpr bool kSanitized = false;
#endif
} // namespace

// Lets Layout be a QTest column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Layout)

// The catalogue over the real AdbTransport and the fake adb serving a folder as the device.
class MissionCatalogueAdbTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs this before each test function and each data row, so one test's remembered root
    // cannot change another's root order.
    void init() { MissionService::resetForTests(); }

    // The walk in a few runs gives what the walk folder by folder gives, field by field, with
    // the same roots remembered, on the same devices.
    void fewRunsWalkMatchesFolderWalk_data()
    {
        // Each row is a layout plus the extra scenario keys for the fake device.
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<QJsonObject>("device");
        const QJsonObject plain;
        QTest::newRow("mixed") << Layout::mixed << plain;
        // shellV2 false runs the fake as a daemon without the shell protocol.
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
    void fewRunsWalkMatchesFolderWalk()
    {
        QFETCH(Layout, layout);
        QFETCH(QJsonObject, device);
        // One phone serves both walks. walk restores what it deletes, and stampTimes is applied
        // again before the second walk.
        FolderPhone phone(device);
        lay(phone, layout);
        stampTimes(phone, layout);

        // The folder-by-folder walk runs first and gives the reference results.
        const WalkOutcome folderWalk = walk(phone, layout, true);
        // Stamped again, so the few-runs walk starts from the same times the folder walk saw.
        stampTimes(phone, layout);
        const WalkOutcome fewRuns = walk(phone, layout, false);
        // A non-empty first load keeps the comparisons below from passing on two empty lists.
        QVERIFY(!folderWalk.firstLoad.isEmpty());
        QCOMPARE(fewRuns.firstLoad, folderWalk.firstLoad);
        QCOMPARE(fewRuns.secondLoad, folderWalk.secondLoad);
        QCOMPARE(fewRuns.rootsAfter, folderWalk.rootsAfter);
        // One listing and one stream of KMZs.
        QCOMPARE(fewRuns.adbRuns, 2);
        // The folder walk must cost more than four runs per mission; four listed missions, for
        // example, would need over 16.
        QVERIFY(folderWalk.adbRuns > 4 * folderWalk.firstLoad.size());
        // No file named PWNED anywhere in the storage, and none in the fixture's working
        // directory: the quoted root's substitution and backticks ran as no command.
        QDirIterator pwned(phone.storage.path(), QStringList{"PWNED"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(!pwned.hasNext());
        QVERIFY(!QFile::exists(phone.fx.cwd() + "/PWNED"));
    }

    // Hundreds of missions: one listing and one stream, every field as the folder gives it.
    void manyMissionsInFewRuns()
    {
        // Devices without extra keys are case-insensitive, so both default spellings reach one
        // folder.
        FolderPhone phone;
        // With 450 names, the stream command must still fit within adb::kMaxCommandBytes.
        constexpr int kCount = 450; // beyond one share of a device tool's arguments
        // Cycles with period four, and every fourth mission (i % 4 == 3) gets no preview.
        const QStringList extensions{"jpg", "jpeg", "png", QString()};
        QStringList expected;
        // Built from the highest index down, whose time is newest, so expected is newest first,
        // the order the load is compared in.
        for (int i = kCount - 1; i >= 0; --i) {
            const QString uuid = QStringLiteral("%1-0000-4000-8000-000000000000").arg(i, 8, 16, QLatin1Char('0'));
            const QString extension = extensions.at(i % extensions.size());
            // Waypoint counts cycle 1 to 9, the same as rowCount.
            writeFile(phone.host(kmzOf(kV5Lower, uuid)), kmzWithWaypoints(i % 9 + 1), at(1700000000 + i));
            if (!extension.isEmpty())
                writeFile(phone.host(previewOf(kV5Lower, uuid, extension)), "IMG");
            // Storage is case-insensitive: the first default spelling finds the folder.
            Mission m{uuid, kmzOf(kV5Upper, uuid), std::nullopt, at(1700000000 + i), !extension.isEmpty(), i % 9 + 1,
                      std::nullopt};
            // Preview paths are expected under the upper-case spelling, like the KMZ paths.
            if (!extension.isEmpty())
                m.previewPath = previewOf(kV5Upper, uuid, extension);
            expected << describe(m);
        }
        AdbTransport transport;
        MissionService service(transport, {});
        QCOMPARE(describe(await(service.loadMissionsForDevice(kAdb))), expected);
        const QList<QStringList> runs = phone.tools.argvs(QStringLiteral("platform-tools/adb"));
        QCOMPARE(runs.size(), 2); // the listing, then one stream of every KMZ
        // The two run side by side.
        QStringList kinds{runs.value(0).value(2), runs.value(1).value(2)};
        // The two runs run concurrently, so their recorded order is sorted before comparing.
        // Argument 2 is the adb subcommand.
        std::sort(kinds.begin(), kinds.end());
        QCOMPARE(kinds, (QStringList{"exec-out", "shell"}));
        // Argument 3 is the command text sent to the device, bounded in UTF-8 bytes.
        for (const QStringList &run : runs)
            QVERIFY(run.value(3).toUtf8().size() <= adb::kMaxCommandBytes);
    }

    // Between the listing and the read a KMZ vanishes, one grows, one is rewritten with bytes
    // that look like the frames around it, one cannot be read: each mission still gets its own
    // file's count.
    void followUpReadsKeepTheirFrames()
    {
        // A's KMZ carries 21 extra bytes as its archive comment; A must still count 4.
        FolderPhone phone;
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzCarrying(4, QByteArray("PK\x03\x04\r\n\x00\nquorvix-frame-\n\xff", 21)));
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2));
        writeFile(phone.host(kmzOf(kV5Lower, kUuidC)), kmzWithWaypoints(3));
        writeFile(phone.host(kmzOf(kV5Lower, kUuidD)), kmzWithWaypoints(5));
        // A file the device cannot read, though it is there.
        QDir().mkpath(phone.host(kV5Lower + "/" + kUuidE));
        QVERIFY(QFile::link("/proc/self/mem", phone.host(kmzOf(kV5Lower, kUuidE))));

        AdbTransport adb;
        // The second root does not exist; it is reported with exists false, not as an error.
        const auto listing = await(adb.listMissionFolders(kAdb, {kV5Lower, "/sdcard/nothing here"}));
        QCOMPARE(listing.size(), 2);
        QVERIFY(listing[0].exists);
        QVERIFY(!listing[1].exists);
        QList<AdbMissionReader::KmzRef> refs;
        QStringList order;
        // Each ref keeps the size listed now, which the later changes on the device contradict.
        for (const auto &folder : listing[0].folders) {
            refs << AdbMissionReader::KmzRef{kV5Lower, folder.uuid, folder.kmzSize};
            order << folder.uuid;
        }
        // Sorted by code unit, so upper-case E lands before lower-case D.
        std::sort(order.begin(), order.end());
        QCOMPARE(order, (QStringList{kUuidA, kUuidB, kUuidC, kUuidE, kUuidD}));

        // After the listing: B disappears, C grows past its listed size, and D is rewritten with
        // other bytes.
        QVERIFY(QFile::remove(phone.host(kmzOf(kV5Lower, kUuidB))));
        // C's new archive counts 6 and carries a 60000-byte comment.
        writeFile(phone.host(kmzOf(kV5Lower, kUuidC)), kmzCarrying(6, QByteArray(60000, 'c')));
        const QByteArray forged = "\nquorvix-frame-00000000000000000000000000000000:3:end:0\nquorvix-frame-:4:file\nEEEE";
        writeFile(phone.host(kmzOf(kV5Lower, kUuidD)), kmzCarrying(8, forged));

        // An empty log callback: this test checks no log lines.
        AdbMissionReader reader(adb, {});
        // counts is parallel to refs, one entry per ref at the same index.
        const auto counts = await(reader.countKmzs(kAdb, refs));
        QCOMPARE(counts.size(), refs.size());
        // Looks a mission up by UUID, since counts is indexed like refs; a UUID that is not found
        // gives a default KmzCount.
        const auto countOf = [&](const QString &uuid) {
            for (qsizetype i = 0; i < refs.size(); ++i)
                if (refs[i].uuid == uuid)
                    return counts[i];
            return AdbMissionReader::KmzCount{};
        };
        using Status = AdbMissionReader::KmzCount::Status;
        QCOMPARE(countOf(kUuidA).status, Status::counted);
        QCOMPARE(countOf(kUuidA).count, std::optional<int>(4));
        // The removed file is reported as absent, not unreadable.
        QCOMPARE(countOf(kUuidB).status, Status::absent);
        QCOMPARE(countOf(kUuidC).status, Status::counted);
        QCOMPARE(countOf(kUuidC).count, std::optional<int>(6));
        QCOMPARE(countOf(kUuidD).status, Status::counted);
        // The rewritten D counts 8, its new archive, despite the frame-like bytes in its comment.
        QCOMPARE(countOf(kUuidD).count, std::optional<int>(8));
        QCOMPARE(countOf(kUuidE).status, Status::unreadable);
        // The detail for the unreadable file names its UUID.
        QVERIFY(countOf(kUuidE).detail.contains(kUuidE));
        // The listing, the read by name, and one more for what it could not confirm.
        QCOMPARE(phone.tools.argvs(QStringLiteral("platform-tools/adb")).size(), 3);
    }

    // A writer on the device while the read runs: one KMZ grows after its size was taken,
    // another is rewritten with as many bytes after it was read. No mission gets a count that
    // is not its file's; the missions read before the change need no second read.
    void kmzsChangingDuringTheRead()
    {
        FolderPhone phone;
        // The order the fake device lists in, which the refs must follow; D comes after E.
        const QStringList uuids{kUuidA, kUuidB, kUuidC, kUuidE, kUuidD}; // the device's listing order
        // E's size is that of a 9-waypoint KMZ plus 100 bytes, so a 4-waypoint archive padded to
        // it and a 7-waypoint one padded to it have equal sizes.
        const qsizetype sizeE = kmzWithWaypoints(9).size() + 100;
        // Mission i gets i + 1 waypoints except E: A 1, B 2, C 3, D 5.
        for (qsizetype i = 0; i < uuids.size(); ++i)
            writeFile(phone.host(kmzOf(kV5Lower, uuids[i])),
                      uuids[i] == kUuidE ? kmzPaddedTo(4, sizeE) : kmzWithWaypoints(int(i) + 1));
        AdbTransport adb;
        const auto listing = await(adb.listMissionFolders(kAdb, {kV5Lower}));
        QList<AdbMissionReader::KmzRef> refs;
        for (const auto &folder : listing.value(0).folders)
            refs << AdbMissionReader::KmzRef{kV5Lower, folder.uuid, folder.kmzSize};
        QStringList listed;
        for (const auto &ref : refs)
            listed << ref.uuid;
        QCOMPARE(listed, uuids);

        // The device's cat, once: C grows before the read, then E is rewritten as a KMZ of
        // another count and the same size.
        const QString tools = QFileInfo(phone.tools.toolPath(QStringLiteral("platform-tools/adb"))).absolutePath()
                              + QStringLiteral("/adb-device-tools");
        // A marker file: the wrapper acts only while it exists and removes it, so the change
        // happens on the first cat only.
        const QString once = tools + QStringLiteral("/writer-once");
        writeFile(once, "");
        QTemporaryDir staged;
        const QByteArray grownC = kmzCarrying(9, QByteArray(5000, 'c'));
        const QByteArray sameSizeE = kmzPaddedTo(7, sizeE);
        QCOMPARE(sameSizeE.size(), sizeE);
        writeFile(staged.filePath("c"), grownC);
        writeFile(staged.filePath("e"), sameSizeE);
        // The fake device's cat is replaced by a wrapper. With the marker present it removes the
        // marker, puts grown C in place, runs the real cat while keeping its status, then puts the
        // same-size E in place and exits with that status. Otherwise it hands off to the real cat.
        QVERIFY(QFile::remove(tools + QStringLiteral("/cat")));
        writeFile(tools + QStringLiteral("/cat"),
                  QStringLiteral("#!/bin/sh\nif [ -f '%1' ]; then rm '%1'; /bin/cp '%2' '%3'\n"
                                 "/bin/cat \"$@\"; s=$?; /bin/cp '%4' '%5'; exit $s; fi\nexec /bin/cat \"$@\"\n")
                      .arg(once, staged.filePath("c"), phone.host(kmzOf(kV5Lower, kUuidC)), staged.filePath("e"),
                           phone.host(kmzOf(kV5Lower, kUuidE)))
                      .toUtf8());
        // The wrapper must be executable for the device shell to run it.
        QVERIFY(QFile::setPermissions(tools + QStringLiteral("/cat"), QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner));
        // Drops the listing's run, so only the reader's runs are counted.
        phone.tools.clearCalls(QStringLiteral("platform-tools/adb"));

        AdbMissionReader reader(adb, {});
        const auto counts = await(reader.countKmzs(kAdb, refs));
        // The marker is gone, so the wrapper did act.
        QVERIFY(!QFile::exists(once));
        QCOMPARE(counts.size(), refs.size());
        // Expected in listing order: A 1, B 2, C 9 (grown), E 7 (rewritten), D 5.
        const QList<std::optional<int>> expected{1, 2, 9, 7, 5};
        for (qsizetype i = 0; i < refs.size(); ++i) {
            QCOMPARE(counts[i].status, AdbMissionReader::KmzCount::Status::counted);
            QCOMPARE(counts[i].count, expected[i]);
        }
        const QList<QStringList> runs = phone.tools.argvs(QStringLiteral("platform-tools/adb"));
        // A stream and then one follow-up read.
        QCOMPARE(runs.size(), 2);
        // The follow-up names C and E but not A or B, whose read was not touched by the change.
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
        // B's KMZ links to a file the device cannot read.
        QVERIFY(QFile::link("/proc/self/mem", phone.host(kmzOf(kV5Lower, kUuidB))));
        QStringList log;
        AdbTransport transport;
        MissionService service(transport, [&](const QString &line) { log << line; });
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 2);
        // A, stamped 1700000300, comes before C, stamped 1700000100.
        QCOMPARE(missions[0].uuid, kUuidA);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(4));
        QCOMPARE(missions[1].uuid, kUuidC);
        // Exactly one log line, for B alone.
        QCOMPARE(log.size(), 1);
        // The line names the path under the upper-case spelling, the one the case-insensitive
        // storage was found under, and the device's exit status.
        QCOMPARE(log[0], "[Missions] skipped " + kmzOf(kV5Upper, kUuidB) + ": Cannot read " + kmzOf(kV5Upper, kUuidB)
                             + " on the device (status 1)");
        // That spelling is remembered first for the next load.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV5Upper);
    }

    // A stream beside the listing that breaks off costs one more read, nothing else.
    void brokenStreamIsReadAgain()
    {
        FolderPhone phone;
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(4), at(1700000300));
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2), at(1700000100));
        // Starts from the folder scenario so that commands matched by no rule still behave as the
        // folder.
        QJsonObject scenario = adbFolderScenario(phone.storage.path(), kAdb.id);
        // Only the stream of whole roots names a second root.
        scenario.insert("rules", QJsonArray{QJsonObject{{"matchRegex", "; a 1 '"}, {"stdout", "quorvix-frame-"}, {"exit", 0}}});
        // Commands matching the rule print only a frame prefix and exit 0, a stream that ends
        // early. The listing and other commands are served normally.
        phone.tools.setScenario(QStringLiteral("platform-tools/adb"), scenario);
        AdbTransport transport;
        MissionService service(transport, {});
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 2);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(4));
        QCOMPARE(missions[1].waypointCount, std::optional<int>(2));
        // Listing, broken stream, and one re-read.
        QCOMPARE(phone.tools.argvs(QStringLiteral("platform-tools/adb")).size(), 3);
    }

    // The device that stops answering the listing, or whose listing is cut short, fails the load.
    void deviceFailureFailsTheLoad_data()
    {
        QTest::addColumn<QString>("matchRegex");
        QTest::addColumn<QString>("stdoutText");
        QTest::addColumn<int>("exitCode");
        // The regex matches the listing command. This row's output has the start of a root and one
        // mission but no end of the listing.
        QTest::newRow("listing cut short") << "quorvix-list-end" << "quorvix-root:0\nm " + kUuidA + " -\n" << 0;
        // This row's output is an error, with exit status 1.
        QTest::newRow("listing refused") << "quorvix-list-end" << "error: device offline\n" << 1;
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
        // Either way the load fails with ProcessError and returns no partial list.
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(service.loadMissionsForDevice(kAdb)));
        // A failed load leaves the remembered roots at their defaults.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb), MissionService::defaultWaypointRootsForDevice(kAdb));
    }

    void listsReadsAndOverwrites()
    {
        AdbFixture fx;
        FakeTools tools;
        QTemporaryDir device;
        // A shorter setup: the fixture installs the fake adb over the folder directly.
        fx.useFakeAdbFolder(tools, device.path(), kAdb.id);

        const QString v5 = device.path() + kV5Lower;
        const QString v4 = device.path() + kV4Upper;
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(v5, kUuidA), kmzWithWaypoints(4), at(1700000300));
        writeFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(v5, kUuidA), "PNG");
        // A cached temp preview that the invalidation below must remove.
        writeFile(v5 + "/map_preview/temp/temp.jpg", "TMP");
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(v4, kUuidB), kmzWithWaypoints(2), at(1700000100));
        // Names that must not become missions, nor reach the device shell as code.
        writeFile(QStringLiteral("%1/x\n%2/%2.kmz").arg(v5, kUuidC), "x");
        // A newline at the end of the folder name.
        writeFile(QStringLiteral("%1/%2\n/%2.kmz").arg(v5, kUuidC), "x");
        // A folder named as a command substitution; the PWNED checks below show it never ran.
        writeFile(QStringLiteral("%1/$(touch PWNED)/%2.kmz").arg(v5, kUuidC), "x");
        // Dots before the UUID, so the name is not a bare UUID.
        writeFile(QStringLiteral("%1/..%2/%2.kmz").arg(v5, kUuidC), "x");

        AdbTransport transport;
        MissionService service(transport, {});
        QList<Mission> missions;
        // A thrown error fails the test with its message, instead of escaping the slot.
        try {
            missions = await(service.loadMissionsForDevice(kAdb));
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QCOMPARE(missions.size(), 2);
        QCOMPARE(missions[0].uuid, kUuidA);
        QCOMPARE(missions[0].waypointCount, std::optional<int>(4));
        // Modified time comes from the KMZ's stamp.
        QCOMPARE(missions[0].modified, at(1700000300));
        // Storage is case-insensitive: the folder is found under its first spelling, once.
        QCOMPARE(missions[0].missionPath, QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidA));
        QCOMPARE(missions[0].previewPath, QStringLiteral("%1/map_preview/%2/%2.png").arg(kV5Upper, kUuidA));
        QCOMPARE(missions[1].uuid, kUuidB);
        // B has no preview under either root.
        QVERIFY(!missions[1].previewAvailable);
        // The preview is read back with its stored bytes.
        QCOMPARE(await(service.loadPreviewBytes(kAdb, missions[0])), std::optional<QByteArray>("PNG"));
        QDirIterator it(device.path(), QStringList{"PWNED"}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(!it.hasNext());
        QVERIFY(!QFile::exists(fx.cwd() + "/PWNED"));

        QTemporaryDir local;
        const QString downloaded = local.filePath("a.kmz");
        // Downloads A's KMZ to a local path; the file must hold the original archive.
        await(service.downloadMissionKmz(kAdb, downloaded, missions[0]));
        QFile in(downloaded);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), kmzWithWaypoints(4));

        const QString newKmz = local.filePath("new.kmz");
        const QString newJpg = local.filePath("new.jpg");
        writeFile(newKmz, kmzWithWaypoints(9));
        writeFile(newJpg, "NEWJPG");
        // Overwrites A's KMZ with a 9-waypoint archive.
        await(service.uploadMissionKmz(kAdb, newKmz, missions[0], true));
        // Uploads a jpg preview for A; afterwards the png is gone.
        await(service.uploadMissionPreview(kAdb, newJpg, missions[0], true));
        // Removes the shared temp preview.
        await(service.invalidateWaypointPreviewTempCache(kAdb, missions[0]));
        await(service.touchWaypointRootsForMission(kAdb, missions[0]));
        QVERIFY(QFile::exists(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(v5, kUuidA)));
        QVERIFY(!QFile::exists(QStringLiteral("%1/map_preview/%2/%2.png").arg(v5, kUuidA)));
        QVERIFY(!QFile::exists(v5 + "/map_preview/temp/temp.jpg"));

        // Loads A alone from the lower-case root; the new count and a newer time show the
        // overwrite reached the device.
        const std::optional<Mission> again = await(service.loadMissionByUuid(kAdb, kUuidA, kV5Lower));
        QVERIFY(again);
        QCOMPARE(again->waypointCount, std::optional<int>(9));
        QVERIFY(again->modified > at(1700000300));
    }

    void realPhone_data()
    {
        // Each row runs with or without the shell protocol.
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
        // Binary preview bytes that must come back unchanged in both shell modes.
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
        // The KMZ bytes also come back unchanged.
        QCOMPARE(await(service.loadMissionKmzBytes(kAdb, missions[0])).value_or("<absent>"), kmz);
        // Listed once again on the next load, from the remembered root.
        QCOMPARE(await(service.loadMissionsForDevice(kAdb)).size(), 2);

        // A download that breaks off leaves the user's file as it was.
        QTemporaryDir local;
        // The user's existing file, which a failed download must not touch.
        const QString mine = local.filePath("mine.kmz");
        writeFile(mine, "the user's file");
        // The whole scenario is replaced, so shellV2 is repeated. The transfer now fails after 10
        // bytes.
        phone.setArgs(QJsonObject{{"shellV2", shellV2}, {"failTransferAfterBytes", 10}});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(service.downloadMissionKmz(kAdb, mine, missions[0])));
        // After the failure the file still holds its old text.
        QCOMPARE(readAll(mine), QByteArray("the user's file"));
        // Restores a working transfer, so the next download overwrites the file.
        phone.setArgs(QJsonObject{{"shellV2", shellV2}});
        await(service.downloadMissionKmz(kAdb, mine, missions[0]));
        QCOMPARE(readAll(mine), kmz);
    }

    // What real devices and links do to the few-runs read, each row a device (the fake adb over
    // its device shell and tool set) with missions under two roots: every mission is listed,
    // with its own count or none; only the missions a failure touched lose their count; the
    // runs and the peak memory stay within the row's bounds.
    // Four dense files on one phone, counted by the listing's workers at once: each is refused
    // as over the node budget, and together they stay within the parses' shared reserve.
    void denseFilesOnOnePhoneStayWithinMemory()
    {
        FolderPhone phone(QJsonObject{});
        // One dense route archive, written four times, that the count refuses as over its node
        // budget.
        const QByteArray dense =
            KmzBuilder().add(QStringLiteral("wpmz/waylines.wpml"), KmzBuilder::denseRoute(67000000)).build();
        for (int i = 0; i < 4; ++i)
            writeFile(phone.host(kmzOf(kV5Lower, rowUuid(i))), dense, at(1700000000 + i));
        // An empty comment leaves the archive unchanged: a plain 3-waypoint KMZ.
        writeFile(phone.host(kmzOf(kV5Lower, rowUuid(4))), kmzCarrying(3, {}), at(1700000100));
        AdbTransport transport;
        MissionService service(transport, [](const QString &) {});
        // Reports whether peak memory can be measured here; when it cannot, the bound below is
        // skipped.
        const bool measured = resetPeakMemory();
        const double before = peakMemoryMiB();
        // A longer wait for the dense parses.
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb), 180000);
        const double peak = peakMemoryMiB() - before;
        QCOMPARE(missions.size(), 5);
        for (const Mission &mission : missions)
            QCOMPARE(mission.waypointCount, mission.uuid == rowUuid(4) ? std::optional<int>(3) : std::nullopt);
        // The peak is taken above the memory at the start of the load. Under the sanitizer it
        // means nothing.
        if (measured && !kSanitized)
            QVERIFY2(peak < 600, qPrintable(QStringLiteral("%1 MiB").arg(peak)));
    }

    void readsCostOnlyTheirOwnMissions_data()
    {
        QTest::addColumn<QJsonObject>("device");
        QTest::addColumn<int>("v5Missions");
        QTest::addColumn<int>("v4Missions");
        // Sizes of sparse KMZs added under v5; they get no count.
        QTest::addColumn<QList<qint64>>("hugeKmzs"); // sparse KMZs beside the v5 missions
        // Whether v4 missions keep their counts; a failure touching them clears them.
        QTest::addColumn<bool>("v4Counted");
        // Upper bound on adb runs for the whole load.
        QTest::addColumn<int>("maxRuns");
        QTest::addColumn<int>("maxPeakMiB"); // above the memory at the start of the load
        QTest::addColumn<int>("paddingBytes"); // carried by every KMZ
        const QJsonObject toybox;
        // A cut applied to the stream command, matched by its text.
        const QJsonObject cutStream{{"matchRegex", "; a "}, {"after", ":data:"}, {"occurrence", 2}, {"extraBytes", 300}};
        // 1500 missions each carrying 60000 bytes of padding: about 90 MB in all.
        QTest::newRow("toybox tools, a 90 MB catalogue")
            << toybox << 1000 << 500 << QList<qint64>{} << true << 24 << 75 << 60000;
        // Three sparse 900 MB KMZs under the mksh shell.
        QTest::newRow("mksh's 32-bit arithmetic, three 900 MB KMZs in one section")
            << QJsonObject{{"shell", "/bin/mksh"}} << 30 << 10 << QList<qint64>{900000000, 900000000, 900000000} << true
            << 3 << 60 << 0;
        QTest::newRow("no stat") << QJsonObject{{"stat", "none"}} << 30 << 10 << QList<qint64>{} << true << 2 << 60 << 0;
        QTest::newRow("stat without -L, mksh")
            << QJsonObject{{"stat", "withoutL"}, {"shell", "/bin/mksh"}} << 30 << 10 << QList<qint64>{} << true << 2 << 60 << 0;
        QTest::newRow("a 300 MB KMZ") << toybox << 49 << 1 << QList<qint64>{300000000} << true << 3 << 60 << 0;
        QTest::newRow("adb killed mid-stream")
            << QJsonObject{{"execOutCuts", QJsonArray{cutStream}}} << 30 << 30 << QList<qint64>{} << true << 3 << 60 << 0;
        QJsonObject cutRead{{"matchRegex", "; l "}, {"after", ":data:"}, {"extraBytes", 300}, {"how", "closed"}};
        // Adds a cut to the follow-up read by name, so v4's missions lose their counts.
        QTest::newRow("a cut follow-up read")
            << QJsonObject{{"execOutCuts", QJsonArray{cutStream, cutRead}}} << 30 << 30 << QList<qint64>{} << false << 3
            << 60 << 0;
        QTest::newRow("endless exec-out")
            << QJsonObject{{"execOutEndless", "; a "}} << 30 << 10 << QList<qint64>{} << true << 4 << 100 << 0;
        // The 5000-mission slow row runs only without the sanitizer.
        if (!kSanitized)
            QTest::newRow("5,000 missions on a slowed device")
                << QJsonObject{{"catDelayMs", 1000}} << 4000 << 1000 << QList<qint64>{} << true << 2 << 80 << 0;
    }
    void readsCostOnlyTheirOwnMissions()
    {
        QFETCH(QJsonObject, device);
        QFETCH(int, v5Missions);
        QFETCH(int, v4Missions);
        QFETCH(QList<qint64>, hugeKmzs);
        QFETCH(bool, v4Counted);
        QFETCH(int, maxRuns);
        QFETCH(int, maxPeakMiB);
        QFETCH(int, paddingBytes);
        // Rows that need mksh are skipped where it is not installed.
        if (device.value("shell").toString() == "/bin/mksh" && !QFileInfo::exists("/bin/mksh"))
            QSKIP("mksh is not installed (scripts/setup --test)");
        FolderPhone phone(device);
        QHash<QString, std::optional<int>> expected;
        QList<QByteArray> kmzs;
        // One archive per count from 1 to rowCount(8) = 9, built once and shared by all missions.
        for (int count = 1; count <= rowCount(8); ++count)
            kmzs << kmzCarrying(count, QByteArray(paddingBytes, 'p'));
        for (int i = 0; i < v5Missions + v4Missions; ++i) {
            // The first v5Missions indices go under v5, the rest under v4.
            const bool v5 = i < v5Missions;
            writeFile(phone.host(kmzOf(v5 ? kV5Lower : kV4Upper, rowUuid(i))), kmzs.at(rowCount(i) - 1),
                      at(1700000000 + i));
            // Missions are expected to carry rowCount(i) unless they are on v4 and v4Counted is
            // false.
            expected.insert(rowUuid(i), v5 || v4Counted ? std::optional<int>(rowCount(i)) : std::nullopt);
        }
        for (qsizetype h = 0; h < hugeKmzs.size(); ++h) {
            // h as 12 zero-padded decimal digits, e.g. h = 2 gives
            // "ffffffff-5555-4000-8000-000000000002".
            const QString uuid = QStringLiteral("ffffffff-5555-4000-8000-%1").arg(h, 12, 10, QLatin1Char('0'));
            writeSparse(phone.host(kmzOf(kV5Lower, uuid)), hugeKmzs.at(h));
            expected.insert(uuid, std::nullopt);
        }

        QStringList log;
        AdbTransport transport;
        MissionService service(transport, [&](const QString &line) { log << line; });
        const bool measured = resetPeakMemory();
        const double before = peakMemoryMiB();
        QList<Mission> missions;
        try {
            missions = await(service.loadMissionsForDevice(kAdb), 180000);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        const double peak = peakMemoryMiB() - before;

        QHash<QString, std::optional<int>> got;
        for (const Mission &mission : missions)
            got.insert(mission.uuid, mission.waypointCount);
        // The sizes match first, so no mission is missing or extra.
        QCOMPARE(got.size(), expected.size());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(got.value(it.key()) == it.value(), qPrintable(it.key()));
        const qsizetype runs = phone.tools.argvs(QStringLiteral("platform-tools/adb")).size();
        // Failures print the actual run count.
        QVERIFY2(runs <= maxRuns, qPrintable(QString::number(runs)));
        // The address sanitizer keeps freed memory in quarantine: the peak means nothing there.
        if (measured && !kSanitized)
            QVERIFY2(peak <= maxPeakMiB, qPrintable(QStringLiteral("%1 MiB").arg(peak)));
        // A byte read's bytes never become a log line.
        for (const QString &line : log)
            QVERIFY2(!line.contains(QChar(0)) && !line.contains(QLatin1String("zzzz")), qPrintable(line.left(200)));
    }

    // Each byte run is bounded by what it asks for: the stream by the device's bound, a read
    // by name by its listed bytes; no byte for a while ends any of them.
    void byteRunsAreBoundedByWhatTheyAsk()
    {
        // The stream is cut after its data starts, which forces a follow-up read by name.
        FolderPhone phone(QJsonObject{{"execOutCuts", QJsonArray{QJsonObject{{"matchRegex", "; a "}, {"after", ":data:"}}}}});
        qint64 listed = 0;
        for (int i = 0; i < 20; ++i) {
            const QByteArray kmz = kmzCarrying(rowCount(i), QByteArray(50000, 'p'));
            writeFile(phone.host(kmzOf(kV5Lower, rowUuid(i))), kmz);
            // listed sums the sizes of the 20 KMZs, just over 50000 bytes each, so about 1 MB.
            listed += kmz.size();
        }
        AdbTransport adb;
        BoundsRecorder recorder(adb);
        AdbMissionReader reader(recorder, {});
        const auto perRoot = await(reader.missionsOfRoots(kAdb, {kV5Lower}));
        QCOMPARE(perRoot.value(0).size(), 20);
        for (const auto &listedMission : perRoot.value(0))
            QVERIFY(listedMission.mission.waypointCount);
        // The stream, then one read by name.
        QCOMPARE(recorder.runs.size(), 2);
        const AdbByteReadBounds stream = recorder.runs[0].second;
        // The stream's command text marks it as a stream.
        QVERIFY(recorder.runs[0].first.contains("; a 0 "));
        // The stream's timeout is 12 s plus 32 s.
        QCOMPARE(stream.timeout, std::chrono::milliseconds(12000 + 32000));
        // The stream's byte cap lies above kStreamBytes and below twice that.
        QVERIFY(stream.maxBytes > AdbMissionReader::kStreamBytes && stream.maxBytes < 2 * AdbMissionReader::kStreamBytes);
        const AdbByteReadBounds byName = recorder.runs[1].second;
        QVERIFY(recorder.runs[1].first.contains("; l 0 "));
        // The read by name is allowed 12 s plus the time to move the listed bytes at
        // adb_timing::minBytesPerSecond, in milliseconds.
        QCOMPARE(byName.timeout, std::chrono::milliseconds(12000 + listed * 1000 / adb_timing::minBytesPerSecond));
        for (const auto &[command, bounds] : recorder.runs)
            QCOMPARE(bounds.progressTimeout, std::chrono::milliseconds(12000));
    }

    // A byte read whose adb dies: the error names the command and how many bytes came, never
    // the bytes.
    void failedByteReadNamesItsBytes()
    {
        FolderPhone phone(QJsonObject{
            {"execOutCuts", QJsonArray{QJsonObject{{"matchRegex", "cat"}, {"after", "PK"}, {"extraBytes", 40}}}}});
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(4));
        AdbTransport transport;
        try {
            await(transport.readFileBytes(kAdb, kmzOf(kV5Lower, kUuidA)));
            QFAIL("the read did not fail");
        } catch (const ProcessError &error) {
            // The error reports that count, not the bytes.
            QVERIFY2(error.text().contains(QLatin1String("ADB exec-out failed after 42 bytes of output")),
                     qPrintable(error.text()));
        }
    }

    // A storage whose every file status takes 1-3 ms (Android's FUSE layer): the listing takes
    // far longer than the command bound, and as it prints a line per mission, all are listed.
    void slowStorageListsEveryMission()
    {
        // Each file status waits 1 to 3 ms on the fake device.
        FolderPhone phone(QJsonObject{{"statDelayMs", QJsonArray{1, 3}}});
        constexpr int kCount = 2000;
        for (int i = 0; i < kCount; ++i) {
            // A one-byte KMZ and a preview for each of the 2000 missions.
            writeFile(phone.host(kmzOf(kV5Lower, rowUuid(i))), "K", at(1700000000 + i));
            writeFile(phone.host(previewOf(kV5Lower, rowUuid(i), "jpg")), "J");
        }
        AdbTransport adb;
        QElapsedTimer took;
        took.start();
        // A long, scaled wait: the listing takes far longer than one command bound.
        const auto listing = await(adb.listMissionFolders(kAdb, {kV5Lower}), scaledMs(120000));
        qInfo("listed in %lld ms", took.elapsed());
        QCOMPARE(listing.size(), 1);
        const auto &folders = listing.at(0).folders;
        QCOMPARE(folders.size(), kCount);
        QSet<QString> uuids;
        for (const auto &folder : std::as_const(folders)) {
            uuids.insert(folder.uuid);
            // Each size is the single byte written.
            QCOMPARE(folder.kmzSize, std::optional<qint64>(1));
            QVERIFY(folder.previewPath);
        }
        QCOMPARE(uuids.size(), kCount);
        for (const auto &folder : folders)
            if (folder.uuid == rowUuid(kCount - 1))
                QCOMPARE(folder.kmzModified, std::optional<QDateTime>(at(1700000000 + kCount - 1)));
        // All 2000 come from a single adb run.
        QCOMPARE(phone.tools.argvs(QStringLiteral("platform-tools/adb")).size(), 1);
    }

    // A listing whose device stops answering keeps the roots it got through and leaves the rest
    // out, logged; one that got through none fails.
    void stalledListingKeepsFinishedRoots_data()
    {
        QTest::addColumn<QString>("stallAfter");
        // One entry per root, with its UUIDs sorted and joined by a blank.
        QTest::addColumn<QStringList>("kept"); // the UUIDs of each root, "|" between roots; empty: fails
        // Stalls once the second root begins: the first root's A and B are kept, and the other two
        // roots are empty.
        QTest::newRow("in the second root") << "quorvix-root:1" << QStringList{kUuidA + " " + kUuidB, "", ""};
        // Stalls in the first root: nothing got through, so the listing fails.
        QTest::newRow("in the first root") << "quorvix-root:0" << QStringList{};
    }
    void stalledListingKeepsFinishedRoots()
    {
        QFETCH(QString, stallAfter);
        QFETCH(QStringList, kept);
        // A fake clock, so the 12 s progress bound passes without real waiting.
        FakeClock clock;
        ScopedClock scoped(&clock);
        // The fake shell stops answering after printing the marker named in stallAfter.
        FolderPhone phone(QJsonObject{{"shellStallAfter", stallAfter}});
        writeFile(phone.host(kmzOf(kV5Lower, kUuidA)), kmzWithWaypoints(1), at(1700000100));
        writeFile(phone.host(kmzOf(kV5Lower, kUuidB)), kmzWithWaypoints(2), at(1700000200));
        writeFile(phone.host(kmzOf(kV4Upper, kUuidC)), kmzWithWaypoints(3), at(1700000300));
        const QStringList roots{kV5Lower, kV4Upper, QStringLiteral("/sdcard/none")};
        AdbTransport adb;
        // Shared with the coroutine, which may finish after this frame checks it.
        struct Outcome {
            bool done = false;
            QList<MissionFolderLister::RootListing> listing;
            std::optional<ProcessError> error;
        };
        auto outcome = std::make_shared<Outcome>();
        // The coroutine takes its inputs as parameters, which live in its frame; a capturing
        // lambda's captures would die with the temporary lambda.
        QCoro::Task<> listing = [](AdbTransport *t, QStringList r, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
            try {
                out->listing = co_await t->listMissionFolders(kAdb, r);
            } catch (const ProcessError &e) {
                out->error = e;
            }
            out->done = true;
        }(&adb, roots, outcome);
        // Waits until the fake reports that it stalled.
        QVERIFY(spinUntil([&] { return QFileInfo::exists(phone.tools.folder() + "/platform-tools/adb.stalled"); }));
        QTest::qWait(100); // its output reaches the runner
        // Output arrived since the last check, so the first 12 s step does not end the listing.
        clock.advance(12000ms);
        QVERIFY(!spinUntil([&] { return outcome->done; }, 100));
        clock.advance(12000ms); // nothing came since the last look
        // The second 12 s step sees nothing new and ends it.
        QVERIFY(spinUntil([&] { return outcome->done; }));
        if (kept.isEmpty()) {
            QVERIFY(outcome->error);
            // 124 is the code of a listing that made no progress.
            QCOMPARE(outcome->error->errorCode(), 124);
            QVERIFY2(outcome->error->message().contains("made no progress for 12s"), qPrintable(outcome->error->message()));
            return;
        }
        QVERIFY2(!outcome->error, qPrintable(outcome->error ? outcome->error->text() : QString()));
        QStringList got;
        for (const auto &root : outcome->listing) {
            QStringList uuids;
            for (const auto &folder : root.folders)
                uuids << folder.uuid;
            std::sort(uuids.begin(), uuids.end());
            got << uuids.join(' ');
        }
        QCOMPARE(got, kept);
        // The first root was listed and exists; the stalled second root is reported as not
        // existing.
        QVERIFY(outcome->listing.at(0).exists);
        QVERIFY(!outcome->listing.at(1).exists);
        // One log line gives the serial, the missions kept and the roots left out.
        QCOMPARE(phone.fx.linesStartingWith("[ADB] mission listing on "),
                 QStringList{"[ADB] mission listing on SER123 stalled: 2 mission(s) listed, 2 folder(s) left out: "
                             + kV4Upper + ", /sdcard/none"});
    }

    void caseSensitiveControlDevice()
    {
        FolderPhone phone(QJsonObject{{"caseSensitive", true}});
        // A case-sensitive device: the two spellings are separate folders.
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(phone.host(kV5Upper), kUuidA), kmzWithWaypoints(1), at(1700000300));
        writeFile(QStringLiteral("%1/%2/%2.kmz").arg(phone.host(kV5Lower), kUuidB), kmzWithWaypoints(2), at(1700000100));
        AdbTransport transport;
        MissionService service(transport, {});
        const QList<Mission> missions = await(service.loadMissionsForDevice(kAdb));
        QCOMPARE(missions.size(), 2);
        // A, stamped 300, comes first, and each mission keeps its own spelling.
        QCOMPARE(missions[0].missionPath, QStringLiteral("%1/%2/%2.kmz").arg(kV5Upper, kUuidA));
        QCOMPARE(missions[1].missionPath, QStringLiteral("%1/%2/%2.kmz").arg(kV5Lower, kUuidB));
    }
};

// Runs the tests on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(MissionCatalogueAdbTest)
#include "tst_mission_catalogue_adb.moc"
