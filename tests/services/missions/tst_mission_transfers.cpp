/*
 * Checks how MissionService reads, finds, uploads and touches mission files on ADB, MTP and iOS
 * devices, using a RecordingTransport that stores device files in memory and records each call as
 * a "verb path" line. Every test builds a fresh transport, puts files on it, runs service calls
 * through await, and then compares the recorded call lines in order along with the files left
 * behind. init resets the service's shared state before each test and installs a fake clock, so
 * remembered roots do not carry over between tests and modified times can be compared exactly with
 * m_clock.now().
 */
#include "core/clock.h"
#include "services/missions/mission_service.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

// Any kind other than "adb" or "mtp" gives the iOS device.
Device deviceOfKind(const QString &kind)
{
    if (kind == "adb")
        return kAdb;
    return kind == "mtp" ? kMtp : kIos;
}

// Builds a mission under root: the KMZ defaults to "<uuid>.kmz" in "<root>/<uuid>", and with
// extension "jpg" the preview is "<root>/map_preview/<uuid>/<uuid>.jpg" (%2 is used twice). An
// empty extension leaves no preview path and marks the preview unavailable.
Mission missionAt(const QString &root, const QString &previewExtension, const QString &kmzName = {})
{
    const QString name = kmzName.isEmpty() ? kUuidA + ".kmz" : kmzName;
    std::optional<QString> preview;
    if (!previewExtension.isEmpty())
        preview = QStringLiteral("%1/map_preview/%2/%2.%3").arg(root, kUuidA, previewExtension);
    return Mission{.uuid = kUuidA,
                   .missionPath = QStringLiteral("%1/%2/%3").arg(root, kUuidA, name),
                   .previewPath = preview,
                   .modified = QDateTime::fromSecsSinceEpoch(1000),
                   .previewAvailable = preview.has_value()};
}

// qFatal ends the whole run on a failed or short write, so no test ever pushes a partial local
// file.
QString writeLocal(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

} // namespace

class MissionTransfersTest : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9))};
    // Installed anew in init for each test and dropped in cleanup.
    std::unique_ptr<ScopedClock> m_scopedClock;

    // Builds a new service over the given transport for each call.
    static MissionService service(RecordingTransport &t) { return MissionService(t, {}, false); }

