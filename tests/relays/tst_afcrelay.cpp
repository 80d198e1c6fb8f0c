/*
 * Runs the built afcrelay program as a child process against a fake afcclient, and checks the pure
 * helpers that quote arguments and build the client's command line and console input. Each process
 * test installs the fake client through FakeTools, writes a commands file into a temporary
 * directory, and runs the relay with runRelay. It then inspects the ProcessResult and the calls
 * the fake recorded. The relay is expected to pass the file's lines to the client followed by an
 * exit line, pass the client's output through unchanged, and end with the client's exit code.
 * Wrong argument counts give 2 and failures inside the relay give 1.
 */
#include "../../afcrelay/command_line.h"
#include "core/process_runner.h"
#include "support/fake_tools.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Compared byte for byte with standard error in usage, so any change to the relay's usage text
// must be made here too.
const QByteArray kUsage = "usage:\n  afcrelay <afcclient_path> <udid> <app_id> <commands_file>\n";

// The relay path comes from the QUORVIX_AFCRELAY_PROGRAM macro. The process timeout (60 s by
// default) stays below the 90000 ms given to await, so a hung relay comes back as a timed-out
// result instead of a failed wait.
ProcessResult runRelay(const QStringList &arguments, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    ProcessRequest request{QStringLiteral(QUORVIX_AFCRELAY_PROGRAM), arguments};
    request.timeout = timeout;
    return await(runProcess(request), 90000);
}

// Returns the full path even when the file can't be opened. Empty bytes still create an existing
// empty file, which the "empty file" row of unreadableCommands needs.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    QFile file(dir.filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return file.fileName();
}

// The fake client: prints a banner with escape sequences, answers each line it reads
// with "got:<line>", stops at "exit" and exits with the given code.
QString installClient(FakeTools &tools, int exitCode, int holderSeconds = 0)
{
    // install returns the path of the fake executable, and the scenario under "default" applies to
    // each of its runs. Only endsWhenTheClientEndsDespiteADescendant passes a non-zero
    // holderSeconds.
    const QString client = tools.install(QStringLiteral("afcclient"));
    tools.setScenario(QStringLiteral("afcclient"),
                      QJsonObject{{"default", QJsonObject{{"mode", "echo-stdin"},
                                                          {"modeArgs", QJsonObject{{"banner", "\x1b[36mafc:/ >\x1b[0m\n"},
                                                                                   {"prefix", "got:"},
                                                                                   {"exit", exitCode},
                                                                                   {"holderSeconds", holderSeconds}}}}}});
    return client;
}

} // namespace

