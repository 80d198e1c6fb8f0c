/*
 * Exercises runProcess end to end against fake tool scripts from FakeTools: exit codes and
 * captured output, start failures, time-outs, stall and output-cap stops, environment and stdin
 * handling, and a coroutine left waiting when the application ends. Time-based tests install a
 * FakeClock through ScopedClock and advance it by hand, while spinUntil runs the event loop until
 * the child reacts. A child's readiness is read from Linux /proc by finding the process whose
 * command line starts with the tool path. The binary is also its own helper child: main runs
 * endUnderWaitingRun instead of the tests when given that flag.
 */
#include "core/clock.h"
#include "core/errors.h"
#include "core/process_runner.h"
#include "support/fake_tools.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

// Filled by collect when the run finishes; done lets a test poll for completion with spinUntil
// instead of blocking on the task.
struct Outcome {
    bool done = false;
    ProcessResult result;
};

// The Outcome is shared through a shared_ptr, so the result lands in state the test still holds
// while it keeps advancing the fake clock and polling.
QCoro::Task<> collect(QCoro::Task<ProcessResult> task, std::shared_ptr<Outcome> out)
{
    ProcessResult result = co_await std::move(task);
    out->result = result;
    out->done = true;
}

// The ignored-signal mask of the running child started as program, absent while there is none.
std::optional<quint64> childSignalsIgnored(const QString &program)
{
    // /proc cmdline holds NUL-separated arguments, so matching the program plus a trailing NUL
    // matches argv[0] exactly and not a longer path that shares its prefix.
    const QByteArray wanted = program.toLocal8Bit() + '\0';
    // Every /proc entry is tried; entries that are not processes, or that vanish meanwhile, fail
    // to open and are skipped.
    const auto pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().startsWith(wanted))
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // The process can exit between reading cmdline and status, so a failed open only skips it.
        if (!status.open(QIODevice::ReadOnly))
            continue;
        // SigIgn is a hexadecimal mask where bit n-1 stands for signal n; mid(7) skips the seven
        // characters of the "SigIgn:" label.
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("SigIgn:"))
                return line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    // No matching process means the tool has not started yet or is already gone; the tests rely on
    // both readings.
    return std::nullopt;
}

constexpr char kEndUnderWaitingRun[] = "--end-under-waiting-run";

// This binary again, as "--end-under-waiting-run <hanging tool>": the application ends while a
// coroutine waits for the tool. Prints how the coroutine ended and exits 0 only when it ended
// with the error, and a second run it then tried failed at once.
int endUnderWaitingRun(int argc, char **argv)
{
    // main calls this only when argc is 3, so argv[2] is the hanging tool's path.
    const QString tool = QString::fromLocal8Bit(argv[2]);
    // Created outside the application's scope and shared with the coroutine, so the message
    // survives QCoreApplication's destruction and can still be printed.
    auto ended = std::make_shared<QByteArray>("still waiting");
    {
        // The inner scope makes the application's destruction, the event under test, happen before
        // the result is printed.
        QCoreApplication app(argc, argv);
        auto waitFor = [](QString program, std::shared_ptr<QByteArray> out) -> QCoro::Task<> {
            // Named, not temporaries: g++ 12 destroys a temporary in a co_await that throws twice.
            const ProcessRequest request{program, {}};
            // First run: the expected outcome is AbandonedError once the application ends while
            // the coroutine waits.
            try {
                auto running = runProcess(request);
                co_await std::move(running);
                *out = "finished";
            } catch (const AbandonedError &) {
                *out = "abandoned, then ";
            }
            // Second run, after the abandonment: it must throw at once rather than start the tool
            // again, giving "refused".
            try {
                auto again = runProcess(request);
                co_await std::move(again);
                *out += "ran again";
            } catch (const AbandonedError &) {
                *out += "refused";
            }
        };
        // Dropped at once, as a detached task is.
        waitFor(tool, ended);
        // The application must end only while the coroutine really waits on a running tool; if the
        // tool never shows up in /proc the output says so.
        if (!spinUntil([&] { return childSignalsIgnored(tool).has_value(); }))
            *ended = "tool never ran";
    }
    std::printf("%s\n", ended->constData());
    // Exit code 0 only for the exact sequence the parent test expects; it also compares the
    // printed text.
    return *ended == "abandoned, then refused" ? 0 : 1;
}

} // namespace

class ProcessRunnerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An argument containing a space must arrive as one argv entry, and the exit code and both
    // streams come back separately.
    void instantExit()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("tool"));
        tools.setRules(QStringLiteral("tool"), {answerRule({"a b", "c"}, "out\n", 3, "err\n")});
        ProcessRequest request{tool, {"a b", "c"}};
        const auto result = await(runProcess(request));
        QVERIFY(result.started);
        QVERIFY(!result.timedOut);
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.stdoutText().value(), QStringLiteral("out\n"));
        QCOMPARE(result.stderrText().value(), QStringLiteral("err\n"));
        QCOMPARE(tools.argvs(QStringLiteral("tool")), (QList<QStringList>{{"a b", "c"}}));
    }

    // The last row sets the child's PATH to an empty temporary folder, so "sh", found only on this
    // process's PATH, must fail to start: lookup follows the child's PATH.
    void startFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing program") << "missing";
        QTest::newRow("not executable") << "noexec";
        QTest::newRow("bare name not on PATH") << "bare";
        QTest::newRow("bare name on this process's PATH only") << "childpath";
    }
    void startFailures()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString program;
        if (kind == QLatin1String("missing")) {
            program = dir.filePath(QStringLiteral("nothing-here"));
        } else if (kind == QLatin1String("noexec")) {
            program = dir.filePath(QStringLiteral("plain.txt"));
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Written without execute permission, so a shebang line alone must not make it
            // runnable.
            file.write("#!/bin/sh\necho hi\n");
        } else {
            program = QStringLiteral("quorvix-no-such-tool-9f2c");
        }
        ProcessRequest request{program, {}};
        if (kind == QLatin1String("childpath")) {
            request.program = QStringLiteral("sh");
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("PATH"), dir.path());
            request.environment = env;
        }
        const auto result = await(runProcess(request));
        QVERIFY(!result.started);
        QVERIFY(!result.errorString.isEmpty());
        // A start failure reports an error string and no output.
        QVERIFY(result.stdoutBytes.isEmpty());
    }

    void timeoutTerminatesThenKills_data()
    {
        QTest::addColumn<bool>("ignoreTerm");
        QTest::newRow("child ends on terminate") << false;
        QTest::newRow("child ignores terminate, killed after the delay") << true;
    }
    void timeoutTerminatesThenKills()
    {
        QFETCH(bool, ignoreTerm);
        FakeClock clock;
        ScopedClock scoped(&clock);
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("stubborn"));
        tools.setScenario(QStringLiteral("stubborn"),
                          QJsonObject{{"default", QJsonObject{{"stdout", "partial"}, {"hang", true},
                                                              {"ignoreTerm", ignoreTerm}}}});
        ProcessRequest request{tool, {}};
        request.timeout = 12000ms;
        request.killDelay = 300ms;
        auto run = std::make_shared<Outcome>();
        // The task is kept in a variable so it is not dropped; collect records the result once the
        // run ends.
        auto task = collect(runProcess(request), run);
        // Terminate only once the child is really there (and, when asked, ignoring it).
        QVERIFY(spinUntil([&] { return childSignalsIgnored(tool).has_value(); }));
        if (ignoreTerm)
            QVERIFY(spinUntil([&] { return childSignalsIgnored(tool).value_or(0) & (1ull << (SIGTERM - 1)); }));

        // 11999ms is one short of the 12000ms time-out, so the run must not have ended yet.
        clock.advance(11999ms);
        QVERIFY(!spinUntil([&] { return run->done; }, 100));
        clock.advance(1ms);
        // Once the time-out has fired, the only timer left is the 300ms kill delay.
        QCOMPARE(clock.msUntilNextTimer(), qint64(300));
        if (ignoreTerm) {
            // Still running on terminate alone: only the kill after the delay ends it.
            QVERIFY(!spinUntil([&] { return run->done; }, 300));
            clock.advance(299ms);
            QVERIFY(!spinUntil([&] { return run->done; }, 100));
            clock.advance(1ms);
        }
        QVERIFY(spinUntil([&] { return run->done; }));
        // No timer may outlive the run, whether terminate alone ended it or the kill did.
        QCOMPARE(clock.pendingTimers(), 0);
        QVERIFY(run->result.started);
        QVERIFY(run->result.timedOut);
        QVERIFY(run->result.crashed);
        // In the ignoring case the child is ended by the kill, and the output it wrote before must
        // be kept.
        if (ignoreTerm)
            QCOMPARE(run->result.stdoutText().value(), QStringLiteral("partial"));
    }

    // A child that writes nothing for the progress bound is stopped as on a time-out, however
    // long its own bound; what it wrote before is kept.
    void noProgressStopsTheChild()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("stalled"));
        tools.setScenario(QStringLiteral("stalled"), QJsonObject{{"default", QJsonObject{{"stdout", "partial"}, {"hang", true}}}});
        ProcessRequest request{tool, {}};
        request.timeout = 60000ms;
        request.progressTimeout = 1000ms;
        auto run = std::make_shared<Outcome>();
        auto task = collect(runProcess(request), run);
        QVERIFY(spinUntil([&] { return childSignalsIgnored(tool).has_value(); }));
        QTest::qWait(100); // its output reaches the runner
        clock.advance(1000ms); // output came since the start
        QVERIFY(!spinUntil([&] { return run->done; }, 100));
        clock.advance(1000ms); // none since the last look
        QVERIFY(spinUntil([&] { return run->done; }));
        // A stall reports both timedOut and stalled, so a caller checking only timedOut handles it
        // as a time-out.
        QVERIFY(run->result.timedOut);
        QVERIFY(run->result.stalled);
        QCOMPARE(run->result.stdoutText().value(), QStringLiteral("partial"));
    }

    // Output past the cap kills the child; the bytes up to the cap stay.
    void outputPastTheCapKillsTheChild()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("endless"));
        tools.setScenario(QStringLiteral("endless"),
                          QJsonObject{{"default", QJsonObject{{"stdout", QString(1024, QLatin1Char('x'))}, {"stdoutRepeat", 1 << 20}}}});
        ProcessRequest request{tool, {}};
        // The tool writes 1 KiB 1 << 20 times, 1 GiB in all, against a 1 MiB cap, so the cap is
        // reached after 1024 writes.
        request.maxStdoutBytes = 1 << 20;
        const auto result = await(runProcess(request));
        QVERIFY(result.outputCapped);
        QVERIFY(result.crashed);
        // Exactly the cap: bytes beyond it are dropped, not kept up to the end of the read that
        // crossed it.
        QCOMPARE(result.stdoutBytes.size(), qsizetype(1 << 20));
    }

    void noTimeoutStartsNoTimer()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("slow"));
        tools.setScenario(QStringLiteral("slow"), QJsonObject{{"default", QJsonObject{{"sleepMs", 200}, {"exit", 4}}}});
        auto run = std::make_shared<Outcome>();
        auto task = collect(runProcess(ProcessRequest{tool, {}}), run);
        // With no timeout set, no timer is registered with the fake clock even while the tool is
        // still running.
        QCOMPARE(clock.pendingTimers(), 0);
        QVERIFY(spinUntil([&] { return run->done; }));
        QVERIFY(!run->result.timedOut);
        QCOMPARE(run->result.exitCode, 4);
    }

    // A listed size, however large or negative, gives a finite bound above the command's.
    void transferBoundSaturates_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("expectMs");
        // The ceiling is the 5000ms base plus the time to move kTransferBoundMaxBytes at the
        // slowest link rate; any larger size clamps to it.
        const qint64 ceiling = 5000 + kTransferBoundMaxBytes * 1000 / kSlowestLinkBytesPerSecond;
        QTest::newRow("none") << qint64(0) << qint64(5000);
        // Zero and negative sizes add nothing to the 5000ms base.
        QTest::newRow("negative") << qint64(-1) << qint64(5000);
        // One MiB adds 1000ms, so the slowest link rate here is about one MiB per second.
        QTest::newRow("one MiB") << qint64(1024 * 1024) << qint64(6000);
        QTest::newRow("1e15") << qint64(1'000'000'000'000'000) << ceiling;
        // bytes * 1000 exceeds the qint64 range here, so the bound must clamp before it
        // multiplies.
        QTest::newRow("1e17: would overflow") << qint64(100'000'000'000'000'000) << ceiling;
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << ceiling;
    }

    void transferBoundSaturates()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, expectMs);
        QCOMPARE(qint64(transferBound(std::chrono::milliseconds(5000), bytes).count()), expectMs);
    }

    void outputDecoding()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("bytes"));
        const QByteArray raw("\x00\xff\xfe\x41\x00\n", 6);
        tools.setScenario(QStringLiteral("bytes"),
                          QJsonObject{{"default", QJsonObject{{"stdoutBase64", QString::fromLatin1(raw.toBase64())}}}});
        const auto result = await(runProcess(ProcessRequest{tool, {}}));
        QCOMPARE(result.stdoutBytes, raw);
        // The raw bytes are kept even when they do not decode as UTF-8; stdoutText is then empty
        // rather than lossy.
        QVERIFY(!result.stdoutText().has_value());
        // decodeUtf8Strict gives a value only for input it decodes completely; the second byte
        // string yields none.
        QCOMPARE(decodeUtf8Strict(QByteArray("h\xc3\xa9")).value(), QString::fromUtf8("h\xc3\xa9"));
        QVERIFY(!decodeUtf8Strict(QByteArray("\xc3")).has_value());
    }

    void largeOutput()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("big"));
        const QString chunk(1024, QLatin1Char('x'));
        tools.setScenario(QStringLiteral("big"),
                          QJsonObject{{"default", QJsonObject{{"stdout", chunk}, {"stdoutRepeat", 20 * 1024}}}});
        const auto result = await(runProcess(ProcessRequest{tool, {}}));
        QCOMPARE(result.exitCode, 0);
        // All 20 MiB must arrive, since no cap is set on this request.
        QCOMPARE(result.stdoutBytes.size(), qsizetype(20 * 1024 * 1024));
    }

    void programPathWithSpacesAndPathPrefix()
    {
        FakeTools tools;
        QDir(tools.folder()).mkpath(QStringLiteral("with space"));
        const QString spaced = tools.install(QStringLiteral("with space/tool"));
        QCOMPARE(await(runProcess(ProcessRequest{spaced, {"x"}})).exitCode, 0);
        // The program path with a space must run as one path, not be split into arguments.
        QCOMPARE(tools.argvs(QStringLiteral("with space/tool")).size(), 1);

        // A bare name is found through the PATH prefix, which the child also sees.
        tools.install(QStringLiteral("prefixed-tool"));
        ProcessRequest bare{QStringLiteral("prefixed-tool"), {"y"}};
        // The prefix goes in front of the inherited PATH, joined with ':', as the check on the
        // child's PATH below shows.
        bare.pathPrefix = {tools.folder()};
        const auto result = await(runProcess(bare));
        QVERIFY(result.started);
        const auto calls = tools.calls(QStringLiteral("prefixed-tool"));
        QCOMPARE(calls.size(), 1);
        QVERIFY(calls[0].env.value("PATH").toString().startsWith(tools.folder() + ':'));
    }

    void environmentAndStdin()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("envtool"));
        ProcessRequest request{tool, {}};
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUORVIX_WPD_ACTION"), QStringLiteral("devices"));
        request.environment = env;
        QCOMPARE(await(runProcess(request)).exitCode, 0);
        QCOMPARE(tools.calls(QStringLiteral("envtool")).at(0).env.value("QUORVIX_WPD_ACTION").toString(),
                 QStringLiteral("devices"));

        // Without an environment or a PATH prefix the child inherits this process's, as it is now.
        qputenv("QUORVIX_INHERITED", "yes");
        QCOMPARE(await(runProcess(ProcessRequest{tool, {}})).exitCode, 0);
        qunsetenv("QUORVIX_INHERITED");
        const auto inherited = tools.calls(QStringLiteral("envtool")).at(1).env;
        QCOMPARE(inherited.value("QUORVIX_INHERITED").toString(), QStringLiteral("yes"));
        // PATH equal to this process's shows that nothing is added when no prefix is asked for.
        QCOMPARE(inherited.value("PATH").toString(), qEnvironmentVariable("PATH"));
        // The environment given to the first request does not carry over to later runs.
        QVERIFY(!inherited.contains("QUORVIX_WPD_ACTION"));
    }

    void stdinIsWrittenThenClosed_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("echoed");
        QTest::newRow("lines") << QByteArray("one\ntwo words\n") << QByteArray("> one\n> two words\n");
        // Empty input must still close stdin at once, or the echoing child would wait for input
        // until the 20000ms time-out.
        QTest::newRow("no data: end of input at once") << QByteArray() << QByteArray();
        QByteArray many, echoed;
        for (int i = 0; i < 20000; ++i) {
            const QByteArray line = "line " + QByteArray::number(i);
            many += line + '\n';
            echoed += "> " + line + '\n';
        }
        // 20000 lines are well over what a pipe holds, so writing must go on while the echo is
        // read; writing everything first would leave both sides blocked.
        QTest::newRow("more than a pipe holds, echoed while written") << many << echoed;
    }
    void stdinIsWrittenThenClosed()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, echoed);
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("console"));
        tools.setScenario(QStringLiteral("console"),
                          QJsonObject{{"default", QJsonObject{{"mode", "echo-stdin"},
                                                              {"modeArgs", QJsonObject{{"prefix", "> "}, {"exit", 6}}}}}});
        ProcessRequest request{tool, {}};
        request.stdinData = input;
        request.timeout = 20000ms;
        const auto result = await(runProcess(request));
        QVERIFY(!result.timedOut);
        QCOMPARE(result.exitCode, 6);
        QCOMPARE(result.stdoutBytes, echoed);
    }

    void resumesOnTheCallersThread()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("t"));
        // Records the thread on which the coroutine resumes after its co_await.
        auto thread = std::make_shared<QThread *>(nullptr);
        auto body = [](QString program, std::shared_ptr<QThread *> seen) -> QCoro::Task<> {
            ProcessRequest request{program, {}};
            auto result = co_await runProcess(request);
            *seen = QThread::currentThread();
        };
        await(body(tool, thread));
        QCOMPARE(*thread, QThread::currentThread());
    }

    // The child is killed with its QProcess when the application ends; the coroutine waiting for
    // it must end too, or its frames (and whatever they hold) are never freed.
    void applicationEndingEndsTheWaitingCoroutine()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("hung"));
        tools.setScenario(QStringLiteral("hung"), QJsonObject{{"default", QJsonObject{{"hang", true}}}});
        // Runs this binary as the helper child with the hanging tool, so the application that ends
        // is a separate process.
        ProcessRequest request{QCoreApplication::applicationFilePath(), {QString::fromLatin1(kEndUnderWaitingRun), tool}};
        request.timeout = 60000ms;
        const auto result = await(runProcess(request), 90000);
        // On failure the helper's printed output becomes the message.
        QVERIFY2(!result.timedOut && !result.crashed && result.exitCode == 0,
                 (result.stdoutBytes + result.stderrBytes).constData());
        QCOMPARE(result.stdoutBytes, QByteArray("abandoned, then refused\n"));
        // No process with the tool's path remains: the hung child ended with the helper's
        // application.
        QVERIFY(!childSignalsIgnored(tool).has_value());
    }

    void shellMetacharactersStayLiteral()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("lit"));
        // Each string means something to a shell; all must reach the tool unchanged, each as one
        // argv entry.
        const QStringList args{"$(touch /tmp/x)", "`id`", "a;b", "it's", "line\nbreak", "*"};
        QCOMPARE(await(runProcess(ProcessRequest{tool, args})).exitCode, 0);
        QCOMPARE(tools.argvs(QStringLiteral("lit")).at(0), args);
    }
};

int main(int argc, char **argv)
{
    // Started with the flag and a tool path, this binary runs the helper scenario instead of the
    // tests.
    if (argc == 3 && qstrcmp(argv[1], kEndUnderWaitingRun) == 0)
        return endUnderWaitingRun(argc, argv);
    QCoreApplication app(argc, argv);
    ProcessRunnerTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_process_runner.moc"
