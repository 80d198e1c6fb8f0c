// The MTP transport against the fake program as "powershell" (the WPD script) and as
// "wpdrelay": command lines, environment, replies, the queue, time-outs, the relay client
// and its fall-backs.

#include "core/clock.h"
#include "services/mtp/mtp_transport.h"
#include "services/startup_diagnostics.h"
#include "support/fake_tools.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

// The device path mixes backslashes, a "#", a space and a non-ASCII letter, so the tests can check
// that it comes back unchanged through the id encoding, the Base64 payload and the relay's
// argument list.
const QString kShellPath = QString::fromUtf8("::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\\\?\\usb#vid_2ca3&pid_1020#Ré Pro");

Device wpdDevice()
{
    // The id is built with wpdDeviceId, so every operation on this device must decode it back to
    // kShellPath; the tests compare the payload's "devicePath" and the relay's arguments against
    // that constant.
    return Device{wpdDeviceId(kShellPath), QStringLiteral("MTP RC"), ConnectionType::mtp};
}

QJsonObject reply(const QJsonValue &data)
{
    // The success envelope the script prints: "ok" exactly true and the action's result under
    // "data".
    return QJsonObject{{"ok", true}, {"data", data}};
}
QString line(const QJsonObject &object)
{
    // One compact JSON object ending in a line feed, the shape of each reply line the transport
    // searches for.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + '\n';
}
QJsonObject scriptAnswer(const QString &stdoutText, int exitCode = 0)
{
    // The fake's answer for one script run: the text it prints on stdout and its exit code, 0
    // unless given. Other tests add keys such as "stderr", "sleepMs", "hang" or "writeLocalBase64"
    // to the same object.
    return QJsonObject{{"stdout", stdoutText}, {"exit", exitCode}};
}

QJsonObject decodePayload(const FakeCall &call)
{
    // Reverses what the transport puts into the environment: Base64 of JSON. Text that is not a
    // JSON object yields an empty object, so a later compare fails instead of crashing.
    return QJsonDocument::fromJson(QByteArray::fromBase64(call.env.value("QUORVIX_WPD_PAYLOAD_B64").toString().toLatin1()))
        .object();
}

// One test's fake tools, log capture and transport platform.
class Fixture {
public:
    // The order matters: static transport state is cleared first, so a shell found by an earlier
    // test is not reused. The platform is then set as non-Windows, with executableDir on the fake
    // tools' folder, which is where the non-Windows relay candidate is looked for; passing
    // withRelay therefore decides whether a relay is found.
    explicit Fixture(bool withShell = true, bool withRelay = false)
    {
        MtpTransport::resetForTests();
        // Diagnostics write into this test's own temporary folder.
        StartupDiagnostics::resetForTests(QStringList{m_logs.path()});
        // Every diagnostics line lands in "lines", which indexOfLine and the filter checks search.
        m_listener = StartupDiagnostics::instance().addListener([this](const QString &l) { lines << l; });
        if (withShell)
            tools.install(QStringLiteral("powershell"));
        if (withRelay)
            tools.install(QStringLiteral("wpdrelay"));
        // Tests that need Windows behaviour set this to true on f.platform and then call
        // setPlatformForTests again.
        platform.windows = false;
        platform.executableDir = tools.folder();
        platform.currentDir = QDir::currentPath();
        platform.environment = tools.environment();
        // No stray mount roots of this machine.
        platform.environment.insert(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"), m_logs.filePath("none"));
        // Set last, after the environment override has been added.
        MtpTransport::setPlatformForTests(platform);
    }
    ~Fixture()
    {
        // The listener is removed before diagnostics are reset, and the platform override and
        // static state are cleared, so the next test starts with no shell, queue or listener left
        // from this one.
        StartupDiagnostics::instance().removeListener(m_listener);
        MtpTransport::setPlatformForTests(std::nullopt);
        MtpTransport::resetForTests();
        StartupDiagnostics::resetForTests();
    }

    // The script's answers by action ("*" for any other); a list gives one answer per run.
    void script(const QJsonObject &answers, const QString &stampFile = {})
    {
        // A non-empty stampFile is passed to the fake along with the answers; the queue test reads
        // the start and end lines it gets there.
        QJsonObject args = answers;
        if (!stampFile.isEmpty())
            args.insert("stampFile", stampFile);
        // The prefix matches only the five-argument script run, not the version probe ("-NoProfile
        // -Command"). Each call sets the rules again, so a test can change the answers between
        // operations.
        tools.setRules("powershell", {QJsonObject{{"matchPrefix", QJsonArray{"-NoProfile", "-ExecutionPolicy"}},
                                                  {"mode", "wpd-script"},
                                                  {"modeArgs", args}}});
    }
    void scriptSequence(const QString &action, const QList<QJsonObject> &answers)
    {
        // Each answer becomes its own rule that is used once ("times": 1), so the first run gets
        // the first answer, the second run the second, and so on; overwriteLadder relies on this
        // to script a failing first push and a second one.
        QJsonArray rules;
        for (const QJsonObject &answer : answers)
            rules.append(QJsonObject{{"matchPrefix", QJsonArray{"-NoProfile", "-ExecutionPolicy"}},
                                     {"times", 1},
                                     {"mode", "wpd-script"},
                                     {"modeArgs", QJsonObject{{action, answer}}}});
        tools.setRules("powershell", rules);
    }
    // Script runs (the version probe left out).
    QList<FakeCall> scriptCalls() const
    {
        QList<FakeCall> out;
        for (const FakeCall &call : tools.calls("powershell"))
            if (call.argv.size() == 5)
                out << call;
        return out;
    }
    QStringList actions() const
    {
        // The action of each script run, in the order of the runs.
        QStringList out;
        for (const FakeCall &call : scriptCalls())
            out << call.env.value("QUORVIX_WPD_ACTION").toString();
        return out;
    }
    int indexOfLine(const QString &needle) const
    {
        // Returns the first captured line that contains the needle, or -1. Tests compare two such
        // indices to check the order of log lines.
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains(needle))
                return i;
        return -1;
    }

    // The fake programs, their rules and the calls they recorded.
    FakeTools tools;
    // A copy that tests may change and pass again with setPlatformForTests.
    PlatformContext platform;
    // Diagnostics lines captured while the fixture lives.
    QStringList lines;

private:
    QTemporaryDir m_logs;
    // 0 until the constructor registers the listener.
    StartupDiagnostics::ListenerId m_listener = 0;
};

