/*
 * Runs the built wpdrelay program against a device simulated by a folder tree and checks its exit
 * codes, standard output and standard error for the exists, read, overwrite and scan commands.
 * DeviceFolder owns a temporary directory holding the device tree, whose top-level folders act as
 * storages. Beside the tree sit an optional faults.txt, whose tab-separated lines attach failures
 * or property overrides to the device or to one object, and a trace.txt in which the relay records
 * its read, create, write and commit steps. run passes these locations in environment variables.
 * Each test builds the tree and faults, calls run, then inspects the result, the trace and the
 * files left on disk.
 */
#include "core/process_runner.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// kDevice is what callers pass; the commandLine fault makes the device open only for the part from
// "\\?\" on, kCutDevice, so the relay must cut that prefix before opening.
const QString kDevice = QStringLiteral("::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\\\\\?\\usb#vid_2ca3&pid_001f#0001");
const QString kCutDevice = QStringLiteral("\\\\?\\usb#vid_2ca3&pid_001f#0001");
// Expected byte for byte on standard error for every argument shape the relay rejects.
const QByteArray kUsage = "usage:\n"
                          "  wpdrelay exists <device_path> <remote_path> <file|dir|any>\n"
                          "  wpdrelay <device_path> <remote_path> <local_path>\n"
                          "  wpdrelay read <device_path> <remote_path>\n"
                          "  wpdrelay scan <device_path> <packages> <waypoint_folders> <candidate_roots>\n";

