/*
 * Exercises the startup diagnostics log. Each test resets the shared instance with a list of
 * candidate folders, and startup.log is written in the first folder that can be created. Lines
 * carry a millisecond timestamp from the injectable clock, and listeners hear each message in the
 * order they were registered. UiLog shows its own lines and, while attached, mirrors some
 * diagnostics. cleanup resets the instance after every test, so no test inherits another's folders
 * or listeners.
 */
#include "core/clock.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"
#include "ui/ui_log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;

namespace {
// Splits on newlines and drops empty lines; a missing file gives an empty list.
QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
} // namespace

class StartupDiagnosticsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { StartupDiagnostics::resetForTests(); }

    void firstLineAndFormat()
    {
        QTemporaryDir dir;
        FakeClock clock(QDateTime(QDate(2026, 3, 4), QTime(9, 5, 3, 7)));
        ScopedClock scoped(&clock);
        const QString logs = dir.filePath(QStringLiteral("support/logs"));
        StartupDiagnostics::resetForTests(QStringList{logs});
        auto &diag = StartupDiagnostics::instance();
        // Initializing twice writes only one "Logger initialized" line, and the missing
        // support/logs folder is created.
        diag.initialize();
        diag.initialize();
        diag.log(QStringLiteral("App startup: cwd=/x exec=/y"));
        // A stack of only whitespace adds no line; source and error are joined by ": ".
        diag.logError(QStringLiteral("[ADB] Process.run failed"), QStringLiteral("boom"), QStringLiteral("  \n "));
        // The stack loses its outer whitespace but keeps inner spacing: "\n #0 frame\n #1 frame
        // \n" is written as "#0 frame" and " #1 frame", which the join and split of the expected
        // list produce.
        diag.logError(QStringLiteral("src"), QStringLiteral("err"), QStringLiteral("\n #0 frame\n #1 frame \n"));
        const QString path = QDir(logs).filePath(QStringLiteral("startup.log"));
        // The 7 milliseconds appear as ".007".
        QCOMPARE(fileLines(path),
                 (QStringList{QStringLiteral("[2026-03-04T09:05:03.007] Logger initialized at %1").arg(path),
                              "[2026-03-04T09:05:03.007] App startup: cwd=/x exec=/y",
                              "[2026-03-04T09:05:03.007] [ADB] Process.run failed: boom",
                              "[2026-03-04T09:05:03.007] src: err", "#0 frame\n #1 frame"}
                      .join('\n')
                      .split('\n')));
    }

    void fallsBackAndSurvivesNoFolder()
    {
        QTemporaryDir dir;
        // A file where the first folder should be: that candidate cannot be created.
        const QString blocked = dir.filePath(QStringLiteral("blocked"));
        QFile block(blocked);
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        const QString fallback = dir.filePath(QStringLiteral("quorvix_logs"));
        // Without a call to initialize, the first log opens the file itself, so the fallback holds
        // the initialization line plus "hello": two lines.
        StartupDiagnostics::resetForTests(QStringList{blocked + QStringLiteral("/logs"), fallback});
        StartupDiagnostics::instance().log(QStringLiteral("hello"));
        QCOMPARE(StartupDiagnostics::instance().logFilePath().value(),
                 QDir(fallback).filePath(QStringLiteral("startup.log")));
        QCOMPARE(fileLines(*StartupDiagnostics::instance().logFilePath()).size(), 2);

        // With no usable folder there is no log file, and the test expects listeners not to hear
        // the message either.
        StartupDiagnostics::resetForTests(QStringList{blocked + QStringLiteral("/logs")});
        int heard = 0;
        StartupDiagnostics::instance().addListener([&](const QString &) { ++heard; });
        StartupDiagnostics::instance().log(QStringLiteral("[MTP/WPD] dropped"));
        QVERIFY(!StartupDiagnostics::instance().logFilePath());
        QCOMPARE(heard, 0);
    }

    void listenersSeeMessagesInOrderAndMayUnsubscribe()
    {
        QTemporaryDir dir;
        StartupDiagnostics::resetForTests(QStringList{dir.path()});
        auto &diag = StartupDiagnostics::instance();
        diag.initialize();
        QStringList heard;
        // The first listener captures this id by reference, so it removes the second once the id
        // is assigned below.
        StartupDiagnostics::ListenerId second = 0;
        diag.addListener([&](const QString &m) {
            heard << QStringLiteral("1:") + m;
            diag.removeListener(second);
            throw std::runtime_error("listener failure is ignored");
        });
        second = diag.addListener([&](const QString &m) { heard << QStringLiteral("2:") + m; });
        diag.log(QStringLiteral("a"));
        diag.log(QStringLiteral("b"));
        // The second listener still hears "a", so a removal during a message takes effect from the
        // next one, and the exception thrown by the first stops neither the other listeners nor
        // log itself.
        QCOMPARE(heard, (QStringList{"1:a", "2:a", "1:b"}));
    }

    void uiLogLinesAndMirror()
    {
        QTemporaryDir dir;
        StartupDiagnostics::resetForTests(QStringList{dir.path()});
        FakeClock clock(QDateTime(QDate(2026, 3, 4), QTime(9, 5, 3)));
        ScopedClock scoped(&clock);
        UiLog ui;
        // While attached, UiLog shows every line it is given, prefixed with the clock's time, and
        // mirrors the [MTP/WPD] diagnostics and the stalled-listing line, but not the other [ADB]
        // one.
        ui.attachToStartupLog();
        ui.log(QStringLiteral("Refreshing devices"));
        ui.log(QStringLiteral("[MTP/WPD] typed by the UI is not copied back"));
        StartupDiagnostics::instance().log(QStringLiteral("[MTP/WPD] devices=1"));
        StartupDiagnostics::instance().log(QStringLiteral("[ADB] not mirrored"));
        // A listing that kept only part of the device: the list shown is not the whole.
        const QString partial = QStringLiteral("[ADB] mission listing on SER123 stalled: 2 mission(s) listed, 1 "
                                               "folder(s) left out: /sdcard/Android/data/dji.go.v4/files/Waypoint");
        StartupDiagnostics::instance().log(partial);
        QCOMPARE(ui.lines(), (QStringList{"[09:05:03] Refreshing devices",
                                          "[09:05:03] [MTP/WPD] typed by the UI is not copied back",
                                          "[09:05:03] [MTP/WPD] devices=1", "[09:05:03] " + partial}));
        const QStringList file = fileLines(QDir(dir.path()).filePath(QStringLiteral("startup.log")));
        // A mirrored diagnostic is written to the file once, not again by the UI.
        QCOMPARE(file.filter(QStringLiteral("[MTP/WPD] devices=1")).size(), 1);
        // The first entry is the initialization line; the UI's first line follows with the [UI]
        // tag.
        QVERIFY(file.at(1).endsWith(QLatin1String("] [UI] Refreshing devices")));

        ui.detachFromStartupLog();
        StartupDiagnostics::instance().log(QStringLiteral("[MTP/WPD] after detach"));
        ui.setMounted(false);
        ui.log(QStringLiteral("unmounted"));
        // After detach nothing is mirrored, and an unmounted UiLog drops new lines, so the count
        // stays at four; clear empties only the UI list, not the file.
        QCOMPARE(ui.lines().size(), 4);
        ui.clear();
        QVERIFY(ui.lines().isEmpty());
        QVERIFY(!fileLines(QDir(dir.path()).filePath(QStringLiteral("startup.log"))).isEmpty());
    }
};

QTEST_GUILESS_MAIN(StartupDiagnosticsTest)
#include "tst_startup_diagnostics.moc"
