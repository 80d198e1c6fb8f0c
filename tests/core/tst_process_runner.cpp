#include "core/process_runner.h"
#include "support/fake_tools.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

class ProcessRunnerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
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
        QVERIFY(result.stdoutBytes.isEmpty());
    }

    void timeoutKillsChildThatIgnoresTerm()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("stubborn"));
        tools.setScenario(QStringLiteral("stubborn"),
                          QJsonObject{{"default", QJsonObject{{"stdout", "partial"}, {"hang", true}, {"ignoreTerm", true}}}});
        QElapsedTimer timer;
        timer.start();
        ProcessRequest request{tool, {}};
        // Long enough for the fake to have started ignoring SIGTERM even on a loaded machine.
        request.timeout = 1500ms;
        request.killDelay = 300ms;
        const auto result = await(runProcess(request));
        const auto elapsed = timer.elapsed();
        QVERIFY(result.started);
        QVERIFY(result.timedOut);
        QVERIFY(result.crashed);
        QCOMPARE(result.stdoutText().value(), QStringLiteral("partial"));
        QVERIFY2(elapsed >= 1780 && elapsed < 10000, qPrintable(QString::number(elapsed)));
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
        QVERIFY(!result.stdoutText().has_value());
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
        QCOMPARE(result.stdoutBytes.size(), qsizetype(20 * 1024 * 1024));
    }

    void programPathWithSpacesAndPathPrefix()
    {
        FakeTools tools;
        QDir(tools.folder()).mkpath(QStringLiteral("with space"));
        const QString spaced = tools.install(QStringLiteral("with space/tool"));
        QCOMPARE(await(runProcess(ProcessRequest{spaced, {"x"}})).exitCode, 0);
        QCOMPARE(tools.argvs(QStringLiteral("with space/tool")).size(), 1);

        // A bare name is found through the PATH prefix, which the child also sees.
        tools.install(QStringLiteral("prefixed-tool"));
        ProcessRequest bare{QStringLiteral("prefixed-tool"), {"y"}};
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
    }

    void shellMetacharactersStayLiteral()
    {
        FakeTools tools;
        const QString tool = tools.install(QStringLiteral("lit"));
        const QStringList args{"$(touch /tmp/x)", "`id`", "a;b", "it's", "line\nbreak", "*"};
        QCOMPARE(await(runProcess(ProcessRequest{tool, args})).exitCode, 0);
        QCOMPARE(tools.argvs(QStringLiteral("lit")).at(0), args);
    }
};

QTEST_GUILESS_MAIN(ProcessRunnerTest)
#include "tst_process_runner.moc"