struct RelayResult {
    // Stays -1 when the relay didn't start or crashed, so such runs never match an expected 0, 1
    // or 2.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A folder standing for a device, with its fault manifest and trace file beside it.
class DeviceFolder {
public:
    // The tree lives in the "device" subfolder, so faults.txt, trace.txt and local files sit
    // beside it and are not part of the device.
    QString root() const { return m_dir.filePath(QStringLiteral("device")); }
    QString path(const QString &relative) const { return root() + QLatin1Char('/') + relative; }
    // QVERIFY inside a helper only returns from the helper; the failure is recorded but the
    // calling test goes on.
    void folder(const QString &relative) const { QVERIFY(QDir().mkpath(path(relative))); }
    // Creates missing parent folders first; "kmz" is the default content.
    void file(const QString &relative, const QByteArray &bytes = "kmz") const
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile f(path(relative));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Returns the marker "<missing>" when the file doesn't exist, which overwriteFailures uses as
    // its "gone" value.
    QByteArray bytes(const QString &relative) const
    {
        QFile f(path(relative));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Names are sorted and have no . or .. entries, so a test can check that exactly one spelling
    // of a file is left.
    QStringList entries(const QString &relative) const
    {
        return QDir(path(relative)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Lines are joined with newlines and no trailing one; each line is a target (device or object
    // path) followed by tab-separated settings.
    void faults(const QStringList &lines) const
    {
        QFile f(m_dir.filePath(QStringLiteral("faults.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(lines.join(QLatin1Char('\n')).toUtf8());
    }
    // Writes a local source file outside the device tree for the overwrite form; the path is
    // returned even if writing failed.
    QString local(const QString &name, const QByteArray &bytes) const
    {
        QFile f(m_dir.filePath(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
        return f.fileName();
    }
    // Never created, so overwrite must fail on reading it.
    QString missingLocal() const { return m_dir.filePath(QStringLiteral("nothing.kmz")); }
    // Empty when the relay wrote no trace; SkipEmptyParts drops the empty part after the final
    // newline.
    QStringList trace() const
    {
        QFile f(m_dir.filePath(QStringLiteral("trace.txt")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    RelayResult run(const QStringList &arguments) const
    {
        // The device folder is created even for tests that add no files, so an empty device has no
        // storages.
        QDir().mkpath(root());
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUORVIX_WPDRELAY_DEVICE_DIR"), root());
        environment.insert(QStringLiteral("QUORVIX_WPDRELAY_TRACE"), m_dir.filePath(QStringLiteral("trace.txt")));
        // The faults variable is set only when faults() was called.
        if (QFileInfo::exists(m_dir.filePath(QStringLiteral("faults.txt"))))
            environment.insert(QStringLiteral("QUORVIX_WPDRELAY_FAULTS"), m_dir.filePath(QStringLiteral("faults.txt")));
        // Fixes the time zone so that modified times given as dates, which are converted as local
        // time, give fixed Unix seconds.
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        ProcessRequest request{QStringLiteral(QUORVIX_WPDRELAY_PROGRAM), arguments};
        request.environment = environment;
        request.timeout = std::chrono::seconds(30);
        const ProcessResult result = await(runProcess(request));
        // A relay that did not start or crashed is folded into exit code -1, and both output
        // streams are kept.
        return {result.started && !result.crashed ? result.exitCode : -1, result.stdoutBytes, result.stderrBytes};
    }

private:
    // The directory and everything in it are removed when the DeviceFolder is destroyed.
    QTemporaryDir m_dir;
};

// File times in 100 ns units since 1601 for a given Unix time.
QString fileTime(qint64 unixSeconds)
{
    // Adds the offset between the two epochs to seconds times 10^7; for example fileTime(5) gives
    // 116444736050000000.
    return QString::number(quint64(116444736000000000ll + unixSeconds * 10000000ll));
}

const QString kInternal = QStringLiteral("Internal shared storage");
const QString kSd = QStringLiteral("SD card");
const QString kU1 = QStringLiteral("11111111-aaaa-4bbb-8ccc-000000000001");
// kU2 uses uppercase hex while the others are lowercase, and its rows are still expected from
// scan.
const QString kU2 = QStringLiteral("22222222-AAAA-4BBB-8CCC-000000000002");
const QString kU4 = QStringLiteral("44444444-aaaa-4bbb-8ccc-000000000004");
const QString kU5 = QStringLiteral("55555555-aaaa-4bbb-8ccc-000000000005");

// Two storages with missions in several spellings, previews and kinds of dates.
void buildScanDevice(const DeviceFolder &device)
{
    // The two storages use the folder spellings Waypoint and waypoint, matching the two names scan
    // is given.
    const QString v5 = kInternal + QStringLiteral("/Android/data/dji.go.v5/files/Waypoint/");
    const QString v4 = kSd + QStringLiteral("/Android/data/dji.go.v4/files/waypoint/");
    // kU1 has both mission.kmz and its own named file; the expected row uses mission.kmz.
    device.file(v5 + kU1 + QStringLiteral("/mission.kmz"));
    device.file(v5 + kU1 + QLatin1Char('/') + kU1 + QStringLiteral(".kmz"));
    device.file(v5 + kU2 + QLatin1Char('/') + kU2 + QStringLiteral(".kmz"));
    // A folder holding no mission file and a folder whose name is not a UUID both yield no row,
    // which leaves four rows.
    device.folder(v5 + QStringLiteral("33333333-aaaa-4bbb-8ccc-000000000003"));
    device.file(v5 + QStringLiteral("not-a-uuid/not-a-uuid.kmz"));
    device.file(v5 + QStringLiteral("map_preview/") + kU1 + QLatin1Char('/') + kU1 + QStringLiteral(".png"));
    // kU2 has both a .jpg and a .png preview and the expected row names the .jpg; kU1 has only a
    // .png.
    device.file(v5 + QStringLiteral("map_preview/") + kU2 + QLatin1Char('/') + kU2 + QStringLiteral(".jpg"));
    device.file(v5 + QStringLiteral("map_preview/") + kU2 + QLatin1Char('/') + kU2 + QStringLiteral(".png"));
    device.file(v4 + kU4 + QLatin1Char('/') + kU4 + QStringLiteral(".kmz"));
    device.file(v4 + kU5 + QLatin1Char('/') + kU5 + QStringLiteral(".kmz"));
    // Gives the time cases. kU1's filetime gives 1700000000 and kU2's date gives 1678881600. kU4's
    // file time of 100 units is before 1970, so its folder's fileTime(5) gives 5. kU5 has an
    // unusable value on both file and folder, so its time is null.
    device.faults({
        QStringLiteral("object\t%1%2/mission.kmz\tmodified=filetime:%3").arg(v5, kU1, fileTime(1700000000)),
        // 2023-03-15 12:00 as an automation date, local time (TZ=UTC)
        QStringLiteral("object\t%1%2/%2.kmz\tmodified=date:45000.5").arg(v5, kU2),
        // before 1970: the folder's time is used
        QStringLiteral("object\t%1%2/%2.kmz\tmodified=filetime:100").arg(v4, kU4),
        QStringLiteral("object\t%1%2\tmodified=filetime:%3").arg(v4, kU4, fileTime(5)),
        QStringLiteral("object\t%1%2/%2.kmz\tmodified=other").arg(v4, kU5),
        QStringLiteral("object\t%1%2\tmodified=none").arg(v4, kU5),
    });
}

// Builds one expected scan row as exact JSON text, with a fixed key order and no spaces. The
// mission path is root/uuid/file. An empty preview gives a null path and false; otherwise the path
// is root/map_preview/uuid/preview. seconds is inserted raw, so "null" becomes JSON null. The
// storage fields appear only for a non-empty storage, with the root equal to the label. For
// example, row(kU4, sdRoot, kU4 + ".kmz", {}, "5", kSd, 1) ends with "storageIndex":1.
QByteArray row(const QString &uuid, const QString &root, const QString &file, const QString &preview,
               const QString &seconds, const QString &storage = {}, int index = -1)
{
    QString text = QStringLiteral("{\"uuid\":\"%1\",\"missionPath\":\"%2/%1/%3\",").arg(uuid, root, file);
    text += preview.isEmpty() ? QStringLiteral("\"previewPath\":null,\"previewAvailable\":false,")
                              : QStringLiteral("\"previewPath\":\"%1/map_preview/%2/%3\",\"previewAvailable\":true,")
                                    .arg(root, uuid, preview);
    text += QStringLiteral("\"unixSeconds\":%1,\"waypointRoot\":\"%2\"").arg(seconds, root);
    if (!storage.isEmpty())
        text += QStringLiteral(",\"storageLabel\":\"%1\",\"storageRoot\":\"%1\",\"storageIndex\":%2").arg(storage).arg(index);
    return (text + QLatin1Char('}')).toUtf8();
}

} // namespace

// Each slot is one Qt Test case, with its rows taken from the matching _data slot.
class WpdRelayTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        // The form is chosen by argument count and first word. Four arguments led by exists, three
        // led by read, three others as an overwrite, and five led by scan are accepted; every
        // other shape gives the usage text and 2.
        QTest::newRow("no arguments") << QStringList{} << 2 << QByteArray() << kUsage;
        QTest::newRow("read with two") << QStringList{"read", kDevice} << 2 << QByteArray() << kUsage;
        QTest::newRow("four without exists") << QStringList{"exist", kDevice, "DJI", "any"} << 2 << QByteArray() << kUsage;
        QTest::newRow("five without scan") << QStringList{"read", kDevice, "a", "b", "c"} << 2 << QByteArray() << kUsage;
        QTest::newRow("six") << QStringList{"scan", kDevice, "a", "b", "c", "d"} << 2 << QByteArray() << kUsage;
        // Three arguments not led by "read" are an overwrite of a device called "exists".
        QTest::newRow("exists a b is an overwrite") << QStringList{"exists", "DJI/a.kmz", "x"} << 1 << QByteArray()
                                                    << QByteArray("overwrite failed: 0x80070490\n");
        // Verbs match in any letter case, as READ, EXISTS and Scan show.
        QTest::newRow("READ") << QStringList{"READ", kDevice, "DJI/a.kmz"} << 0 << QByteArray("kmz") << QByteArray();
        QTest::newRow("EXISTS") << QStringList{"EXISTS", kDevice, "DJI/a.kmz", "file"} << 0 << QByteArray("1\n")
                                << QByteArray();
        // Scan with empty lists finds nothing but still reports the storages on standard error.
        QTest::newRow("Scan") << QStringList{"Scan", kDevice, "", "", ""} << 0 << QByteArray("[]\n")
                              << QByteArray("storageRoots=0:Internal shared storage\n");
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        DeviceFolder device;
        device.file(kInternal + QStringLiteral("/DJI/a.kmz"));
        // Only the cut device path opens this device.
        device.faults({QStringLiteral("device\texpectPath=") + kCutDevice});
        const RelayResult result = device.run(arguments);
        // QTEST compares with the named column of the current row.
        QTEST(result.exitCode, "exitCode");
        QTEST(result.out, "out");
        QTEST(result.err, "err");
    }

    void exists_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("answer");
        // Backslashes become slashes, and only one leading /sdcard is removed, so /sdcard/sdcard/x
        // finds the file sdcard/x.
        QTest::newRow("backslashes and /sdcard") << "\\sdcard\\DJI\\a.kmz" << "file" << QByteArray("1\n");
        QTest::newRow("one prefix only") << "/sdcard/sdcard/x" << "file" << QByteArray("1\n");
        // Repeated leading slashes are collapsed.
        QTest::newRow("double slash") << "//DJI" << "dir" << QByteArray("1\n");
        // A first part naming a storage limits the search to it. Otherwise each storage is
        // searched, which is how only-on-sd.txt is found.
        QTest::newRow("storage prefix") << "Internal shared storage/DJI/a.kmz" << "file" << QByteArray("1\n");
        QTest::newRow("second storage") << "only-on-sd.txt" << "any" << QByteArray("1\n");
        // An unknown first part is not taken as a storage, so the path is searched as written and
        // nothing is found.
        QTest::newRow("unknown storage") << "Other storage/DJI/a.kmz" << "any" << QByteArray("0\n");
        QTest::newRow("missing") << "DJI/b.kmz" << "any" << QByteArray("0\n");
        QTest::newRow("file is no dir") << "DJI/a.kmz" << "dir" << QByteArray("0\n");
        // FOLDER, an empty kind and an unknown kind all find the folder DJI, while file rejects
        // it.
        QTest::newRow("FOLDER") << "DJI" << "FOLDER" << QByteArray("1\n");
        QTest::newRow("folder is no file") << "DJI" << "file" << QByteArray("0\n");
        QTest::newRow("empty kind") << "DJI" << "" << QByteArray("1\n");
        QTest::newRow("unknown kind") << "DJI" << "link" << QByteArray("1\n");
        // An empty path and "/" name the device itself, which counts as a folder.
        QTest::newRow("empty path is the device") << "" << "any" << QByteArray("1\n");
        QTest::newRow("root is folder-like") << "/" << "dir" << QByteArray("1\n");
        // Names match regardless of ASCII letter case only; ä and Ä are different.
        QTest::newRow("ASCII folding") << "djI/WAYPOINT" << "dir" << QByteArray("1\n");
        QTest::newRow("no folding beyond ASCII") << "DJI/äpfel" << "any" << QByteArray("0\n");
        QTest::newRow("exact non-ASCII") << "DJI/Äpfel" << "any" << QByteArray("1\n");
        // An object is known by its original name when it has one, by its name when that is empty,
        // and never when it has neither.
        QTest::newRow("original name preferred") << "DJI/shown.kmz" << "file" << QByteArray("1\n");
        QTest::newRow("object name as fallback") << "DJI/fallback.kmz" << "file" << QByteArray("1\n");
        QTest::newRow("nameless is never found") << "DJI/nameless.kmz" << "any" << QByteArray("0\n");
        // A folder whose content type can't be read doesn't count as a folder.
        QTest::newRow("unreadable type is no folder") << "DJI/opaque" << "dir" << QByteArray("0\n");
    }
    void exists()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        DeviceFolder device;
        device.file(kInternal + QStringLiteral("/DJI/a.kmz"));
        device.file(kInternal + QStringLiteral("/sdcard/x"));
        device.folder(kInternal + QStringLiteral("/DJI/Waypoint"));
        device.folder(kInternal + QStringLiteral("/DJI/Äpfel"));
        device.file(kInternal + QStringLiteral("/DJI/stored.kmz"));
        device.file(kInternal + QStringLiteral("/DJI/fallback-file"));
        device.file(kInternal + QStringLiteral("/DJI/nameless.kmz"));
        device.folder(kInternal + QStringLiteral("/DJI/opaque"));
        device.file(kSd + QStringLiteral("/only-on-sd.txt"));
        // stored.kmz shows as shown.kmz, fallback-file has an empty original name and shows as
        // fallback.kmz, and nameless.kmz has no name at all.
        device.faults({
            QStringLiteral("object\t%1/DJI/stored.kmz\toriginalName=shown.kmz\tname=stored.kmz").arg(kInternal),
            QStringLiteral("object\t%1/DJI/fallback-file\toriginalName=\tname=fallback.kmz").arg(kInternal),
            QStringLiteral("object\t%1/DJI/nameless.kmz\tnoOriginalName\tnoName").arg(kInternal),
            QStringLiteral("object\t%1/DJI/opaque\tcontentType=unreadable").arg(kInternal),
        });
        const RelayResult result = device.run({"exists", kDevice, path, kind});
        QCOMPARE(result.err, QByteArray());
        QTEST(result.out, "answer");
        QCOMPARE(result.exitCode, 0);
    }

    void firstOfTwoSpellingsWins()
    {
        DeviceFolder device;
        device.file(kInternal + QStringLiteral("/DJI/Mission.kmz"), "upper");
        device.file(kInternal + QStringLiteral("/DJI/mission.kmz"), "lower");
        // Both spellings match the request; the content of Mission.kmz is expected.
        const RelayResult result = device.run({"read", kDevice, "DJI/MISSION.KMZ"});
        QCOMPARE(result.out, QByteArray("upper"));
        QCOMPARE(result.exitCode, 0);
    }

    void deviceFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("err");
        const QStringList exists{"exists", kDevice, "DJI", "any"};
        // Device and object faults take a hexadecimal code, which the relay prints as 0x and eight
        // digits after "<command> failed: "; the three-argument form is labelled overwrite.
        QTest::newRow("open") << "device\topenFail=80070005" << exists << QByteArray("exists failed: 0x80070005\n");
        QTest::newRow("content") << "device\tcontentFail=8007001f" << QStringList{"read", kDevice, "DJI/a.kmz"}
                                 << QByteArray("read failed: 0x8007001f\n");
        QTest::newRow("properties") << "device\tpropertiesFail=80042003" << QStringList{kDevice, "DJI/a.kmz", "x"}
                                    << QByteArray("overwrite failed: 0x80042003\n");
        // The empty object path addresses the device itself, so listing its first child fails.
        QTest::newRow("enumeration error") << "object\t\tnextFail=0:800700aa"
                                           << QStringList{"exists", kDevice, "DJI/a.kmz", "any"}
                                           << QByteArray("exists failed: 0x800700aa\n");
        // A scan that can't open the device or read its properties ends with exit 1 and prints
        // nothing at all, not even the storage line.
        QTest::newRow("scan: nothing at all") << "device\topenFail=80070005"
                                              << QStringList{"scan", kDevice, "dji.go.v5", "Waypoint", ""} << QByteArray();
        QTest::newRow("scan: no properties") << "device\tpropertiesFail=80070005"
                                             << QStringList{"scan", kDevice, "dji.go.v5", "Waypoint", ""} << QByteArray();
    }
    void deviceFailures()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, arguments);
        DeviceFolder device;
        device.file(kInternal + QStringLiteral("/DJI/a.kmz"));
        device.faults({fault});
        const RelayResult result = device.run(arguments);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out, QByteArray());
        QTEST(result.err, "err");
    }

    void read_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        // Contains a NUL, CR and LF, and 0xff. The size of 15 also keeps the literal's closing
        // NUL, so output must match the raw bytes with no translation.
        const QByteArray bytes("PK\x03\x04\r\n\n\0\xff tail", 15);
        QTest::newRow("raw bytes") << "DJI/a.kmz" << "" << 0 << bytes << QByteArray();
        QTest::newRow("empty file") << "DJI/empty.kmz" << "" << 0 << QByteArray() << QByteArray();
        // A folder and the device itself are not readable content and give the same error.
        QTest::newRow("folder") << "DJI" << "" << 1 << QByteArray() << QByteArray("read failed: 0x80070057\n");
        QTest::newRow("device object") << "" << "" << 1 << QByteArray() << QByteArray("read failed: 0x80070057\n");
        QTest::newRow("missing") << "DJI/b.kmz" << "" << 1 << QByteArray() << QByteArray("read failed: 0x80070490\n");
        QTest::newRow("stream refused") << "DJI/a.kmz" << "openReadFail=80070005" << 1 << QByteArray()
                                        << QByteArray("read failed: 0x80070005\n");
        // Bytes before the failure stay written.
        QTest::newRow("read error midway") << "DJI/a.kmz" << "optimalRead=4\treadFail=8:8007001f" << 1 << bytes.left(8)
                                           << QByteArray("read failed: 0x8007001f\n");
        // Unlike exists, an unreadable content type doesn't stop reading.
        QTest::newRow("unreadable type is read") << "DJI/a.kmz" << "contentType=unreadable" << 0 << bytes << QByteArray();
    }
    void read()
    {
        QFETCH(QString, path);
        QFETCH(QString, fault);
        DeviceFolder device;
        device.file(kInternal + QStringLiteral("/DJI/a.kmz"), QByteArray("PK\x03\x04\r\n\n\0\xff tail", 15));
        device.file(kInternal + QStringLiteral("/DJI/empty.kmz"), QByteArray());
        if (!fault.isEmpty())
            device.faults({QStringLiteral("object\t%1/DJI/a.kmz\t%2").arg(kInternal, fault)});
        const RelayResult result = device.run({"read", kDevice, path});
        QTEST(result.exitCode, "exitCode");
        QTEST(result.out, "out");
        QTEST(result.err, "err");
    }

    void readChunkSize_data()
    {
        QTest::addColumn<QString>("optimal");
        QTest::addColumn<QString>("requested");
        // A reported chunk of 1 to 1048575 bytes is used as is; 0 or anything from 1048576 up
        // falls back to 65536.
        QTest::newRow("unreported") << "0" << "65536";
        QTest::newRow("one byte") << "1" << "1";
        QTest::newRow("largest") << "1048575" << "1048575";
        QTest::newRow("too large") << "1048576" << "65536";
    }
    void readChunkSize()
    {
        QFETCH(QString, optimal);
        QFETCH(QString, requested);
        DeviceFolder device;
        const QString file = kInternal + QStringLiteral("/a.bin");
        device.file(file, "abc");
        device.faults({QStringLiteral("object\t%1\toptimalRead=%2").arg(file, optimal)});
        const RelayResult result = device.run({"read", kDevice, "a.bin"});
        QCOMPARE(result.out, QByteArray("abc"));
        QVERIFY(!device.trace().isEmpty());
        // The first trace line records the path and the chunk size asked for.
        QCOMPARE(device.trace().first(), QStringLiteral("read %1 %2").arg(file, requested));
    }

    void overwriteReplacesInCallersSpelling()
    {
        DeviceFolder device;
        // The device holds MISSION.KMZ and the caller names mission.kmz under /sdcard.
        device.file(kInternal + QStringLiteral("/DJI/") + kU1 + QStringLiteral("/MISSION.KMZ"), "old");
        const QString local = device.local(QStringLiteral("new.kmz"), "new mission");
        const RelayResult result =
            device.run({kDevice, QStringLiteral("/sdcard/DJI/%1/mission.kmz").arg(kU1), local});
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.out, QByteArray());
        QCOMPARE(result.exitCode, 0);
        // The old spelling is gone and only the caller's spelling is left, with the new content.
        QCOMPARE(device.entries(kInternal + QStringLiteral("/DJI/") + kU1), QStringList{"mission.kmz"});
        QCOMPARE(device.bytes(kInternal + QStringLiteral("/DJI/") + kU1 + QStringLiteral("/mission.kmz")),
                 QByteArray("new mission"));
    }

    void overwriteCreatesAndChunks_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("optimal");
        QTest::addColumn<QStringList>("writes");
        // An empty file gives a create of 0 bytes and a commit with no write at all.
        QTest::newRow("empty file") << 0 << "0" << QStringList{};
        // With no chunk size reported, 70000 bytes go as 65536 and then 4464.
        QTest::newRow("unreported chunk") << 70000 << "0" << QStringList{"65536", "4464"};
        // Unlike reading, a reported write chunk above 1048575 is used as is: 2500000 bytes go as
        // 2000000 and then 500000.
        QTest::newRow("device chunk, no cap") << 2500000 << "2000000" << QStringList{"2000000", "500000"};
    }
    void overwriteCreatesAndChunks()
    {
        QFETCH(int, size);
        QFETCH(QString, optimal);
        QFETCH(QStringList, writes);
        DeviceFolder device;
        device.folder(kInternal + QStringLiteral("/DJI"));
        const QString target = kInternal + QStringLiteral("/DJI/new.kmz");
        device.faults({QStringLiteral("object\t%1\toptimalWrite=%2").arg(target, optimal)});
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i * 7);
        const RelayResult result = device.run({kDevice, "DJI/new.kmz", device.local(QStringLiteral("l.kmz"), bytes)});
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(device.bytes(target), bytes);
        QStringList expected{QStringLiteral("create %1 %2").arg(target).arg(size)};
        for (const QString &w : writes)
            expected << QStringLiteral("write %1 %2").arg(target, w);
        // The expected trace is create, each write and then commit, in that order and nothing
        // else.
        expected << QStringLiteral("commit ") + target;
        QCOMPARE(device.trace(), expected);
    }