// The outcome of an operation that runs in the background while the test does other things.
struct Captured {
    bool done = false;
    QString error;
    QJsonObject data;
};

// The task is taken by value and moved into co_await, so the wrapper owns it. Any exception is
// turned into its text with currentErrorText rather than being rethrown.
QCoro::Task<> capture(QCoro::Task<QJsonObject> task, std::shared_ptr<Captured> out)
{
    try {
        QJsonObject data = co_await std::move(task);
        out->data = data;
    } catch (...) {
        out->error = currentErrorText();
    }
    // Set after either branch, so spinUntil on "done" also ends for a failed operation.
    out->done = true;
}

// Runs a task to its end with a fake clock: short timers (retry pauses, kill delays) fire at
// once; long ones (process time-outs) only once nothing else has happened for a while, so
// only a child that really hangs meets its time-out.
template<typename T>
T awaitWithClock(QCoro::Task<T> task, FakeClock &clock)
{
    // Counts real time since the fake clock last moved.
    QElapsedTimer idle;
    idle.start();
    // Example: a 1,500 ms retry pause is due within 2,000 ms and is advanced on the next poll; a
    // 12 s process time-out is advanced only after more than 3 s of real time without a clock
    // step. Restarting "idle" after each step means every later long timer needs its own 3 s quiet
    // spell. The whole wait is capped at 60,000 ms.
    return await(std::move(task), 60000, [&] {
        const qint64 next = clock.msUntilNextTimer();
        if (next >= 0 && (next <= 2000 || idle.elapsed() > 3000)) {
            clock.advance(std::chrono::milliseconds(next));
            idle.restart();
        }
    });
}

} // namespace

class MtpTransportTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scriptRunCommandLineAndEnvironment()
    {
        Fixture f;
        // "*" answers every action, so only the command line and the environment are under test
        // here.
        f.script({{"*", scriptAnswer(line(reply(QJsonObject{{"ok", true}})))}});
        const QJsonObject payload{{"devicePath", kShellPath}, {"path", QString::fromUtf8("Internal shared storage/Ü")}};
        // Called statically, with no transport object.
        await(MtpTransport::runWindowsWpdAction("mkdirp", payload));

        const auto calls = f.scriptCalls();
        QCOMPARE(calls.size(), 1);
        // The script goes in as one argument after -Command, the same text the tables test checks.
        QCOMPARE(calls[0].argv,
                 (QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", MtpTransport::wpdScriptText()}));
        QCOMPARE(calls[0].env.value("QUORVIX_WPD_ACTION").toString(), QStringLiteral("mkdirp"));
        // Standard Base64 of the UTF-8 JSON.
        const QString b64 = calls[0].env.value("QUORVIX_WPD_PAYLOAD_B64").toString();
        // Payloads use the standard Base64 alphabet, unlike device ids, which use "-" and "_".
        QVERIFY(!b64.contains('-') && !b64.contains('_'));
        // The non-ASCII "Ü" in the path survives the UTF-8 and Base64 round trip.
        QCOMPARE(decodePayload(calls[0]), payload);
        // The version probe ran once, before, with its own command line.
        const auto all = f.tools.argvs("powershell");
        // The first powershell call is the version probe, not a script run.
        QCOMPARE(all.first(), (QStringList{"-NoProfile", "-Command", "$PSVersionTable.PSVersion.ToString()"}));
        await(MtpTransport::runWindowsWpdAction("mkdirp", payload));
        // The second run adds only its own call (probe, run, run), so the probe result is kept
        // between runs.
        QCOMPARE(f.tools.argvs("powershell").size(), 3);
        // Both needles also match the result line, so this holds only if a line for the same
        // action was logged before the first result line.
        QVERIFY(f.indexOfLine("[MTP/WPD] action=mkdirp shell=powershell exit=0") > f.indexOfLine("[MTP/WPD] action=mkdirp"));
    }

    void operationPayloads_data()
    {
        // Each public operation, the script action it must use, and the payload keys in sorted
        // order, the order in which QJsonObject::keys returns them.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("listDirectories") << "listDirectories" << "list-dirs" << QStringList{"devicePath", "path"};
        QTest::newRow("fileExists") << "fileExists" << "exists" << QStringList{"devicePath", "path", "type"};
        QTest::newRow("directoryExists") << "directoryExists" << "exists" << QStringList{"devicePath", "path", "type"};
        QTest::newRow("deleteFile") << "deleteFile" << "rm" << QStringList{"devicePath", "path"};
        QTest::newRow("createDirectory") << "createDirectory" << "mkdirp" << QStringList{"devicePath", "path"};
        QTest::newRow("getLastModified") << "getLastModified" << "mtime" << QStringList{"devicePath", "path"};
        QTest::newRow("pushFile") << "pushFile" << "push" << QStringList{"devicePath", "localPath", "remotePath"};
        QTest::newRow("readFileBytes") << "readFileBytes" << "pull" << QStringList{"devicePath", "localPath", "remotePath"};
        QTest::newRow("scan") << "scan" << "scan-dji-missions"
                              << QStringList{"candidateRoots", "devicePath", "packages", "waypointFolderNames"};
    }
    void operationPayloads()
    {
        QFETCH(QString, op);
        QFETCH(QString, action);
        QFETCH(QStringList, keys);
        Fixture f;
        // One answer serves every operation: "exists" true satisfies both existence checks and
        // "ok" true satisfies the operations that require it; it has no "unixSeconds", so
        // getLastModified gives no time.
        f.script({{"*", scriptAnswer(line(reply(QJsonObject{{"ok", true}, {"exists", true}})))}});
        // No relay is installed, so every operation has to go through the script.
        MtpTransport transport;
        const Device device = wpdDevice();
        const QString remote = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/a.kmz");
        QTemporaryDir local;
        const QString localFile = local.filePath("a.kmz");
        // The local file must exist for pushFile; readFileBytes only needs the path.
        QFile(localFile).open(QIODevice::WriteOnly);
        if (op == "listDirectories")
            await(transport.listDirectories(device, remote));
        else if (op == "fileExists")
            QVERIFY(await(transport.fileExists(device, remote)));
        else if (op == "directoryExists")
            QVERIFY(await(transport.directoryExists(device, remote)));
        else if (op == "deleteFile")
            await(transport.deleteFile(device, remote));
        else if (op == "createDirectory")
            await(transport.createDirectory(device, remote));
        else if (op == "getLastModified")
            QVERIFY(!await(transport.getLastModified(device, remote)).has_value());
        else if (op == "pushFile")
            await(transport.pushFile(device, localFile, remote));
        else if (op == "readFileBytes")
            await(transport.readFileBytes(device, remote));
        else if (op == "scan")
            await(transport.scanWindowsDjiMissions(device, {"/sdcard/DJI/waypoint"}));

        const auto calls = f.scriptCalls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].env.value("QUORVIX_WPD_ACTION").toString(), action);
        const QJsonObject payload = decodePayload(calls[0]);
        // The exact set of keys, so no extra field may be added to any payload.
        QCOMPARE(payload.keys(), keys);
        QCOMPARE(payload.value("devicePath").toString(), kShellPath);
        if (op == "fileExists")
            QCOMPARE(payload.value("type").toString(), QStringLiteral("file"));
        if (op == "directoryExists")
            QCOMPARE(payload.value("type").toString(), QStringLiteral("dir"));
        // The remote path reaches the script as given, "/sdcard/" prefix included.
        if (payload.contains("path"))
            QCOMPARE(payload.value("path").toString(), remote);
        if (op == "pushFile")
            QCOMPARE(payload.value("localPath").toString(), localFile);
        if (op == "scan")
            QCOMPARE(payload.value("packages").toArray(), (QJsonArray{"dji.go.v5", "dji.go.v4", "com.dji.industry.pilot"}));
    }

    void replies_data()
    {
        // Script stdout, script stderr, and either the compact JSON result or "!" followed by text
        // that the error must contain.
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("expected"); // compact JSON of the result, or "!" + error text
        QTest::newRow("object") << "{\"ok\":true,\"data\":{\"exists\":true}}\n" << "" << "{\"exists\":true}";
        // Data that is not an object is wrapped under "values"; a missing "data" gives "values":
        // null, the same as an explicit null.
        QTest::newRow("list") << "{\"ok\":true,\"data\":[\"a\"]}\n" << "" << "{\"values\":[\"a\"]}";
        QTest::newRow("null") << "{\"ok\":true,\"data\":null}\n" << "" << "{\"values\":null}";
        QTest::newRow("no data") << "{\"ok\":true}\n" << "" << "{\"values\":null}";
        QTest::newRow("warning after reply") << "{\"ok\":true,\"data\":1}\nWARNING: x\n" << "" << "{\"values\":1}";
        // With nothing on stdout, the reply is taken from stderr.
        QTest::newRow("reply on stderr") << "" << "{\"ok\":true,\"data\":2}" << "{\"values\":2}";
        QTest::newRow("error") << "{\"ok\":false,\"error\":\"remote file not found\"}\n" << ""
                               << "!StateError: Windows WPD bridge failed (list-dirs, backend=powershell): remote file not found";
        QTest::newRow("no error text") << "{\"ok\":false}\n" << ""
                                       << "!Windows WPD bridge failed (list-dirs, backend=powershell): Unknown WPD error";
        // Only the JSON value true counts as success; the string "true" is an error.
        QTest::newRow("ok not exactly true") << "{\"ok\":\"true\",\"data\":{}}\n" << "" << "!Unknown WPD error";
        // Neither stream holds a JSON object line, so the error names the action instead of
        // quoting a reply.
        QTest::newRow("not json") << "Exception calling ParseName\n" << "at line 3"
                                  << "!Windows WPD bridge returned no parsable JSON for list-dirs";
        QTest::newRow("json not an object") << "[{\"ok\":true}]\n" << ""
                                            << "!Windows WPD bridge returned no parsable JSON for list-dirs";
    }
    void replies()
    {
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, expected);
        Fixture f;
        f.script({{"list-dirs", QJsonObject{{"stdout", out}, {"stderr", err}}}});
        try {
            // A result with no exception is compared as JSON; if an error row gets here, the
            // compare fails on its "!".
            const QJsonObject data = await(MtpTransport::runWindowsWpdAction("list-dirs"));
            QCOMPARE(QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)), expected);
        } catch (const DeviceStateError &e) {
            // Only DeviceStateError is caught; any other exception type fails the test.
            QVERIFY2(expected.startsWith('!') && e.text().contains(expected.mid(1)), qPrintable(e.text()));
        }
    }

    void unparsableOutputIsLoggedShortened()
    {
        Fixture f;
        // 800 characters on one line, with no JSON object in it.
        f.script({{"devices", scriptAnswer(QString(800, 'x'))}});
        QVERIFY_THROWS_EXCEPTION(DeviceStateError, await(MtpTransport::runWindowsWpdAction("devices")));
        const int i = f.indexOfLine("[MTP/WPD] parse-failed action=devices output=");
        QVERIFY(i >= 0);
        // The logged output is cut to its first 700 characters followed by "...".
        QVERIFY(f.lines[i].endsWith("output=" + QString(700, 'x') + "..."));
    }

    void queueNeverOverlapsAndTimeoutReleasesIt()
    {
        // The relay is installed so that a relay call can be made while the script queue is
        // blocked.
        Fixture f(true, true);
        FakeClock clock;
        ScopedClock scoped(&clock);
        QTemporaryDir dir;
        const QString stamps = dir.filePath("stamps");
        // mtime hangs until killed, rm takes 150 ms, and the rest answer at once; every script run
        // writes start and end lines to "stamps".
        f.script({{"mtime", QJsonObject{{"hang", true}}},
                  {"rm", QJsonObject{{"sleepMs", 150}, {"stdout", line(reply(QJsonObject{{"ok", true}}))}}},
                  {"*", scriptAnswer(line(reply(QJsonObject{{"ok", true}})))}},
                 stamps);
        // The relay answers "1" to an existence check of "DCIM" as a folder.
        f.tools.setRules("wpdrelay", {answerRule({"exists", kShellPath, "DCIM", "dir"}, "1\n")});
        // The probe outside the queue first, so that only script runs write stamps.
        QCOMPARE(await(MtpTransport::resolveWindowsShellExecutable()), QStringLiteral("powershell"));

        auto a = std::make_shared<Captured>();
        auto b = std::make_shared<Captured>();
        auto c = std::make_shared<Captured>();
        // Started in this order without awaiting; the queue has to keep this order, as the actions
        // check below shows.
        auto ta = capture(MtpTransport::runWindowsWpdAction("mtime"), a);
        auto tb = capture(MtpTransport::runWindowsWpdAction("rm"), b);
        auto tc = capture(MtpTransport::runWindowsWpdAction("mkdirp"), c);
        // Waits until the first run, mtime, has written its start line and is hanging.
        QVERIFY(spinUntil([&] { return QFile(stamps).size() > 0; }));

        // A wpdrelay call does not wait behind the hung script run.
        MtpTransport transport;
        // The relay answers while the mtime run still hangs; the 5,000 ms limit fails the test if
        // the relay call waits for the script queue.
        QVERIFY(await(transport.directoryExists(wpdDevice(), "DCIM"), 5000));
        // 300 ms of real time is long enough for rm's 150 ms run, so a single script call proves
        // that rm has not started behind the hung run.
        QTest::qWait(300);
        QCOMPARE(f.scriptCalls().size(), 1);
        QVERIFY(!a->done && !b->done);

        // 12 s is the time-out that the tables test gives "mtime"; after it the hung run is ended
        // and the two queued runs follow.
        clock.advance(12s);
        QVERIFY(spinUntil([&] { return a->done && b->done && c->done; }));
        QVERIFY2(a->error.endsWith("Windows WPD bridge failed (mtime, backend=powershell): timeout"), qPrintable(a->error));
        QVERIFY2(b->error.isEmpty() && c->error.isEmpty(), qPrintable(b->error + c->error));
        QCOMPARE(f.actions(), (QStringList{"mtime", "rm", "mkdirp"}));

        // start/end stamps: three runs, one after the other.
        QFile file(stamps);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList events = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // Three runs give six lines; strict start/end alternation means no run began before the
        // previous one ended.
        QCOMPARE(events.size(), 6);
        qint64 last = 0;
        for (int i = 0; i < events.size(); ++i) {
            const QStringList parts = events[i].split(' ');
            QCOMPARE(parts[0], QString(i % 2 == 0 ? "start" : "end"));
            if (i % 2 == 1)
                QCOMPARE(parts[1], events[i - 1].split(' ')[1]);
            // The third field never decreases from one line to the next.
            QVERIFY(parts[2].toLongLong() >= last);
            last = parts[2].toLongLong();
        }
        const int note = f.indexOfLine("[MTP/WPD] Timed out after 12s (action=mtime)");
        QVERIFY(note >= 0);
        // The time-out note is logged before the result line, which gives exit code -1.
        QVERIFY(f.indexOfLine("[MTP/WPD] action=mtime shell=powershell exit=-1") > note);
    }

    void devices()
    {
        Fixture f;
        // Seven entries; only three are valid and not Apple devices: the RC, the Pixel and the one
        // without a name.
        const QJsonArray list{
            QJsonObject{{"id", "path-rc"}, {"name", "DJI RC Pro"}, {"hasAndroid", true}},
            QJsonObject{{"id", "path-iphone"}, {"name", "Pilot's IPhone"}, {"hasAndroid", false}},
            QJsonObject{{"id", "path-pixel"}, {"name", "Pixel 7"}, {"hasAndroid", false}},
            QJsonObject{{"id", "path-anon"}, {"hasAndroid", "true"}},
            QJsonObject{{"name", "no id"}},
            QJsonObject{{"id", ""}, {"name", "empty id"}},
            QJsonValue("not a map"),
        };
        f.script({{"devices", scriptAnswer(line(reply(list)))}});
        // Devices are asked of the script only on Windows, so the platform is passed again with
        // windows set.
        f.platform.windows = true;
        MtpTransport::setPlatformForTests(f.platform);
        MtpTransport transport;
        const QList<Device> devices = await(transport.getConnectedDevices());
        QCOMPARE(devices.size(), 3);
        QCOMPARE(devices[0].id, wpdDeviceId("path-rc"));
        // hasAndroid exactly true gives "MTP " plus the name; false, or the string "true", adds
        // "(generic)", and a missing name gives "Portable Device".
        QCOMPARE(devices[0].name, QStringLiteral("MTP DJI RC Pro"));
        QCOMPARE(devices[1].name, QStringLiteral("MTP Pixel 7 (generic)"));
        QCOMPARE(devices[2].name, QStringLiteral("MTP Portable Device (generic)"));
        for (const Device &d : devices)
            QCOMPARE(d.connectionType, ConnectionType::mtp);
        // The Apple device is dropped with a log line; entries with a missing or empty id, or that
        // are not objects, are dropped without being counted.
        QVERIFY(f.indexOfLine("[MTP/WPD] skipped Apple mobile device in MTP list: Pilot's IPhone") >= 0);
        QVERIFY(f.indexOfLine("[MTP/WPD] devices parsed=3") >= 0);
    }

    void devicesFallBackOnlyWhenTheScriptFindsNone()
    {
        Fixture f;
        QTemporaryDir roots;
        // A mount root with a DCIM folder, named by the override below.
        QVERIFY(QDir(roots.path()).mkpath("E/DCIM"));
        f.platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", roots.filePath("E"));
        MtpTransport::setPlatformForTests(f.platform);
        MtpTransport transport;

        // Off Windows the script is never run, whatever PowerShell answers the version probe.
        f.tools.install(QStringLiteral("pwsh"));
        const QJsonObject probe{{"matchPrefix", QJsonArray{"-NoProfile", "-Command"}}, {"stdout", "7.4.1\n"}};
        const QJsonObject failing{{"stdout", line(QJsonObject{{"ok", false}, {"error", "WPD unavailable"}})}, {"exit", 1}};
        // Both PowerShell names answer the probe with a version and fail every other run.
        for (const QString tool : {"pwsh", "powershell"})
            f.tools.setScenario(tool, QJsonObject{{"rules", QJsonArray{probe}}, {"default", failing}});
        const QList<Device> devices = await(transport.getConnectedDevices());
        QCOMPARE(devices.size(), 1);
        // The fall-back id is "mtp-fs:" followed by the root, and the label is the root's last
        // folder name.
        QCOMPARE(devices[0].id, "mtp-fs:" + roots.filePath("E"));
        QCOMPARE(devices[0].name, QStringLiteral("MTP E"));
        // Neither program was started at all, not even for the version probe.
        QCOMPARE(f.tools.calls("pwsh").size() + f.tools.calls("powershell").size(), 0);

        // On Windows an empty script answer leads to the drive letters (none here).
        f.platform.windows = true;
        MtpTransport::setPlatformForTests(f.platform);
        f.script({{"devices", scriptAnswer(line(reply(QJsonArray{})))}});
        // The tables test shows that on Windows the override is ignored in favour of drive
        // letters, so the E root is not listed here.
        QCOMPARE(await(transport.getConnectedDevices()).size(), 0);

        // A failing script run is passed on; the mount roots are not looked at.
        f.script({{"devices", scriptAnswer(line(QJsonObject{{"ok", false}, {"error", "Cannot access This PC namespace"}}), 1)}});
        try {
            // The error from the devices run is passed on instead of falling back to mount roots.
            await(transport.getConnectedDevices());
            QFAIL("no error");
        } catch (const DeviceStateError &e) {
            QVERIFY(e.text().contains("(devices, backend=powershell): Cannot access This PC namespace"));
        }
    }

    void transportDestroyedDuringAScriptRun()
    {
        Fixture f;
        const QJsonObject answer = scriptAnswer(line(reply(QJsonObject{{"unixSeconds", 1700000000}})));
        // The 300 ms sleep keeps the mtime run going long enough to destroy the transport during
        // it.
        QJsonObject slow{{"sleepMs", 300}, {"mode", "wpd-script"}};
        slow.insert("matchPrefix", QJsonArray{"-NoProfile", "-ExecutionPolicy"});
        slow.insert("modeArgs", QJsonObject{{"mtime", answer}});
        f.tools.setRules("powershell", {slow});
        auto transport = std::make_unique<MtpTransport>();
        // The task is kept outside the transport, so it outlives the object it was started on.
        auto running = transport->getLastModified(wpdDevice(), QStringLiteral("/sdcard/x.kmz"));
        // The first recorded call may be the version probe; either way the transport is destroyed
        // while the read is still under way.
        QVERIFY(spinUntil([&] { return !f.tools.calls("powershell").isEmpty(); }));
        transport.reset();
        // The waiting task ends with AbandonedError instead of hanging or giving a result.
        QVERIFY_THROWS_EXCEPTION(AbandonedError, await(std::move(running)));
    }

    void shellResolution()
    {
        // Off Windows without PowerShell: no portable devices, said once, and no failure.
        {
            // No PowerShell is installed, and the mount-root override names a folder that does not
            // exist, so there is nothing to list.
            Fixture f(false);
            MtpTransport transport;
            QCOMPARE(await(transport.getConnectedDevices()).size(), 0);
            QCOMPARE(await(transport.getConnectedDevices()).size(), 0);
            // The notice is logged once across two calls, and no devices action is logged.
            QCOMPARE(f.lines.filter("portable devices need Windows").size(), 1);
            QCOMPARE(f.lines.filter("action=devices").size(), 0);
        }
        // On Windows the bare name stays the last resort, and its start failure is passed on.
        {
            Fixture f(false);
            f.platform.windows = true;
            MtpTransport::setPlatformForTests(f.platform);
            // None of the Windows candidates can be found, yet resolution returns the bare
            // "powershell.exe" instead of failing.
            QCOMPARE(await(MtpTransport::resolveWindowsShellExecutable()), QStringLiteral("powershell.exe"));
            // Starting that name fails, and the run throws ProcessError instead of returning a
            // reply.
            QVERIFY_THROWS_EXCEPTION(ProcessError, await(MtpTransport::runWindowsWpdAction("devices")));
        }
        // A shell found once is kept; a start failure afterwards is passed on unchanged.
        {
            Fixture f;
            f.platform.windows = true;
            MtpTransport::setPlatformForTests(f.platform);
            f.script({{"*", scriptAnswer(line(reply(QJsonArray{})))}});
            MtpTransport transport;
            await(transport.getConnectedDevices());
            // The shell found by the first call is removed before the second call.
            QFile::remove(f.tools.toolPath("powershell"));
            try {
                await(transport.getConnectedDevices());
                QFAIL("no error");
            } catch (const ProcessError &e) {
                // The error names "powershell", the shell found earlier, not the bare
                // "powershell.exe" fall-back, so resolution was not repeated.
                QCOMPARE(e.executable(), QStringLiteral("powershell"));
                QVERIFY(e.text().size() < 2000); // the script text is not repeated in the error
            }
        }
    }

    void relayExists_data()
    {
        // Relay stdout, relay exit code, the result fileExists must give, and whether the script
        // was asked as well.
        QTest::addColumn<QString>("out");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<bool>("scriptAsked");
        QTest::newRow("1") << "1\r\n" << 0 << true << false;
        QTest::newRow("0") << "0" << 0 << false << false;
        // Only a clean exit with "1" or "0" is believed; empty output, a non-zero exit or other
        // text sends the question to the script, which answers true here.
        QTest::newRow("empty") << "" << 0 << true << true;
        QTest::newRow("exit 1") << "1" << 1 << true << true;
        QTest::newRow("other output") << "maybe" << 0 << true << true;
    }
    void relayExists()
    {
        QFETCH(QString, out);
        QFETCH(int, exitCode);
        QFETCH(bool, expected);
        QFETCH(bool, scriptAsked);
        Fixture f(true, true);
        f.tools.setScenario("wpdrelay", QJsonObject{{"default", QJsonObject{{"stdout", out}, {"exit", exitCode}}}});
        f.script({{"exists", scriptAnswer(line(reply(QJsonObject{{"exists", true}})))}});
        MtpTransport transport;
        QCOMPARE(await(transport.fileExists(wpdDevice(), "DCIM/a.jpg")), expected);
        // The relay gets the verb, the decoded device path, the remote path as given and "file" as
        // the type.
        QCOMPARE(f.tools.argvs("wpdrelay"), (QList<QStringList>{{"exists", kShellPath, "DCIM/a.jpg", "file"}}));
        QCOMPARE(f.actions(), scriptAsked ? QStringList{"exists"} : QStringList{});
    }

    void relayThatCannotStartFailsExists()
    {
        Fixture f(true, true);
        // Without execute permission the relay cannot start at all.
        QFile::setPermissions(f.tools.toolPath("wpdrelay"), QFile::ReadOwner | QFile::WriteOwner);
        MtpTransport transport;
        // A relay that cannot start is a failure of the check and is not handed to the script,
        // unlike a relay that runs and exits non-zero.
        QVERIFY_THROWS_EXCEPTION(ProcessError, await(transport.directoryExists(wpdDevice(), "DCIM")));
        QVERIFY(f.scriptCalls().isEmpty());
    }

    void relayRead()
    {
        Fixture f(true, true);
        MtpTransport transport;
        // A NUL, a 0xff byte and CR LF, so any text decoding or line-ending change would alter the
        // bytes.
        const QByteArray binary("\x00\xffPK\x03\x04\r\n", 8);
        f.tools.setScenario("wpdrelay",
                            QJsonObject{{"default", QJsonObject{{"stdoutBase64", QString::fromLatin1(binary.toBase64())}}}});
        // The fake gives its stdout bytes from Base64, so the transport receives the raw bytes.
        QCOMPARE(await(transport.readFileBytes(wpdDevice(), "a.kmz")).value(), binary);
        QCOMPARE(f.tools.argvs("wpdrelay").last(), (QStringList{"read", kShellPath, "a.kmz"}));

        // Empty output: no bytes for readFileBytes, an empty file for pullFile; no script run.
        f.tools.setScenario("wpdrelay", QJsonObject{{"default", QJsonObject{}}});
        // Empty relay output gives no value for readFileBytes rather than an empty array.
        QVERIFY(!await(transport.readFileBytes(wpdDevice(), "a.kmz")).has_value());
        QTemporaryDir local;
        const QString target = local.filePath("new/folder/a.kmz");
        // The missing folders "new/folder" are created before the empty file is written.
        await(transport.pullFile(wpdDevice(), target, "a.kmz"));
        QVERIFY(QFileInfo(target).isFile());
        QCOMPARE(QFileInfo(target).size(), 0);
        // None of these reads fell back to the script.
        QVERIFY(f.scriptCalls().isEmpty());
    }

    void readFallsBackToTheScriptPull()
    {
        Fixture f(true, true);
        MtpTransport transport;
        // The relay fails with a non-zero exit, so the read goes to the script's pull.
        f.tools.setScenario("wpdrelay", QJsonObject{{"default", QJsonObject{{"exit", 1}, {"stderr", "read failed: 0x80070002"}}}});
        f.script({{"pull", QJsonObject{{"writeLocalBase64", QString::fromLatin1(QByteArray("kmz-bytes").toBase64())},
                                       {"stdout", line(reply(QJsonObject{{"ok", true}}))}}}});
        QCOMPARE(await(transport.readFileBytes(wpdDevice(), "a.kmz")).value(), QByteArray("kmz-bytes"));
        const QString staged = decodePayload(f.scriptCalls().last()).value("localPath").toString();
        // The script writes into "read.bin" in a temporary "quorvix-mtp-" folder, and the
        // transport reads the bytes from there.
        QCOMPARE(QFileInfo(staged).fileName(), QStringLiteral("read.bin"));
        QVERIFY(QFileInfo(staged).dir().dirName().startsWith("quorvix-mtp-"));
        // The temporary folder is gone once the bytes have been returned.
        QVERIFY(!QFileInfo::exists(QFileInfo(staged).absolutePath()));

        // The script's failure is passed on, and its folder is still removed.
        f.script({{"pull", scriptAnswer(line(QJsonObject{{"ok", false}, {"error", "remote file not found"}}), 1)}});
        try {
            await(transport.readFileBytes(wpdDevice(), "gone.kmz"));
            QFAIL("no error");
        } catch (const DeviceStateError &e) {
            QVERIFY(e.text().contains("remote file not found"));
        }
        // The folder is removed after a failed pull as well.
        QVERIFY(!QFileInfo::exists(QFileInfo(decodePayload(f.scriptCalls().last()).value("localPath").toString()).absolutePath()));
    }

    void scriptPullNeverDestroysTheLocalFile()
    {
        Fixture f;
        MtpTransport transport;
        QTemporaryDir local;
        const QString target = local.filePath("mission.kmz");
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the user's file");
        }
        // The script empties its destination before it fails.
        f.script({{"pull", QJsonObject{{"writeLocalBase64", ""},
                                       {"stdout", line(QJsonObject{{"ok", false}, {"error", "copy failed"}})}}}});
        // The failure is passed on as DeviceStateError.
        QVERIFY_THROWS_EXCEPTION(DeviceStateError, await(transport.pullFile(wpdDevice(), target, "a.kmz")));
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The user's file keeps its content because the script was given another path, as the next
        // check shows.
        QCOMPARE(kept.readAll(), QByteArray("the user's file"));
        kept.close();
        QVERIFY(decodePayload(f.scriptCalls().last()).value("localPath").toString() != target);

        f.script({{"pull", QJsonObject{{"writeLocalBase64", QString::fromLatin1(QByteArray("new").toBase64())},
                                       {"stdout", line(reply(QJsonObject{{"ok", true}}))}}}});
        // After a successful pull the staged bytes replace the target's content.
        await(transport.pullFile(wpdDevice(), target, "a.kmz"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("new"));

        // Data without "ok": true is a failed pull.
        f.script({{"pull", scriptAnswer(line(reply(QJsonObject{})))}});
        try {
            await(transport.pullFile(wpdDevice(), target, "a.kmz"));
            QFAIL("no error");
        } catch (const FileSystemError &e) {
            // The error names the remote path, not the local one.
            QCOMPARE(e.message(), QStringLiteral("MTP pull failed"));
            QCOMPARE(e.path(), QStringLiteral("a.kmz"));
        }
    }

    void relayScan()
    {
        Fixture f(true, true);
        MtpTransport transport;
        const QJsonArray scriptRows{QJsonObject{{"uuid", "from-script"}}};
        f.script({{"scan-dji-missions", scriptAnswer(line(reply(scriptRows)))}});
        const QStringList roots{"/sdcard/DJI/waypoint", "Internal shared storage/x"};

        // Blank output is read as no rows, and the script is not asked.
        f.tools.setScenario("wpdrelay", QJsonObject{{"default", QJsonObject{{"stdout", "  \r\n"}}}});
        QCOMPARE(await(transport.scanWindowsDjiMissions(wpdDevice(), roots)).size(), 0);
        // Packages, waypoint folder names and roots are each joined with ";" into one argument.
        QCOMPARE(f.tools.argvs("wpdrelay").last(),
                 (QStringList{"scan", kShellPath, "dji.go.v5;dji.go.v4;com.dji.industry.pilot", "Waypoint;waypoint",
                              "/sdcard/DJI/waypoint;Internal shared storage/x"}));
        QVERIFY(f.scriptCalls().isEmpty());

        const QString rows = "[{\"uuid\":\"u1\",\"missionPath\":\"p\"},7,{\"uuid\":\"u2\"}]\r\n";
        f.tools.setScenario("wpdrelay", QJsonObject{{"default", QJsonObject{{"stdout", rows}}}});
        const MissionScanRows native = await(transport.scanWindowsDjiMissions(wpdDevice(), roots));
        // Of the three entries, the number 7 is dropped because it is not an object.
        QCOMPARE(native.size(), 2);
        QCOMPARE(native[1].value("uuid").toString(), QStringLiteral("u2"));

        // Not a list, not JSON, or a failing relay: the script scans instead.
        for (const QJsonObject &answer : {QJsonObject{{"stdout", "{}"}}, QJsonObject{{"stdout", "[{"}},
                                          QJsonObject{{"exit", 1}, {"stdout", "[]"}}}) {
            f.tools.setScenario("wpdrelay", QJsonObject{{"default", answer}});
            const MissionScanRows fromScript = await(transport.scanWindowsDjiMissions(wpdDevice(), roots));
            QCOMPARE(fromScript.size(), 1);
            QCOMPARE(fromScript[0].value("uuid").toString(), QStringLiteral("from-script"));
        }
        // Each of the three bad relay answers led to one script scan.
        QCOMPARE(f.actions().size(), 3);
        // The note is logged once although the fall-back happened three times.
        QCOMPARE(f.lines.filter("[MTP/WPD] native scan failed").size(), 1);

        // Other devices have no batch scan.
        f.tools.clearCalls("wpdrelay");
        // An "mtp-fs:" device gives no rows and starts neither the relay nor the script.
        QCOMPARE(await(transport.scanWindowsDjiMissions(Device{"mtp-fs:E:", "MTP E:", ConnectionType::mtp}, roots)).size(), 0);
        QVERIFY(f.tools.calls("wpdrelay").isEmpty());
    }

    void overwriteLadder_data()
    {
        // Whether the relay exists, its answers run by run, the script's answers run by run, the
        // error text expected (empty for success), and how often each back end ran.
        QTest::addColumn<bool>("relay");
        QTest::addColumn<QJsonArray>("relayAnswers");
        QTest::addColumn<QJsonArray>("scriptAnswers");
        QTest::addColumn<QString>("error"); // empty: success
        QTest::addColumn<int>("relayRuns");
        QTest::addColumn<int>("scriptRuns");
        const QJsonObject ok{{"exit", 0}};
        // A failure that the device-gone rows repeat; two of them in a row end the push with the
        // relay's error and no script run.
        const QJsonObject notFound{{"exit", 1}, {"stderr", "overwrite failed: 0x80070002\r\n"}};
        // A failure after which the transport retries the relay and then uses the script.
        const QJsonObject busy{{"exit", 1}, {"stderr", "overwrite failed: 0x800700aa"}};
        // A non-zero exit with no error text.
        const QJsonObject silent{{"exit", 3}};
        // The relay never answers and has to be ended by its time-out.
        const QJsonObject hang{{"hang", true}};
        const QJsonObject scriptOk = scriptAnswer(line(reply(QJsonObject{{"ok", true}})));
        // A reply whose data has "ok" false, which the push treats as failed even though the
        // envelope says success.
        const QJsonObject scriptNoOk = scriptAnswer(line(reply(QJsonObject{{"ok", false}})));
        const QJsonObject scriptParent = scriptAnswer(line(QJsonObject{{"ok", false}, {"error", "parent path not found"}}), 1);
        const QJsonObject scriptCopy = scriptAnswer(line(QJsonObject{{"ok", false}, {"error", "copy failed"}}), 1);
        QTest::newRow("relay ok") << true << QJsonArray{ok} << QJsonArray{} << "" << 1 << 0;
        QTest::newRow("relay retried") << true << QJsonArray{busy, ok} << QJsonArray{} << "" << 2 << 0;
        QTest::newRow("device gone twice") << true << QJsonArray{notFound, notFound} << QJsonArray{}
                                           << "(push, backend=native-helper): overwrite failed: 0x80070002" << 2 << 0;
        // After the first device-gone failure, a second attempt that hangs or exits without text
        // leads to the script rather than to the error.
        QTest::newRow("gone then timeout") << true << QJsonArray{notFound, hang} << QJsonArray{scriptOk} << "" << 2 << 1;
        QTest::newRow("not found only first") << true << QJsonArray{notFound, silent} << QJsonArray{scriptOk} << "" << 2 << 1;
        // Both script attempts fail, and the error reported is the second one.
        QTest::newRow("script last error") << true << QJsonArray{busy, busy} << QJsonArray{scriptParent, scriptCopy}
                                           << "(push, backend=powershell): copy failed" << 2 << 2;
        QTest::newRow("no relay") << false << QJsonArray{} << QJsonArray{scriptNoOk, scriptOk} << "" << 0 << 2;
        QTest::newRow("no relay, no ok") << false << QJsonArray{} << QJsonArray{scriptNoOk, scriptNoOk}
                                         << "MTP push failed" << 0 << 2;
    }
    void overwriteLadder()
    {
        QFETCH(bool, relay);
        QFETCH(QJsonArray, relayAnswers);
        QFETCH(QJsonArray, scriptAnswers);
        QFETCH(QString, error);
        QFETCH(int, relayRuns);
        QFETCH(int, scriptRuns);
        Fixture f(true, relay);
        FakeClock clock;
        ScopedClock scoped(&clock);
        QJsonArray rules;
        for (const QJsonValue &answer : relayAnswers) {
            QJsonObject rule = answer.toObject();
            // Each relay answer is used once, in order.
            rule.insert("times", 1);
            rules.append(rule);
        }
        // Without a relay no rules are set; the tool was never installed.
        if (relay)
            f.tools.setRules("wpdrelay", rules);
        QList<QJsonObject> script;
        for (const QJsonValue &answer : scriptAnswers)
            script << answer.toObject();
        f.scriptSequence("push", script);

        QTemporaryDir local;
        const QString localFile = local.filePath("staged.kmz");
        QFile(localFile).open(QIODevice::WriteOnly);
        const QString remote = "Internal shared storage/Android/data/dji.go.v5/files/waypoint/u/u.kmz";
        MtpTransport transport;
        QString failure;
        try {
            // The fake clock makes the 1,500 ms pauses and the relay time-out pass at once, so the
            // test does not wait in real time.
            awaitWithClock(detail::completed(transport.pushFile(wpdDevice(), localFile, remote)), clock);
        } catch (const QuorvixError &e) {
            failure = e.text();
        }
        if (error.isEmpty())
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        else
            QVERIFY2(failure.contains(error), qPrintable(failure));
        QCOMPARE(f.tools.calls("wpdrelay").size(), relayRuns);
        for (const QStringList &argv : f.tools.argvs("wpdrelay"))
            QCOMPARE(argv, (QStringList{kShellPath, remote, localFile}));
        QCOMPARE(f.scriptCalls().size(), scriptRuns);
        if (!relay)
            QVERIFY(f.indexOfLine("push backend=powershell reason=native-helper-missing path=" + remote) >= 0);
        if (relayRuns == 2)
            QVERIFY(f.indexOfLine("native push failed; retrying once after 1500ms") >= 0);
        // 1,500 ms between the two attempts of each back end.
        const int pauses = (relayRuns == 2 ? 1 : 0) + (scriptRuns == 2 ? 1 : 0);
        // At least 1,500 ms per retry on the fake clock; it can be more when a time-out also ran,
        // as in "gone then timeout".
        QVERIFY2(clock.monotonicMs() >= 1500 * pauses, qPrintable(QString::number(clock.monotonicMs())));
        // A push that needed no retry must not wait at all.
        if (pauses == 0)
            QCOMPARE(clock.monotonicMs(), 0);
    }

    void wpdOperationResults()
    {
        Fixture f;
        MtpTransport transport;
        const Device device = wpdDevice();
        // One answer per action; the values are odd on purpose to show how the transport reads
        // each kind of result.
        f.script({{"list-dirs", scriptAnswer(line(reply(QJsonArray{"b", "", 3, "a"})))},
                  {"mtime", scriptAnswer(line(reply(QJsonObject{{"unixSeconds", 1700000000}})))},
                  {"rm", scriptAnswer(line(reply(QJsonObject{{"ok", true}})))},
                  {"mkdirp", scriptAnswer(line(reply(QJsonObject{})))},
                  {"exists", scriptAnswer(line(reply(QJsonObject{{"exists", "true"}})))}});
        // The empty name is dropped, the number comes back as "3", and the order is kept.
        QCOMPARE(await(transport.listDirectories(device, "DCIM")), (QStringList{"b", "3", "a"}));
        // Seconds since the epoch are read as UTC and returned in local time.
        QCOMPARE(await(transport.getLastModified(device, "a")).value(),
                 QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC).toLocalTime());
        // Data with "ok" true is success even for a file that does not exist.
        await(transport.deleteFile(device, "missing.kmz"));
        QVERIFY(!await(transport.fileExists(device, "a"))); // only exactly true counts
        try {
            // mkdirp data without "ok": true makes createDirectory fail.
            await(transport.createDirectory(device, "x/y"));
            QFAIL("no error");
        } catch (const FileSystemError &e) {
            QCOMPARE(e.message(), QStringLiteral("MTP create directory failed"));
            QCOMPARE(e.path(), QStringLiteral("x/y"));
        }
        f.script({{"list-dirs", scriptAnswer(line(reply(QJsonObject{{"names", 1}})))},
                  {"mtime", scriptAnswer(line(reply(QJsonObject{{"unixSeconds", QJsonValue()}})))},
                  {"rm", scriptAnswer(line(reply(QJsonObject{})))}});
        // Data that is an object instead of a list gives no names, not an error.
        QCOMPARE(await(transport.listDirectories(device, "DCIM")), QStringList{});
        // A null "unixSeconds" gives no time.
        QVERIFY(!await(transport.getLastModified(device, "a")).has_value());
        // rm data without "ok": true is a failed delete.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, await(transport.deleteFile(device, "a")));

        // Nothing to do on a portable device, and no process for it.
        const auto before = f.tools.calls("powershell").size();
        await(transport.setFileModifiedNow(device, "a"));
        QCOMPARE(f.tools.calls("powershell").size(), before);
    }

    void badInputStartsNoProcess_data()
    {
        // Device id, remote path, and text the error must contain.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("error");
        // The parent segments climb above the storage root, so the path is refused before any
        // process starts.
        QTest::newRow("parent segments") << wpdDevice().id << "/sdcard/../../Windows/x" << "Remote path leaves the device storage";
        // Dropping the last character breaks the id's length, which the tables test keeps at a
        // multiple of four, so it no longer decodes.
        QTest::newRow("truncated id") << wpdDevice().id.chopped(1) << "a" << "Malformed MTP device id: ";
        // A kind of id that none of these operations accepts.
        QTest::newRow("other kind") << "mtp-usb:3" << "a" << "Not a filesystem MTP device: mtp-usb:3";
    }
    void badInputStartsNoProcess()
    {
        QFETCH(QString, id);
        QFETCH(QString, remote);
        QFETCH(QString, error);
        Fixture f(true, true);
        MtpTransport transport;
        const Device device{id, "x", ConnectionType::mtp};
        QTemporaryDir local;
        const QString localFile = local.filePath("a.kmz");
        QFile(localFile).open(QIODevice::WriteOnly);
        // The lambdas capture by reference; each task is awaited inside the loop below, while
        // every captured local is still alive.
        const QList<std::function<QCoro::Task<>()>> ops{
            [&]() -> QCoro::Task<> { co_await transport.fileExists(device, remote); },
            [&]() -> QCoro::Task<> { co_await transport.readFileBytes(device, remote); },
            [&]() -> QCoro::Task<> { co_await transport.pushFile(device, localFile, remote); },
            [&]() -> QCoro::Task<> { co_await transport.pullFile(device, localFile, remote); },
            [&]() -> QCoro::Task<> { co_await transport.deleteFile(device, remote); },
        };
        for (const auto &op : ops) {
            try {
                await(op());
                QFAIL("no error");
            } catch (const QuorvixError &e) {
                // Every one of the five operations fails with the same text for a given row.
                QVERIFY2(e.text().contains(error), qPrintable(e.text()));
            }
        }
        // Neither the relay nor the script was started for any operation.
        QVERIFY(f.tools.calls("wpdrelay").isEmpty());
        QVERIFY(f.scriptCalls().isEmpty());
    }
};

// Runs every private slot with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(MtpTransportTest)
#include "tst_mtp_transport.moc"
