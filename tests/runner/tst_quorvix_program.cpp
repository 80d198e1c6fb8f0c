// ctest-labels: qml
#include "core/process_runner.h"
#include "services/adb/adb_test_fixture.h"
#include "support/fake_tools.h"
#include "support/home_fakes.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

using namespace quorvix;
using namespace quorvix::test;

// Starts the real `quorvix` offscreen with every per-user folder in a temporary folder.
class QuorvixProgramTest : public QObject {
    Q_OBJECT

    struct Run {
        // result holds the exit status and output; dataHome is the XDG_DATA_HOME given to the
        // program, where startup.log is read; logLines are that log's lines without time stamps;
        // stdoutText is standard output decoded as UTF-8.
        ProcessResult result;
        QString dataHome;
        QStringList logLines;
        QString stdoutText;
        // The UI log as the debug output shows it, without "[UI] ".
        QStringList uiLines() const
        {
            // Built once and shared by every call.
            static const QRegularExpression prefix(QStringLiteral("^\\[UI\\] "));
            QStringList lines;
            // Output lines without the prefix are skipped.
            for (const QString &line : stdoutText.split(QLatin1Char('\n')))
                if (prefix.match(line).hasMatch())
                    lines << QString(line).remove(prefix);
            return lines;
        }
    };

    // Storage that stops answering (tests/preload): the fake adb serves a phone, a mounted
    // phone lies in <dir>/mounts/phone and the missions folder is <dir>/home/Downloads; file
    // calls below the paths of QUORVIX_TEST_HANG_PATHS hang, and so do listings below those of
    // QUORVIX_TEST_HANG_LISTINGS. The program closes itself closeAfterMs after its first frame.
    struct HungStorage {
        // dir holds home, data, cache, runtime, mounts and the saved-folder share; adbPhone is the
        // file tree the fake adb serves as the phone.
        QTemporaryDir dir;
        FakeTools tools;
        QTemporaryDir adbPhone;
        // mount and missions are computed from dir in member initialisers, so dir must stay
        // declared before them.
        const QString mount = dir.filePath(QStringLiteral("mounts/phone"));
        const QString missions = dir.filePath(QStringLiteral("home/Downloads"));

        HungStorage()
        {
            // The fake adb lives under platform-tools in tools' folder, and its scenario lists one
            // phone with id missionfx::kAdb.id backed by adbPhone.
            installFakeAdb(tools, QStringLiteral("platform-tools"));
            tools.setScenario(QStringLiteral("platform-tools/adb"),
                              adbFolderScenario(adbPhone.path(), missionfx::kAdb.id, QJsonObject{{"model", "Galaxy_S23"}}));
            // The mount root gets an Internal shared storage/Android subfolder, and the missions
            // folder exists but is empty.
            QDir().mkpath(mount + QStringLiteral("/Internal shared storage/Android"));
            QDir().mkpath(missions);
        }
        Run run(QStringList env, int closeAfterMs) const
        {
            // HOME under dir puts the missions folder at home/Downloads; the SDK root points at
            // the fake tools; ANDROID_HOME is set empty; LD_PRELOAD loads the hang library whose
            // path is fixed at build time.
            env << QStringLiteral("HOME=") + dir.filePath(QStringLiteral("home"))
                << QStringLiteral("ANDROID_SDK_ROOT=") + tools.folder() << QStringLiteral("ANDROID_HOME=")
                << QStringLiteral("LD_PRELOAD=" QUORVIX_HANG_PATHS_LIBRARY)
                << QStringLiteral("QUORVIX_TEST_CLOSE_AFTER_FIRST_FRAME=%1").arg(closeAfterMs);
            // The caller's entries come first, and start inserts them in order, so for a key given
            // twice the later entry wins.
            return start(dir, env);
        }
        static void touch(const QString &path)
        {
            // Creates or truncates an empty file; tests use it to create the files named by
            // QUORVIX_TEST_HANG_FROM and QUORVIX_TEST_HANG_UNTIL at set times.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    };

    static Run start(const QTemporaryDir &dir, const QStringList &extraEnv)
    {
        Run run;
        // Every per-user XDG folder points inside dir, so a run reads and writes only there.
        run.dataHome = dir.filePath(QStringLiteral("data"));
        const QString runtime = dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(run.dataHome);
        QDir().mkpath(dir.filePath(QStringLiteral("cache")));
        QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
        QDir().mkpath(runtime);
        ::chmod(QFile::encodeName(runtime).constData(), 0700);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), run.dataHome);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        // Removed so a value from the test's own environment does not reach the program.
        env.remove(QStringLiteral("QUORVIX_APP_SUPPORT_DIR"));
        for (const QString &entry : extraEnv)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));

        ProcessRequest request;
        request.program = QStringLiteral(QUORVIX_HOST_PROGRAM);
        request.environment = env;
        request.workingDirectory = dir.path();
        // The process gets 60 s and the wait 90 s, so an overrun shows up as timedOut in the
        // result before the wait itself gives up.
        request.timeout = std::chrono::seconds(60);
        run.result = test::await(runProcess(request), 90000);
        run.stdoutText = QString::fromUtf8(run.result.stdoutBytes);

        QFile log(run.dataHome + QStringLiteral("/com.tellomar/quorvix/logs/startup.log"));
        // A missing log leaves logLines empty, and tests that need its lines then fail their size
        // or content checks.
        if (log.open(QIODevice::ReadOnly))
            run.logLines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Without the time stamps.
        for (QString &line : run.logLines)
            line = line.section(QStringLiteral("] "), 1);
        return run;
    }

