/*
 * Tests IosAfcTransport and its ios_afc helpers. Pure functions are checked directly from data
 * tables: argument quoting, output cleanup, error judging, listing-line parsing and search paths.
 * Transport operations are checked by placing scripted FakeTools executables alone on PATH,
 * running each operation, and comparing the recorded argv, the results, the thrown errors and the
 * diagnostics log. Every test builds a fresh World, which resets the process-wide tool state and
 * the diagnostics log, so earlier tests cannot leak cached tool paths. Tool rules must be set, and
 * World::options edited, before World::transport() builds the transport.
 */
#include "services/ios_afc_transport.h"
#include "services/startup_diagnostics.h"
#include "support/fake_tools.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

// Used in three places: inside the device id, in each expected argv through afcArgv, and in the
// expected device-not-found message.
const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");
// The id carries an "ios-afc:" prefix, but the expected argv passes only kUdid after --udid, so
// the transport must strip the prefix before running afcclient.
const Device kDevice{QStringLiteral("ios-afc:") + kUdid, QStringLiteral("iPhone"), ConnectionType::iosAfc};

// Creates missing parent folders first. A failed QVERIFY here returns only from this helper, so
// the calling test goes on and fails at a later comparison.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Yields an empty array both for an unreadable file and for an empty one. Tests that need to tell
// "absent" apart from "empty" therefore use QFile::exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the argv that every afcclient call is expected to carry: the UDID, the documents
// container, a "--" separator, then the command tokens as separate arguments.
QStringList afcArgv(const QStringList &command)
{
    return QStringList{"--udid", kUdid, "--documents", "com.dji.golite", "--"} + command;
}

// A private world for one transport: fake tools alone on PATH, its own support, temp,
// current and sysfs folders, and a fresh process-wide tool state.
struct World {
    FakeTools tools;
    // container stands in as the device's document tree served by afcclient; support receives the
    // logs and prepared tools; temp holds downloads and the sysfs tree; cwd serves as both the
    // executable folder and the current folder.
    QTemporaryDir container, support, temp, cwd;
    IosAfcOptions options;

    explicit World(bool windows = false)
    {
        // Resetting first drops afcclient and idevice_id paths cached by an earlier test; the
        // tool-preparation tests read that cache back through toolState().
        IosAfcTransport::resetToolStateForTests();
        StartupDiagnostics::resetForTests(QStringList{support.filePath("logs")});
        options.platform.windows = windows;
        options.platform.executableDir = cwd.path();
        options.platform.currentDir = cwd.path();
        options.platform.environment = QProcessEnvironment::systemEnvironment();
        // PATH is replaced rather than extended, so only the scripted tools can be found, never
        // ones installed on the machine.
        options.platform.environment.insert("PATH", tools.folder());
        options.appSupportFolder = support.path();
        options.tempFolder = temp.path();
        // Nothing exists under this root until plugAppleUsb writes it, so by default the USB probe
        // finds no device.
        options.usbSysfsRoot = temp.filePath("sysfs");
        options.afcTimeout = 5s;
    }
    // Resets the log to its default so the next test does not keep writing into this World's
    // support folder, which is deleted along with it.
    ~World() { StartupDiagnostics::resetForTests(); }

    // In folder mode afcclient answers from container. Extra modeArgs such as colour, prompt echo
    // or a different UDID shape its answers.
    void serveFolder(QJsonObject modeArgs = {})
    {
        tools.install("afcclient");
        modeArgs.insert("root", container.path());
        tools.setRules("afcclient", {QJsonObject{{"mode", "afcclient-folder"}, {"modeArgs", modeArgs}}});
    }
    // One rule answers every command with the same text. fileExists and directoryExists in
    // readsStatAnswers therefore both see the same answer.
    void answerAfc(const QString &out, const QString &err = {})
    {
        tools.install("afcclient");
        tools.setRules("afcclient", {QJsonObject{{"stdout", out}, {"stderr", err}}});
    }
    // One bus entry carries the Apple vendor id and one carries another id. The probe therefore
    // has to read each idVendor value, not just find that the files exist.
    void plugAppleUsb()
    {
        writeFile(temp.filePath("sysfs/1-1/idVendor"), "05ac\n");
        writeFile(temp.filePath("sysfs/1-2/idVendor"), "1d6b\n");
    }
    QString device(const QString &path) const { return container.filePath(path); }
    // Returns an empty list when diagnostics has no log file path.
    QStringList logLines() const
    {
        const auto path = StartupDiagnostics::instance().logFilePath();
        return path ? QString::fromUtf8(readAll(*path)).split('\n', Qt::SkipEmptyParts) : QStringList();
    }
    // Tool names are given bare, so they resolve through PATH or through prepared tools. The
    // options are taken when this is called, so any option change must come before it.
    IosAfcTransport transport() const
    {
        return IosAfcTransport("idevice_id", "idevicename", "afcclient", "com.dji.golite", options);
    }
};

} // namespace

class IosAfcTransportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void quotingKeepsEveryPathOneArgument_data()
    {
        // Each row is a path that naive quoting would split or corrupt: spaces, embedded quotes,
        // Windows backslashes, a backslash right before the closing quote, a backslash-quote pair,
        // a tab next to error-marker text, and non-ASCII.
        QTest::addColumn<QString>("path");
        QTest::newRow("blanks") << "Documents/my mission (8).kmz";
        QTest::newRow("quotes") << "a\"b\"c";
        QTest::newRow("backslashes") << "C:\\Users\\x y\\read.bin";
        QTest::newRow("trailing backslash") << "C:\\tmp\\";
        QTest::newRow("quote after backslash") << "x\\\"y";
        QTest::newRow("tab and markers") << "error:\texists (17)";
        QTest::newRow("non-ASCII") << "Mission Ünïcødé 航点";
    }
    void quotingKeepsEveryPathOneArgument()
    {
        QFETCH(QString, path);
        // Two quoted paths in one command must split back into exactly four tokens, each path
        // unchanged.
        const QString command = "get -rf " + ios_afc::quote(path) + " " + ios_afc::quote("local " + path);
        QCOMPARE(ios_afc::splitCommandArgs(command), (QStringList{"get", "-rf", path, "local " + path}));
        // Quoting an empty string must produce nothing that splitting keeps as an argument, so
        // only "info" remains.
        QCOMPARE(ios_afc::splitCommandArgs("info " + ios_afc::quote(QString())), QStringList{"info"});
    }

    void normalizesAnswers_data()
    {
        // Covers the cleanup rules: colour escapes are removed; an echoed "afc:/… >" prompt and
        // the spaces after it are cut; a line holding only a prompt disappears; text after the
        // last "> " survives; trailing blanks and CR are trimmed; empty lines are dropped; leading
        // spaces stay.
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("colour codes") << "\x1b[1;36mfolder\x1b[0m\nfile\n" << "folder\nfile";
        QTest::newRow("prompt echo") << "\x1b[1;32mafc:/\x1b[0m >   drwx x\n" << "drwx x";
        QTest::newRow("bare prompt dropped") << "afc:/Documents > \nok" << "ok";
        QTest::newRow("last > wins") << "afc:/a>b > name" << "name";
        QTest::newRow("trailing blanks and CR, leading kept") << "  a \r\n\r\n\n b\t\n" << "  a\n b";
    }
    void normalizesAnswers()
    {
        QFETCH(QString, raw);
        QFETCH(QString, normalized);
        QCOMPARE(ios_afc::normalizeAfcOutput(raw), normalized);
    }

    void judgesOnlyErrorLines_data()
    {
        // Only error lines count. "my error: none" and a listing line with "Error:" in the middle
        // are not failures. Marker words inside the quoted path do not set notFound or exists.
        // "busy (17)" counts as already existing. Missing device and missing app give deviceError
        // without notFound. Silence is success.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("notFound");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("deviceError");
        QTest::newRow("missing") << "Error: Failed to remove 'x': Object not found (8)" << true << true << false << false;
        QTest::newRow("missing, other case") << "ERROR: failed to read from file '/x': OBJECT NOT FOUND" << true << true
                                             << false << false;
        QTest::newRow("denied") << "Error: Failed to remove 'x': Permission denied (10)" << true << false << false
                                << false;
        QTest::newRow("marker words in the path") << "Error: Failed to remove 'not found (8) exists': Permission denied (10)"
                                                  << true << false << false << false;
        QTest::newRow("exists") << "Error: Failed to create directory 'D': Object exists (16)" << true << false << true
                                << false;
        QTest::newRow("busy (17)") << "Error: Failed to create directory 'D': object busy (17)" << true << false << true
                                   << false;
        QTest::newRow("listing with marker names") << "not found (8).kmz\nmy error: none\nexists (17)" << false << false
                                                   << false << false;
        QTest::newRow("long listing line") << "-rw-r--r--    1 mobile mobile 3 5 Jan 2026 10:00:00 Error: x (8)"
                                           << false << false << false << false;
        QTest::newRow("device unplugged") << "ERROR: Device 0001 not found!" << true << false << false << true;
        QTest::newRow("no device") << "No device found. Plug in a device or pass UDID with -u to wait for device to be "
                                      "available."
                                   << true << false << false << true;
        QTest::newRow("app missing") << "ERROR: InstallationLookupFailed" << true << false << false << true;
        QTest::newRow("silence") << "" << false << false << false << false;
    }
    void judgesOnlyErrorLines()
    {
        QFETCH(QString, answer);
        const auto verdict = ios_afc::judge(answer);
        // failed() is a call, while the three flags are plain fields of the verdict.
        QTEST(verdict.failed(), "failed");
        QTEST(verdict.notFound, "notFound");
        QTEST(verdict.alreadyExists, "exists");
        QTEST(verdict.deviceError, "deviceError");
    }

    void parsesLongListingLines_data()
    {
        // An empty name means parseLsLine must return no entry: for the "." entry, for symbolic
        // links and for blank lines. In the full layout the name is everything after the time
        // field, so spaces survive. Any other layout falls back to the last token.
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDirectory");
        QTest::newRow("folder, one-digit day") << "drwxr-xr-x    2 mobile mobile         64 5 Jan 2026 10:00:00 My Folder"
                                               << "My Folder" << true;
        QTest::newRow("file, two-digit day") << "-rw-r--r--    1 mobile mobile       1234 15 Feb 2025 09:08:07 a b.kmz"
                                             << "a b.kmz" << false;
        QTest::newRow("unknown layout: last token") << "drwx odd layout here" << "here" << true;
        QTest::newRow("dot") << "drwxr-xr-x    2 mobile mobile         64 5 Jan 2026 10:00:00 ." << "" << true;
        QTest::newRow("link") << "lrwxr-xr-x    1 mobile mobile         64 5 Jan 2026 10:00:00 l" << "" << false;
        QTest::newRow("blank") << "   " << "" << false;
    }
    void parsesLongListingLines()
    {
        QFETCH(QString, line);
        QFETCH(QString, name);
        QFETCH(bool, isDirectory);
        const auto entry = ios_afc::parseLsLine(line);
        if (name.isEmpty()) {
            QVERIFY(!entry);
            return;
        }
        QVERIFY(entry);
        QCOMPARE(entry->name, name);
        QCOMPARE(entry->isDirectory, isDirectory);
    }

    void readsStatAnswers_data()
    {
        // The answer after a prompt must still parse as JSON. The old "key: value" form reads as
        // neither file nor folder rather than an error. Broken JSON and device errors must throw.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expect"); // file | dir | none | error
        QTest::newRow("file json") << "{\n \"st_size\": 3, \"st_ifmt\": \"S_IFREG\", \"st_mtime\": 1}" << "file";
        QTest::newRow("dir after a prompt") << "afc:/ > {\"st_ifmt\":\"S_IFDIR\"}" << "dir";
        QTest::newRow("missing") << "Error: Failed to get file info for x: Object not found (8)" << "none";
        QTest::newRow("old key: value format") << "st_size: 3\nst_ifmt: S_IFREG" << "none";
        QTest::newRow("broken json") << "{bad}" << "error";
        QTest::newRow("device gone") << "ERROR: Device x not found!" << "error";
    }
    void readsStatAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(QString, expect);
        World world;
        world.answerAfc(answer);
        auto transport = world.transport();
        try {
            // Every row answers both calls the same way, so an error row already throws on
            // fileExists.
            const bool file = await(transport.fileExists(kDevice, "x"));
            const bool dir = await(transport.directoryExists(kDevice, "x"));
            QCOMPARE(file ? "file" : dir ? "dir" : "none", expect);
        } catch (const ProcessError &e) {
            QCOMPARE(QStringLiteral("error"), expect);
            // For errors from parsing the answer, arguments() holds only the subcommand name,
            // unlike the full argv reported on a time-out.
            QCOMPARE(e.arguments(), QStringList{"info"});
            QCOMPARE(e.errorCode(), 1);
        }
    }

    void lastModifiedKeepsNanosecondPrecision()
    {
        World world;
        // st_mtime is in nanoseconds: 1700000000123999999 ns becomes 1700000000123 ms, so the last
        // 999999 ns are cut off rather than rounded up to …124.
        world.answerAfc("{\"st_ifmt\":\"S_IFREG\",\"st_mtime\":1700000000123999999}");
        auto transport = world.transport();
        const auto when = await(transport.getLastModified(kDevice, "Documents/a.kmz"));
        QVERIFY(when);
        QCOMPARE(when->toMSecsSinceEpoch(), 1700000000123LL);
        QCOMPARE(when->timeSpec(), Qt::LocalTime);
        // An answer without st_mtime gives an empty optional, not an error.
        world.answerAfc("{\"st_ifmt\":\"S_IFREG\"}");
        QVERIFY(!await(transport.getLastModified(kDevice, "Documents/a.kmz")));
    }

    void operationsRunExactArgv()
    {
        World world;
        world.serveFolder();
        // The remote name mixes spaces and double quotes, and the local one below has an
        // apostrophe and "(8)" marker text; every argv must still hold each path as one argument.
        writeFile(world.device("Documents/wayline_mission/M 1/a \"b\".kmz"), "12345");
        auto transport = world.transport();
        const QString remote = "Documents/wayline_mission/M 1/a \"b\".kmz";
        const QString local = world.temp.filePath("out dir/it's (8).kmz");
        QDir().mkpath(QFileInfo(local).absolutePath());

        QCOMPARE(await(transport.listDirectories(kDevice, "Documents/wayline_mission")), QStringList{"M 1"});
        QVERIFY(await(transport.fileExists(kDevice, remote)));
        QVERIFY(await(transport.directoryExists(kDevice, "Documents/wayline_mission/M 1")));
        await(transport.pullFile(kDevice, local, remote));
        QCOMPARE(readAll(local), QByteArray("12345"));
        await(transport.deleteFile(kDevice, remote));
        QVERIFY(!QFile::exists(world.device(remote)));
        await(transport.setFileModifiedNow(kDevice, remote));

        // The list ends at rm, so setFileModifiedNow runs no afcclient command here.
        // listDirectories uses "ls -l", while both existence checks use "info".
        const QList<QStringList> expected{
            afcArgv({"ls", "-l", "Documents/wayline_mission"}),
            afcArgv({"info", remote}),
            afcArgv({"info", "Documents/wayline_mission/M 1"}),
            afcArgv({"get", "-rf", remote, local}),
            afcArgv({"rm", remote}),
        };
        QCOMPARE(world.tools.argvs("afcclient"), expected);
        const QStringList log = world.logLines();
        // The log records the command joined with plain spaces and no quoting, followed by a line
        // with the exit status.
        QVERIFY(log.join('\n').contains("[IOS-AFC] win run: afcclient --udid " + kUdid
                                        + " --documents com.dji.golite -- ls -l Documents/wayline_mission"));
        QVERIFY(log.join('\n').contains("[IOS-AFC] win exit=0 out="));
    }

    void pushOverLargerFileLeavesExactlyTheNewBytes()
    {
        World world;
        world.serveFolder();
        const QString remote = "Documents/wayline_mission/U/U.kmz";
        // The old device file is over 4 KB with its own tail. The new content must replace it
        // entirely, with no old bytes left past the new end.
        writeFile(world.device(remote), QByteArray(4096, 'O') + "PK-old-end-of-central-directory");
        const QString local = world.temp.filePath("new.kmz");
        writeFile(local, "PK-new");
        auto transport = world.transport();
        await(transport.pushFile(kDevice, local, remote));
        QCOMPARE(readAll(world.device(remote)), QByteArray("PK-new"));
        // A push runs rm, then put, then info on the remote path to confirm the upload.
        QCOMPARE(world.tools.argvs("afcclient"),
                 (QList<QStringList>{afcArgv({"rm", remote}), afcArgv({"put", "-rf", local, remote}),
                                     afcArgv({"info", remote})}));

        // A new file (nothing to remove) works too.
        await(transport.pushFile(kDevice, local, "Documents/wayline_mission/U/new.kmz"));
        QCOMPARE(readAll(world.device("Documents/wayline_mission/U/new.kmz")), QByteArray("PK-new"));
    }

    void pushThatSilentlyFailsIsAnError()
    {
        World world;
        world.serveFolder();
        const QString local = world.temp.filePath("new.kmz");
        writeFile(local, "PK-new");
        auto transport = world.transport();
        // A local file that is not there never costs the device its copy.
        writeFile(world.device("Documents/keep.kmz"), "device copy");
        // The local file is checked before any afcclient call, so no rm ever reaches the device
        // copy, as the empty argv list below confirms.
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 await(transport.pushFile(kDevice, world.temp.filePath("none.kmz"), "Documents/keep.kmz")));
        QCOMPARE(readAll(world.device("Documents/keep.kmz")), QByteArray("device copy"));
        QVERIFY(world.tools.argvs("afcclient").isEmpty());

        // The client cannot open a file in a missing folder and says nothing about it.
        try {
            // put into a missing folder prints nothing, so only the info check after it can reveal
            // the failure, and that raises AfcVerifyError.
            await(transport.pushFile(kDevice, local, "Documents/nowhere/U.jpg"));
            QFAIL("expected an error");
        } catch (const AfcVerifyError &e) {
            QCOMPARE(e.arguments(), QStringList{"put"});
            QVERIFY(e.message().contains("Documents/nowhere/U.jpg"));
        }
    }

    void readFileBytes_data()
    {
        // "/" makes the remote path a folder instead of a file.
        QTest::addColumn<QByteArray>("content"); // "-" for no file
        QTest::addColumn<QString>("expect");     // bytes | absent | error
        // The leading NUL bytes check that binary content comes back unchanged.
        QTest::newRow("present") << QByteArray("\x00\x01jpeg", 6) << "bytes";
        // An empty file reads as absent rather than as zero bytes.
        QTest::newRow("empty") << QByteArray() << "absent";
        QTest::newRow("missing") << QByteArray("-") << "error";
        QTest::newRow("folder") << QByteArray("/") << "absent";
    }
    void readFileBytes()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expect);
        World world;
        world.serveFolder();
        const QString remote = "Documents/wayline_mission/map_preview/U/U.jpg";
        if (content == "/")
            writeFile(world.device(remote + "/inner.bin"), "x");
        else if (content != "-")
            writeFile(world.device(remote), content);
        auto transport = world.transport();
        try {
            const auto bytes = await(transport.readFileBytes(kDevice, remote));
            QCOMPARE(bytes ? "bytes" : "absent", expect);
            if (bytes)
                QCOMPARE(*bytes, content);
        } catch (const ProcessError &e) {
            QCOMPARE(QStringLiteral("error"), expect);
            QCOMPARE(e.arguments(), QStringList{"get"});
            QVERIFY(e.message().contains("Object not found (8)"));
        }
        // No quorvix_ios_* download file may remain in temp on any path, including the one that
        // throws.
        QCOMPARE(QDir(world.temp.path()).entryList({"quorvix_ios_*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    void createDirectoryWalksEveryPrefix()
    {
        World world;
        world.serveFolder();
        auto transport = world.transport();
        QDir().mkpath(world.device("Documents"));
        // The leading slash is dropped, and every prefix gets its own mkdir, even "Documents",
        // which already exists.
        await(transport.createDirectory(kDevice, "/Documents/wayline_mission/A"));
        QVERIFY(QFileInfo(world.device("Documents/wayline_mission/A")).isDir());
        QCOMPARE(world.tools.argvs("afcclient"),
                 (QList<QStringList>{afcArgv({"mkdir", "Documents"}), afcArgv({"mkdir", "Documents/wayline_mission"}),
                                     afcArgv({"mkdir", "Documents/wayline_mission/A"})}));
        world.tools.clearCalls("afcclient");
        // "//" has no path segments, so no command runs.
        await(transport.createDirectory(kDevice, "//"));
        QVERIFY(world.tools.argvs("afcclient").isEmpty());

        // This replaces folder mode; the stderr text must come back unchanged as the error
        // message, with exit code 1.
        world.answerAfc("", "Error: Failed to create directory 'x': Permission denied (10)");
        try {
            await(transport.createDirectory(kDevice, "x"));
            QFAIL("expected an error");
        } catch (const ProcessError &e) {
            QCOMPARE(e.arguments(), QStringList{"mkdir"});
            QCOMPARE(e.message(), QStringLiteral("Error: Failed to create directory 'x': Permission denied (10)"));
            QCOMPARE(e.errorCode(), 1);
        }
    }

    void deleteOfMissingFileSucceeds()
    {
        World world;
        world.serveFolder();
        auto transport = world.transport();
        // A missing target costs one rm call and throws nothing, even with "(8)" in the name.
        await(transport.deleteFile(kDevice, "Documents/none (8).kmz"));
        QCOMPARE(world.tools.argvs("afcclient").size(), 1);
    }

    void missionScanKeepsUuidFolders()
    {
        World world;
        // Colour codes and prompt echo are switched on, so the scan must work on decorated output.
        world.serveFolder(QJsonObject{{"color", true}, {"promptEcho", true}});
        auto transport = world.transport();
        // With no wayline_mission folder at all, the scan gives empty rows rather than an error.
        QCOMPARE(await(transport.scanDjiFlyMissions(kDevice)), MissionScanRows{});

        const QString uuid = "0A1B2C3D-0000-4000-8000-00000000000F";
        // Only the upper-case UUID folder is kept. map_preview, temp and a lower-case UUID with a
        // suffix are all skipped.
        for (const QString &name : {uuid, QString("map_preview"), QString("temp"), QString("0a1b2c3d-0000-4000-8000-00000000000f.bak")})
            QDir().mkpath(world.device("Documents/wayline_mission/" + name));
        const MissionScanRows rows = await(transport.scanDjiFlyMissions(kDevice));
        QCOMPARE(rows.size(), 1);
        const QJsonObject expected{
            {"uuid", uuid},
            {"missionPath", "Documents/wayline_mission/" + uuid + "/" + uuid + ".kmz"},
            {"previewPath", "Documents/wayline_mission/map_preview/" + uuid + "/" + uuid + ".jpg"},
            {"previewAvailable", true},
            {"unixSeconds", QJsonValue::Null},
        };
        QCOMPARE(rows.first(), expected);
        // The last call is a plain name listing, so no per-mission info commands run after it.
        QCOMPARE(world.tools.argvs("afcclient").last(), afcArgv({"ls", "Documents/wayline_mission"}));
    }

    void unpluggedDeviceIsNeverAnEmptyAnswer()
    {
        World world;
        // afcclient serves another UDID, so every call gets the device-not-found answer.
        world.serveFolder(QJsonObject{{"udid", "another-device"}});
        auto transport = world.transport();
        // Each operation must throw rather than report an empty list, false or success.
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.scanDjiFlyMissions(kDevice)));
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.deleteFile(kDevice, "Documents/a")));
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.fileExists(kDevice, "Documents/a")));
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.listDirectories(kDevice, "Documents")));
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.createDirectory(kDevice, "Documents")));
        try {
            await(transport.listDirectories(kDevice, "Documents"));
        } catch (const ProcessError &e) {
            QCOMPARE(e.message(), "ERROR: Device " + kUdid + " not found!");
            QCOMPARE(e.arguments(), QStringList{"ls"});
        }
    }

    void timeoutIsError124()
    {
        World world;
        // This must be set before transport(), which takes a copy of the options.
        world.options.afcTimeout = 1s;
        world.tools.install("afcclient");
        world.tools.setRules("afcclient", {QJsonObject{{"hang", true}}});
        auto transport = world.transport();
        try {
            await(transport.deleteFile(kDevice, "Documents/a"));
            QFAIL("expected a time-out");
        } catch (const ProcessError &e) {
            // A time-out is reported as code 124 with the full argv, and the log records exit=-1.
            QCOMPARE(e.errorCode(), 124);
            QCOMPARE(e.message(), QStringLiteral("afc timeout after 1s"));
            QCOMPARE(e.arguments(), afcArgv({"rm", "Documents/a"}));
        }
        QVERIFY(world.logLines().join('\n').contains("[IOS-AFC] win exit=-1 out="));
    }

    // Device listing on Linux: the probe reads sysfs, the driver support always passes.
    void listsDevicesOnLinux_data()
    {
        QTest::addColumn<bool>("toolsPresent");
        QTest::addColumn<bool>("appleUsb");
        // udids is the raw idevice_id output. expect is either "id=name" pairs joined by "|" or an
        // error code that the thrown text must contain.
        QTest::addColumn<QString>("udids");
        QTest::addColumn<QString>("expect");
        QTest::newRow("nothing plugged") << true << false << "" << "";
        QTest::newRow("iPhone but not listed") << true << true << "" << "";
        // With afcclient absent, an Apple USB device raises the tools-missing error, but an empty
        // bus stays silent.
        QTest::newRow("tools missing, iPhone") << false << true << "" << "IOS_AFC_WINDOWS_TOOLS_MISSING";
        QTest::newRow("tools missing, no iPhone") << false << false << "" << "";
        // Blank lines and surrounding spaces are dropped. idevicename fails for BBB, so its name
        // falls back to the UDID.
        QTest::newRow("two devices, one unnamed") << true << true << "\n  AAA \n\nBBB\n" << "ios-afc:AAA=Anna's iPhone|ios-afc:BBB=BBB";
    }
    void listsDevicesOnLinux()
    {
        QFETCH(bool, toolsPresent);
        QFETCH(bool, appleUsb);
        QFETCH(QString, udids);
        QFETCH(QString, expect);
        World world;
        if (appleUsb)
            world.plugAppleUsb();
        world.tools.install("idevice_id");
        world.tools.install("idevicename");
        if (toolsPresent)
            world.tools.install("afcclient");
        world.tools.setRules("idevice_id", {answerRule({"-l"}, udids)});
        // The first rule answers only "-u AAA". Every other call hits the second rule and exits 1.
        world.tools.setRules("idevicename", {answerRule({"-u", "AAA"}, "Anna's iPhone\n"),
                                             QJsonObject{{"stderr", "ERROR: no name"}, {"exit", 1}}});
        auto transport = world.transport();
        try {
            const QList<Device> devices = await(transport.getConnectedDevices());
            QStringList shown;
            for (const Device &d : devices) {
                QCOMPARE(d.connectionType, ConnectionType::iosAfc);
                shown << d.id + "=" + d.name;
            }
            QCOMPARE(shown.join('|'), expect);
        } catch (const DeviceStateError &e) {
            QCOMPARE(e.message(), iosToolsMissingMessage());
            // An empty expect must never reach this branch.
            QVERIFY(e.text().contains(expect) && !expect.isEmpty());
        }
        // idevice_id runs only when afcclient was found, so the tool check comes before the
        // listing.
        QCOMPARE(world.tools.argvs("idevice_id").size(), toolsPresent ? 1 : 0);
    }

    // The Windows form with fake powershell, sc, reg and where.
    void listsDevicesOnWindows_data()
    {
        // supportExit is the exit code of the service query; non-zero means the support is
        // missing. probeRuns is how many times the USB probe must run.
        QTest::addColumn<bool>("toolsPresent");
        QTest::addColumn<QString>("probeAnswer");
        QTest::addColumn<int>("supportExit");
        QTest::addColumn<QString>("expect");
        QTest::addColumn<int>("probeRuns");
        QTest::newRow("no device, no Apple USB") << true << "" << 1 << "" << 1;
        QTest::newRow("iPhone, support missing") << true << "Apple iPhone" << 1 << "IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING" << 1;
        QTest::newRow("iPhone, support present") << true << "Apple iPhone" << 0 << "" << 1;
        // When tools are missing but support is present, the probe runs twice. When both are
        // missing, the support error wins and the probe runs once.
        QTest::newRow("tools missing, support present") << false << "iPad" << 0 << "IOS_AFC_WINDOWS_TOOLS_MISSING" << 2;
        QTest::newRow("tools missing, support missing") << false << "iPad" << 1 << "IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING" << 1;
        QTest::newRow("tools missing, nothing plugged") << false << "" << 1 << "" << 2;
    }
    void listsDevicesOnWindows()
    {
        QFETCH(bool, toolsPresent);
        QFETCH(QString, probeAnswer);
        QFETCH(int, supportExit);
        QFETCH(QString, expect);
        QFETCH(int, probeRuns);
        World world(true);
        for (const char *name : {"where", "idevice_id", "afcclient", "powershell", "sc", "reg"})
            world.tools.install(name);
        // The where exit code decides whether the tools are found on PATH.
        world.tools.setScenario("where", QJsonObject{{"default", QJsonObject{{"exit", toolsPresent ? 0 : 1}}}});
        world.tools.setRules("idevice_id", {answerRule({"-l"}, "", 0)});
        // powershell answers only the exact probe argv, with CRLF line endings.
        world.tools.setRules("powershell", {answerRule(ios_afc::appleUsbProbeArguments(), probeAnswer + "\r\n")});
        world.tools.setScenario("sc", QJsonObject{{"default", QJsonObject{{"exit", supportExit}}}});
        // reg always fails, so the uninstall-key lookup never finds the support.
        world.tools.setScenario("reg", QJsonObject{{"default", QJsonObject{{"exit", 1}}}});
        auto transport = world.transport();
        QString raised;
        try {
            QVERIFY(await(transport.getConnectedDevices()).isEmpty());
        } catch (const DeviceStateError &e) {
            raised = e.message();
        }
        // The text before the first ':' is the error code; when nothing was thrown, both sides are
        // empty.
        QCOMPARE(raised.section(':', 0, 0), expect);
        if (expect == QLatin1String(kIosAppleSupportMissingCode)) {
            QCOMPARE(raised, iosAppleSupportMissingMessage());
            // Two service names are queried in this order, then two registry queries run, the
            // first one on the WOW6432Node uninstall key.
            QCOMPARE(world.tools.argvs("sc"), (QList<QStringList>{{"query", "Apple Mobile Device Service"},
                                                                  {"query", "AppleMobileDeviceService"}}));
            QCOMPARE(world.tools.argvs("reg").size(), 2);
            QCOMPARE(world.tools.argvs("reg").first(),
                     (QStringList{"query", "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                  "/s", "/f", "Apple Mobile Device Support"}));
        }
        QCOMPARE(world.tools.argvs("powershell").size(), probeRuns);
        // The first where lookup asks for idevice_id.
        QCOMPARE(world.tools.argvs("where").first(), QStringList{"idevice_id"});
    }

    void preparesBundledTools()
    {
        World world;
        QTemporaryDir assets;
        const QStringList keys = ios_afc::toolAssetKeys();
        // The first three keys are copied as runnable programs and the other six as library files
        // whose content names their own key.
        QCOMPARE(keys.size(), 9);
        QVERIFY(QDir().mkpath(assets.filePath("asset/native_tools/windows")));
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (i < 3)
                QVERIFY(QFile::copy(QStringLiteral(QUORVIX_FAKE_PROGRAM), assets.filePath(keys.at(i))));
            else
                writeFile(assets.filePath(keys.at(i)), "library " + keys.at(i).toUtf8());
        }
        world.options.assets = std::make_shared<FolderAssetStore>(assets.path());
        const QString toolsDir = world.support.filePath("native_tools_ios_windows");
        // A stale library is replaced, a current one is left alone.
        writeFile(toolsDir + "/libplist-2.0.dll", "stale");
        // Same content as the asset. Its timestamp is saved, and the 20 ms wait makes any rewrite
        // change it.
        writeFile(toolsDir + "/libssl-3-x64.dll", "library asset/native_tools/windows/libssl-3-x64.dll");
        const QDateTime kept = QFileInfo(toolsDir + "/libssl-3-x64.dll").lastModified();
        QTest::qWait(20);

        // Gives the prepared afcclient copy a rule answering "quiet", so deleteFile can finish
        // against it.
        writeFile(toolsDir + "/afcclient.scenario.json",
                  QJsonDocument(QJsonObject{{"rules", QJsonArray{QJsonObject{{"stdout", "quiet"}}}}}).toJson());
        auto transport = world.transport();
        await(transport.getConnectedDevices());
        await(transport.deleteFile(kDevice, "Documents/x"));

        // Each prepared file is named after the last segment of its key and matches the asset byte
        // for byte.
        for (const QString &key : keys)
            QCOMPARE(readAll(toolsDir + "/" + key.section('/', -1)), readAll(assets.filePath(key)));
        QVERIFY(QFileInfo(toolsDir + "/afcclient.exe").isExecutable());
        QCOMPARE(QFileInfo(toolsDir + "/libssl-3-x64.dll").lastModified(), kept);
        // The prepared afcclient path goes into the process-wide tool state as well as into this
        // transport.
        QCOMPARE(IosAfcTransport::toolState().afcclientPath.value(), toolsDir + "/afcclient.exe");
        QCOMPARE(transport.afcclientCmd(), toolsDir + "/afcclient.exe");
        QVERIFY(world.logLines().join('\n').contains("[IOS-AFC] bundled Windows tools ready at " + toolsDir));

        // The prepared copies ran, afcclient with the tools folder first on PATH.
        QFile calls(toolsDir + "/afcclient.calls.jsonl");
        QVERIFY(calls.open(QIODevice::ReadOnly));
        const QJsonObject call = QJsonDocument::fromJson(calls.readAll().split('\n').first()).object();
        // PATH for afcclient starts with the tools folder, so its libraries are found first.
        QVERIFY(call["env"].toObject()["PATH"].toString().startsWith(toolsDir + QDir::listSeparator()));
        QVERIFY(QFile::exists(toolsDir + "/idevice_id.calls.jsonl"));
    }

    void missingAssetsFallBackToTheFolderSearch()
    {
        World world;
        // The asset store points at a folder that does not exist, so nothing can be prepared and
        // the candidate search must find the tools.
        world.options.assets = std::make_shared<FolderAssetStore>(world.temp.filePath("no-assets"));
        // This is the second search candidate, since World sets the executable folder to cwd.
        const QString found = world.cwd.filePath("asset/native_tools/windows");
        for (const char *name : {"afcclient.exe", "idevice_id.exe", "idevicename.exe"}) {
            QDir().mkpath(found);
            QVERIFY(QFile::copy(QStringLiteral(QUORVIX_FAKE_PROGRAM), found + "/" + name));
        }
        auto transport = world.transport();
        await(transport.getConnectedDevices());
        QCOMPARE(IosAfcTransport::toolState().ideviceIdPath.value(), found + "/idevice_id.exe");
        const QString log = world.logLines().join('\n');
        QVERIFY(log.contains("[IOS-AFC] Windows tools discovered at " + found));
        // Failing to prepare from assets must not be logged as a setup failure when the search
        // succeeds.
        QVERIFY(!log.contains("setup failed"));

        // Once per process: a second transport does not prepare again.
        IosAfcTransport second("idevice_id", "idevicename", "afcclient", "com.dji.golite", world.options);
        // No call is awaited, yet the path is already resolved, taken from the process-wide tool
        // state.
        QCOMPARE(second.afcclientCmd(), found + "/afcclient.exe");
    }

    void searchCandidatesForBothPlatforms()
    {
        // Windows candidates come in a fixed order: the two from the first folder (under
        // data/<assets> first, then directly), then the current folder, its Debug and Release
        // build outputs, and its .tools folder.
        PlatformContext windows{true, "C:\\App", "D:\\Work", {}};
        const QStringList w = ios_afc::toolSearchCandidates(windows, "assets");
        QCOMPARE(w, (QStringList{"C:\\App\\data\\assets\\asset\\native_tools\\windows",
                                 "C:\\App\\asset\\native_tools\\windows", "D:\\Work\\asset\\native_tools\\windows",
                                 "D:\\Work\\build\\windows\\x64\\runner\\Debug\\data\\assets\\asset\\native_tools\\windows",
                                 "D:\\Work\\build\\windows\\x64\\runner\\Release\\data\\assets\\asset\\native_tools\\windows",
                                 "D:\\Work\\.tools\\libimobiledevice-win"}));
        PlatformContext linux{false, "/opt/q", "/home/u", {}};
        // Off Windows the same layout uses '/' separators.
        QCOMPARE(ios_afc::toolSearchCandidates(linux, "assets").at(1), QStringLiteral("/opt/q/asset/native_tools/windows"));
    }
};

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(IosAfcTransportTest)
#include "tst_ios_afc_transport.moc"
