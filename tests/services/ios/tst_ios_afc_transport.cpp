/*
 * Tests IosAfcTransport and the ios_afc helpers it is built on. Pure helper cases check quoting,
 * output cleanup, error-line verdicts, version parsing and long-listing parsing with data rows.
 * Transport cases each build a World: fake tools alone on PATH, temporary support, temp and
 * current folders, and a fake afcclient that serves a host folder as the app's container, so each
 * case can check the exact argv, the files left behind and the errors raised. The World
 * constructor resets the process-wide tool state and the diagnostics log, so every case prepares
 * its tools afresh. main runs every case; when the build has the real client and no arguments were
 * given, it sets g_overClient and runs a listed subset again, with the fake afcclient handing each
 * run to the real client against an IosDeviceStandIn.
 */
#include "services/ios/ios_afc_transport.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/mission_service.h"
#include "services/startup_diagnostics.h"
#include "support/home_fakes.h"
#include "support/fake_tools.h"
#include "support/ios_device_standin.h"
#include "support/kmz_builder.h"
#include "support/task_helpers.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QThread>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

// The bare id the client is given after --udid; afcArgv expects exactly this value, so the
// transport removes the "ios-afc:" prefix that kDevice carries.
const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");
// Container-relative and without a leading slash; the client always receives the absolute form,
// e.g. "/Documents/wayline_mission/U/U.kmz".
const QString kMissionFolder = QStringLiteral("Documents/wayline_mission/U");
// A device id is the transport's "ios-afc:" prefix followed by the UDID; the name "iPhone" is what
// device-gone messages start with (see unplugAndReplugLeaveNoSibling).
const Device kDevice{QStringLiteral("ios-afc:") + kUdid, QStringLiteral("iPhone"), ConnectionType::iosAfc};

// Creates missing parent folders first, so callers can write deep container paths such as
// "Documents/wayline_mission/M 1/a.kmz" in one call.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QVERIFY inside a void helper records the failure and returns from the helper only; the
    // calling case goes on but is already marked failed.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Returns an empty array for a file that cannot be opened, so a missing file and an empty one
// compare equal; cases that must tell them apart check QFileInfo::exists as well.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// With its fixed seed, two calls of the same size give identical bytes, which is why later cases
// compare a device file against a fresh randomBytes(n) instead of keeping the first result.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(1466284);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// An asset store that notes every load and the thread it ran on.
class CountingAssetStore final : public AssetStore {
public:
    // Wraps a FolderAssetStore and forwards every load to it unchanged; the counters let
    // operationsShareOneToolPreparation prove that concurrent operations share one preparation and
    // that it ran off the main thread.
    explicit CountingAssetStore(QString root) : m_inner(std::move(root)) {}
    std::optional<QByteArray> load(const QString &key) const override
    {
        // Atomic because loads run on a worker thread while the test reads the count on the main
        // thread.
        ++loads;
        // Sticky: once any load ran on the application's thread the flag stays true, so a single
        // main-thread load among many still fails the check.
        onMainThread = onMainThread || QThread::currentThread() == QCoreApplication::instance()->thread();
        return m_inner.load(key);
    }
    // mutable because load() is const in the AssetStore interface.
    mutable std::atomic<int> loads{0};
    mutable std::atomic<bool> onMainThread{false};

private:
    FolderAssetStore m_inner;
};

// The second pass: the cases run over this program's AFC client and the real
// libimobiledevice, against an iPhone at the protocol level, instead of the fake client.
bool g_overClient = false;

// The fake client's device faults as the stand-in device has them.
QJsonObject standInSettings(const QJsonObject &modeArgs)
{
    // Turns the fake client's modeArgs into IosDeviceStandIn settings: keys both understand are
    // copied as they are, and the fake's "connect" faults are played as the device state that
    // causes them.
    QJsonObject settings;
    // Only these keys pass; fake-only keys such as "unplugDuring" or "root" are dropped.
    for (const char *key : {"attached", "trusted", "appId", "storageBytes", "dropAfterBytes", "bytesPerSecond",
                            "stallAfterBytes"})
        if (modeArgs.contains(key))
            settings.insert(key, modeArgs.value(key));
    // "afcService", "houseArrestStart" and "houseArrestSend" have no device-level form here and
    // add nothing; the over-client rows of connectionFailuresAreErrors do not use them.
    const QString connect = modeArgs.value("connect").toString();
    // A lockdown failure is played as a device that does not trust this host.
    if (connect == "lockdown")
        settings.insert("trusted", false);
    else if (connect == "houseArrestResult" || connect == "appMissing")
        settings.insert("appId", "com.example.other");
    return settings;
}

// The fixed prefix of every client run: device, app container, then "--" ending the options, so a
// command word or path that starts with "-" is never read as an option. Example: afcArgv({"rm",
// "/Documents/x"}) gives "--udid", kUdid, "--documents", "com.dji.golite", "--", "rm",
// "/Documents/x"; index 5 is the command word, which is why later cases read a command's operands
// at indices 7 and 8.
QStringList afcArgv(const QStringList &command)
{
    return QStringList{"--udid", kUdid, "--documents", "com.dji.golite", "--"} + command;
}

// A private world for one transport: fake tools alone on PATH, its own support, temp,
// current and sysfs folders, and a fresh process-wide tool state.
struct World {
    // Its folder is the only PATH entry, so "afcclient", "idevice_id" and the others resolve to
    // fakes that record each argv.
    FakeTools tools;
    // Each QTemporaryDir is removed when the World ends; container holds what the device's app
    // folder contains, support receives logs and prepared tools, cwd is both the executable and
    // the current folder.
    QTemporaryDir container, support, temp, cwd;
    IosAfcOptions options;
    // Set only in the over-client pass; serveFolder and several cases then start it instead of
    // using the fake folder mode.
    std::unique_ptr<IosDeviceStandIn> standIn;

    // windows selects the Windows form of device listing (powershell, sc, reg, where) without
    // running on Windows.
    explicit World(bool windows = false)
    {
        // The tool state is process-wide; without this reset a client path or version found by an
        // earlier case would be reused and preparation, logging and version queries would not
        // happen again.
        IosAfcTransport::resetToolStateForTests();
        // Points the diagnostics log at this World's support folder; logLines reads it back.
        StartupDiagnostics::resetForTests(QStringList{support.filePath("logs")});
        options.platform.windows = windows;
        // Both the executable folder and the current folder are cwd, so every tool search
        // candidate built from them lies inside this temporary folder.
        options.platform.executableDir = cwd.path();
        options.platform.currentDir = cwd.path();
        options.platform.environment = QProcessEnvironment::systemEnvironment();
        // PATH is replaced, not extended, so no tool installed on the host can answer in place of
        // a fake.
        options.platform.environment.insert("PATH", tools.folder());
        options.appSupportFolder = support.path();
        options.tempFolder = temp.path();
        // The sysfs tree is read from temp; plugAppleUsb fills it.
        options.usbSysfsRoot = temp.filePath("sysfs");
        // Short, so that a hung fake fails fast; scaled, so that a slow one still finishes.
        options.afcTimeout = scaled(5s);
        // Bounds tool runs other than AFC commands, such as idevice_id and the version query.
        options.toolTimeout = scaled(3s);
        // In the second pass the device lives in the same container folder, and its variables in
        // the transport's environment let the real client reach it.
        if (g_overClient) {
            standIn = std::make_unique<IosDeviceStandIn>(container.path());
            standIn->addTo(options.platform.environment);
        }
    }
    // Resets the diagnostics with no folders before the temporary folders go away.
    ~World() { StartupDiagnostics::resetForTests(); }

    // Serves the container to afcclient; modeArgs carry faults and options. Calling it again
    // replaces the earlier rules, which is how cases change faults part-way through.
    void serveFolder(QJsonObject modeArgs = {})
    {
#ifdef QUORVIX_AFCCLIENT_PROGRAM
        // Only when the build has the real client; otherwise the fake folder mode below is used in
        // both passes.
        if (g_overClient) {
            // The fake records each run, then hands it to the real client.
            tools.install("afcclient");
            // The fake keeps recording argv, so afcCalls works in both passes, but each run is
            // executed by the real client.
            tools.setRules("afcclient", {QJsonObject{{"mode", "exec"},
                                                     {"modeArgs", QJsonObject{{"program", QUORVIX_AFCCLIENT_PROGRAM}}}}});
            QJsonObject settings = standInSettings(modeArgs);
            settings.insert("udid", kUdid);
            standIn->start(settings);
            return;
        }
#endif
        tools.install("afcclient");
        // The fake serves this host folder as the app's container; a "root" inside modeArgs would
        // be overwritten.
        modeArgs.insert("root", container.path());
        tools.setRules("afcclient", {QJsonObject{{"mode", "afcclient-folder"}, {"modeArgs", modeArgs}}});
    }
    // One rule with no match and no mode: the client's runs print these texts, which lets
    // parse-only cases feed an exact answer.
    void answerAfc(const QString &out, const QString &err = {})
    {
        tools.install("afcclient");
        tools.setRules("afcclient", {QJsonObject{{"stdout", out}, {"stderr", err}}});
    }
    // Writes vendor id files for two USB ports under the sysfs root the transport reads; the Linux
    // device probe looks at these files.
    void plugAppleUsb()
    {
        writeFile(temp.filePath("sysfs/1-1/idVendor"), "05ac\n");
        writeFile(temp.filePath("sysfs/1-2/idVendor"), "1d6b\n");
    }
    // Host path of a container path; a relative argument is joined under the container root.
    QString device(const QString &path) const { return container.filePath(path); }
    // The mission "Documents/wayline_mission/U/U.kmz" holding "PK-old", and a local file of
    // these bytes to send over it (its path).
    QString missionAndUpload(const QByteArray &bytes)
    {
        // The old mission is six bytes, so any result other than "PK-old" shows the mission was
        // touched.
        writeFile(device(kMissionFolder + "/U.kmz"), "PK-old");
        // A fixed name in temp, so cases that list temp afterwards know what to expect there.
        const QString local = temp.filePath("new.kmz");
        writeFile(local, bytes);
        return local;
    }
    // The client's runs without the one version query of the tool preparation.
    QList<QStringList> afcCalls() const
    {
        // Every run of the fake afcclient with its full argv, in call order.
        QList<QStringList> calls = tools.argvs("afcclient");
        // removeAll drops every "--version" query, so call lists compare the same whether or not
        // preparation ran in this case.
        calls.removeAll(QStringList{"--version"});
        return calls;
    }
    QStringList logLines() const
    {
        // No log path yields an empty list rather than an error.
        const auto path = StartupDiagnostics::instance().logFilePath();
        return path ? QString::fromUtf8(readAll(*path)).split('\n', Qt::SkipEmptyParts) : QStringList();
    }
    IosAfcTransport transport() const
    {
        // Tool names are plain program names; they resolve through PATH unless preparation finds
        // bundled or own copies, which afcclientCmd then reports.
        return IosAfcTransport("idevice_id", "idevicename", "afcclient", "com.dji.golite", options);
    }
};

} // namespace

