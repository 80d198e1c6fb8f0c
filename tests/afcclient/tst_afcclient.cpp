// The AFC client over the real libimobiledevice, against an iPhone at the protocol level
// (usbmuxd, lockdown, house_arrest and AFC of the device stand-in).
#include "core/process_runner.h"
#include "services/ios/ios_afc_transport.h"
#include "support/home_fakes.h"
#include "support/ios_device_standin.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace quorvix;
using namespace quorvix::test;

namespace {

#ifdef QUORVIX_AFCCLIENT_PROGRAM
// The client's path comes from the build. It is empty when it was not built, and initTestCase then
// skips every test.
const QString kProgram = QStringLiteral(QUORVIX_AFCCLIENT_PROGRAM);
#else
const QString kProgram;
#endif

// Bytes that no two offsets of a copy share by accident.
QByteArray noise(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so a failing comparison repeats.
    QRandomGenerator(7340033).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    // A missing file reads as a marker no test content equals, so it can never pass as an empty
    // file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

// The result of one run of the client; exitCode stays -1 for a timeout or a crash.
struct Answer {
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class AfcClientTest : public QObject {
    Q_OBJECT

    IosDeviceStandIn *m_device = nullptr;
    // One folder for the whole test object, so local files from earlier tests stay in it.
    QTemporaryDir m_local;

    Answer run(const QStringList &command, const QStringList &options = {})
    {
        // The options go before "--" and the client command after it.
        ProcessRequest request{kProgram, options + QStringList{"--"} + command};
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        m_device->addTo(environment);
        request.environment = environment;
        request.timeout = scaled(std::chrono::milliseconds(20000));
        const ProcessResult result = await(runProcess(request));
        // A timeout or crash becomes -1, which no normal exit gives in these tests.
        return {result.timedOut || result.crashed ? -1 : result.exitCode, QString::fromUtf8(result.stdoutBytes),
                QString::fromUtf8(result.stderrBytes)};
    }
    // A command in the app's Documents, as the iOS transport runs it.
    Answer afc(const QStringList &command, const QString &app = QStringLiteral("com.dji.golite"))
    {
        return run(command, {"--udid", m_device->udid(), "--documents", app});
    }
    QString device(const QString &path) const { return m_device->containerPath(path); }

private Q_SLOTS:
    void initTestCase()
    {
        if (kProgram.isEmpty())
            QSKIP("built without libimobiledevice");
    }
    void init()
    {
        m_device = new IosDeviceStandIn;
        m_device->start();
    }
    void cleanup()
    {
        delete m_device;
        m_device = nullptr;
    }

    void namesItsVersion()
    {
        // Only the version flag, with no device options or environment.
        ProcessRequest request{kProgram, {"--version"}};
        const ProcessResult result = await(runProcess(request));
        QVERIFY(ios_afc::isOwnClientVersion(QString::fromUtf8(result.stdoutBytes)));
        QCOMPARE(result.exitCode, 0);
    }

    // What the transport parses: names verbatim, long lines, info as JSON with the exact
    // nanosecond time, and the error lines of a missing path.
    void listsAndDescribes()
    {
        // A mission folder named by a UUID holding a .kmz of the same name, next to names with
        // spaces and brackets.
        const QString uuid = "0A1B2C3D-0000-4000-8000-00000000000F";
        writeTestFile(device("Documents/wayline_mission/" + uuid + "/" + uuid + ".kmz"), "PK-12");
        writeTestFile(device("Documents/wayline_mission/a b (8).kmz"), "x");
        // Leading and trailing spaces must survive the listing.
        QVERIFY(QDir().mkpath(device("Documents/wayline_mission/ My Folder ")));

        Answer names = afc({"ls", "/Documents/wayline_mission"});
        QCOMPARE(names.exitCode, 0);
        QStringList listed = names.out.split('\n', Qt::SkipEmptyParts);
        // Sorted, because the test does not rely on the listing order.
        listed.sort();
        QCOMPARE(listed, (QStringList{" My Folder ", uuid, "a b (8).kmz"}));

        const Answer longForm = afc({"ls", "-l", "/Documents/wayline_mission"});
        QStringList entries;
        for (const QString &line : longForm.out.split('\n', Qt::SkipEmptyParts)) {
            // Every long-form line must parse; a failing line is printed with the failure.
            const auto entry = ios_afc::parseLsLine(line);
            QVERIFY2(entry, qPrintable(line));
            entries << (entry->isDirectory ? "d:" : "f:") + entry->name;
        }
        entries.sort();
        QCOMPARE(entries, (QStringList{"d: My Folder ", "d:" + uuid, "f:a b (8).kmz"}));

        const QString kmz = "/Documents/wayline_mission/" + uuid + "/" + uuid + ".kmz";
        const Answer info = afc({"info", kmz});
        AfcStat stat;
        QCOMPARE(ios_afc::parseStat(info.out, stat), ios_afc::StatParse::ok);
        struct stat st {};
        // mid(1) drops the leading slash to reach the container file.
        QCOMPARE(::stat(QFile::encodeName(device(kmz.mid(1))).constData(), &st), 0);
        // "PK-12" is 5 bytes.
        QCOMPARE(stat.size.value_or(-1), 5);
        QVERIFY(!stat.isDirectory);
        // The time must match to the nanosecond, for example 1 s and 5 ns give 1000000005.
        QCOMPARE(stat.mtimeNanoseconds.value_or(-1), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);

        // Errors go to standard output in exactly this form, with the reason and its number.
        QCOMPARE(afc({"ls", "/Documents/none"}).out, QStringLiteral("Error: Failed to list '/Documents/none': Not found (8)\n"));
        QCOMPARE(afc({"info", "/Documents/none"}).out,
                 QStringLiteral("Error: Failed to get file info for /Documents/none: Not found (8)\n"));
        // A file listed as a folder is listed as that one file.
        QVERIFY(ios_afc::parseLsLine(afc({"ls", "-l", kmz}).out.trimmed()));
    }

    void readsFiles()
    {
        // A file of 1466284 bytes, read in full with get.
        const QByteArray bytes = noise(1466284);
        writeTestFile(device("Documents/big.kmz"), bytes);
        const QString local = m_local.filePath("big.kmz");
        // A successful get prints nothing.
        QCOMPARE(afc({"get", "-rf", "/Documents/big.kmz", local}).out, QString());
        QCOMPARE(contentOf(local), bytes);

        const QString missing = m_local.filePath("missing.kmz");
        QCOMPARE(afc({"get", "-rf", "/Documents/none.kmz", missing}).out,
                 QStringLiteral("Error: Failed to read from file '/Documents/none.kmz': Not found (8)\n"));
        // A failed get leaves no local file behind.
        QVERIFY(!QFileInfo::exists(missing));
    }

    // Every write either holds exactly the sent bytes or says why not: the device file is
    // truncated, and a full device, a missing folder or a pulled cable is an error line.
    void writesFiles_data()
    {
        QTest::addColumn<QJsonObject>("settings");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error"); // empty: the write succeeds
        const QString kmz = "/Documents/wayline_mission/U/U.kmz";
        // The device file is 500000 bytes and the sent one 300000, so a write that does not
        // truncate leaves an old tail and fails the comparison.
        QTest::newRow("over a larger file") << QJsonObject{} << kmz << "";
        QTest::newRow("new file") << QJsonObject{} << "/Documents/wayline_mission/U/new.kmz" << "";
        QTest::newRow("missing folder") << QJsonObject{} << "/Documents/none/U.kmz"
                                        << "Error: Failed to open device file '/Documents/none/U.kmz': Not found (8)";
        // 100000 bytes of storage cannot hold the 300000 sent.
        QTest::newRow("storage full") << QJsonObject{{"storageBytes", 100000}} << kmz
                                      << "Error: Failed to write to device file '" + kmz
                                             + "': No space left on device (18)";
        // The connection drops half-way through the 300000 bytes; only the start of the error text
        // is fixed.
        QTest::newRow("cable pulled half-way") << QJsonObject{{"dropAfterBytes", 150000}} << kmz
                                               << "Error: Failed to write to device file '" + kmz + "': ";
    }
    void writesFiles()
    {
        QFETCH(QJsonObject, settings);
        QFETCH(QString, target);
        QFETCH(QString, error);
        m_device->start(settings);
        writeTestFile(device("Documents/wayline_mission/U/U.kmz"), QByteArray(500000, 'O'));
        const QByteArray bytes = noise(300000);
        const QString local = m_local.filePath("new.kmz");
        writeTestFile(local, bytes);
        const Answer answer = afc({"put", "-rf", local, target});
        // The exit code is 0 even when the write fails; the failure shows only as the error line.
        QCOMPARE(answer.exitCode, 0);
        if (error.isEmpty()) {
            QCOMPARE(answer.out, QString());
            QCOMPARE(contentOf(device(target.mid(1))), bytes);
        } else {
            QVERIFY2(answer.out.startsWith(error), qPrintable(answer.out));
            // After a failure the device file must not hold the sent bytes.
            QVERIFY(contentOf(device(target.mid(1))) != bytes);
        }
    }

    // A device that lies about a folder: its names climb out of the destination or hold a
    // "/", or it announces more bytes than it sends. Nothing outside the destination is
    // written or removed, and only what the get created goes again.
    void recursiveGetStaysInItsDestination_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("announcedBytes"); // -1: the bytes sent
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        // Sixteen "../" followed by the canary's absolute path without its leading slash, so the
        // name reaches the canary from any depth up to sixteen folders.
        const QString climb = QString("../").repeated(16) + m_local.filePath("home/.bashrc").mid(1);
        // Refused names end with exit code 3.
        QTest::newRow("climbs out") << QStringList{climb} << -1 << 3
                                    << "Error: Refused the device's name '" + climb + "' in '/Documents/U/U.kmz'";
        QTest::newRow("holds a slash") << QStringList{"sub/inner"} << -1 << 3
                                       << QString("Error: Refused the device's name 'sub/inner'");
        // 1000 bytes are announced, but the content "the device's bytes" is only 18.
        QTest::newRow("announces more than it sends over a file of the user's")
            << QStringList{"inner"} << 1000 << 0 << QString("Error: Failed to read from file '/Documents/U/U.kmz/inner': ");
        // It stops at the byte past the listed size, not when the device stops sending.
        QTest::newRow("sends more than it announces")
            << QStringList{"inner"} << 4 << 0
            << QString("Error: Failed to read from file '/Documents/U/U.kmz/inner': Not enough data (32), more than the 4 bytes listed\n");
    }
    void recursiveGetStaysInItsDestination()
    {
        QFETCH(QStringList, names);
        QFETCH(int, announcedBytes);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        QJsonObject hostile{{"path", "/Documents/U/U.kmz"}, {"names", QJsonArray::fromStringList(names)},
                            {"content", "the device's bytes"}};
        if (announcedBytes >= 0)
            hostile.insert("announcedBytes", announcedBytes);
        m_device->start({{"hostileFolder", hostile}});
        const QString canary = m_local.filePath("home/.bashrc");
        writeTestFile(canary, "the user's shell");
        // A destination folder takes the device folder's name.
        const QString dest = m_local.filePath("private/dest/U.kmz");
        writeTestFile(dest + "/inner", "the user's file");

        const Answer answer = afc({"get", "-rf", "/Documents/U/U.kmz", m_local.filePath("private/dest")});
        QCOMPARE(answer.exitCode, exitCode);
        QVERIFY2(answer.out.startsWith(error), qPrintable(answer.out));
        // Whatever the row, the canary, the user's inner file and the contents of both folders
        // stay exactly as they were.
        QCOMPARE(contentOf(canary), QByteArray("the user's shell"));
        QCOMPARE(contentOf(dest + "/inner"), QByteArray("the user's file"));
        QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"inner"});
        QCOMPARE(QDir(m_local.filePath("home")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{".bashrc"});
    }

    // A listing never reads short or doubled: a name that would read as two lines or is no
    // path element is left out with a note, and an entry that cannot be described is an
    // error line and a non-zero exit, never a zero-size file.
    void listingsSayWhatTheyLeaveOut()
    {
        const QString uuid = "0A1B2C3D-0000-4000-8000-00000000000F";
        // Four names: one valid, one with a newline, one with a slash, and "locked", which is
        // listed but cannot be described.
        m_device->start({{"hostileFolder", QJsonObject{{"path", "/Documents/W"},
                                                        {"names", QJsonArray{uuid, "junk\n" + uuid, "a/b", "locked"}},
                                                        {"undescribed", QJsonArray{"locked"}}}}});
        const Answer names = afc({"ls", "/Documents/W"});
        QCOMPARE(names.exitCode, 0);
        // The short form prints both one-line names and leaves out the other two. Each left-out
        // name is noted on standard error, with the newline escaped as \x0a.
        QCOMPARE(names.out, uuid + "\n" + "locked\n");
        QVERIFY2(names.err.contains("Skipped a listed name that is not one line and one path element: junk\\x0a" + uuid),
                 qPrintable(names.err));
        QVERIFY2(names.err.contains("path element: a/b"), qPrintable(names.err));

        const Answer longForm = afc({"ls", "-l", "/Documents/W"});
        // The long form cannot describe "locked", so it prints one entry line and one error line
        // and exits with kIncompleteExitCode.
        QCOMPARE(longForm.exitCode, ios_afc::kIncompleteExitCode);
        const QStringList lines = longForm.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(ios_afc::parseLsLine(lines.at(0)).value_or(AfcEntry{}).name, uuid);
        QCOMPARE(lines.at(1), QStringLiteral("Error: Failed to get file info for /Documents/W/locked: Permission denied (10)"));
    }

    void renamesRemovesAndMakesFolders()
    {
        // The nested folder is made by one mkdir.
        QCOMPARE(afc({"mkdir", "/Documents/wayline_mission/map_preview/U"}).out, QString());
        QVERIFY(QFileInfo(device("Documents/wayline_mission/map_preview/U")).isDir());
        // mkdir on a folder that exists prints nothing.
        QCOMPARE(afc({"mkdir", "/Documents/wayline_mission"}).out, QString());

        writeTestFile(device("Documents/a.kmz"), "A");
        writeTestFile(device("Documents/b.kmz"), "B");
        // mv replaces an existing target: b.kmz then holds A's content.
        QCOMPARE(afc({"mv", "/Documents/a.kmz", "/Documents/b.kmz"}).out, QString());
        QCOMPARE(contentOf(device("Documents/b.kmz")), QByteArray("A"));
        QVERIFY(!QFileInfo::exists(device("Documents/a.kmz")));
        QCOMPARE(afc({"mv", "/Documents/none", "/Documents/x"}).out,
                 QStringLiteral("Error: Failed to rename '/Documents/none' -> '/Documents/x': Not found (8)\n"));

        QCOMPARE(afc({"rm", "/Documents/b.kmz"}).out, QString());
        QVERIFY(!QFileInfo::exists(device("Documents/b.kmz")));
        // A second rm of the same file reports Not found.
        QCOMPARE(afc({"rm", "/Documents/b.kmz"}).out,
                 QStringLiteral("Error: Failed to remove '/Documents/b.kmz': Not found (8)\n"));
        // A folder that is not empty is not removed.
        QCOMPARE(afc({"rm", "/Documents/wayline_mission"}).out,
                 QStringLiteral("Error: Failed to remove '/Documents/wayline_mission': Directory not empty (33)\n"));
    }

    // Not reaching the app's files is exit code 1 with the reason on standard error, never an
    // answer that reads like an empty folder.
    void connectionFailures_data()
    {
        QTest::addColumn<QJsonObject>("settings");
        QTest::addColumn<QString>("udid"); // empty: none passed
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("error");
        const QString app = "com.dji.golite";
        // With no device attached and no udid passed, the message names the -u option.
        QTest::newRow("no device") << QJsonObject{{"attached", false}} << "" << app
                                   << "No device found. Plug in a device or pass UDID with -u";
        QTest::newRow("another device") << QJsonObject{} << "00008030-0000000000000001" << app
                                        << "ERROR: Device 00008030-0000000000000001 not found!";
        // The device is found, but the app id does not match.
        QTest::newRow("app without file sharing")
            << QJsonObject{} << "00008110-000A1B2C3D4E5F60" << "com.example.other"
            << "ERROR: InstallationLookupFailed\nThe App 'com.example.other' is either not present on the device";
        // An untrusted device fails at lockdown; the test later checks the message also mentions
        // "Trust".
        QTest::newRow("not trusted") << QJsonObject{{"trusted", false}} << "00008110-000A1B2C3D4E5F60" << app
                                     << "ERROR: Could not connect to lockdownd: ";
    }
    void connectionFailures()
    {
        QFETCH(QJsonObject, settings);
        QFETCH(QString, udid);
        QFETCH(QString, app);
        QFETCH(QString, error);
        m_device->start(settings);
        // The folder exists, so a failure that printed nothing would look like an empty folder.
        QDir().mkpath(device("Documents/wayline_mission"));
        QStringList options{"--documents", app};
        // The udid goes first, with the short -u option.
        if (!udid.isEmpty())
            options = QStringList{"-u", udid} + options;
        const Answer answer = run({"ls", "/Documents/wayline_mission"}, options);
        // Exit code 1, nothing on standard output, and the reason at the start of standard error.
        QCOMPARE(answer.exitCode, 1);
        QCOMPARE(answer.out, QString());
        QVERIFY2(answer.err.startsWith(error), qPrintable(answer.err));
        if (QTest::currentDataTag() == QLatin1String("not trusted"))
            QVERIFY2(answer.err.contains("\"Trust\""), qPrintable(answer.err));
    }
};

QTEST_GUILESS_MAIN(AfcClientTest)
#include "tst_afcclient.moc"