    void overwriteFailures_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<bool>("localExists");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("err");
        QTest::addColumn<QByteArray>("leftOnDevice");
        const QByteArray old("old");
        const QByteArray gone("<missing>");
        // A missing parent, a path that is empty once /sdcard/ is removed, and a missing local
        // file all fail before the delete, so the old file stays.
        QTest::newRow("missing parent") << "DJI/nope/a.kmz" << true << "" << QByteArray("overwrite failed: 0x80070490\n") << old;
        QTest::newRow("no components") << "/sdcard/" << true << "" << QByteArray("overwrite failed: 0x80070057\n") << old;
        QTest::newRow("missing local file") << "DJI/a.kmz" << false << "" << QByteArray("overwrite failed: 0x80070002\n") << old;
        // A refused delete also leaves the old file.
        QTest::newRow("delete refused") << "DJI/a.kmz" << true << "deleteFail=80070005"
                                        << QByteArray("overwrite failed: 0x80070005\n") << old;
        // After the delete a failure is reported, never hidden, and no partial object is committed.
        QTest::newRow("create refused") << "DJI/a.kmz" << true << "createFail=80070070"
                                        << QByteArray("overwrite failed: 0x80070070\n") << gone;
        QTest::newRow("write error") << "DJI/a.kmz" << true << "optimalWrite=4\twriteFail=4:8007001f"
                                     << QByteArray("overwrite failed: 0x8007001f\n") << gone;
        // shortWrite reports fewer bytes written than sent ("new mission" has 11), and that is a
        // failure too.
        QTest::newRow("short write") << "DJI/a.kmz" << true << "shortWrite=6" << QByteArray("overwrite failed: 0x80004005\n") << gone;
        QTest::newRow("commit refused") << "DJI/a.kmz" << true << "commitFail=8007048f"
                                        << QByteArray("overwrite failed: 0x8007048f\n") << gone;
    }
    void overwriteFailures()
    {
        QFETCH(QString, remote);
        QFETCH(bool, localExists);
        QFETCH(QString, fault);
        DeviceFolder device;
        const QString target = kInternal + QStringLiteral("/DJI/a.kmz");
        device.file(target, "old");
        if (!fault.isEmpty())
            device.faults({QStringLiteral("object\t%1\t%2").arg(target, fault)});
        const QString local = localExists ? device.local(QStringLiteral("l.kmz"), "new mission") : device.missingLocal();
        const RelayResult result = device.run({kDevice, remote, local});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out, QByteArray());
        QTEST(result.err, "err");
        QTEST(device.bytes(target), "leftOnDevice");
        // No partial file may remain: the folder holds one entry while the old file is left and
        // none once it is gone.
        QCOMPARE(device.entries(kInternal + QStringLiteral("/DJI")).size(), device.bytes(target) == "old" ? 1 : 0);
    }

    void scan_data()
    {
        QTest::addColumn<QString>("roots");
        QTest::addColumn<QByteArray>("out");
        const QString sdRoot = kSd + QStringLiteral("/Android/data/dji.go.v4/files/Waypoint");
        // The SD card rows come from generated roots, with storage index 1. kU4 falls back to its
        // folder's time of 5, and kU5 has null.
        const QByteArray sdRows = row(kU4, sdRoot, kU4 + ".kmz", {}, "5", kSd, 1) + ','
            + row(kU5, sdRoot, kU5 + ".kmz", {}, "null", kSd, 1);
        // The remembered root comes first and wins the duplicates; it names no storage.
        const QString remembered = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");
        // The remembered root is matched without regard to case, and its rows keep its spelling.
        // The second root names the same folder, so it gives no second copy of those rows.
        QTest::newRow("remembered root") << remembered + ";Android/data/dji.go.v5/files/WAYPOINT"
                                         << "[" + row(kU1, remembered, "mission.kmz", kU1 + ".png", "1700000000") + ','
                + row(kU2, remembered, kU2 + ".kmz", kU2 + ".jpg", "1678881600") + ',' + sdRows + "]\n";
        const QString internalRoot = kInternal + QStringLiteral("/Android/data/dji.go.v5/files/Waypoint");
        // With no roots given, roots come from each storage with each package and folder name, and
        // every row carries its storage fields.
        QTest::newRow("generated roots") << ""
                                         << "[" + row(kU1, internalRoot, "mission.kmz", kU1 + ".png", "1700000000", kInternal, 0)
                + ',' + row(kU2, internalRoot, kU2 + ".kmz", kU2 + ".jpg", "1678881600", kInternal, 0) + ',' + sdRows + "]\n";
    }
    void scan()
    {
        QFETCH(QString, roots);
        DeviceFolder device;
        buildScanDevice(device);
        const RelayResult result =
            device.run({"scan", kDevice, "dji.go.v5;dji.go.v4;com.dji.industry.pilot", "Waypoint;waypoint", roots});
        // The storage line lists index:name pairs joined by "|" in storage order.
        QCOMPARE(result.err, QByteArray("storageRoots=0:Internal shared storage|1:SD card\n"));
        QTEST(result.out, "out");
        QCOMPARE(result.exitCode, 0);
        QJsonParseError error;
        const QJsonDocument parsed = QJsonDocument::fromJson(result.out, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Parsing the output also checks that it is valid JSON with four rows.
        QCOMPARE(parsed.array().size(), 4);
    }

    void scanLabelsWithoutStorageMatch()
    {
        DeviceFolder device;
        // The only storage is Phone, and the roots don't start with its name; they are found
        // inside it.
        device.file(QStringLiteral("Phone/Internal storage/x/%1/%1.kmz").arg(kU1));
        device.file(QStringLiteral("Phone/disk/x/%1/%1.kmz").arg(kU2));
        device.faults({QStringLiteral("object\tPhone/Internal storage/x/%1/%1.kmz\tmodified=filetime:%2").arg(kU1, fileTime(7)),
                       QStringLiteral("object\tPhone/disk/x/%1/%1.kmz\tmodified=filetime:%2").arg(kU2, fileTime(8))});
        const RelayResult result = device.run({"scan", kDevice, "dji.go.v5", "Waypoint", "Internal storage/x;disk/x"});
        QCOMPARE(result.err, QByteArray("storageRoots=0:Phone\n"));
        const QByteArray internal = row(kU1, "Internal storage/x", kU1 + ".kmz", {}, "7");
        const QByteArray sd = row(kU2, "disk/x", kU2 + ".kmz", {}, "8");
        // The rows carry no storage root or index. The storage labels "Internal" and "SD" are
        // added by cutting row()'s closing brace and appending the label.
        QCOMPARE(result.out, "[" + internal.left(internal.size() - 1) + ",\"storageLabel\":\"Internal\"}," +
                                 sd.left(sd.size() - 1) + ",\"storageLabel\":\"SD\"}]\n");
    }

    void scanEscapesStorageNames()
    {
        DeviceFolder device;
        // The storage name holds quotation marks and a control character, which must be escaped as
        // JSON text.
        const QString storage = QStringLiteral("Phone \"A\"\x01");
        device.file(storage + QStringLiteral("/Android/data/dji.go.v5/files/Waypoint/%1/%1.kmz").arg(kU1));
        const RelayResult result = device.run({"scan", kDevice, "dji.go.v5", "Waypoint", ""});
        QCOMPARE(result.err, QByteArray("storageRoots=0:Phone \\\"A\\\"\\u0001\n"));
        QJsonParseError error;
        const QJsonArray rows = QJsonDocument::fromJson(result.out, &error).array();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0)[QStringLiteral("storageRoot")].toString(), storage);
        // With no modified override, the row still has a numeric time.
        QVERIFY(rows.at(0)[QStringLiteral("unixSeconds")].isDouble());
    }

    void scanEmptyDevice()
    {
        DeviceFolder device;
        const RelayResult result =
            device.run({"scan", kDevice, "dji.go.v5", "Waypoint;waypoint", "/sdcard/Android/data/dji.go.v5/files/waypoint"});
        // A device with no storages reports "(none)", an empty array and success, even with a
        // remembered root.
        QCOMPARE(result.err, QByteArray("storageRoots=(none)\n"));
        QCOMPARE(result.out, QByteArray("[]\n"));
        QCOMPARE(result.exitCode, 0);
    }
};

// Builds main around a QCoreApplication; the moc include below is needed for the Q_OBJECT class
// defined in this .cpp.
QTEST_GUILESS_MAIN(WpdRelayTest)
#include "tst_wpdrelay.moc"