private Q_SLOTS:
    // On a screen of the given size in device pixels (the offscreen platform's, whose frame
    // is 2 pixels wide on every side): the window's place and size, in logical pixels.
    void startsShowsAndClosesNormally_data()
    {
        QTest::addColumn<QString>("scaleFactor");
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QString>("geometry");
        QTest::addColumn<QString>("scale");
        QTest::newRow("1920 x 1080, 100 %") << QString() << QSize(1920, 1080) << "10,10 1280x720" << "1";
        // Too narrow for the window with its frame: it fits the screen.
        QTest::newRow("1280 x 800, 100 %") << QString() << QSize(1280, 800) << "2,10 1276x720" << "1";
        // Qt scales the logical geometry: (15, 15) and 1920 x 1080 device pixels.
        QTest::newRow("2880 x 1620, 150 %") << QStringLiteral("1.5") << QSize(2880, 1620) << "10,10 1280x720" << "1.5";
    }
    void startsShowsAndClosesNormally()
    {
        QFETCH(QString, scaleFactor);
        QFETCH(QSize, screen);
        QFETCH(QString, geometry);
        QFETCH(QString, scale);
        QTemporaryDir dir;
        QFile screens(dir.filePath(QStringLiteral("screens.json")));
        QVERIFY(screens.open(QIODevice::WriteOnly));
        // Writes the offscreen platform's config: one screen at the origin with the row's size, 96
        // DPI and device pixel ratio 1.
        screens.write(QStringLiteral(R"({"screens": [{"name": "S", "x": 0, "y": 0, "width": %1, "height": %2,)"
                                     R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                          .arg(screen.width())
                          .arg(screen.height())
                          .toUtf8());
        screens.close();
        // A close delay of 0 ends the program right after its first frame.
        QStringList env{QStringLiteral("QUORVIX_TEST_CLOSE_AFTER_FIRST_FRAME=0"),
                        QStringLiteral("QT_QPA_PLATFORM=offscreen:configfile=") + screens.fileName()};
        if (!scaleFactor.isEmpty())
            env << QStringLiteral("QT_SCALE_FACTOR=") + scaleFactor;
        const Run run = start(dir, env);

        QVERIFY2(run.result.started && !run.result.crashed && !run.result.timedOut, qPrintable(run.result.errorString));
        QCOMPARE(run.result.exitCode, 0);
        const QString logPath = run.dataHome + QStringLiteral("/com.tellomar/quorvix/logs/startup.log");
        // At least three lines: the two fixed first lines checked next, then the first-frame line
        // anywhere after them.
        QVERIFY2(run.logLines.size() >= 3, qPrintable(run.logLines.join('\n')));
        QCOMPARE(run.logLines.at(0), QStringLiteral("Logger initialized at ") + logPath);
        // cwd is dir because start sets it as the working directory, and exec is the program's
        // absolute path.
        QCOMPARE(run.logLines.at(1), QStringLiteral("App startup: cwd=%1 exec=%2")
                                         .arg(dir.path(), QFileInfo(QStringLiteral(QUORVIX_HOST_PROGRAM)).absoluteFilePath()));
        QVERIFY2(run.logLines.contains(QStringLiteral("[HOST] First frame shown")), qPrintable(run.logLines.join('\n')));
        // A clean start logs no QML error.
        QVERIFY2(run.logLines.filter(QStringLiteral("QML engine error")).isEmpty(), qPrintable(run.logLines.join('\n')));
        // The frame line is on standard output, not in the log, with geometry in logical pixels
        // and the scale as Qt prints it, "1" or "1.5".
        QVERIFY2(run.stdoutText.contains(
                     QStringLiteral("[HOST] First frame: title=Quorvix geometry=%1 scale=%2\n").arg(geometry, scale)),
                 qPrintable(run.stdoutText));
    }

    // The program finds the background of the mission previews among its assets.
    void findsThePreviewBackground()
    {
        QTemporaryDir dir;
        // The program keeps running 1500 ms after its first frame, so what it does after that
        // frame is logged too.
        const Run run = start(dir, {QStringLiteral("QUORVIX_TEST_CLOSE_AFTER_FIRST_FRAME=1500")});
        QVERIFY2(run.result.started && !run.result.crashed && !run.result.timedOut, qPrintable(run.result.errorString));
        const QString all = run.logLines.join('\n');
        // Nor does a run that goes on after the first frame.
        QVERIFY2(run.logLines.filter(QStringLiteral("QML engine error")).isEmpty(), qPrintable(all));
        // Binding loop warnings go to standard error, not to the log.
        QVERIFY2(!run.result.stderrBytes.contains("Binding loop detected"), run.result.stderrBytes.constData());
        QVERIFY2(all.contains(QStringLiteral("[PREVIEW_BG] loaded bundle asset asset/branding/preview_background_1200x900.jpg (")),
                 qPrintable(all));
        // Any asset line saying "not loaded" fails the test.
        QVERIFY2(!all.contains(QStringLiteral("not loaded")), qPrintable(all));
    }

    void rootThatCannotBeCreatedExitsOne()
    {
        QTemporaryDir dir;
        const QString broken = dir.filePath(QStringLiteral("Broken.qml"));
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The width binding has no value, so the file does not parse.
        file.write("import QtQuick\nItem { width: }\n");
        file.close();
        // No close delay is set: creating the root fails, and the program must exit by itself with
        // code 1.
        const Run run = start(dir, {QStringLiteral("QUORVIX_TEST_ROOT_QML=") + broken});

        QVERIFY(run.result.started && !run.result.crashed);
        QCOMPARE(run.result.exitCode, 1);
        const QString all = run.logLines.join('\n');
        QVERIFY2(all.contains(QStringLiteral("QML engine error: ") + QUrl::fromLocalFile(broken).toString()),
                 qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("Root QML could not be created: ") + QUrl::fromLocalFile(broken).toString()),
                 qPrintable(all));
    }

    // A hung phone mount, a missions folder whose listing hangs, or a saved missions folder
    // on a share that does not answer at all: the ADB phone is listed all the same, and the
    // program still closes.
    void adbPhoneListedBesideHungStorage_data()
    {
        // One row for each kind of storage that hangs.
        QTest::addColumn<QString>("hung"); // "mount", "missions folder" or "saved folder"
        QTest::newRow("a mounted phone that hangs") << "mount";
        QTest::newRow("a missions folder whose listing hangs") << "missions folder";
        QTest::newRow("a saved missions folder that does not answer") << "saved folder";
    }
    void adbPhoneListedBesideHungStorage()
    {
        QFETCH(QString, hung);
        const HungStorage storage;
        // Names a file this test never creates.
        QStringList env{QStringLiteral("QUORVIX_TEST_HANG_UNTIL=") + storage.dir.filePath(QStringLiteral("released"))};
        const QString share = storage.dir.filePath(QStringLiteral("share/missions"));
        if (hung == QLatin1String("mount")) {
            env << QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS=") + storage.mount
                << QStringLiteral("QUORVIX_TEST_HANG_PATHS=") + storage.mount;
        } else if (hung == QLatin1String("missions folder")) {
            // Mount roots point at a folder that is never created, so no mounted phone is listed
            // here.
            env << QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS=") + storage.dir.filePath(QStringLiteral("none"))
                << QStringLiteral("QUORVIX_TEST_HANG_LISTINGS=") + storage.missions;
        } else {
            QDir().mkpath(share);
            // Saves the share as the missions folder in the program's data folder, so it starts
            // with that folder, whose file calls hang.
            writeTestFile(storage.dir.filePath(QStringLiteral("data/com.tellomar/quorvix/local_missions_folder_path.txt")),
                          share.toUtf8());
            env << QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS=") + storage.dir.filePath(QStringLiteral("none"))
                << QStringLiteral("QUORVIX_TEST_HANG_PATHS=") + share;
        }
        // Past the mount scan's bound and a few watcher ticks.
        const Run run = storage.run(env, 14000);

        // The program must close on its own despite the hung calls; timedOut would mean it stayed
        // stuck.
        QVERIFY2(run.result.started && !run.result.crashed && !run.result.timedOut, "the program did not close");
        QCOMPARE(run.result.exitCode, 0);
        const QStringList ui = run.uiLines();
        // The fake adb phone is listed in every row, alone, whatever hangs.
        QVERIFY2(ui.contains(QStringLiteral("ADB devices found: 1.")), qPrintable(ui.join('\n')));
        QVERIFY(ui.contains(QStringLiteral("Total devices found: 1.")));
        if (hung == QLatin1String("mount")) {
            QVERIFY(ui.contains(QStringLiteral("MTP devices found: 0.")));
            // The hung mount is counted out and logged once only.
            QCOMPARE(run.logLines.filter(QStringLiteral("Mounted storage not answering: ") + storage.mount).size(), 1);
        } else if (hung == QLatin1String("missions folder")) {
            QVERIFY(ui.contains(QStringLiteral("Scanning local KMZ folder: ") + storage.missions));
            // The listing never ends, so no count of local missions is logged.
            QVERIFY(ui.filter(QStringLiteral("Local missions found")).isEmpty());
        } else {
            QVERIFY2(ui.contains(QStringLiteral("The missions folder %1 is not answering. Its missions will be listed "
                                                "when it answers; refresh the local list then.")
                                     .arg(share)),
                     qPrintable(ui.join('\n')));
            // The scan of the saved share still starts after the warning that it is not answering.
            QVERIFY(ui.contains(QStringLiteral("Scanning local KMZ folder: ") + share));
        }
    }

    // A mount that stops answering while the program runs is left out by the watcher's next
    // refresh, and listed again once it answers.
    void mountThatHangsAndRecovers()
    {
        const HungStorage storage;
        const QString hangs = storage.dir.filePath(QStringLiteral("hangs"));
        const QString released = storage.dir.filePath(QStringLiteral("released"));
        // Parent of both timers, so they are dropped when the test ends.
        QObject timers;
        // The hangs file appears 5 s and the released file 25 s into the wait, and the program
        // closes 38 s after its first frame.
        QTimer::singleShot(5000, &timers, [hangs] { HungStorage::touch(hangs); });
        QTimer::singleShot(25000, &timers, [released] { HungStorage::touch(released); });
        const Run run = storage.run({QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS=") + storage.mount,
                                     QStringLiteral("QUORVIX_TEST_HANG_PATHS=") + storage.mount,
                                     QStringLiteral("QUORVIX_TEST_HANG_FROM=") + hangs,
                                     QStringLiteral("QUORVIX_TEST_HANG_UNTIL=") + released},
                                    38000);

        QVERIFY2(run.result.started && !run.result.crashed && !run.result.timedOut, "the program did not close");
        const QStringList ui = run.uiLines();
        const QStringList totals = ui.filter(QStringLiteral("Total devices found: "));
        // At least three totals: 2 at start (mount and adb phone), 1 while the mount hangs, 2
        // after it is released.
        QVERIFY2(totals.size() >= 3, qPrintable(ui.join('\n')));
        QCOMPARE(totals.first(), QStringLiteral("Total devices found: 2."));
        // The total of 1 comes after the first total, not first.
        QVERIFY2(totals.indexOf(QStringLiteral("Total devices found: 1.")) > 0, qPrintable(totals.join('\n')));
        QCOMPARE(totals.last(), QStringLiteral("Total devices found: 2."));
        QVERIFY(ui.contains(QStringLiteral("USB change detected. Refreshing devices automatically...")));
        // The hang is logged once across the watcher's refreshes.
        QCOMPARE(run.logLines.filter(QStringLiteral("Mounted storage not answering: ") + storage.mount).size(), 1);
    }
};

QTEST_GUILESS_MAIN(QuorvixProgramTest)
#include "tst_quorvix_program.moc"