// Each private slot is one Qt Test case; a slot with a matching _data slot runs once per row added
// there and reads the columns with QFETCH or QTEST.
class AfcRelayTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void quoting_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("quoted");
        // The rows give the rules. A value with no blank, tab or quotation mark is returned as is,
        // and so is the empty value. Otherwise the value is wrapped in quotation marks and each
        // mark gets a backslash. Backslashes just before a mark or before the closing quote are
        // doubled, and all other backslashes are kept. For example a\"b becomes "a\\\"b": the one
        // backslash doubles to two, plus one for the mark.
        QTest::newRow("bare path") << "C:\\tools\\afcclient.exe" << "C:\\tools\\afcclient.exe";
        QTest::newRow("blank") << "C:\\Program Files\\x\\afcclient.exe" << "\"C:\\Program Files\\x\\afcclient.exe\"";
        QTest::newRow("tab") << "a\tb" << "\"a\tb\"";
        QTest::newRow("empty stays empty") << "" << "";
        QTest::newRow("quotation mark") << "a\"b" << "\"a\\\"b\"";
        QTest::newRow("backslash before quotation mark") << "a\\\"b" << "\"a\\\\\\\"b\"";
        QTest::newRow("trailing backslash") << "x y\\" << "\"x y\\\\\"";
        QTest::newRow("inner backslashes kept") << "a\\\\b c" << "\"a\\\\b c\"";
    }
    void quoting()
    {
        QFETCH(QString, value);
        QFETCH(QString, quoted);
        // quoteArgument works on wide strings, so the value goes through std::wstring both ways.
        QCOMPARE(QString::fromStdWString(afc::quoteArgument(value.toStdWString())), quoted);
    }

    void commandLineAndInput()
    {
        // The path holds a blank, so it is quoted by the same rules. The empty udid still keeps
        // its place, which leaves two blanks after --udid.
        QCOMPARE(afc::buildCommandLine(std::string("C:\\Program Files\\afcclient.exe"), std::string(),
                                       std::string("com.dji.golite")),
                 std::string("\"C:\\Program Files\\afcclient.exe\" --udid  --documents com.dji.golite"));
        // A CRLF and then "exit" with CRLF are always appended. Input that already ends in CRLF
        // gets another one, so an empty line comes before exit.
        QCOMPARE(afc::buildConsoleInput("ls Documents"), std::string("ls Documents\r\nexit\r\n"));
        QCOMPARE(afc::buildConsoleInput("ls\r\n"), std::string("ls\r\n\r\nexit\r\n"));
    }

    void usage_data()
    {
        QTest::addColumn<int>("count");
        // Zero, three and five bracket the four arguments the relay needs.
        QTest::newRow("none") << 0;
        QTest::newRow("three") << 3;
        QTest::newRow("five") << 5;
    }
    void usage()
    {
        QFETCH(int, count);
        FakeTools tools;
        // The list starts from a real client path and is padded with "x" or cut to count; count 0
        // leaves it empty.
        QStringList arguments{installClient(tools, 0)};
        while (arguments.size() < count)
            arguments << QStringLiteral("x");
        arguments = arguments.mid(0, count);
        const ProcessResult result = runRelay(arguments);
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.stderrBytes, kUsage);
        QCOMPARE(result.stdoutBytes, QByteArray());
        // The argument count must be checked before anything is started, so the fake records no
        // call.
        QVERIFY(tools.calls(QStringLiteral("afcclient")).isEmpty());
    }

    void unreadableCommands_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("empty file") << true;
        QTest::newRow("missing file") << false;
    }
    void unreadableCommands()
    {
        QFETCH(bool, exists);
        FakeTools tools;
        QTemporaryDir dir;
        // An empty file and a missing file must give the same exit code and message.
        const QString commands = exists ? writeFile(dir, QStringLiteral("c.txt"), {}) : dir.filePath(QStringLiteral("none"));
        const ProcessResult result = runRelay({installClient(tools, 0), "udid", "com.dji.golite", commands});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.stderrBytes, QByteArray("commands file is empty or unreadable\n"));
        // The client must not be started when there are no commands to send.
        QVERIFY(tools.calls(QStringLiteral("afcclient")).isEmpty());
    }

    void relaysCommandsOutputAndExitCode_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("udid");
        QTest::newRow("exit 0") << 0 << "00008101-000A1B2C3D4E001E";
        // The empty udid row checks that the argument is still passed to the client as an empty
        // element, and that a non-zero client code comes through.
        QTest::newRow("exit 3, empty udid") << 3 << "";
    }
    void relaysCommandsOutputAndExitCode()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, udid);
        FakeTools tools;
        QTemporaryDir dir;
        // The last line has no line end: the appended one still submits it.
        const QString commands = writeFile(dir, QStringLiteral("c.txt"), "ls Documents/wayline_mission\r\nget -f \"a b\" c");
        const ProcessResult result = runRelay({installClient(tools, exitCode), udid, "com.dji.golite", commands});
        // QVERIFY2 shows errorString when the relay failed to start or timed out.
        QVERIFY2(result.started && !result.timedOut, qPrintable(result.errorString));
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.stderrBytes, QByteArray());
        // Exactly one client run, with this exact argument vector: the client path itself is not
        // part of argv.
        QCOMPARE(tools.argvs(QStringLiteral("afcclient")),
                 (QList<QStringList>{{"--udid", udid, "--documents", "com.dji.golite"}}));
        const QByteArray out = result.stdoutBytes;
        // The banner's escape sequences must pass through to standard output unchanged.
        QVERIFY2(out.contains("\x1b[36mafc:/ >\x1b[0m"), out.constData());
        QVERIFY2(out.contains("got:ls Documents/wayline_mission\r\n"), out.constData());
        QVERIFY2(out.contains("got:get -f \"a b\" c\r\n"), out.constData());
        // The fake stops at "exit" without answering it, so a "got:exit" line would mean exit was
        // not handled as the stop command.
        QVERIFY2(!out.contains("got:exit"), out.constData());
    }

    // More input than a terminal buffers while the client's output is unread.
    void largeInputDoesNotStall()
    {
        FakeTools tools;
        QTemporaryDir dir;
        QByteArray commands;
        // Each line is about 34 bytes, so 3000 lines make roughly 100 KB, all of which the relay
        // must feed while also draining the client's answers.
        for (int i = 0; i < 3000; ++i)
            commands += "ls Documents/wayline_mission/" + QByteArray::number(i) + "\r\n";
        const ProcessResult result =
            runRelay({installClient(tools, 5), "udid", "com.dji.golite", writeFile(dir, QStringLiteral("c.txt"), commands)});
        QVERIFY(!result.timedOut);
        // Code 5 is distinct from the relay's own codes 1 and 2, so a match shows the client's
        // code was relayed.
        QCOMPARE(result.exitCode, 5);
        // The first and last answers prove that no line was lost.
        QVERIFY(result.stdoutBytes.contains("got:ls Documents/wayline_mission/0\r\n"));
        QVERIFY(result.stdoutBytes.contains("got:ls Documents/wayline_mission/2999\r\n"));
    }

    void clientThatCannotStart()
    {
        QTemporaryDir dir;
        const QString commands = writeFile(dir, QStringLiteral("c.txt"), "ls\n");
        const ProcessResult result =
            runRelay({dir.filePath(QStringLiteral("no-afcclient")), "udid", "com.dji.golite", commands});
        QCOMPARE(result.exitCode, 1);
        // A client path that can't be executed yields this exact message and exit 1, with nothing
        // on standard output.
        QCOMPARE(result.stderrBytes, QByteArray("execv failed: 2\n"));
        QCOMPARE(result.stdoutBytes, QByteArray());
    }

    // A descendant of the client that keeps the terminal open does not hold the relay once
    // the client itself has ended.
    void endsWhenTheClientEndsDespiteADescendant()
    {
        FakeTools tools;
        QTemporaryDir dir;
        const QString commands = writeFile(dir, QStringLiteral("c.txt"), "ls\r\n");
        const ProcessResult result =
            runRelay({installClient(tools, 4, 20), "udid", "com.dji.golite", commands}, std::chrono::seconds(8));
        QVERIFY(!result.timedOut);
        // Code 4 shows the result came from the client's own exit.
        QCOMPARE(result.exitCode, 4);
        QVERIFY(result.stdoutBytes.contains("got:ls\r\n"));
    }

    // Output that cannot be written is a failure of the relay, whatever the client answered.
    void lostOutputIsExitCodeOne()
    {
        FakeTools tools;
        QTemporaryDir dir;
        const QString commands = writeFile(dir, QStringLiteral("c.txt"), "ls\r\n");
        // The shell execs the relay with standard output sent to /dev/full, where every write
        // fails. "$0" takes the relay path and "$@" the remaining arguments.
        ProcessRequest request{QStringLiteral("/bin/sh"),
                               {"-c", "exec \"$0\" \"$@\" > /dev/full", QStringLiteral(QUORVIX_AFCRELAY_PROGRAM),
                                installClient(tools, 0), "udid", "com.dji.golite", commands}};
        request.timeout = std::chrono::seconds(30);
        const ProcessResult result = await(runProcess(request), 60000);
        // Exit 1 even though the fake client exits with 0.
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.stderrBytes.startsWith("cannot write the client's output: "), result.stderrBytes.constData());
    }
};

// Builds main around a QCoreApplication, and needs no GUI. The moc include below is needed because
// the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(AfcRelayTest)
#include "tst_afcrelay.moc"