private Q_SLOTS:
    void init()
    {
        // Without this reset, a root remembered by an earlier test could change the order of
        // candidates that loadMissionByUuid checks.
        MissionService::resetForTests();
        m_scopedClock = std::make_unique<ScopedClock>(&m_clock);
    }
    void cleanup() { m_scopedClock.reset(); }

    // Alternatives are the other members of jpg, jpeg and png, in that order and in lower case.
    // The extension is compared without regard to case, so "x/m.JPG" gives jpeg and png. A path
    // with no extension, with a dot only at the start, or ending in a dot gives none.
    void alternatePreviewPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no dot") << "a/preview" << QStringList{};
        QTest::newRow("only dot first") << ".jpg" << QStringList{};
        QTest::newRow("ends with dot") << "a/p." << QStringList{};
        QTest::newRow("jpg") << "x/m.jpg" << QStringList{"x/m.jpeg", "x/m.png"};
        QTest::newRow("upper JPG") << "x/m.JPG" << QStringList{"x/m.jpeg", "x/m.png"};
        QTest::newRow("png") << "x/m.png" << QStringList{"x/m.jpg", "x/m.jpeg"};
        QTest::newRow("other") << "x/m.gif" << QStringList{"x/m.jpg", "x/m.jpeg", "x/m.png"};
    }
    void alternatePreviewPaths()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, expected);
        QCOMPARE(MissionService::alternatePreviewPaths(path), expected);
    }

    // missingThrows makes a read of an absent file throw instead of returning nothing. On iOS the
    // service reads the recorded jpg path and then its alternatives in order, stopping at the
    // first non-empty bytes, and an empty file counts as not found. It throws only when every read
    // threw. ADB reads just the recorded path and passes any failure on.
    void loadPreviewBytes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("missingThrows");
        QTest::addColumn<QStringList>("present");   // extensions on the device, "<ext>=" for an empty file
        QTest::addColumn<QStringList>("reads");     // extensions read, in order
        QTest::addColumn<QString>("result");        // bytes, "<absent>" or "<throws>"
        QTest::newRow("ios png behind missing jpg") << "ios" << true << QStringList{"png"}
                                                    << QStringList{"jpg", "jpeg", "png"} << "png-bytes";
        QTest::newRow("ios jpg first") << "ios" << true << QStringList{"jpg", "png"} << QStringList{"jpg"} << "jpg-bytes";
        QTest::newRow("ios empty jpg, jpeg") << "ios" << false << QStringList{"jpg=", "jpeg"}
                                             << QStringList{"jpg", "jpeg"} << "jpeg-bytes";
        QTest::newRow("ios nothing, reads absent") << "ios" << false << QStringList{} << QStringList{"jpg", "jpeg", "png"}
                                                   << "<absent>";
        QTest::newRow("ios nothing, every read fails") << "ios" << true << QStringList{}
                                                       << QStringList{"jpg", "jpeg", "png"} << "<throws>";
        // The jpg and png reads throw, but the empty jpeg read succeeds, so not every read failed
        // and the result is absent instead of an error.
        QTest::newRow("ios one failure, rest absent") << "ios" << true << QStringList{"jpeg="}
                                                      << QStringList{"jpg", "jpeg", "png"} << "<absent>";
        QTest::newRow("adb no alternates") << "adb" << false << QStringList{"png"} << QStringList{"jpg"} << "<absent>";
        QTest::newRow("adb failure passes") << "adb" << true << QStringList{"png"} << QStringList{"jpg"} << "<throws>";
        QTest::newRow("mtp jpg") << "mtp" << false << QStringList{"jpg"} << QStringList{"jpg"} << "jpg-bytes";
    }
    void loadPreviewBytes()
    {
        QFETCH(QString, kind);
        QFETCH(bool, missingThrows);
        QFETCH(QStringList, present);
        QFETCH(QStringList, reads);
        QFETCH(QString, result);
        const Device device = deviceOfKind(kind);
        const Mission mission = missionAt(kIosRoot, "jpg");
        const QString stem = QStringLiteral("%1/map_preview/%2/%2.").arg(kIosRoot, kUuidA);
        RecordingTransport t;
        t.setMissingReadThrows(missingThrows);
        for (const QString &entry : present) {
            const QString ext = entry.section('=', 0, 0);
            // An entry with '=' puts an empty file on the device; any other entry gets
            // "<ext>-bytes" as content, e.g. "png" holds "png-bytes".
            t.addFile(device.id, stem + ext, entry.contains('=') ? QByteArray() : (ext + "-bytes").toUtf8());
        }
        auto s = service(t);
        std::optional<QByteArray> bytes;
        bool threw = false;
        try {
            // await blocks until the task ends and rethrows its error, which the catch below turns
            // into threw.
            bytes = await(s.loadPreviewBytes(device, mission));
        } catch (const QuorvixError &) {
            threw = true;
        }
        QStringList expectedReads;
        for (const QString &ext : reads)
            expectedReads << "readFileBytes " + stem + ext;
        // The reads are checked in every row, including those that throw, so the service may not
        // skip or reorder candidates.
        QCOMPARE(t.callLines(), expectedReads);
        if (result == "<throws>")
            QVERIFY(threw);
        else
            QCOMPARE(bytes.value_or("<absent>"), result.toUtf8());
    }

    // Neither a present file with previewAvailable false nor a mission with no preview path leads
    // to any transport call, not even on iOS.
    void previewWithoutAvailabilityReadsNothing()
    {
        RecordingTransport t;
        auto s = service(t);
        Mission mission = missionAt(kV5Lower, "jpg");
        mission.previewAvailable = false;
        t.addFile(kAdb.id, *mission.previewPath, "img");
        QVERIFY(!await(s.loadPreviewBytes(kAdb, mission)));
        QVERIFY(!await(s.loadPreviewBytes(kIos, missionAt(kIosRoot, {}))));
        QVERIFY(t.calls().isEmpty());
    }

    void loadMissionByUuid()
    {
        RecordingTransport t;
        const QString kmz = QStringLiteral("%1/%2/%2.kmz").arg(kV4Upper, kUuidA);
        // The file's modified time, 5000, is what the found mission must report as modified.
        t.addFile(kAdb.id, kmz, kmzWithWaypoints(7),
                  at(5000));
        // Only the jpeg preview exists, so the preview found is the jpeg one, and it is marked
        // available.
        t.addFile(kAdb.id, QStringLiteral("%1/map_preview/%2/%2.jpeg").arg(kV4Upper, kUuidA), "img");
        auto s = service(t);

        // A stale preferred root is tried first, then the ordered roots until the mission turns up.
        const std::optional<Mission> found = await(s.loadMissionByUuid(kAdb, kUuidA, kV5Lower));
        QVERIFY(found);
        QCOMPARE(found->missionPath, kmz);
        QCOMPARE(found->modified, at(5000));
        QCOMPARE(found->previewPath, QStringLiteral("%1/map_preview/%2/%2.jpeg").arg(kV4Upper, kUuidA));
        QVERIFY(found->previewAvailable);
        QCOMPARE(found->waypointCount, std::optional<int>(7));
        // The first three checks are the stale preferred root, then the first ordered root, then
        // kV4Upper, where the mission is found.
        QCOMPARE(t.callLines("fileExists").mid(0, 3),
                 (QStringList{QStringLiteral("fileExists %1/%2/%2.kmz").arg(kV5Lower, kUuidA),
                              "fileExists /sdcard/Android/data/dji.go.v5/files/Waypoint/" + kUuidA + "/" + kUuidA + ".kmz",
                              "fileExists " + kmz}));
        // The preferred root appears once although it is also a default.
        QCOMPARE(t.callLines("fileExists").count(QStringLiteral("fileExists %1/%2/%2.kmz").arg(kV5Lower, kUuidA)), 1);
        // After the hit, kV4Upper is remembered and comes first among the ordered roots.
        QCOMPARE(MissionService::orderedWaypointRoots(kAdb).first(), kV4Upper);

        // Without a preferred root the remembered one comes first.
        t.clearCalls();
        // With an empty preferred root the remembered root is tried first, so the very first call
        // hits the KMZ.
        QVERIFY(await(s.loadMissionByUuid(kAdb, kUuidA, QString())));
        QCOMPARE(t.callLines().first(), "fileExists " + kmz);

        // Nowhere: absent, after every candidate.
        t.clearCalls();
        QVERIFY(!await(s.loadMissionByUuid(kAdb, "11111111-2222-3333-4444-555555555555", QString())));
        // An unknown uuid costs one existence check per default root and no other call, so the
        // remembered root, being among the defaults, is not checked twice.
        QCOMPARE(t.callLines().size(), MissionService::defaultWaypointRootsForDevice(kAdb).size());
    }

    // Reading returns the bytes, and downloading writes them to a local path inside a subfolder
    // that does not exist beforehand. The last recorded call carries both the device path and the
    // local path. Once the device file is gone, reading gives absent while downloading throws
    // FileSystemError.
    void kmzReadAndDownload()
    {
        QTemporaryDir dir;
        RecordingTransport t;
        const Mission mission = missionAt(kMtpV5, {}, "mission.kmz");
        t.addFile(kMtp.id, mission.missionPath, "KMZ");
        auto s = service(t);
        QCOMPARE(await(s.loadMissionKmzBytes(kMtp, mission)), std::optional<QByteArray>("KMZ"));
        const QString local = dir.filePath("sub/out.kmz");
        await(s.downloadMissionKmz(kMtp, local, mission));
        QFile file(local);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("KMZ"));
        QCOMPARE(t.calls().last().localPath, local);
        QCOMPARE(t.calls().last().path, mission.missionPath);

        t.removePath(kMtp.id, mission.missionPath);
        QVERIFY(!await(s.loadMissionKmzBytes(kMtp, mission)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(s.downloadMissionKmz(kMtp, local, mission)));
    }

    // On ADB the KMZ is pushed as "<uuid>.kmz" whatever its scanned name, then the file and its
    // folder are touched. The preview folder is made, the preview is pushed as .jpg, and the jpeg
    // and png copies are deleted so one preview remains, then touched. Invalidating deletes the
    // temp preview, and touching the roots marks the root, map_preview and the mission's preview
    // folder.
    void adbOverwriteSequence()
    {
        QTemporaryDir dir;
        const QString localKmz = writeLocal(dir, kUuidA + ".kmz", "NEW-KMZ");
        const QString localPreview = writeLocal(dir, "preview.jpg", "NEW-JPG");
        RecordingTransport t;
        // A scan may have named the file differently; on ADB it becomes "<uuid>.kmz".
        const Mission target = missionAt(kV5Lower, "png", "mission.kmz");
        const QString folder = kV5Lower + "/" + kUuidA;
        const QString previews = kV5Lower + "/map_preview/" + kUuidA;
        t.addFile(kAdb.id, target.missionPath, "OLD");
        t.addFile(kAdb.id, previews + "/" + kUuidA + ".png", "OLD-PNG");
        t.addFile(kAdb.id, previews + "/" + kUuidA + ".jpeg", "OLD-JPEG");
        t.addFile(kAdb.id, kV5Lower + "/map_preview/temp/temp.jpg", "TMP");
        auto s = service(t);

        // The last argument turns on touching; the MTP row of the next test passes false and so
        // has no setFileModifiedNow lines.
        await(s.uploadMissionKmz(kAdb, localKmz, target, true));
        await(s.uploadMissionPreview(kAdb, localPreview, target, true));
        await(s.invalidateWaypointPreviewTempCache(kAdb, target));
        await(s.touchWaypointRootsForMission(kAdb, target));

        const QString kmz = folder + "/" + kUuidA + ".kmz";
        const QString jpg = previews + "/" + kUuidA + ".jpg";
        QCOMPARE(t.callLines(), (QStringList{
                                    "pushFile " + kmz,
                                    "setFileModifiedNow " + kmz,
                                    "setFileModifiedNow " + folder,
                                    "createDirectory " + previews,
                                    "pushFile " + jpg,
                                    "deleteFile " + previews + "/" + kUuidA + ".jpeg",
                                    "deleteFile " + previews + "/" + kUuidA + ".png",
                                    "setFileModifiedNow " + jpg,
                                    "setFileModifiedNow " + previews,
                                    "deleteFile " + kV5Lower + "/map_preview/temp/temp.jpg",
                                    "setFileModifiedNow " + kV5Lower,
                                    "setFileModifiedNow " + kV5Lower + "/map_preview",
                                    "setFileModifiedNow " + previews,
                                }));
        // Calls 0 and 4 are the two pushes, and each must carry the local file it was given.
        QCOMPARE(t.calls().at(0).localPath, localKmz);
        QCOMPARE(t.calls().at(4).localPath, localPreview);
        QCOMPARE(t.fileBytes(kAdb.id, kmz), std::optional<QByteArray>("NEW-KMZ"));
        QCOMPARE(t.fileBytes(kAdb.id, jpg), std::optional<QByteArray>("NEW-JPG"));
        QVERIFY(!t.hasFile(kAdb.id, previews + "/" + kUuidA + ".png"));
        QVERIFY(!t.hasFile(kAdb.id, previews + "/" + kUuidA + ".jpeg"));
        QVERIFY(!t.hasFile(kAdb.id, kV5Lower + "/map_preview/temp/temp.jpg"));
        QCOMPARE(t.modifiedTime(kAdb.id, kV5Lower), std::optional<QDateTime>(m_clock.now()));
    }

    void mtpAndIosOverwrite_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("touch");
        QTest::newRow("mtp") << "mtp" << false;
        QTest::newRow("ios touched") << "ios" << true;
    }
    void mtpAndIosOverwrite()
    {
        QFETCH(QString, kind);
        QFETCH(bool, touch);
        QTemporaryDir dir;
        const QString localKmz = writeLocal(dir, kUuidA + ".kmz", "NEW-KMZ");
        const QString localPreview = writeLocal(dir, "preview.png", "NEW-PNG");
        const Device device = deviceOfKind(kind);
        RecordingTransport t;
        // The iOS row uses the same paths as MTP, so any difference in calls comes from the device
        // kind alone.
        const Mission target = missionAt(kMtpV5, "png", "mission.kmz");
        t.addFile(device.id, target.missionPath, "OLD");
        t.addFile(device.id, *target.previewPath, "OLD-PNG");
        auto s = service(t);

        await(s.uploadMissionKmz(device, localKmz, target, touch));
        await(s.uploadMissionPreview(device, localPreview, target, touch));
        await(s.invalidateWaypointPreviewTempCache(device, target));

        // Files keep their own names and extensions; on iOS the preview's folder is made
        // first, as the client cannot open a file in a missing folder.
        QStringList expected{"pushFile " + target.missionPath};
        // Touching sets the file's time first, then its parent folder's.
        if (touch)
            expected << "setFileModifiedNow " + target.missionPath
                     << "setFileModifiedNow " + MissionService::dirname(target.missionPath);
        if (kind == "ios")
            expected << "createDirectory " + MissionService::dirname(*target.previewPath);
        expected << "pushFile " + *target.previewPath;
        if (touch)
            expected << "setFileModifiedNow " + *target.previewPath
                     << "setFileModifiedNow " + MissionService::dirname(*target.previewPath);
        QCOMPARE(t.callLines(), expected);
        QCOMPARE(t.fileBytes(device.id, *target.previewPath), std::optional<QByteArray>("NEW-PNG"));
        QCOMPARE(t.fileBytes(device.id, target.missionPath), std::optional<QByteArray>("NEW-KMZ"));
    }

    // With no preview path on the mission, uploading a preview does nothing on any of the three
    // devices, not even create a folder.
    void previewUploadWithoutDevicePreview()
    {
        QTemporaryDir dir;
        const QString localPreview = writeLocal(dir, "p.jpg", "JPG");
        RecordingTransport t;
        auto s = service(t);
        for (const Device &device : {kAdb, kMtp, kIos})
            await(s.uploadMissionPreview(device, localPreview, missionAt(kV5Lower, {}), true));
        QVERIFY(t.calls().isEmpty());
    }

    void uploadFailurePassesThrough()
    {
        QTemporaryDir dir;
        const QString localKmz = writeLocal(dir, "x.kmz", "NEW");
        RecordingTransport t;
        const Mission target = missionAt(kMtpV5, "jpg");
        // The push fails with the transport's own error type.
        t.failOn("pushFile", target.missionPath, DeviceStateError("Windows WPD bridge failed (push, backend=powershell)"));
        auto s = service(t);
        // The error reaches the caller as DeviceStateError, and although touching was asked for,
        // no touch follows the failed push.
        QVERIFY_THROWS_EXCEPTION(DeviceStateError, await(s.uploadMissionKmz(kMtp, localKmz, target, true)));
        QCOMPARE(t.callLines(), QStringList{"pushFile " + target.missionPath}); // nothing touched after the failure
    }
};

QTEST_GUILESS_MAIN(MissionTransfersTest)
#include "tst_mission_transfers.moc"