// Each slot with a _data twin runs once per data row; slots that read g_overClient skip or add
// rows in the second pass.
class IosAfcTransportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row holds characters a command-line splitter treats specially: blanks, quotes,
    // backslashes before quotes or at the end, tabs and non-ASCII text.
    void quotingKeepsEveryPathOneArgument_data()
    {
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
        // Two quoted paths in one command; the split must give back exactly four arguments, the
        // second path keeping its "local " prefix with its blank.
        const QString command = "get -rf " + ios_afc::quote(path) + " " + ios_afc::quote("local " + path);
        QCOMPARE(ios_afc::splitCommandArgs(command), (QStringList{"get", "-rf", path, "local " + path}));
        // Quoting an empty string contributes no argument at all: "info" followed by a quoted
        // empty path splits to {"info"} alone.
        QCOMPARE(ios_afc::splitCommandArgs("info " + ios_afc::quote(QString())), QStringList{"info"});
    }

    void normalizesAnswers_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<bool>("crlf");
        QTest::addColumn<QString>("normalized");
        // Terminal colour sequences are removed from listings in this mode, leaving the bare
        // names.
        QTest::newRow("colour codes") << "\x1b[1;36mfolder\x1b[0m\nfile\n" << false << "folder\nfile";
        // Leading and trailing blanks and tabs stay, because they belong to names; only lines that
        // are blank after trimming are dropped.
        QTest::newRow("names verbatim, blank lines dropped") << "  a \n\n \t\n b\t\n" << false << "  a \n b\t";
        // Text that resembles a prompt is kept as part of the name, not cut at ">".
        QTest::newRow("prompt-like name kept") << "afc:/a>b > name\n" << false << "afc:/a>b > name";
        // With crlf set, each CR LF pair becomes LF; "b\r\r\n" ends as "b\r", since only the CR
        // right before the LF is part of the line end.
        QTest::newRow("CR LF from a Windows client") << "a \r\n\r\nb\r\r\n" << true << "a \nb\r";
        // Without crlf a CR is kept as a name character: "name\r\n" becomes "name\r".
        QTest::newRow("CR kept elsewhere") << "name\r\n" << false << "name\r";
    }
    void normalizesAnswers()
    {
        QFETCH(QString, raw);
        QFETCH(bool, crlf);
        QFETCH(QString, normalized);
        QCOMPARE(ios_afc::normalizeAfcOutput(raw, crlf), normalized);
    }

    // listing picks judgeListing, the others judgeCommand; failed, notFound and exists are the
    // three verdict fields compared.
    void judgesOnlyErrorLines_data()
    {
        QTest::addColumn<bool>("listing");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("notFound");
        QTest::addColumn<bool>("exists");
        // The path the verdict is asked about; error lines naming other paths are judged against
        // it.
        const QString d = "/Documents/w";
        QTest::newRow("ls missing") << true << "Error: Failed to list '" + d + "': Not found (8)" << true << true << false;
        QTest::newRow("ls busy") << true << "Error: Failed to list '" + d + "': Object busy (17)" << true << false << false;
        // Only an error line naming the listed path counts: a "Failed to list" for 'x' is another
        // path, and the other two lines are entry names, so the verdict is no failure.
        QTest::newRow("ls: names that look like errors")
            << true << "Error: not found\nError: Failed to list 'x': Not found (8)\nnot found (8).kmz" << false << false
            << false;
        // Not found (8) on a remove is a failure that also sets notFound; deleteFile relies on
        // this to treat an absent file as removed.
        QTest::newRow("rm missing") << false << "Error: Failed to remove '" + d + "': Not found (8)" << true << true << false;
        QTest::newRow("rm denied") << false << "Error: Failed to remove '" + d + "': Permission denied (10)" << true
                                   << false << false;
        // The "(8)" inside the quoted path is not read as the result code; the code is taken from
        // the line's end, so this is a failure that is not "not found".
        QTest::newRow("codes in another path") << false << "Error: Failed to remove '/x (8)': Permission denied (10)"
                                               << true << false << false;
        // Info errors name the path without quotes; the verdict must still see the Not found (8).
        QTest::newRow("info missing, path unquoted") << false << "Error: Failed to get file info for " + d + ": Not found (8)"
                                                     << true << true << false;
        // An error line that names no path still fails the command.
        QTest::newRow("get names no path") << false << "Error: Failed to write to local file" << true << false << false;
        // Only code 16 sets alreadyExists, which createDirectory accepts for a folder that is
        // already there.
        QTest::newRow("mkdir exists (16)") << false << "Error: Failed to create directory '" + d + "': Object exists (16)"
                                           << true << false << true;
        // Code 17 is a plain failure, neither missing nor existing.
        QTest::newRow("mkdir busy (17)") << false << "Error: Failed to create directory '" + d + "': Object busy (17)"
                                         << true << false << false;
        // An error phrase inside a JSON answer is data, not an error line.
        QTest::newRow("JSON with error words") << false << "{\"st_ifmt\": \"S_IFREG\", \"note\": \"Error: x (8)\"}"
                                               << false << false << false;
        // No output at all is success.
        QTest::newRow("silence") << false << "" << false << false << false;
    }
    void judgesOnlyErrorLines()
    {
        QFETCH(bool, listing);
        QFETCH(QString, answer);
        const QString asked = "/Documents/w";
        const auto verdict = listing ? ios_afc::judgeListing(answer, asked) : ios_afc::judgeCommand(answer, asked);
        // QTEST compares the value against the current row's column of that name.
        QTEST(verdict.failed(), "failed");
        QTEST(verdict.notFound, "notFound");
        QTEST(verdict.alreadyExists, "exists");
    }

    void recognisesConnectionFailuresOnStandardError()
    {
        // A recognised connection failure yields its first line trimmed of the line end.
        QCOMPARE(ios_afc::connectionFailureText("Could not get result from document sharing service!\n"),
                 QStringLiteral("Could not get result from document sharing service!"));
        // Only the first line of a multi-line message is kept.
        QVERIFY(ios_afc::connectionFailureText("ERROR: InstallationLookupFailed\nThe App 'x' is ...").startsWith(
            "ERROR: InstallationLookupFailed"));
        // Other standard error text is no connection failure.
        QVERIFY(ios_afc::connectionFailureText("some note\n").isEmpty());
    }

    void parsesTheClientVersion_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("supported");
        QTest::newRow("release") << "afcclient 1.4.0\n" << "1.4.0" << true;
        // A development suffix after the release number and a trailing "(readline)" are dropped
        // from the parsed version.
        QTest::newRow("development line") << "afcclient 1.4.0-12-gabc1234 (readline)\n" << "1.4.0" << true;
        // 1.10.2 counts as supported, so parts are compared as numbers: as text "1.10.2" sorts
        // before "1.4.0".
        QTest::newRow("later") << "afcclient 1.10.2" << "1.10.2" << true;
        // A 1.3.0 snapshot stays unsupported however many commits follow it.
        QTest::newRow("old snapshot") << "afcclient 1.3.0-200-gdeadbee\n" << "1.3.0" << false;
        // Output without a version gives no value; value_or shows it as "", and supported is false
        // because the && short-circuits.
        QTest::newRow("no version") << "afcclient: unrecognized option '--version'" << "" << false;
    }
    void parsesTheClientVersion()
    {
        QFETCH(QString, output);
        QFETCH(QString, version);
        QFETCH(bool, supported);
        const auto parsed = ios_afc::parseAfcclientVersion(output);
        QCOMPARE(parsed.value_or(QString()), version);
        QCOMPARE(parsed && ios_afc::afcclientVersionSupported(*parsed), supported);
    }

    void parsesLongListingLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDirectory");
        // The name is everything after the time field; blanks inside it, as in "My Folder", stay.
        QTest::newRow("folder, one-digit day") << "drwxr-xr-x    2 mobile mobile         64 5 Jan 2026 10:00:00 My Folder"
                                               << "My Folder" << true;
        QTest::newRow("file, two-digit day") << "-rw-r--r--    1 mobile mobile       1234 15 Feb 2025 09:08:07 a b.kmz"
                                             << "a b.kmz" << false;
        // Only the single separator after the time is removed, so " UUID " keeps its blanks on
        // both sides.
        QTest::newRow("blanks around the name kept")
            << "drwxr-xr-x    2 mobile mobile         64 5 Jan 2026 10:00:00  UUID " << " UUID " << true;
        // A line that does not match the long layout falls back to its last token; the leading 'd'
        // still marks a directory.
        QTest::newRow("unknown layout: last token") << "drwx odd layout here" << "here" << true;
        // "." gives no entry, and neither does a link line; rows with an empty name expect no
        // entry.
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
        // An empty expected name means parseLsLine must return nothing for this line.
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
        QTest::addColumn<QString>("answer");
        // file, dir and none come from fileExists and directoryExists; error means one of them
        // threw.
        QTest::addColumn<QString>("expect"); // file | dir | none | error
        QTest::newRow("file json") << "{\n \"st_size\": 3, \"st_ifmt\": \"S_IFREG\", \"st_mtime\": 1}" << "file";
        // Text before the JSON object, such as a prompt, is skipped.
        QTest::newRow("dir after a prompt") << "afc:/ > {\"st_ifmt\":\"S_IFDIR\"}" << "dir";
        QTest::newRow("missing") << "Error: Failed to get file info for /x: Not found (8)" << "none";
        // The older key: value answer is neither a file nor a folder rather than an error.
        QTest::newRow("old key: value format") << "st_size: 3\nst_ifmt: S_IFREG" << "none";
        QTest::newRow("broken json") << "{bad}" << "error";
        QTest::newRow("refused") << "Error: Failed to get file info for /x: Permission denied (10)" << "error";
    }
    void readsStatAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(QString, expect);
        World world;
        // Both queries get the same answer, so a file answer must make directoryExists false and
        // the reverse.
        world.answerAfc(answer);
        auto transport = world.transport();
        try {
            const bool file = await(transport.fileExists(kDevice, "x"));
            const bool dir = await(transport.directoryExists(kDevice, "x"));
            // A nested conditional on const char*, compared to the row's QString.
            QCOMPARE(file ? "file" : dir ? "dir" : "none", expect);
        } catch (const ProcessError &e) {
            QCOMPARE(QStringLiteral("error"), expect);
            // Verdict errors carry only the command word as their arguments, not the full argv,
            // and exit code 1 even though the client's run itself ended normally.
            QCOMPARE(e.arguments(), QStringList{"info"});
            QCOMPARE(e.errorCode(), 1);
        }
    }

    void lastModifiedKeepsNanosecondPrecision()
    {
        World world;
        // st_mtime is in nanoseconds: 1700000000123999999 ns is 1700000000123.999999 ms, and the
        // result is 1700000000123, so sub-millisecond digits are cut, not rounded.
        world.answerAfc("{\"st_ifmt\":\"S_IFREG\",\"st_mtime\":1700000000123999999}");
        auto transport = world.transport();
        const auto when = await(transport.getLastModified(kDevice, "Documents/a.kmz"));
        QVERIFY(when);
        QCOMPARE(when->toMSecsSinceEpoch(), 1700000000123LL);
        // The time is given in local time, not UTC.
        QCOMPARE(when->timeSpec(), Qt::LocalTime);
        // An answer without st_mtime gives no time rather than an error.
        world.answerAfc("{\"st_ifmt\":\"S_IFREG\"}");
        QVERIFY(!await(transport.getLastModified(kDevice, "Documents/a.kmz")));
    }

    void operationsRunExactArgv()
    {
        World world;
        world.serveFolder();
        // Blanks and double quotes in the remote name must survive quoting into one argument.
        writeFile(world.device("Documents/wayline_mission/M 1/a \"b\".kmz"), "12345");
        auto transport = world.transport();
        const QString remote = "Documents/wayline_mission/M 1/a \"b\".kmz";
        // The local name holds an apostrophe and a "(8)", which must neither break the argv nor be
        // read as an error code.
        const QString local = world.temp.filePath("out dir/it's (8).kmz");
        QDir().mkpath(QFileInfo(local).absolutePath());

        QCOMPARE(await(transport.listDirectories(kDevice, "Documents/wayline_mission")), QStringList{"M 1"});
        QVERIFY(await(transport.fileExists(kDevice, remote)));
        QVERIFY(await(transport.directoryExists(kDevice, "Documents/wayline_mission/M 1")));
        await(transport.pullFile(kDevice, local, remote));
        QCOMPARE(readAll(local), QByteArray("12345"));
        await(transport.deleteFile(kDevice, remote));
        QVERIFY(!QFile::exists(world.device(remote)));
        // Seven operations but six runs: setFileModifiedNow issues no client command here.
        await(transport.setFileModifiedNow(kDevice, remote));

        // Container-relative paths reach the client absolute, so its start folder does not matter.
        const QString abs = "/" + remote;
        QList<QStringList> calls = world.afcCalls();
        // Runs in order: ls -l for listDirectories, info for fileExists, info for directoryExists,
        // info before the pull, get, rm.
        QCOMPARE(calls.size(), 6);
        // Index 8 is get's local target: the pull does not write to the caller's path directly but
        // to a same-named file in a staging folder.
        const QString staged = calls.at(4).value(8);
        QCOMPARE(QFileInfo(staged).fileName(), QFileInfo(local).fileName());
        // The staging folder sits inside the local file's folder, so the final move stays on one
        // file system.
        QCOMPARE(QFileInfo(QFileInfo(staged).absolutePath()).absolutePath(), QFileInfo(local).absolutePath());
        // The staging folder is gone once the pull has ended.
        QVERIFY(!QFileInfo::exists(QFileInfo(staged).absolutePath()));
        // listDirectories uses "ls -l" so folders can be told from files, unlike the mission
        // scan's plain "ls".
        const QList<QStringList> expected{
            afcArgv({"ls", "-l", "/Documents/wayline_mission"}),
            afcArgv({"info", abs}),
            afcArgv({"info", "/Documents/wayline_mission/M 1"}),
            afcArgv({"info", abs}),
            afcArgv({"get", "-f", abs, staged}),
            afcArgv({"rm", abs}),
        };
        QCOMPARE(calls, expected);
        const QStringList log = world.logLines();
        // The log records each run with the resolved tool name and its full command line.
        QVERIFY(log.join('\n').contains("[IOS-AFC] win run: afcclient --udid " + kUdid
                                        + " --documents com.dji.golite -- ls -l /Documents/wayline_mission"));
        // Each run's exit code and output are logged after it ends.
        QVERIFY(log.join('\n').contains("[IOS-AFC] win exit=0 out="));
    }

    void pushOverLargerFileLeavesExactlyTheNewBytes()
    {
        World world;
        world.serveFolder();
        const QString remote = "Documents/wayline_mission/U/U.kmz";
        // The old file is much longer than the new one; the exact comparison below proves no tail
        // of old bytes is left after the six new ones.
        writeFile(world.device(remote), QByteArray(4096, 'O') + "PK-old-end-of-central-directory");
        const QString local = world.temp.filePath("new.kmz");
        writeFile(local, "PK-new");
        auto transport = world.transport();
        await(transport.pushFile(kDevice, local, remote));
        QCOMPARE(readAll(world.device(remote)), QByteArray("PK-new"));
        // Only U.kmz remains: the upload sibling was renamed over it, not left beside it.
        QCOMPARE(QDir(world.device("Documents/wayline_mission/U")).entryList(QDir::Files | QDir::Hidden), QStringList{"U.kmz"});
        const QString abs = "/" + remote;
        const QList<QStringList> calls = world.afcCalls();
        QCOMPARE(calls.size(), 4);
        // put's remote operand: the upload goes first to a hidden sibling in the target's folder.
        const QString upload = calls.at(1).value(8);
        // The sibling name carries this process's id and a counter, e.g.
        // ".quorvix-upload-<pid>-1.kmz", so siblings of another process can be told apart.
        QVERIFY2(QRegularExpression(QStringLiteral("\\A/Documents/wayline_mission/U/\\.quorvix-upload-%1-\\d+\\.kmz\\z")
                                        .arg(QCoreApplication::applicationPid()))
                     .match(upload)
                     .hasMatch(),
                 qPrintable(upload));
        // The upload path: list the folder, put into the sibling, check its size with info, then
        // mv over the target, so the mission is replaced in one rename.
        QCOMPARE(calls, (QList<QStringList>{afcArgv({"ls", "-l", "/Documents/wayline_mission/U"}),
                                            afcArgv({"put", "-rf", local, upload}), afcArgv({"info", upload}),
                                            afcArgv({"mv", upload, abs})}));

        // A new file (nothing to replace) works too.
        await(transport.pushFile(kDevice, local, "Documents/wayline_mission/U/new.kmz"));
        // The same steps work when the target does not exist yet.
        QCOMPARE(readAll(world.device("Documents/wayline_mission/U/new.kmz")), QByteArray("PK-new"));
    }

    // A put that ends part-way (the device unplugged, the client killed) leaves what it
    // wrote: in the sibling, never in the mission, which stays old and whole until the rename.
    // Siblings that ended runs left go before the next upload into the folder.
    void endedPushLeavesTheMissionWhole_data()
    {
        // An empty fault means a whole push; expected is what the mission must hold afterwards.
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("whole push") << QJsonObject{} << QByteArray("PK-new mission");
        // The over-client pass can only play faults the device knows: a dropped connection and a
        // full store, each after 5 of the 14 bytes.
        if (g_overClient) {
            QTest::newRow("cable pulled half-way") << QJsonObject{{"dropAfterBytes", 5}} << QByteArray("PK-old");
            QTest::newRow("storage full") << QJsonObject{{"storageBytes", 5}} << QByteArray("PK-old");
            return;
        }
        QTest::newRow("unplugged before the first byte")
            << QJsonObject{{"unplugDuring", "put"}, {"unplugAfterBytes", 0}} << QByteArray("PK-old");
        QTest::newRow("unplugged half-way") << QJsonObject{{"unplugDuring", "put"}, {"unplugAfterBytes", 5}} << QByteArray("PK-old");
        // The client is killed after 5 bytes, leaving a partial sibling.
        QTest::newRow("client killed half-way") << QJsonObject{{"killAfterBytes", 5}} << QByteArray("PK-old");
        // Faults at the size check and at the rename come after the whole put, and still leave the
        // old mission.
        QTest::newRow("unplugged at the size check") << QJsonObject{{"unplugDuring", "info"}} << QByteArray("PK-old");
        QTest::newRow("unplugged at the rename") << QJsonObject{{"unplugDuring", "mv"}} << QByteArray("PK-old");
    }
    void endedPushLeavesTheMissionWhole()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QByteArray, expected);
        World world;
        world.serveFolder(fault);
        const QString folder = "Documents/wayline_mission/U";
        writeFile(world.device(folder + "/U.kmz"), "PK-old");
        // A leftover sibling whose id part is not this process's, standing for an upload an ended
        // run left.
        writeFile(world.device(folder + "/.quorvix-upload-2147483647-1.kmz"), "PK-cut");
        const QString local = world.temp.filePath("new.kmz");
        writeFile(local, "PK-new mission");
        auto transport = world.transport();
        try {
            // Success is expected exactly when no fault is set, and an error exactly when one is.
            await(transport.pushFile(kDevice, local, folder + "/U.kmz"));
            QVERIFY(fault.isEmpty());
        } catch (const ProcessError &) {
            QVERIFY(!fault.isEmpty());
        }
        QCOMPARE(readAll(world.device(folder + "/U.kmz")), expected);
        // The leftover goes in every row, including failed ones, because the listing that removes
        // it runs before the put.
        QVERIFY(!QFileInfo::exists(world.device(folder + "/.quorvix-upload-2147483647-1.kmz")));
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
        // A local file that does not exist fails with FileSystemError before any client run, so
        // the device copy cannot be replaced by nothing.
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 await(transport.pushFile(kDevice, world.temp.filePath("none.kmz"), "Documents/keep.kmz")));
        QCOMPARE(readAll(world.device("Documents/keep.kmz")), QByteArray("device copy"));
        QVERIFY(world.afcCalls().isEmpty());

        // The client cannot open a file in a missing folder and says nothing about it.
        try {
            // The target folder does not exist; the client puts nothing and reports nothing, so
            // only the size check afterwards detects it.
            await(transport.pushFile(kDevice, local, "Documents/nowhere/U.jpg"));
            QFAIL("expected an error");
        } catch (const AfcVerifyError &e) {
            // The verify error names "put" as the failed command, and its message names the
            // absolute remote path.
            QCOMPARE(e.arguments(), QStringList{"put"});
            QVERIFY(e.message().contains("/Documents/nowhere/U.jpg"));
        }
    }

    void readFileBytes_data()
    {
        // Special values: "-" leaves the remote absent and "/" makes it a folder.
        QTest::addColumn<QByteArray>("content"); // "-" for no file
        QTest::addColumn<QString>("expect");     // bytes | absent | error
        // Bytes with a NUL must come back whole.
        QTest::newRow("present") << QByteArray("\x00\x01jpeg", 6) << "bytes";
        // An empty file counts as absent, not as empty bytes.
        QTest::newRow("empty") << QByteArray() << "absent";
        QTest::newRow("missing") << QByteArray("-") << "error";
        QTest::newRow("folder") << QByteArray("/") << "error";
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
            // A folder where a file is expected is never fetched.
            QCOMPARE(e.message(), content == "/" ? "Not read: /" + remote + " is a folder, not a file"
                                                 : "Error: Failed to read from file '/" + remote + "': Not found (8)");
            // No get may run for a folder.
            for (const QStringList &call : world.afcCalls())
                QVERIFY(content != "/" || !call.contains("get"));
        }
        // Nothing named quorvix-ios-* is left in temp, whether the read worked or not.
        QCOMPARE(QDir(world.temp.path()).entryList({"quorvix-ios-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    // A KMZ listed over the size limit is never copied here, on any route: it costs its count only.
    void kmzOverTheLimitIsNotFetched_data()
    {
        QTest::addColumn<bool>("download");
        QTest::newRow("read whole") << false;
        QTest::newRow("download") << true;
    }

    void kmzOverTheLimitIsNotFetched()
    {
        QFETCH(bool, download);
        World world;
        world.serveFolder();
        const QString remote = "Documents/wayline_mission/U/U.kmz";
        // One byte over the limit, written sparse, so the test file costs no disk.
        writeSparseFile(world.device(remote), kKmzMaxFileBytes + 1);
        auto transport = world.transport();
        QTemporaryDir local;
        try {
            if (download)
                await(transport.pullFile(kDevice, local.filePath("U.kmz"), remote));
            else
                await(transport.readFileBytes(kDevice, remote));
            QFAIL("expected an error");
        } catch (const ProcessError &e) {
            // The error message names the limit in bytes.
            QVERIFY2(e.message().contains(QStringLiteral("over the %1-byte limit").arg(kKmzMaxFileBytes)),
                     qPrintable(e.message()));
        }
        // Only the info run happens: the size in the info answer stops both routes before any get.
        QCOMPARE(world.afcCalls(), QList<QStringList>{afcArgv({"info", "/" + remote})});
        QCOMPARE(QDir(world.temp.path()).entryList({"quorvix-ios-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
        // No file appears where the download was to go.
        QCOMPARE(QDir(local.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    void createDirectoryWalksEveryPrefix()
    {
        World world;
        world.serveFolder();
        auto transport = world.transport();
        QDir().mkpath(world.device("Documents"));
        // Each prefix is made in turn from the top, including "/Documents" that already exists,
        // whose exists (16) answer is accepted.
        await(transport.createDirectory(kDevice, "/Documents/wayline_mission/A"));
        QVERIFY(QFileInfo(world.device("Documents/wayline_mission/A")).isDir());
        QCOMPARE(world.afcCalls(),
                 (QList<QStringList>{afcArgv({"mkdir", "/Documents"}), afcArgv({"mkdir", "/Documents/wayline_mission"}),
                                     afcArgv({"mkdir", "/Documents/wayline_mission/A"})}));
        world.tools.clearCalls("afcclient");
        // A path with no components makes no run.
        await(transport.createDirectory(kDevice, "//"));
        QVERIFY(world.afcCalls().isEmpty());

        // A permission error on a prefix ends the walk with that command's error, exit code 1.
        world.answerAfc("Error: Failed to create directory '/x': Permission denied (10)\n");
        try {
            await(transport.createDirectory(kDevice, "x"));
            QFAIL("expected an error");
        } catch (const ProcessError &e) {
            QCOMPARE(e.arguments(), QStringList{"mkdir"});
            QCOMPARE(e.message(), QStringLiteral("Error: Failed to create directory '/x': Permission denied (10)"));
            QCOMPARE(e.errorCode(), 1);
        }

        // A busy object (17) is no folder that exists.
        world.serveFolder(QJsonObject{{"busyPaths", QJsonArray{"/Documents/B"}}});
        // The walk stops at the busy prefix, so neither B nor C is made.
        try {
            await(transport.createDirectory(kDevice, "Documents/B/C"));
            QFAIL("expected an error");
        } catch (const ProcessError &e) {
            QCOMPARE(e.message(), QStringLiteral("Error: Failed to create directory '/Documents/B': Object busy (17)"));
        }
        QVERIFY(!QFileInfo::exists(world.device("Documents/B")));
    }

    void deleteOfMissingFileSucceeds()
    {
        World world;
        world.serveFolder();
        auto transport = world.transport();
        // A not found (8) answer to rm means the file is already gone, and the "(8)" in the name
        // itself is not taken for it; one run, no info before it.
        await(transport.deleteFile(kDevice, "Documents/none (8).kmz"));
        QCOMPARE(world.afcCalls().size(), 1);
    }

    void missionScanKeepsUuidFolders()
    {
        World world;
        // The fake colours its listing, so the scan must work on cleaned output.
        world.serveFolder(QJsonObject{{"color", true}});
        auto transport = world.transport();
        // Before any mission folder exists the scan gives an empty list, not an error.
        QCOMPARE(await(transport.scanDjiFlyMissions(kDevice)), MissionScanRows{});

        const QString uuid = "0A1B2C3D-0000-4000-8000-00000000000F";
        // Names are taken verbatim: blanks around a UUID make another folder, and a name that
        // reads like an error line or a prompt is just a name.
        for (const QString &name : {uuid, QString("map_preview"), QString("temp"), " " + uuid, uuid + " ",
                                    QString("0a1b2c3d-0000-4000-8000-00000000000f.bak"), QString("Error: not found"),
                                    "afc:x > " + uuid})
            QVERIFY(QDir().mkpath(world.device("Documents/wayline_mission/" + name)));
        // Only the folder named exactly as an upper-case UUID counts: the lower-case .bak, names
        // with blanks, map_preview, temp and the prompt-like name are all left out.
        const MissionScanRows rows = await(transport.scanDjiFlyMissions(kDevice));
        QCOMPARE(rows.size(), 1);
        // The preview path is built from the UUID, and previewAvailable is true without checking
        // that the preview exists; unixSeconds is null.
        const QJsonObject expected{
            {"uuid", uuid},
            {"missionPath", "/Documents/wayline_mission/" + uuid + "/" + uuid + ".kmz"},
            {"previewPath", "/Documents/wayline_mission/map_preview/" + uuid + "/" + uuid + ".jpg"},
            {"previewAvailable", true},
            {"unixSeconds", QJsonValue::Null},
        };
        QCOMPARE(rows.first(), expected);
        // The scan's last run is a plain ls of the mission root.
        QCOMPARE(world.afcCalls().last(), afcArgv({"ls", "/Documents/wayline_mission"}));

        // listDirectories returns every folder name verbatim, including the ones the scan leaves
        // out.
        QStringList listed = await(transport.listDirectories(kDevice, "Documents/wayline_mission"));
        listed.sort();
        QStringList names{uuid, "map_preview", "temp", " " + uuid, uuid + " ", "0a1b2c3d-0000-4000-8000-00000000000f.bak",
                          "Error: not found", "afc:x > " + uuid};
        names.sort();
        QCOMPARE(listed, names);
    }

    // Every way the client fails to reach the app's container is an error, never an empty
    // folder or a missing file.
    void connectionFailuresAreErrors_data()
    {
        QTest::addColumn<QJsonObject>("modeArgs");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("code");
        // The device-level rows play faults the IosDeviceStandIn can produce.
        if (g_overClient) {
            QTest::newRow("no device") << QJsonObject{{"attached", false}}
                                       << "afcclient could not reach the device: ERROR: Device " + kUdid + " not found!" << 1;
            QTest::newRow("not trusted") << QJsonObject{{"trusted", false}}
                                         << "afcclient could not reach the device: ERROR: Could not connect to lockdownd" << 1;
            QTest::newRow("app without file sharing")
                << QJsonObject{{"appId", "com.example.other"}}
                << "afcclient could not reach the device: ERROR: InstallationLookupFailed" << 1;
            return;
        }
        QTest::newRow("lockdown") << QJsonObject{{"connect", "lockdown"}}
                                  << "afcclient could not reach the device: ERROR: Could not connect to lockdownd" << 1;
        QTest::newRow("AFC service") << QJsonObject{{"connect", "afcService"}}
                                     << "afcclient could not reach the device: ERROR: Failed to start service" << 1;
        QTest::newRow("document sharing start") << QJsonObject{{"connect", "houseArrestStart"}}
                                                << "afcclient could not reach the device: Could not start document sharing service!" << 1;
        QTest::newRow("document sharing command") << QJsonObject{{"connect", "houseArrestSend"}}
                                                  << "afcclient could not reach the device: Could not send house_arrest command!" << 1;
        // The client exits 0 here, yet its standard error line still makes the operation fail,
        // with code 1.
        QTest::newRow("document sharing result (exit 0)")
            << QJsonObject{{"connect", "houseArrestResult"}}
            << "afcclient could not reach the app: Could not get result from document sharing service!" << 1;
        // "could not reach the app" rather than "the device" for failures once the device was
        // reached.
        QTest::newRow("app not installed (exit 0)") << QJsonObject{{"connect", "appMissing"}}
                                                    << "afcclient could not reach the app: ERROR: InstallationLookupFailed" << 1;
        // Another device id makes the fake client wait; only the time bound ends it, with code
        // 124.
        QTest::newRow("another device attached: waits until killed") << QJsonObject{{"udid", "another-device"}}
                                                                     << "afc timeout after 1s" << 124;
    }
    void connectionFailuresAreErrors()
    {
        QFETCH(QJsonObject, modeArgs);
        QFETCH(QString, message);
        QFETCH(int, code);
        World world;
        // Unscaled 1 s bounds only for the waiting row, so its message reads exactly "afc timeout
        // after 1s".
        if (code == 124) {
            // Only the client that waits for its device runs into the bound.
            world.options.afcTimeout = 1s;
            // The scan has its own bound, set too, so the scan also fails within a second.
            world.options.missionScanTimeout = 1s;
        }
        world.serveFolder(modeArgs);
        QDir().mkpath(world.device("Documents/wayline_mission"));
        auto transport = world.transport();
        // Each operation must throw ProcessError with a message starting as in the row and with
        // the row's code; returning normally fails the case.
        const auto expectFailure = [&](QCoro::Task<> task) {
            try {
                await(std::move(task));
                QFAIL("expected an error");
            } catch (const ProcessError &e) {
                QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
                QCOMPARE(e.errorCode(), code);
            }
        };
        // Each lambda takes the transport by reference and turns the operation's typed task into a
        // QCoro::Task<> for expectFailure.
        expectFailure([](IosAfcTransport &t) -> QCoro::Task<> { co_await t.scanDjiFlyMissions(kDevice); }(transport));
        expectFailure([](IosAfcTransport &t) -> QCoro::Task<> { co_await t.fileExists(kDevice, "Documents/a"); }(transport));
        expectFailure([](IosAfcTransport &t) -> QCoro::Task<> { co_await t.deleteFile(kDevice, "Documents/a"); }(transport));
        expectFailure([](IosAfcTransport &t) -> QCoro::Task<> { co_await t.directoryExists(kDevice, "Documents"); }(transport));
        expectFailure(
            [](IosAfcTransport &t) -> QCoro::Task<> { co_await t.listDirectories(kDevice, "Documents/wayline_mission"); }(transport));
    }

    void timeoutIsError124()
    {
        World world;
        world.options.afcTimeout = 1s;
        world.tools.install("afcclient");
        // Only the rm run hangs, so preparation's version query still answers.
        world.tools.setRules("afcclient", {QJsonObject{{"matchRegex", "-- rm "}, {"hang", true}}});
        auto transport = world.transport();
        try {
            await(transport.deleteFile(kDevice, "Documents/a"));
            QFAIL("expected a time-out");
        } catch (const ProcessError &e) {
            QCOMPARE(e.errorCode(), 124);
            QCOMPARE(e.message(), QStringLiteral("afc timeout after 1s"));
            // A time-out carries the full argv, unlike verdict errors, which carry only the
            // command word.
            QCOMPARE(e.arguments(), afcArgv({"rm", "/Documents/a"}));
        }
        // A run ended by the time bound is logged with exit=-1.
        QVERIFY(world.logLines().join('\n').contains("[IOS-AFC] win exit=-1 out="));
    }

    // Device listing on Linux: the probe reads sysfs, the driver support always passes.
    void listsDevicesOnLinux_data()
    {
        QTest::addColumn<bool>("toolsPresent");
        QTest::addColumn<bool>("appleUsb");
        QTest::addColumn<QString>("udids");
        QTest::addColumn<QString>("expect");
        // Nothing on USB and no listed ids gives an empty list.
        QTest::newRow("nothing plugged") << true << false << "" << "";
        // A device on USB but not listed by idevice_id also gives an empty list.
        QTest::newRow("iPhone but not listed") << true << true << "" << "";
        // afcclient missing while a device is on USB raises DeviceStateError with the
        // tools-missing code.
        QTest::newRow("tools missing, iPhone") << false << true << "" << "IOS_AFC_WINDOWS_TOOLS_MISSING";
        // Without a device on USB a missing client raises nothing.
        QTest::newRow("tools missing, no iPhone") << false << false << "" << "";
        // Ids are trimmed and blank lines skipped; a device whose name query fails is shown by its
        // id.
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
        // idevice_id -l answers the row's id list.
        world.tools.setRules("idevice_id", {answerRule({"-l"}, udids)});
        // Names are known only for AAA; any other id gets an error and exit 1.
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
            // The code sits in the error's text, and the row expects one only when an error is
            // due.
            QVERIFY(e.text().contains(expect) && !expect.isEmpty());
        }
        // idevice_id runs once only when afcclient is present; otherwise listing stops before it.
        QCOMPARE(world.tools.argvs("idevice_id").size(), toolsPresent ? 1 : 0);
    }

    // The Windows form with fake powershell, sc, reg and where.
    void listsDevicesOnWindows_data()
    {
        QTest::addColumn<bool>("toolsPresent");
        QTest::addColumn<QString>("probeAnswer");
        QTest::addColumn<int>("supportExit");
        QTest::addColumn<QString>("expect");
        QTest::addColumn<int>("probeRuns");
        QTest::newRow("no device, no Apple USB") << true << "" << 1 << "" << 1;
        QTest::newRow("iPhone, support missing") << true << "Apple iPhone" << 1 << "IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING" << 1;
        QTest::newRow("iPhone, support present") << true << "Apple iPhone" << 0 << "" << 1;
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
        // A Windows World, so the Windows probes run through the fakes.
        World world(true);
        for (const char *name : {"where", "idevice_id", "afcclient", "powershell", "sc", "reg"})
            world.tools.install(name);
        // where's exit code decides whether the tools count as found.
        world.tools.setScenario("where", QJsonObject{{"default", QJsonObject{{"exit", toolsPresent ? 0 : 1}}}});
        world.tools.setRules("idevice_id", {answerRule({"-l"}, "", 0)});
        // The USB probe answers the row's device line; an empty answer means no device.
        world.tools.setRules("powershell", {answerRule(ios_afc::appleUsbProbeArguments(), probeAnswer + "\r\n")});
        // sc's exit code decides whether the mobile device support service counts as installed.
        world.tools.setScenario("sc", QJsonObject{{"default", QJsonObject{{"exit", supportExit}}}});
        // reg always fails, so the registry never reports the support as installed.
        world.tools.setScenario("reg", QJsonObject{{"default", QJsonObject{{"exit", 1}}}});
        auto transport = world.transport();
        QString raised;
        try {
            QVERIFY(await(transport.getConnectedDevices()).isEmpty());
        } catch (const DeviceStateError &e) {
            raised = e.message();
        }
        // The code is the part before the first ':'; no error gives an empty string, matching rows
        // that expect none.
        QCOMPARE(raised.section(':', 0, 0), expect);
        if (expect == QLatin1String(kIosAppleSupportMissingCode)) {
            QCOMPARE(raised, iosAppleSupportMissingMessage());
            // Two service names are queried in turn before the registry.
            QCOMPARE(world.tools.argvs("sc"), (QList<QStringList>{{"query", "Apple Mobile Device Service"},
                                                                  {"query", "AppleMobileDeviceService"}}));
            // The registry is searched twice, the first time in the 32-bit uninstall key.
            QCOMPARE(world.tools.argvs("reg").size(), 2);
            QCOMPARE(world.tools.argvs("reg").first(),
                     (QStringList{"query", "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                  "/s", "/f", "Apple Mobile Device Support"}));
        }
        // When tools are missing but the support is present, or nothing is plugged, the probe runs
        // twice.
        QCOMPARE(world.tools.argvs("powershell").size(), probeRuns);
        // where is asked for idevice_id first.
        QCOMPARE(world.tools.argvs("where").first(), QStringList{"idevice_id"});
    }

    void preparesBundledTools()
    {
        World world;
        QTemporaryDir assets;
        const QStringList keys = ios_afc::toolAssetKeys();
        // Nine assets; the first three keys get a runnable program, the rest text bodies.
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
        // A library whose bytes already match is left unwritten.
        writeFile(toolsDir + "/libssl-3-x64.dll", "library asset/native_tools/windows/libssl-3-x64.dll");
        const QDateTime kept = QFileInfo(toolsDir + "/libssl-3-x64.dll").lastModified();
        // 20 ms later, so a rewrite would show a different modification time.
        QTest::qWait(20);

        // What the prepared afcclient copy answers; the fake program reads rules from this file
        // beside itself.
        writeFile(toolsDir + "/afcclient.scenario.json",
                  QJsonDocument(QJsonObject{{"rules", QJsonArray{QJsonObject{{"stdout", "quiet"}}}}}).toJson());
        auto transport = world.transport();
        // Device listing and a delete both trigger preparation.
        await(transport.getConnectedDevices());
        await(transport.deleteFile(kDevice, "Documents/x"));

        // Each asset is copied byte for byte under the last part of its key.
        for (const QString &key : keys)
            QCOMPARE(readAll(toolsDir + "/" + key.section('/', -1)), readAll(assets.filePath(key)));
        // The prepared client is made executable.
        QVERIFY(QFileInfo(toolsDir + "/afcclient.exe").isExecutable());
        QCOMPARE(QFileInfo(toolsDir + "/libssl-3-x64.dll").lastModified(), kept);
        // The path is kept in the process-wide tool state, where other transports find it.
        QCOMPARE(IosAfcTransport::toolState().afcclientPath.value(), toolsDir + "/afcclient.exe");
        QCOMPARE(transport.afcclientCmd(), toolsDir + "/afcclient.exe");
        QVERIFY(world.logLines().join('\n').contains("[IOS-AFC] bundled Windows tools ready at " + toolsDir));

        // The prepared copies ran, afcclient with the tools folder first on PATH.
        QFile calls(toolsDir + "/afcclient.calls.jsonl");
        QVERIFY(calls.open(QIODevice::ReadOnly));
        const QJsonObject call = QJsonDocument::fromJson(calls.readAll().split('\n').first()).object();
        // The first recorded run's PATH begins with the tools folder, so the copied libraries are
        // found ahead of any others.
        QVERIFY(call["env"].toObject()["PATH"].toString().startsWith(toolsDir + QDir::listSeparator()));
        QVERIFY(QFile::exists(toolsDir + "/idevice_id.calls.jsonl"));
    }

    void missingAssetsFallBackToTheFolderSearch()
    {
        World world;
        // The asset store points at a folder that does not exist, so nothing can be prepared from
        // it.
        world.options.assets = std::make_shared<FolderAssetStore>(world.temp.filePath("no-assets"));
        // One of the search candidates: the tools folder under the current folder.
        const QString found = world.cwd.filePath("asset/native_tools/windows");
        for (const char *name : {"afcclient.exe", "idevice_id.exe", "idevicename.exe"}) {
            QDir().mkpath(found);
            QVERIFY(QFile::copy(QStringLiteral(QUORVIX_FAKE_PROGRAM), found + "/" + name));
        }
        auto transport = world.transport();
        await(transport.getConnectedDevices());
        // Preparation takes the tools from the folder search instead.
        QCOMPARE(IosAfcTransport::toolState().ideviceIdPath.value(), found + "/idevice_id.exe");
        const QString log = world.logLines().join('\n');
        QVERIFY(log.contains("[IOS-AFC] Windows tools discovered at " + found));
        // A missing asset store is not logged as a failure.
        QVERIFY(!log.contains("setup failed"));
        // A build without the tools makes no folder for them.
        QVERIFY(!QFileInfo::exists(world.support.filePath("native_tools_ios_windows")));

        // Once per process: a second transport does not prepare again.
        IosAfcTransport second("idevice_id", "idevicename", "afcclient", "com.dji.golite", world.options);
        // A second transport reads the process-wide state without preparing again.
        QCOMPARE(second.afcclientCmd(), found + "/afcclient.exe");
    }

    // Off Windows the program's own client comes first; a copy that does not run (its system
    // library missing) gives way to a system afcclient, whose version is checked.
    void findsItsOwnClientFirst_data()
    {
        QTest::addColumn<bool>("ownRuns");
        QTest::newRow("own client runs") << true;
        QTest::newRow("own client does not run") << false;
    }
    void findsItsOwnClientFirst()
    {
        QFETCH(bool, ownRuns);
        World world;
        world.serveFolder();
        QTemporaryDir assets;
        // The own client's asset, copied from the fake program.
        const QString key = ios_afc::ownClientAssetKey();
        QVERIFY(QDir().mkpath(QFileInfo(assets.filePath(key)).absolutePath()));
        QVERIFY(QFile::copy(QStringLiteral(QUORVIX_FAKE_PROGRAM), assets.filePath(key)));
        world.options.assets = std::make_shared<FolderAssetStore>(assets.path());
        // Off Windows the own client is prepared into this folder.
        const QString toolsDir = world.support.filePath("native_tools_ios_linux");
        // If the copy runs it reports its own version; if not it prints a loader error and exits
        // 127, as a binary with a missing system library would.
        const QJsonObject version{{"match", QJsonArray{"--version"}},
                                  {"stdout", ownRuns ? "quorvix-afcclient 1.7.1\n" : ""},
                                  {"stderr", ownRuns ? "" : "error while loading shared libraries\n"},
                                  {"exit", ownRuns ? 0 : 127}};
        // A name the device sent may hold what reads as a colour code: only a client that
        // colours has its codes removed.
        const QString coloured = "U\x1b[0m";
        // The listing answer holds an escape sequence as part of a real name.
        const QJsonObject listing{{"match", QJsonArray::fromStringList(afcArgv({"ls", "/Documents"}))},
                                  {"stdout", coloured + "\n"}};
        // Rules for the prepared own client: version, the listing, and empty output for anything
        // else.
        writeFile(toolsDir + "/afcclient.scenario.json",
                  QJsonDocument(QJsonObject{{"rules", QJsonArray{version, listing, QJsonObject{{"stdout", ""}}}}}).toJson());
        // A device file whose name holds the escape sequence.
        writeFile(world.device("Documents/" + coloured), "x");
        auto transport = world.transport();
        // Any operation triggers preparation, which decides which client runs.
        await(transport.deleteFile(kDevice, "Documents/x"));

        const QString own = toolsDir + "/afcclient";
        QVERIFY(QFileInfo(own).isExecutable());
        // A copy that does not run is replaced by the plain name, resolved through PATH.
        QCOMPARE(transport.afcclientCmd(), ownRuns ? own : QStringLiteral("afcclient"));
        const QString log = world.logLines().join('\n');
        if (ownRuns) {
            QVERIFY2(log.contains("[IOS-AFC] own AFC client 1.7.1 at " + own), qPrintable(log));
            // With its own client working, the system afcclient never runs, not even for its
            // version.
            QVERIFY(world.tools.argvs("afcclient").isEmpty());
        } else {
            QVERIFY2(log.contains("[IOS-AFC] own AFC client at " + own + " does not run"), qPrintable(log));
            // The fallback client's version is checked and logged.
            QVERIFY(log.contains("[IOS-AFC] afcclient 1.4.0"));
            QCOMPARE(world.afcCalls(), QList<QStringList>{afcArgv({"rm", "/Documents/x"})});
        }
        // The own client's output keeps the escape sequence as part of the name; the system
        // client's output has it removed, giving "U".
        QCOMPARE(await(transport.runAfcCommand(kDevice, "ls /Documents")), ownRuns ? coloured : QStringLiteral("U"));
    }

    void searchCandidatesForBothPlatforms()
    {
        // Positional fields: windows, executable folder, current folder, environment.
        PlatformContext windows{true, "C:\\App", "D:\\Work", {}};
        const QStringList w = ios_afc::toolSearchCandidates(windows, "assets");
        // Order: data under the executable folder, the executable folder, the current folder, the
        // Debug and Release build outputs, then .tools.
        QCOMPARE(w, (QStringList{"C:\\App\\data\\assets\\asset\\native_tools\\windows",
                                 "C:\\App\\asset\\native_tools\\windows", "D:\\Work\\asset\\native_tools\\windows",
                                 "D:\\Work\\build\\windows\\x64\\runner\\Debug\\data\\assets\\asset\\native_tools\\windows",
                                 "D:\\Work\\build\\windows\\x64\\runner\\Release\\data\\assets\\asset\\native_tools\\windows",
                                 "D:\\Work\\.tools\\libimobiledevice-win"}));
        PlatformContext linux{false, "/opt/q", "/home/u", {}};
        // Off Windows the candidates use forward slashes but the same windows folder name.
        QCOMPARE(ios_afc::toolSearchCandidates(linux, "assets").at(1), QStringLiteral("/opt/q/asset/native_tools/windows"));
    }

    // An unplug makes the client interrupt itself: whatever arrived is a fragment.
    void unplugMidTransferIsAnErrorAndKeepsTheUserFile()
    {
        World world;
        const QString remote = "Documents/wayline_mission/U/U.kmz";
        // About 1.4 MB of bytes, so the unplug below falls part-way through the file.
        const QByteArray original = randomBytes(1466284);
        writeFile(world.device(remote), original);
        const QString mine = world.temp.filePath("mine.kmz");
        writeFile(mine, "the user's own file");

        world.serveFolder();
        auto transport = world.transport();
        // A clean read first, showing the file itself is fine.
        QCOMPARE(await(transport.readFileBytes(kDevice, remote)).value_or(QByteArray()), original);

        // The fault stays in place for every following run until serveFolder is called again.
        world.serveFolder(QJsonObject{{"unplugDuring", "get"}, {"unplugAfterBytes", 729088}});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.pullFile(kDevice, mine, remote)));
        // The pull failed through its staging file, so the user's file is unchanged.
        QCOMPARE(readAll(mine), QByteArray("the user's own file"));
        // Only the user's file remains in temp: no staging folder or partial download is left.
        QCOMPARE(QDir(world.temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"mine.kmz"});
        try {
            await(transport.readFileBytes(kDevice, remote));
            QFAIL("expected an error");
        } catch (const ProcessError &e) {
            // The client reports an interruption, which the read turns into an error instead of
            // returning a fragment.
            QVERIFY(e.message().contains("interrupted"));
        }

        // A failed get (nothing to read) leaves the user's file alone too.
        world.serveFolder();
        // Even a get of a file that does not exist leaves the user's file untouched.
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.pullFile(kDevice, mine, "Documents/none.kmz")));
        QCOMPARE(readAll(mine), QByteArray("the user's own file"));
        // Once the fault is gone, the same pull replaces the file with the whole content.
        await(transport.pullFile(kDevice, mine, remote));
        QCOMPARE(readAll(mine), original);

        // A scan cut the same way is no empty catalogue.
        QDir().mkpath(world.device("Documents/wayline_mission/0A1B2C3D-0000-4000-8000-00000000000F"));
        // With the listing cut off, a mission folder exists, so an empty result would hide it.
        world.serveFolder(QJsonObject{{"unplugDuring", "ls"}});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.scanDjiFlyMissions(kDevice)));
        // A client ended by a signal is logged as exit=signal.
        QVERIFY(world.logLines().join('\n').contains("[IOS-AFC] win exit=signal out="));
    }

    // Release 1.4.0 starts in "/", the development line in "/Documents": absolute paths
    // reach the same files with both.
    void everyStartFolderReachesTheSameFiles_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("release") << "1.4.0";
        QTest::newRow("development line") << "1.4.0-27-gabc1234";
    }
    void everyStartFolderReachesTheSameFiles()
    {
        QFETCH(QString, version);
        World world;
        // The fake client's start folder follows the version it reports.
        world.serveFolder(QJsonObject{{"version", version}});
        const QString uuid = "0A1B2C3D-0000-4000-8000-00000000000F";
        const QString kmz = "Documents/wayline_mission/" + uuid + "/" + uuid + ".kmz";
        writeFile(world.device(kmz), "PK-old-and-longer");
        const QString local = world.temp.filePath("new.kmz");
        writeFile(local, "PK-new");
        auto transport = world.transport();

        const MissionScanRows rows = await(transport.scanDjiFlyMissions(kDevice));
        QCOMPARE(rows.size(), 1);
        // The scan's paths are absolute, so they work from either start folder.
        const QString path = rows.first().value("missionPath").toString();
        QVERIFY(await(transport.fileExists(kDevice, path)));
        await(transport.pushFile(kDevice, local, path));
        QCOMPARE(readAll(world.device(kmz)), QByteArray("PK-new"));
        await(transport.createDirectory(kDevice, "Documents/wayline_mission/map_preview/" + uuid));
        QVERIFY(QFileInfo(world.device("Documents/wayline_mission/map_preview/" + uuid)).isDir());
        // A path resolved against "/Documents" would have made a nested Documents folder.
        QVERIFY(!QFileInfo::exists(world.device("Documents/Documents")));
    }

    void logsAClientThatIsTooOld_data()
    {
        QTest::addColumn<QString>("version"); // empty: no afcclient at all
        QTest::addColumn<QString>("logged");
        QTest::newRow("1.4.0") << "1.4.0" << "[IOS-AFC] afcclient 1.4.0";
        QTest::newRow("old snapshot") << "1.3.0-200-gdeadbee"
                                      << "[IOS-AFC] afcclient 1.4.0 or later is needed for iPhone and iPad access; "
                                         "afcclient --version answered \"afcclient 1.3.0-200-gdeadbee (readline)\"";
        QTest::newRow("missing") << "" << "[IOS-AFC] afcclient 1.4.0 or later is needed for iPhone and iPad access; "
                                          "afcclient could not be started";
    }
    void logsAClientThatIsTooOld()
    {
        QFETCH(QString, version);
        QFETCH(QString, logged);
        World world;
        world.tools.install("idevice_id");
        // idevice_id lists nothing, so device listing only triggers preparation.
        world.tools.setRules("idevice_id", {answerRule({"-l"}, "")});
        // With an empty version no afcclient is installed, so it cannot be started at all.
        if (!version.isEmpty())
            world.serveFolder(QJsonObject{{"version", version}, {"readline", true}});
        auto transport = world.transport();
        // Listing runs preparation, which queries the client version once.
        await(transport.getConnectedDevices());
        try {
            await(transport.deleteFile(kDevice, "Documents/a"));
        } catch (const ProcessError &) {
            // Neither a missing client nor an old one's code-less error line reads as success.
            QVERIFY(version != "1.4.0");
        }
        const QString log = world.logLines().join('\n');
        QVERIFY2(log.contains(logged), qPrintable(log));
        // The version is logged exactly once across both operations.
        QCOMPARE(log.count("[IOS-AFC] afcclient "), 1);
        if (!version.isEmpty())
            QCOMPARE(world.tools.argvs("afcclient").count(QStringList{"--version"}), 1);
    }

    // The catalogue over the client: every real mission once, with its count; a connection
    // failure is an error, never an empty list.
    void catalogueListsEveryRealMissionOnce()
    {
        World world;
        // A development-line client, starting in /Documents.
        world.serveFolder(QJsonObject{{"version", "1.4.0-27-gabc1234"}});
        // MissionService keeps process-wide state; it is reset before and after so other cases do
        // not see these missions.
        MissionService::resetForTests();
        const QString a = "0A1B2C3D-0000-4000-8000-00000000000A";
        const QString b = "0a1b2c3d-0000-4000-8000-00000000000b";
        writeFile(world.device("Documents/wayline_mission/" + a + "/" + a + ".kmz"),
                  KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(3))));
        writeFile(world.device("Documents/wayline_mission/" + b + "/" + b + ".kmz"),
                  KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(5))));
        // Folders named with blanks around a UUID and map_preview must not become missions.
        for (const QString &phantom : {" " + a, a + " ", QString("map_preview")})
            QDir().mkpath(world.device("Documents/wayline_mission/" + phantom));
        auto transport = world.transport();
        MissionService service(transport, [](const QString &) {}, false);

        const QList<Mission> missions = await(service.loadMissionsForDevice(kDevice));
        QStringList found;
        for (const Mission &mission : missions) {
            // Each mission's waypoint count comes from its KMZ, fetched over the client; a mission
            // without a count would show -1.
            const std::optional<int> count = await(service.loadWaypointCountForMission(kDevice, mission));
            found << mission.uuid + "=" + QString::number(count.value_or(-1)) + " " + mission.missionPath;
        }
        found.sort();
        // The two missions have 3 and 5 waypoints, once each, upper- and lower-case UUIDs both
        // accepted.
        QCOMPARE(found, (QStringList{a + "=3 /Documents/wayline_mission/" + a + "/" + a + ".kmz",
                                     b + "=5 /Documents/wayline_mission/" + b + "/" + b + ".kmz"}));

        // A house-arrest result failure must make loading throw, not return an empty catalogue.
        world.serveFolder(QJsonObject{{"connect", "houseArrestResult"}});
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(service.loadMissionsForDevice(kDevice)));
        MissionService::resetForTests();
    }

    // A mission whose preview folder is missing (the scan names the preview path without
    // looking): the overwrite's two uploads over the client, the preview into a folder made
    // for it; a second send finds the folder there.
    void overwriteMakesTheMissingPreviewFolder()
    {
        World world;
        world.serveFolder();
        MissionService::resetForTests();
        const QString uuid = "0A1B2C3D-0000-4000-8000-00000000000A";
        writeFile(world.device("Documents/wayline_mission/" + uuid + "/" + uuid + ".kmz"), "PK-old");
        const QString kmz = world.temp.filePath(uuid + ".kmz");
        const QString jpg = world.temp.filePath("preview.jpg");
        writeFile(kmz, "PK-new-mission");
        writeFile(jpg, "\xff\xd8 new preview");
        auto transport = world.transport();
        MissionService service(transport, [](const QString &) {}, false);
        const QList<Mission> missions = await(service.loadMissionsForDevice(kDevice));
        QCOMPARE(missions.size(), 1);
        const QString previewFile = world.device("Documents/wayline_mission/map_preview/" + uuid + "/" + uuid + ".jpg");
        // The preview's folder does not exist before the first send.
        QVERIFY(!QFileInfo::exists(QFileInfo(previewFile).path()));

        // The second pass finds the preview folder already there and must still succeed.
        for (int send = 0; send < 2; ++send) {
            await(service.uploadMissionKmz(kDevice, kmz, missions.first(), true));
            await(service.uploadMissionPreview(kDevice, jpg, missions.first(), true));
            QCOMPARE(readAll(world.device("Documents/wayline_mission/" + uuid + "/" + uuid + ".kmz")),
                     QByteArray("PK-new-mission"));
            QCOMPARE(readAll(previewFile), QByteArray("\xff\xd8 new preview"));
        }
        MissionService::resetForTests();
    }

    // A device that lies, over the real client: a mission's KMZ is a folder whose names climb
    // out to the user's files, a name is not UTF-8, a name holds a line feed before a UUID.
    // Each costs only its own mission; the user's files keep their bytes.
    void lyingDeviceCostsOnlyItsOwnMissions()
    {
        if (!g_overClient)
            QSKIP("plays the device at the protocol level");
        World world;
        const QString good = "0A1B2C3D-0000-4000-8000-00000000000A";
        const QString lying = "0A1B2C3D-0000-4000-8000-00000000000B";
        const QString phantom = "0A1B2C3D-0000-4000-8000-00000000000C";
        const QString root = "Documents/wayline_mission/";
        writeFile(world.device(root + good + "/" + good + ".kmz"), KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(3))));
        QDir().mkpath(world.device(root + lying));
        // Names Qt cannot decode: made and removed by their bytes.
        const QByteArray notUtf8 = QFile::encodeName(world.device(root)) + "\xff\xfe mission";
        const QByteArray besideKmz = QFile::encodeName(world.device(root + good)) + "/\xff.bin";
        // The guard runs when the case ends, also after a failed QCOMPARE, removing entries made
        // by raw bytes.
        const auto removeRawNames = qScopeGuard([&] {
            ::rmdir(notUtf8.constData());
            ::unlink(besideKmz.constData());
        });
        QCOMPARE(::mkdir(notUtf8.constData(), 0755), 0);
        // A line feed before a UUID: a listing split by lines would show the UUID as a folder of
        // its own; the expected result holds no such mission.
        QCOMPARE(::mkdir(QFile::encodeName(world.device(root + "junk\n" + phantom)).constData(), 0755), 0);
        // A file with a non-UTF-8 name beside the good mission's KMZ.
        QCOMPARE(::close(::open(besideKmz.constData(), O_CREAT | O_WRONLY, 0644)), 0);

        // Files outside the container whose bytes must survive.
        const QStringList canaries{world.cwd.filePath("home/.bashrc"), world.temp.filePath("canary.txt")};
        QStringList names;
        for (const QString &canary : canaries) {
            writeFile(canary, "the user's own bytes");
            // Sixteen "../" steps followed by the canary's path without its leading slash: names
            // that climb from any folder up to the canary.
            names << QString("../").repeated(16) + canary.mid(1);
        }
        // The lying mission's KMZ path is a folder holding these names and content, announced as
        // 1000 bytes.
        QJsonObject settings{{"udid", kUdid},
                             {"hostileFolder", QJsonObject{{"path", "/" + root + lying + "/" + lying + ".kmz"},
                                                           {"names", QJsonArray::fromStringList(names)},
                                                           {"content", "the device's bytes"},
                                                           {"announcedBytes", 1000}}}};
        world.serveFolder();
        // Restarted with the hostile settings after serveFolder's plain start.
        world.standIn->start(settings);
        MissionService::resetForTests();
        auto transport = world.transport();
        MissionService service(transport, [](const QString &) {}, false);

        const QList<Mission> missions = await(service.loadMissionsForDevice(kDevice));
        QStringList found;
        for (const Mission &mission : missions) {
            std::optional<int> count;
            try {
                count = await(service.loadWaypointCountForMission(kDevice, mission));
            } catch (const ProcessError &e) {
                // The lying mission's count fails only because its KMZ is a folder; its count
                // stays -1.
                QVERIFY2(e.message().contains("is a folder, not a file"), qPrintable(e.message()));
            }
            found << mission.uuid + "=" + QString::number(count.value_or(-1));
        }
        found.sort();
        QCOMPARE(found, (QStringList{good + "=3", lying + "=-1"}));
        const QString localCopy = world.temp.filePath("copy.kmz");
        // A direct pull of that path also fails and leaves no local copy.
        QVERIFY_THROWS_EXCEPTION(ProcessError,
                                 await(transport.pullFile(kDevice, localCopy, root + lying + "/" + lying + ".kmz")));
        QVERIFY(!QFileInfo::exists(localCopy));

        const QString local = world.temp.filePath("new.kmz");
        writeFile(local, "PK-new");
        // The good mission can still be written.
        await(transport.pushFile(kDevice, local, root + good + "/" + good + ".kmz"));
        QCOMPARE(readAll(world.device(root + good + "/" + good + ".kmz")), QByteArray("PK-new"));

        for (const QString &canary : canaries)
            QCOMPARE(readAll(canary), QByteArray("the user's own bytes"));
        // Only the canary and the upload are in temp: nothing from the folder's names landed
        // there.
        QCOMPARE(QDir(world.temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"canary.txt", "new.kmz"}));
        const QString log = world.logLines().join('\n');
        // Lines that are not UTF-8 are skipped and logged.
        QVERIFY2(log.contains("[IOS-AFC] skipped an output line that is not UTF-8: "), qPrintable(log));
        QVERIFY2(log.contains("[IOS-AFC] Not read: /" + root + lying + "/" + lying + ".kmz is a folder, not a file"),
                 qPrintable(log));
        MissionService::resetForTests();
    }

    // Slow is not hung: a get or put is bounded by its size at the slowest link's rate on top
    // of the command bound. The sizes are scaled down with the command bound, so that the
    // transfer outlasts the command bound as a large mission on a slow cable does.
    void slowTransfersFinish_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("bytesPerSecond");
        // 4.5 MB at 1.5 MB/s takes 3 s, longer than the unscaled 2 s command bound, so the bound
        // must grow with the size.
        QTest::newRow("send at 1.5 MB/s") << true << 4500000 << 1500000;
        // 10 MB at 4 MB/s takes 2.5 s, again past 2 s.
        QTest::newRow("download at 4 MB/s") << false << 10000000 << 4000000;
    }
    void slowTransfersFinish()
    {
        if (!g_overClient)
            QSKIP("paces the device at the protocol level");
        QFETCH(bool, upload);
        QFETCH(int, bytes);
        QFETCH(int, bytesPerSecond);
        World world;
        // Scaled like the transfer sizes above, so the ratio holds on slow machines.
        world.options.afcTimeout = scaled(2s);
        const QString remote = "Documents/wayline_mission/U/U.kmz";
        const QByteArray content = randomBytes(bytes);
        const QString local = world.temp.filePath("local.kmz");
        writeFile(world.device(remote), upload ? QByteArray("PK-old") : content);
        if (upload)
            writeFile(local, content);
        // The device sends and takes bytes at this rate.
        world.serveFolder({{"bytesPerSecond", bytesPerSecond}});
        auto transport = world.transport();
        if (upload)
            await(transport.pushFile(kDevice, local, remote));
        else
            await(transport.pullFile(kDevice, local, remote));
        // Both sides hold the same content afterwards, in either direction.
        QVERIFY(readAll(world.device(remote)) == content);
        QVERIFY(readAll(local) == content);
    }

    // An upload under way is no leftover, also to another upload of this process into the
    // same folder.
    void uploadUnderWayIsNoLeftover()
    {
        if (!g_overClient)
            QSKIP("paces the device at the protocol level");
        World world;
        const QString folder = kMissionFolder;
        // 1.5 MB at 1 MB/s keeps the first upload running about 1.5 s.
        const QString slow = world.missionAndUpload(randomBytes(1500000));
        const QString quick = world.temp.filePath("quick.jpg");
        writeFile(quick, "preview");
        world.serveFolder({{"bytesPerSecond", 1000000}});
        auto transport = world.transport();
        // The task starts at once and runs until it waits on the client; it is awaited only later.
        QCoro::Task<> first = transport.pushFile(kDevice, slow, folder + "/U.kmz");
        const auto siblings = [&] {
            return QDir(world.device(folder)).entryList({".quorvix-upload-*"}, QDir::Files | QDir::Hidden);
        };
        // Waits until the first upload's sibling exists before starting the second push.
        QVERIFY(spinUntil([&] { return !siblings().isEmpty(); }, scaledMs(10000)));
        // The second push lists the folder to remove leftovers; the first's sibling belongs to a
        // running upload of this process and must stay.
        await(transport.pushFile(kDevice, quick, folder + "/U.jpg"));
        await(std::move(first));
        // A fresh randomBytes call of the same size gives the same bytes.
        QCOMPARE(readAll(world.device(folder + "/U.kmz")), randomBytes(1500000));
        QCOMPARE(readAll(world.device(folder + "/U.jpg")), QByteArray("preview"));
        // After both uploads no sibling remains.
        QCOMPARE(siblings(), QStringList());
    }

    // A transfer that stops moving fails within its bound; the mission stays whole and the
    // failed upload's sibling goes, the device answering on another connection.
    void stalledTransferFailsAndLeavesNoSibling()
    {
        if (!g_overClient)
            QSKIP("stalls the device at the protocol level");
        World world;
        world.options.afcTimeout = scaled(2s);
        const QString folder = kMissionFolder;
        const QString local = world.missionAndUpload(randomBytes(1000000));
        // The device stops taking bytes half-way through the 1 MB upload.
        world.serveFolder({{"stallAfterBytes", 500000}});
        auto transport = world.transport();
        try {
            await(transport.pushFile(kDevice, local, folder + "/U.kmz"));
            QFAIL("expected an error");
        } catch (const ProcessError &e) {
            // A stalled transfer ends with the time-out code 124.
            QCOMPARE(e.errorCode(), 124);
        }
        QCOMPARE(readAll(world.device(folder + "/U.kmz")), QByteArray("PK-old"));
        // The failed upload's sibling was removed over another connection.
        QCOMPARE(QDir(world.device(folder)).entryList(QDir::Files | QDir::Hidden), QStringList{"U.kmz"});

        // The device file now holds the same bytes as local, and reading stalls half-way.
        writeFile(world.device(folder + "/U.kmz"), randomBytes(1000000));
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.pullFile(kDevice, local, folder + "/U.kmz")));
        // The failed pull leaves local as it was, which equals randomBytes(1000000) because
        // missionAndUpload wrote those bytes.
        QCOMPARE(readAll(local), randomBytes(1000000));
    }

    // An unplug during a send is reported as the device gone; its sibling, which could not
    // be removed then, goes with the next send after the replug.
    void unplugAndReplugLeaveNoSibling()
    {
        if (!g_overClient)
            QSKIP("unplugs the device at the protocol level");
        World world;
        const QString folder = kMissionFolder;
        const QString local = world.missionAndUpload(randomBytes(300000));
        // The connection drops half-way through the 300000 bytes.
        world.serveFolder({{"dropAfterBytes", 150000}});
        auto transport = world.transport();
        try {
            await(transport.pushFile(kDevice, local, folder + "/U.kmz"));
            QFAIL("expected an error");
        } catch (const AfcDeviceGoneError &e) {
            QVERIFY2(e.message().startsWith(kDevice.name + " is no longer connected"), qPrintable(e.message()));
        }
        QCOMPARE(readAll(world.device(folder + "/U.kmz")), QByteArray("PK-old"));
        const QString log = world.logLines().join('\n');
        // The log names the put's target and that the device went away.
        QVERIFY2(log.contains("[IOS-AFC] put of /" + folder + "/U.kmz ended with the device gone: "), qPrintable(log));

        // Restarted with no fault, as after a replug.
        world.standIn->start({{"udid", kUdid}});
        // This push's listing removes the sibling left by the dropped one.
        await(transport.pushFile(kDevice, local, folder + "/U.kmz"));
        QCOMPARE(readAll(world.device(folder + "/U.kmz")), randomBytes(300000));
        QCOMPARE(QDir(world.device(folder)).entryList(QDir::Files | QDir::Hidden), QStringList{"U.kmz"});
    }

    void uploadCheckKeepsPercentSequencesInPaths()
    {
        World world;
        world.serveFolder();
        // A "%1" in the local name and "%1", "%2B" in the remote must pass unchanged.
        const QString local = world.temp.filePath("50%1 off.kmz");
        writeFile(local, "PK-new");
        auto transport = world.transport();
        try {
            await(transport.pushFile(kDevice, local, "Documents/50%1 off/A%2B.kmz"));
            QFAIL("expected an error");
        } catch (const AfcVerifyError &e) {
            // The message keeps %1 and %2B as written; 6 bytes is the length of "PK-new", and the
            // target's folder does not exist, so the device has no file.
            QCOMPARE(e.message(), QStringLiteral("Upload check failed for /Documents/50%1 off/A%2B.kmz: expected 6 bytes, "
                                                 "device has no file"));
        }
    }

    // The first operations of a process share one preparation, whose file work runs off
    // the event loop's thread; its failure reaches those that waited for it, once.
    void operationsShareOneToolPreparation()
    {
        World world;
        QTemporaryDir assets;
        for (const QString &key : ios_afc::toolAssetKeys()) {
            QDir().mkpath(QFileInfo(assets.filePath(key)).absolutePath());
            // Programs get the runnable fake, libraries a text body.
            if (key.endsWith(".exe"))
                QVERIFY(QFile::copy(QStringLiteral(QUORVIX_FAKE_PROGRAM), assets.filePath(key)));
            else
                writeFile(assets.filePath(key), "library");
        }
        auto store = std::make_shared<CountingAssetStore>(assets.path());
        world.options.assets = store;
        auto transport = world.transport();
        // Three operations start before any is awaited, so all meet preparation at once.
        QCoro::Task<QList<Device>> listing = transport.getConnectedDevices();
        QCoro::Task<> removal = transport.deleteFile(kDevice, "Documents/x");
        QCoro::Task<bool> probe = transport.fileExists(kDevice, "Documents/x");
        await(std::move(removal));
        await(std::move(probe));
        await(std::move(listing));
        // The own client first (not in this store), then the nine Windows tools.
        QCOMPARE(store->loads.load(), 10);
        // No load ran on the event loop's thread.
        QVERIFY(!store->onMainThread.load());
        const QString toolsDir = world.support.filePath("native_tools_ios_windows");
        QCOMPARE(world.logLines().join('\n').count("bundled Windows tools ready at " + toolsDir), 1);
        QFile calls(toolsDir + "/afcclient.calls.jsonl");
        QVERIFY(calls.open(QIODevice::ReadOnly));
        // One version query for all three operations, then rm and info.
        QCOMPARE(calls.readAll().count('\n'), 3); // --version, rm, info

        // The tools folder cannot be made: the callers of that attempt fail, later ones do not.
        World broken;
        broken.options.assets = std::make_shared<FolderAssetStore>(assets.path());
        // A file where the tools folder must be made, so preparation fails.
        writeFile(broken.support.filePath("native_tools_ios_windows"), "a file");
        // An afcclient on PATH is available for calls after the failure.
        broken.serveFolder();
        auto second = broken.transport();
        QCoro::Task<> first = second.deleteFile(kDevice, "Documents/x");
        QCoro::Task<bool> other = second.fileExists(kDevice, "Documents/x");
        // Both callers that waited on the failed preparation get its FileSystemError.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(std::move(first)));
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(std::move(other)));
        // A later call does not fail again: it uses afcclient from PATH, and the file does not
        // exist.
        QVERIFY(!await(second.fileExists(kDevice, "Documents/x")));
        QCOMPARE(second.afcclientCmd(), QStringLiteral("afcclient"));
    }

    // A transport destroyed while its operation waits for the client: the operation ends
    // without touching it.
    void operationOutlivingItsTransportIsAbandoned_data()
    {
        // Numbers pick the operation held in the coroutine below.
        QTest::addColumn<int>("operation");
        QTest::newRow("delete") << 0;
        QTest::newRow("pull") << 1;
        QTest::newRow("read") << 2;
        QTest::newRow("push") << 3;
        QTest::newRow("scan") << 4;
        QTest::newRow("list devices") << 5;
        QTest::newRow("create folder") << 6;
    }
    void operationOutlivingItsTransportIsAbandoned()
    {
        QFETCH(int, operation);
        World world;
        world.tools.install("idevice_id");
        // idevice_id answers after 300 ms, leaving time to destroy the transport.
        world.tools.setRules("idevice_id", {QJsonObject{{"sleepMs", 300}, {"stdout", kUdid + "\n"}}});
        world.tools.install("afcclient");
        // The version query answers at once; every other run waits 300 ms and then serves the
        // container.
        world.tools.setRules("afcclient",
                             {QJsonObject{{"match", QJsonArray{"--version"}}, {"stdout", "afcclient 1.4.0\n"}},
                              QJsonObject{{"sleepMs", 300}, {"mode", "afcclient-folder"},
                                          {"modeArgs", QJsonObject{{"root", world.container.path()}}}}});
        const QString local = world.temp.filePath("local.kmz");
        writeFile(local, "PK");
        // The preparation is process-wide and not part of what is held here.
        {
            auto warmUp = world.transport();
            // Preparation runs here, so the held operation only waits on its own client run.
            await(warmUp.setFileModifiedNow(kDevice, "x"));
            await(warmUp.getConnectedDevices());
        }
        // On the heap so it can be destroyed while the operation is pending.
        auto transport = std::make_unique<IosAfcTransport>("idevice_id", "idevicename", "afcclient", "com.dji.golite",
                                                           world.options);
        // The coroutine holds a raw pointer; it starts, reaches its client run and suspends there.
        QCoro::Task<> held = [](IosAfcTransport *t, int op, QString path) -> QCoro::Task<> {
            switch (op) {
            case 0: co_await t->deleteFile(kDevice, "Documents/a"); break;
            case 1: co_await t->pullFile(kDevice, path, "Documents/a"); break;
            case 2: co_await t->readFileBytes(kDevice, "Documents/a"); break;
            case 3: co_await t->pushFile(kDevice, path, "Documents/a"); break;
            case 4: co_await t->scanDjiFlyMissions(kDevice); break;
            case 5: co_await t->getConnectedDevices(); break;
            default: co_await t->createDirectory(kDevice, "Documents/a/b"); break;
            }
        }(transport.get(), operation, local);
        // Destroyed while the operation waits on the client.
        transport.reset();
        // When the client ends, the operation finds its transport gone and throws AbandonedError.
        QVERIFY_THROWS_EXCEPTION(AbandonedError, await(std::move(held)));
        // The local file keeps its bytes: neither pull nor push touched it after the transport
        // went.
        QCOMPARE(readAll(local), QByteArray("PK"));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Lets QFINDTESTDATA resolve paths relative to this source file.
    QTEST_SET_MAIN_SOURCE_PATH
    IosAfcTransportTest test;
    // The number of failed cases of the first pass.
    int failed = QTest::qExec(&test, argc, argv);
#ifdef QUORVIX_AFCCLIENT_PROGRAM
    // The cases that a device at the protocol level can play, once more over the real client.
    if (argc == 1) {
        // Only with no arguments, so running chosen cases skips the second pass; each case's World
        // sees the flag when it is made.
        g_overClient = true;
        // argv[0] as program name, then the cases the device can play at the protocol level.
        failed += QTest::qExec(&test, QStringList{QString::fromLocal8Bit(argv[0]), "operationsRunExactArgv",
                                                  "pushOverLargerFileLeavesExactlyTheNewBytes",
                                                  "endedPushLeavesTheMissionWhole", "readFileBytes",
                                                  "deleteOfMissingFileSucceeds", "missionScanKeepsUuidFolders",
                                                  "connectionFailuresAreErrors", "catalogueListsEveryRealMissionOnce",
                                                  "overwriteMakesTheMissingPreviewFolder",
                                                  "lyingDeviceCostsOnlyItsOwnMissions", "slowTransfersFinish",
                                                  "stalledTransferFailsAndLeavesNoSibling", "uploadUnderWayIsNoLeftover",
                                                  "unplugAndReplugLeaveNoSibling"});
    }
#endif
    // Failures of both passes added, so either pass failing fails the program.
    return failed;
}
#include "tst_ios_afc_transport.moc"
