/*
 * Tests how AdbCommandRunner finds the adb executable, runs it, reads its results and stops its
 * server. Each test builds an AdbFixture, which holds the platform context, instance lock folder
 * and log lines. FakeTools installs scripted adb and which programs and records every argv they
 * receive. Tests that need timing declare a FakeClock before the fixture, so timers fire only when
 * the test advances that clock. Commands that must be watched mid-flight are started through
 * runInto or shutdownInto, and the test then polls the shared state they fill in.
 */
#include "adb_test_fixture.h"

#include "core/clock.h"
#include "services/adb/adb_command_runner.h"
#include "services/device_transport.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QJsonArray>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

// A task that is started now and looked at later (the fake clock decides when it ends).
struct Pending {
    // Stays empty until the awaited command returns; tests read it only after done is true.
    std::optional<AdbCommandResult> result;
    // Set after result, so a poll that sees done never finds an empty result.
    bool done = false;
};

// The arguments and the shared_ptr are held by value in the coroutine, so the state stays alive
// after the caller drops the returned task. The test polls Pending instead of awaiting it.
QCoro::Task<> runInto(QStringList args, std::shared_ptr<Pending> out)
{
    AdbCommandResult result = co_await AdbCommandRunner::runAdb(args);
    out->result = result;
    out->done = true;
}

// Flips the flag only once shutdownServerIfRunning has finished. Tests use it to see whether a
// shutdown is still waiting on a running command.
QCoro::Task<> shutdownInto(std::shared_ptr<bool> done)
{
    co_await AdbCommandRunner::shutdownServerIfRunning();
    *done = true;
}

// A little real time for children to start, write and exit; the fake clock does not move.
void settle(int ms = 150)
{
    // The predicate is always false, so spinUntil runs the event loop for the full real-time span.
    // Child processes can progress, but no FakeClock timer fires.
    spinUntil([] { return false; }, ms);
}

QStringList devicesArgs()
{
    // The argv that most fake rules match on, compared exactly against what the fake records.
    return {QStringLiteral("devices"), QStringLiteral("-l")};
}

int countOf(const QList<QStringList> &argvs, const QStringList &argv)
{
    // Uses whole-argv equality: a call counts only if its argument list is exactly argv.
    return int(std::count(argvs.begin(), argvs.end(), argv));
}

// The whole argv of a server stop, used to count stops among the recorded calls.
const QStringList kKillServer{QStringLiteral("kill-server")};

} // namespace

// Each slot builds its own fixture and fakes. The fixture resets the runner's class state on entry
// and exit, so cached executables and timers do not leak between slots.
class AdbCommandRunnerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the platform flag, environment entries as NAME=value, and the full ordered
    // candidate list expected.
    void locatorCandidates_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QStringList>("expected");
        // The two identical LocalAppData entries come from LOCALAPPDATA and from USERPROFILE plus
        // AppData\Local. The list keeps the duplicate rather than folding it.
        QTest::newRow("windows, every variable set")
            << true
            << QStringList{"ANDROID_SDK_ROOT=C:\\sdk", "ANDROID_HOME=D:\\home", "USERPROFILE=C:\\Users\\p",
                           "LOCALAPPDATA=C:\\Users\\p\\AppData\\Local", "QUORVIX_UI_SDK_ROOT=E:\\ui"}
            << QStringList{"C:\\App\\platform-tools\\adb.exe",
                           "C:\\App\\asset\\native_tools\\windows\\adb.exe",
                           "C:\\Work\\asset\\native_tools\\windows\\adb.exe",
                           "C:\\sdk\\platform-tools\\adb.exe",
                           "D:\\home\\platform-tools\\adb.exe",
                           "C:\\Users\\p\\AppData\\Local\\Android\\Sdk\\platform-tools\\adb.exe",
                           "C:\\Users\\p\\AppData\\Local\\Android\\Sdk\\platform-tools\\adb.exe",
                           "E:\\ui\\bin\\cache\\artifacts\\android-sdk\\platform-tools\\adb.exe"};
        // An empty ANDROID_SDK_ROOT adds nothing, the same as an unset one. Without USERPROFILE,
        // only LOCALAPPDATA adds an SDK entry.
        QTest::newRow("windows, unset and empty variables skipped")
            << true << QStringList{"ANDROID_SDK_ROOT=", "LOCALAPPDATA=C:\\L"}
            << QStringList{"C:\\App\\platform-tools\\adb.exe", "C:\\App\\asset\\native_tools\\windows\\adb.exe",
                           "C:\\Work\\asset\\native_tools\\windows\\adb.exe",
                           "C:\\L\\Android\\Sdk\\platform-tools\\adb.exe"};
        // On Linux LOCALAPPDATA is ignored. The home-based entry is HOME/Android/Sdk, and the
        // native_tools folder is "linux".
        QTest::newRow("linux, every variable set")
            << false
            << QStringList{"ANDROID_SDK_ROOT=/opt/sdk", "ANDROID_HOME=/opt/home", "HOME=/home/p",
                           "LOCALAPPDATA=/ignored", "QUORVIX_UI_SDK_ROOT=/opt/ui"}
            << QStringList{"/app/platform-tools/adb", "/app/asset/native_tools/linux/adb",
                           "/work/asset/native_tools/linux/adb", "/opt/sdk/platform-tools/adb",
                           "/opt/home/platform-tools/adb", "/home/p/Android/Sdk/platform-tools/adb",
                           "/opt/ui/bin/cache/artifacts/android-sdk/platform-tools/adb"};
        // With no variables, only the three fixed entries remain: the executable folder's
        // platform-tools, then native_tools under the executable folder, then under the current
        // folder.
        QTest::newRow("linux, no variables")
            << false << QStringList{}
            << QStringList{"/app/platform-tools/adb", "/app/asset/native_tools/linux/adb",
                           "/work/asset/native_tools/linux/adb"};
    }
    void locatorCandidates()
    {
        QFETCH(bool, windows);
        QFETCH(QStringList, env);
        QFETCH(QStringList, expected);
        PlatformContext ctx;
        ctx.windows = windows;
        ctx.executableDir = windows ? QStringLiteral("C:\\App") : QStringLiteral("/app");
        ctx.currentDir = windows ? QStringLiteral("C:\\Work") : QStringLiteral("/work");
        // section(…, 1) keeps everything after the first '=', so a value holding '=' survives.
        // "NAME=" gives an empty value.
        for (const QString &pair : env)
            ctx.environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        QCOMPARE(adbLocatorCandidates(ctx), expected);
        // The system locator is "where" on Windows and "which" elsewhere.
        QCOMPARE(ctx.locatorCommand(), windows ? QStringLiteral("where") : QStringLiteral("which"));
    }

    // Columns are the exit code, the stdout text, the stderr text and whether a retry after a
    // daemon wake is expected.
    void daemonWakeTest_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<bool>("retry");
        QTest::newRow("daemon not running") << 1 << "" << "* daemon not running; starting now at tcp:5037" << true;
        // The wake message is looked for on stdout as well as stderr.
        QTest::newRow("starting it now, on stdout") << 1 << "* daemon not running. starting it now on port 5037 *" << "" << true;
        QTest::newRow("cannot connect") << 1 << "" << "error: cannot connect to daemon at tcp:5037: Connection refused" << true;
        // Matching ignores case.
        QTest::newRow("failed to connect, upper case") << 1 << "" << "FAILED TO CONNECT TO DAEMON" << true;
        QTest::newRow("server didn't ack") << 255 << "" << "ADB server didn't ACK\n* failed to start daemon" << true;
        // A zero exit is never retried, even when the output mentions a starting daemon.
        QTest::newRow("exit 0 wins") << 0 << "" << "* daemon not running; starting now" << false;
        QTest::newRow("unrelated failure") << 1 << "" << "error: device 'X' not found" << false;
        // A time-out (exit 124) is not a wake, so it is not retried.
        QTest::newRow("time-out") << 124 << "" << "ADB command timed out after 12s: adb devices -l" << false;
    }
    void daemonWakeTest()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(bool, retry);
        // The fields are exit code, stdout text, stdout bytes and stderr text. This first check
        // puts the output in the text field.
        QCOMPARE(shouldRetryAfterDaemonWake(AdbCommandResult{exitCode, out, {}, err}), retry);
        // Binary output (exec-out) is tested the same way.
        QCOMPARE(shouldRetryAfterDaemonWake(AdbCommandResult{exitCode, {}, out.toUtf8(), err}), retry);
    }

    // Exit 0 never throws. A failing result throws ProcessError carrying "adb", the argv and the
    // exit code. The message is the trimmed stderr, or a generic text when stderr is blank, with
    // any hint on a new line.
    void throwIfFailedShape()
    {
        const QStringList args{"-s", "X", "pull", "/sdcard/a", "/tmp/a"};
        AdbCommandRunner::throwIfFailed(AdbCommandResult{0, {}, {}, "ignored"}, args);
        try {
            // Stderr is only whitespace, so the generic message is used and the hint is appended
            // after a newline.
            AdbCommandRunner::throwIfFailed(AdbCommandResult{1, {}, {}, "  \n"}, args, QStringLiteral("Hint: h"));
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QCOMPARE(error.executable(), QStringLiteral("adb"));
            QCOMPARE(error.arguments(), args);
            QCOMPARE(error.message(), QStringLiteral("ADB command failed\nHint: h"));
            QCOMPARE(error.errorCode(), 1);
        }
        try {
            // Surrounding spaces and the newline are trimmed from stderr before it becomes the
            // message.
            AdbCommandRunner::throwIfFailed(AdbCommandResult{127, {}, {}, " adb executable unresolved \n"}, args);
            QFAIL("no error");
        } catch (const ProcessError &error) {
            QCOMPARE(error.message(), QStringLiteral("adb executable unresolved"));
            QCOMPARE(error.errorCode(), 127);
        }
    }

    // No candidate exists and which finds nothing. The runner falls back to the bare name "adb"
    // but does not run it, and reports 127.
    void noAdbAnywhereThenBareName()
    {
        AdbFixture fx;
        FakeTools tools;
        auto ctx = fx.platform();
        // PATH holds only the tools folder, which is empty at this point.
        ctx.environment.insert(QStringLiteral("PATH"), tools.folder());
        fx.usePlatform(ctx);
        // Whatever the system's which finds on this PATH, it is nothing.
        const auto first = await(AdbCommandRunner::runAdb(devicesArgs()));
        // 127 is returned without a process being started, as the "skip run" log line shows.
        QCOMPARE(first.exitCode, 127);
        QCOMPARE(first.stderrText, QStringLiteral("adb executable unresolved"));
        QCOMPARE(fx.lines(), (QStringList{"[ADB] run: which adb", "[ADB] fallback executable: adb",
                                          "[ADB] skip run: executable unresolved"}));
        QCOMPARE(AdbCommandRunner::lastAdbCandidate().value_or(QString()), QStringLiteral("adb"));

        // The second command runs "adb" from the system path without searching again.
        tools.install(QStringLiteral("adb"));
        // This rule answers the devices command with an empty device list and exit 0.
        tools.setRules(QStringLiteral("adb"), {answerRule(devicesArgs(), "List of devices attached\n\n")});
        fx.clearLines();
        const auto second = await(AdbCommandRunner::runAdb(devicesArgs()));
        QCOMPARE(second.exitCode, 0);
        // The bare name now reaches the fake through PATH. No which call is logged, so no new
        // search took place.
        QCOMPARE(tools.argvs(QStringLiteral("adb")), (QList<QStringList>{devicesArgs()}));
        QCOMPARE(fx.lines(), (QStringList{"[ADB] run: adb devices -l", "[ADB] exit=0 stderr="}));
        // A bare name is remembered as the last candidate but never cached as the resolved
        // executable.
        QVERIFY(!AdbCommandRunner::resolvedAdbExecutable());

        // Only the bare name known and no ./adb: a shutdown sends nothing.
        tools.clearCalls(QStringLiteral("adb"));
        await(AdbCommandRunner::shutdownServerIfRunning());
        QVERIFY(tools.calls(QStringLiteral("adb")).isEmpty());
    }

    // Even when only the bare name is known, a shutdown runs "adb" if an adb file exists in the
    // current folder.
    void bareNameInCurrentDirectoryCountsForShutdown()
    {
        AdbFixture fx;
        FakeTools tools;
        // The fake sits in the current folder but matches no candidate pattern. PATH is the
        // fixture's empty folder, so runAdb still resolves nothing.
        const QString local = installFakeAdb(tools, QStringLiteral("cwd"));
        auto ctx = fx.platform();
        ctx.currentDir = QFileInfo(local).absolutePath();
        fx.usePlatform(ctx);
        await(AdbCommandRunner::runAdb(devicesArgs())); // finds nothing: "adb" remembered
        QCOMPARE(AdbCommandRunner::lastAdbCandidate().value_or(QString()), QStringLiteral("adb"));
        fx.clearLines();
        await(AdbCommandRunner::shutdownServerIfRunning());
        // Only kill-server was recorded, so the earlier devices command never ran this local copy.
        QCOMPARE(tools.argvs(QStringLiteral("cwd/adb")), (QList<QStringList>{kKillServer}));
        QCOMPARE(fx.linesStartingWith(QStringLiteral("[ADB] shutdown(explicit)")),
                 (QStringList{"[ADB] shutdown(explicit): adb kill-server", "[ADB] shutdown(explicit) exit=0 stderr="}));
    }

    // A path that only the locator knows is cached: which runs once, and later commands and the
    // shutdown reuse it.
    void foundOnlyByLocatorIsCached()
    {
        AdbFixture fx;
        FakeTools tools;
        const QString adb = installFakeAdb(tools, QStringLiteral("elsewhere"));
        tools.setRules(QStringLiteral("elsewhere/adb"), {answerRule(devicesArgs(), "", 0)});
        tools.install(QStringLiteral("which"));
        // The locator output has a blank line, padding, a missing path and a CRLF ending. Lines
        // are trimmed, and the first existing path wins.
        tools.setRules(QStringLiteral("which"), {answerRule({"adb"}, "\r\n  /no/such/adb\n" + adb + "\r\n")});
        auto ctx = fx.platform();
        ctx.environment.insert(QStringLiteral("PATH"), tools.folder());
        fx.usePlatform(ctx);

        QCOMPARE(await(AdbCommandRunner::runAdb(devicesArgs())).exitCode, 0);
        QCOMPARE(await(AdbCommandRunner::runAdb(devicesArgs())).exitCode, 0);
        // Two commands but one which call: the second used the cached path.
        QCOMPARE(tools.argvs(QStringLiteral("which")), (QList<QStringList>{{"adb"}}));
        QCOMPARE(tools.argvs(QStringLiteral("elsewhere/adb")).size(), 2);
        QCOMPARE(AdbCommandRunner::resolvedAdbExecutable().value_or(QString()), adb);
        QCOMPARE(fx.lines().mid(0, 4),
                 (QStringList{"[ADB] run: which adb", "[ADB] locator resolved: " + adb,
                              "[ADB] using direct Windows adb path (no managed copy): " + adb,
                              "[ADB] run: " + adb + " devices -l"}));

        tools.clearCalls(QStringLiteral("elsewhere/adb"));
        await(AdbCommandRunner::shutdownServerIfRunning());
        // The shutdown sends kill-server to the cached executable.
        QCOMPARE(tools.argvs(QStringLiteral("elsewhere/adb")), (QList<QStringList>{kKillServer}));
    }

    // A candidate that exists is used directly, even when starting it fails or its output is odd.
    // The runner does not fall back to which.
    void candidateBeatsLookupAndStartFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not executable") << "noexec";
        QTest::newRow("invalid UTF-8 on stdout") << "badstdout";
        QTest::newRow("binary stdout taken as it is") << "binary";
    }
    void candidateBeatsLookupAndStartFailures()
    {
        QFETCH(QString, kind);
        AdbFixture fx;
        FakeTools tools;
        QString adb;
        // Three bytes that are not valid UTF-8, one of them a NUL.
        const QByteArray bad("\xff\xfe\x00", 3);
        // A text file at the candidate path, written without making it a program, so the process
        // cannot start.
        if (kind == QLatin1String("noexec")) {
            QDir(tools.folder()).mkpath(QStringLiteral("sdk/platform-tools"));
            adb = tools.toolPath(QStringLiteral("sdk/platform-tools/adb"));
            QFile file(adb);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a program");
        } else {
            adb = installFakeAdb(tools, QStringLiteral("sdk/platform-tools"));
            tools.setScenario(QStringLiteral("sdk/platform-tools/adb"),
                              QJsonObject{{"default", QJsonObject{{"stdoutBase64", QString::fromLatin1(bad.toBase64())}}}});
        }
        auto ctx = fx.platform();
        // ANDROID_HOME points at tools/sdk, so ANDROID_HOME/platform-tools/adb becomes an existing
        // candidate.
        ctx.environment.insert(QStringLiteral("ANDROID_HOME"), tools.toolPath(QStringLiteral("sdk")));
        fx.usePlatform(ctx);
        // The second argument asks for raw bytes, which only the binary row needs.
        const auto result = await(AdbCommandRunner::runAdb(devicesArgs(), kind == QLatin1String("binary")));
        QCOMPARE(fx.lines().mid(0, 2), (QStringList{"[ADB] resolved candidate: " + adb,
                                                    "[ADB] using direct Windows adb path (no managed copy): " + adb}));
        QVERIFY(!fx.logged(QStringLiteral("[ADB] run: which adb")));
        if (kind == QLatin1String("binary")) {
            QCOMPARE(result.exitCode, 0);
            QCOMPARE(result.stdoutBytes, bad);
            return;
        }
        // Both a failed start and undecodable text output end as 127. Stderr holds the reason and
        // stdout text is empty.
        QCOMPARE(result.exitCode, 127);
        QVERIFY(!result.stderrText.isEmpty());
        QVERIFY(result.stdoutText.isEmpty());
        // Exactly one run-failure line is logged, and the final exit line repeats the returned
        // stderr.
        QCOMPARE(fx.linesStartingWith(QStringLiteral("[ADB] Process.run failed: ")).size(), 1);
        QCOMPARE(fx.lines().last(), QStringLiteral("[ADB] exit=127 stderr=") + result.stderrText);
    }

    void daemonRetryAfter900ms_data()
    {
        QTest::addColumn<int>("secondExit");
        QTest::newRow("second run succeeds") << 0;
        QTest::newRow("second failure stands") << 1;
    }
    // After a daemon-wake failure, the runner waits 900 ms on the clock and runs the same argv
    // once more. That second result is returned whatever it is.
    void daemonRetryAfter900ms()
    {
        QFETCH(int, secondExit);
        // Declared before the fixture, so the clock is destroyed after the fixture's teardown.
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture fx;
        FakeTools tools;
        const QString adb = installFakeAdb(tools, QStringLiteral("platform-tools"));
        // The rule gives exit 1 with the wake message. "times" 1 limits it to the first call, so
        // the next call falls through to the second rule.
        QJsonObject wake = answerRule(devicesArgs(), "", 1, "* daemon not running; starting now at tcp:5037\n");
        wake.insert(QStringLiteral("times"), 1);
        tools.setRules(QStringLiteral("platform-tools/adb"),
                       {wake, answerRule(devicesArgs(), "List of devices attached\n", secondExit, "again\n")});
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);

        auto pending = std::make_shared<Pending>();
        runInto(devicesArgs(), pending);
        // Waits until the retry delay is the next pending timer, with exactly 900 ms left.
        QVERIFY(spinUntil([&] { return clock.msUntilNextTimer() == 900; }));
        QCOMPARE(tools.calls(QStringLiteral("platform-tools/adb")).size(), 1);
        // The count covers the wait: no idle shutdown is armed between the two runs.
        QCOMPARE(AdbCommandRunner::activeCommandCount(), 1);
        QVERIFY(!AdbCommandRunner::idleShutdownPending());
        // One millisecond short of the delay, no second run has started.
        clock.advance(899ms);
        settle();
        QCOMPARE(tools.calls(QStringLiteral("platform-tools/adb")).size(), 1);
        clock.advance(1ms);
        QVERIFY(spinUntil([&] { return pending->done; }));
        QCOMPARE(tools.calls(QStringLiteral("platform-tools/adb")).size(), 2);
        // The retry's own exit code is returned. Its stderr "again" is not a wake message, so
        // there is no third run.
        QCOMPARE(pending->result->exitCode, secondExit);
        QCOMPARE(pending->result->stdoutText, QStringLiteral("List of devices attached\n"));
        // The first two lines record the candidate resolution; the rest trace the first run and
        // the retry.
        QCOMPARE(fx.lines().mid(2),
                 (QStringList{"[ADB] run: " + adb + " devices -l",
                              "[ADB] exit=1 stderr=* daemon not running; starting now at tcp:5037",
                              "[ADB] retry after daemon wake: " + adb + " devices -l",
                              QStringLiteral("[ADB] retry exit=%1 stderr=again").arg(secondExit)}));
        QCOMPARE(AdbCommandRunner::activeCommandCount(), 0);
        // Once the command ends, the count drops to zero and the idle shutdown timer is armed.
        QVERIFY(AdbCommandRunner::idleShutdownPending());
    }

    // A command is given 12 s. It is then asked to terminate and, 300 ms later, killed.
    void timeoutTerminatesThenKills()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture fx;
        FakeTools tools;
        const QString adb = installFakeAdb(tools, QStringLiteral("platform-tools"));
        // The child writes partial stderr, never exits and ignores the terminate request, so only
        // the kill ends it.
        tools.setScenario(QStringLiteral("platform-tools/adb"),
                          QJsonObject{{"default", QJsonObject{{"stderr", "partial\n"}, {"hang", true}, {"ignoreTerm", true}}}});
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);

        auto pending = std::make_shared<Pending>();
        runInto(devicesArgs(), pending);
        QVERIFY(spinUntil([&] { return tools.calls(QStringLiteral("platform-tools/adb")).size() == 1; }));
        settle();
        // 1 ms before the 12 s bound the command is still running.
        clock.advance(11999ms);
        settle();
        QVERIFY(!pending->done);
        clock.advance(1ms); // terminate: ignored by this child
        settle();
        QVERIFY(!pending->done);
        clock.advance(299ms);
        settle();
        QVERIFY(!pending->done);
        clock.advance(1ms); // kill
        QVERIFY(spinUntil([&] { return pending->done; }));
        const QString what = "ADB command timed out after 12s: " + adb + " devices -l";
        QCOMPARE(pending->result->exitCode, 124);
        // The child's trimmed stderr is joined by one space to the time-out message, and the exit
        // code is 124.
        QCOMPARE(pending->result->stderrText, "partial " + what);
        QVERIFY(fx.logged("[ADB] timeout: " + what));
        QVERIFY(fx.logged("[ADB] exit=124 stderr=partial " + what));
    }

    // After a command ends, kill-server is sent once 20 s pass without another command.
    void idleShutdownAfterQuietPeriod()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture fx;
        FakeTools tools;
        const QString adb = installFakeAdb(tools, QStringLiteral("platform-tools"));
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        const QString tool = QStringLiteral("platform-tools/adb");

        await(AdbCommandRunner::runAdb(devicesArgs()));
        // The idle timer is armed for the full 20 s after the first command.
        QCOMPARE(clock.msUntilNextTimer(), qint64(20000));
        clock.advance(19999ms);
        settle();
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), 0);
        // A command in between starts the quiet period again.
        await(AdbCommandRunner::runAdb(devicesArgs()));
        // The second command restarted the timer, so 19999 ms after it there is still no stop.
        clock.advance(19999ms);
        settle();
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), 0);
        clock.advance(1ms);
        QVERIFY(spinUntil([&] { return fx.logged(QStringLiteral("[ADB] shutdown(idle) exit=0 stderr=")); }));
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), 1);
        QVERIFY(fx.logged("[ADB] shutdown(idle): " + adb + " kill-server"));
        // It fires once.
        clock.advance(300s);
        settle();
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), 1);
    }

    // While the selected device uses adb, the quiet period is 120 s instead of 20 s.
    void selectedAdbDeviceLengthensQuietPeriod()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture fx;
        FakeTools tools;
        installFakeAdb(tools, QStringLiteral("platform-tools"));
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        const QString tool = QStringLiteral("platform-tools/adb");

        await(AdbCommandRunner::runAdb(devicesArgs()));
        // 5 s of the 20 s period have passed. Switching on re-arms a full 120000 ms, not the
        // 115000 ms that remain.
        clock.advance(5s);
        AdbCommandRunner::setSelectedDeviceUsesAdb(true);
        QCOMPARE(clock.msUntilNextTimer(), qint64(120000));
        clock.advance(50s);
        AdbCommandRunner::setSelectedDeviceUsesAdb(true); // unchanged: the timer keeps running
        // 120000 minus the 50000 ms just advanced leaves 70000.
        QCOMPARE(clock.msUntilNextTimer(), qint64(70000));
        clock.advance(69999ms);
        settle();
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), 0);
        clock.advance(1ms);
        QVERIFY(spinUntil([&] { return fx.logged(QStringLiteral("[ADB] shutdown(idle) exit=0 stderr=")); }));
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), 1);

        // Back to a non-ADB selection: 20 s again.
        AdbCommandRunner::setSelectedDeviceUsesAdb(false);
        // Switching back re-arms the timer at 20 s, even though the server was already stopped.
        QCOMPARE(clock.msUntilNextTimer(), qint64(20000));
    }

    // The server is never stopped under a running command: the explicit shutdown waits for
    // it, a command started meanwhile waits for the stop, and a command that outlasts the
    // bound keeps its server (the shutdown gives up). The immediate one does nothing then.
    void shutdownWhileCommandRuns_data()
    {
        QTest::addColumn<bool>("endsInTime");
        QTest::newRow("command ends within the bound") << true;
        QTest::newRow("command outlasts the bound") << false;
    }
    // In the first row the running command sleeps 1.5 s of real time. In the second it hangs until
    // its 12 s time-out.
    void shutdownWhileCommandRuns()
    {
        QFETCH(bool, endsInTime);
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture fx;
        FakeTools tools;
        installFakeAdb(tools, QStringLiteral("platform-tools"));
        // The first "devices -l" is slow (real time: the fake clock does not move) or hangs
        // until its time-out; every later one answers at once.
        QJsonObject first = answerRule(devicesArgs(), "");
        first.insert(QStringLiteral("times"), 1);
        first.insert(endsInTime ? QStringLiteral("sleepMs") : QStringLiteral("hang"),
                     endsInTime ? QJsonValue(1500) : QJsonValue(true));
        tools.setRules(QStringLiteral("platform-tools/adb"), {first});
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        const QString tool = QStringLiteral("platform-tools/adb");

        auto running = std::make_shared<Pending>();
        runInto(devicesArgs(), running);
        QVERIFY(spinUntil([&] { return tools.calls(tool).size() == 1; }));
        // While a command runs, the immediate idle shutdown sends nothing.
        await(AdbCommandRunner::shutdownServerIfIdle());
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), 0);

        auto stopped = std::make_shared<bool>(false);
        // The explicit shutdown starts first. The later command waits for it, so only one call is
        // recorded until the stop resolves.
        shutdownInto(stopped);
        auto later = std::make_shared<Pending>();
        runInto(devicesArgs(), later);
        settle();
        QVERIFY(!*stopped);
        QVERIFY(AdbCommandRunner::shutdownInProgress());
        QCOMPARE(tools.argvs(tool).size(), 1);
        QVERIFY(fx.logged(QStringLiteral("[ADB] shutdown(explicit) waiting for 1 running command(s)")));

        if (endsInTime) {
            QVERIFY(spinUntil([&] { return *stopped && later->done; }));
            QVERIFY(running->done);
            // The recorded order shows the drain: the running command, then the stop, then the
            // command that waited.
            QCOMPARE(tools.argvs(tool), (QList<QStringList>{devicesArgs(), kKillServer, devicesArgs()}));
        } else {
            // Stops 1 ms short of the drain bound, so the shutdown is still waiting.
            clock.advance(adb_timing::shutdownDrainLimit - 1ms);
            settle();
            QVERIFY(!*stopped);
            clock.advance(1ms);
            QVERIFY(spinUntil([&] { return *stopped && later->done; }));
            // The shutdown gave up and released the waiting command, while the hung one still runs
            // on the same server.
            QVERIFY(!running->done);
            QCOMPARE(countOf(tools.argvs(tool), kKillServer), 0);
            QVERIFY(fx.logged(QStringLiteral("[ADB] shutdown(explicit) skipped: 1 command(s) still running")));
            // Enough fake time for both the time-out and the kill to fire on the hung command.
            clock.advance(adb_timing::commandTimeout + adb_timing::killDelay);
            QVERIFY(spinUntil([&] { return running->done; }));
            QCOMPARE(running->result->exitCode, 124);
        }
        QCOMPARE(later->result->exitCode, 0);
        QVERIFY(!AdbCommandRunner::shutdownInProgress());

        // Idle now: the immediate shutdown goes ahead and cancels the pending idle timer.
        QVERIFY(AdbCommandRunner::idleShutdownPending());
        await(AdbCommandRunner::shutdownServerIfIdle());
        // With the first row this is the second stop. With the second row the skipped explicit
        // shutdown sent none, so it is the first.
        QCOMPARE(countOf(tools.argvs(tool), kKillServer), endsInTime ? 2 : 1);
        QVERIFY(!AdbCommandRunner::idleShutdownPending());
        QVERIFY(fx.logged(QStringLiteral("[ADB] shutdown(idle-immediate) exit=0 stderr=")));
    }

    // A hung which and a hung kill-server are each cut off after 5 s plus a 300 ms kill delay.
    void hungToolsAreBounded()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture fx;
        FakeTools tools;
        tools.install(QStringLiteral("which"));
        tools.setScenario(QStringLiteral("which"), QJsonObject{{"default", QJsonObject{{"hang", true}}}});
        const QString adb = installFakeAdb(tools, QStringLiteral("platform-tools"));
        // Only kill-server hangs and ignores terminate. Any other argv gets the fake's default
        // answer.
        tools.setRules(QStringLiteral("platform-tools/adb"),
                       {QJsonObject{{"match", QJsonArray{"kill-server"}}, {"hang", true}, {"ignoreTerm", true}}});
        auto ctx = fx.platform();
        // No candidate exists in the fixture's folders, so the runner calls the hung which found
        // on this PATH.
        ctx.environment.insert(QStringLiteral("PATH"), tools.folder());
        fx.usePlatform(ctx);

        // A hung which: the first command gives up after 5 s (+ the kill delay).
        auto pending = std::make_shared<Pending>();
        runInto(devicesArgs(), pending);
        QVERIFY(spinUntil([&] { return tools.calls(QStringLiteral("which")).size() == 1; }));
        // The locator's 5 s bound, then the kill delay. The command then ends unresolved with 127.
        clock.advance(5000ms);
        clock.advance(300ms);
        QVERIFY(spinUntil([&] { return pending->done; }));
        QCOMPARE(pending->result->exitCode, 127);

        // A hung kill-server: the explicit shutdown still completes.
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        auto done = std::make_shared<bool>(false);
        shutdownInto(done);
        QVERIFY(spinUntil([&] { return countOf(tools.argvs(QStringLiteral("platform-tools/adb")), kKillServer) == 1; }));
        settle(); // the fake ignores SIGTERM only once it has read its rule
        // After 5 s only the terminate request has been sent, and the fake ignores it. The
        // shutdown completes only after the kill 300 ms later.
        clock.advance(5000ms);
        settle();
        QVERIFY(!*done);
        clock.advance(300ms);
        QVERIFY(spinUntil([&] { return *done; }));
        // The failure is logged once with the executable's path, and the shutdown still finishes.
        QCOMPARE(fx.linesStartingWith(QStringLiteral("[ADB] shutdown failed for ")),
                 (QStringList{"[ADB] shutdown failed for " + adb + ": Exception: kill-server timed out after 5s"}));
    }
};

// The runner needs an event loop but no GUI, so the non-GUI test main is used.
QTEST_GUILESS_MAIN(AdbCommandRunnerTest)
#include "tst_adb_command_runner.moc"
