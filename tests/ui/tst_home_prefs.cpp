/*
 * Checks how HomePageState reads and writes its small preference files in the application support
 * folder. Each test builds a HomeFixture, constructs the state on the fixture's services, and runs
 * loadAll so that every file path is resolved before any value is read. It then inspects the
 * state's fields, the UI log and the files on disk. Setters save without blocking the caller, so
 * the tests wait for the written content with QTRY_COMPARE, await an explicit persist, or call
 * dispose to let pending writes finish.
 */
#include "support/home_fakes.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Returns a "<missing>" marker when the file cannot be opened, so a comparison against a setting
// word fails instead of matching an empty read.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Runs the three path initialisers, then the three loaders, one at a time. Each lambda is called
// only when its turn comes, so a step starts after the previous one has finished and every load
// sees the path its init step set.
QCoro::Task<> loadAll(HomePageState &state)
{
    const std::function<QCoro::Task<>()> steps[] = {
        [&] { return state.initUiModePreferenceFile(); },
        [&] { return state.initAutoUsbRefreshPreferenceFile(); },
        [&] { return state.initLocalMissionSubfoldersPreferenceFile(); },
        [&] { return state.loadPersistedUiModePreference(); },
        [&] { return state.loadPersistedAutoUsbRefreshPreference(); },
        [&] { return state.loadPersistedLocalMissionSubfoldersPreference(); },
    };
    for (const auto &step : steps) {
        auto running = step();
        co_await std::move(running);
    }
}

} // namespace

class HomePrefsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readTable_data()
    {
        // Each row writes one file. The three bool columns are the expected smartMode,
        // autoUsbRefreshEnabled and includeLocalMissionSubfolders, and the two untouched files
        // leave their values at the default of true.
        QTest::addColumn<QString>("file");
        // "<dir>": a folder stands where the file should be (unreadable).
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("smart");
        QTest::addColumn<bool>("autoUsb");
        QTest::addColumn<bool>("subfolders");

        // Surrounding whitespace is trimmed and case is ignored, so "Nerd\n" turns smart mode off
        // and " SMART " keeps it on. An unknown word such as "expert" or "yes" leaves the default
        // in place.
        QTest::newRow("Nerd with a line feed") << "ui_mode.txt" << QByteArray("Nerd\n") << false << true << true;
        QTest::newRow("smart padded") << "ui_mode.txt" << QByteArray(" SMART ") << true << true << true;
        QTest::newRow("unknown mode") << "ui_mode.txt" << QByteArray("expert") << true << true << true;
        QTest::newRow("yes is not a word") << "auto_usb_refresh.txt" << QByteArray("yes") << true << true << true;
        QTest::newRow("OFF") << "auto_usb_refresh.txt" << QByteArray("OFF") << true << false << true;
        // "OFF", "false\r\n" and "0" all switch a boolean off; the carriage return is trimmed
        // along with the line feed.
        QTest::newRow("false") << "auto_usb_refresh.txt" << QByteArray("false\r\n") << true << false << true;
        QTest::newRow("0") << "local_mission_subfolders.txt" << QByteArray("0") << true << true << false;
        QTest::newRow("blank") << "local_mission_subfolders.txt" << QByteArray("  ") << true << true << true;
        QTest::newRow("unreadable") << "ui_mode.txt" << QByteArray("<dir>") << true << true << true;
    }

    void readTable()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(bool, smart);
        QFETCH(bool, autoUsb);
        QFETCH(bool, subfolders);
        HomeFixture fixture;
        // A folder created at the file's path makes opening it fail, and the reader then keeps the
        // default as it does for a missing file.
        if (content == "<dir>")
            QVERIFY(QDir().mkpath(fixture.supportFile(file)));
        else
            writeTestFile(fixture.supportFile(file), content);
        HomePageState state(fixture.services());
        await(loadAll(state));
        QCOMPARE(state.smartMode, smart);
        QCOMPARE(state.autoUsbRefreshEnabled, autoUsb);
        QCOMPARE(state.includeLocalMissionSubfolders, subfolders);
        // No row writes to the UI log, so unknown words, blank content and an unreadable file all
        // fall back without a message.
        QVERIFY(fixture.uiLog(state).isEmpty());
    }

    void settingFilesAreSmallRegularFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        // Three kinds times five files give fifteen rows, each naming the kind of hostile file and
        // the setting file it replaces.
        for (const char *kind : {"fifo", "sparse", "long"}) {
            for (const char *file : {"ui_mode.txt", "auto_usb_refresh.txt", "local_mission_subfolders.txt",
                                     "non_quorv_transfer_count.txt", "local_missions_folder_path.txt"})
                QTest::addRow("%s %s", kind, file) << QString::fromLatin1(file) << QString::fromLatin1(kind);
        }
    }

    // A named pipe, a 1 GiB file or one past 4 KiB holds no setting, counter or folder: each
    // is passed over at once and the value keeps its default, even when the file starts
    // with a valid word.
    void settingFilesAreSmallRegularFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, kind);
        HomeFixture fixture;
        const QString folder = fixture.dir.filePath(QStringLiteral("missions"));
        QVERIFY(QDir().mkpath(folder));
        // Every file gets content that would be valid if it were read: "nerd", the count "7", a
        // folder that exists, or "off". Only the refusal to read the file can then explain why the
        // defaults survive.
        const QByteArray word = file == QLatin1String("ui_mode.txt")                      ? QByteArray("nerd")
                                : file == QLatin1String("non_quorv_transfer_count.txt")   ? QByteArray("7")
                                : file == QLatin1String("local_missions_folder_path.txt") ? folder.toUtf8()
                                                                                          : QByteArray("off");
        writeHostileSettingFile(fixture.supportFile(file), kind, word);
        HomePageState state(fixture.services());
        await(loadAll(state), 10000);
        // The counter and the folder file are outside loadAll, so their init and load steps run
        // here against the same hostile file.
        await(state.initNonQuorvTransferCounter(), 10000);
        await(state.initLocalFolderPreferenceFile(), 10000);
        const std::optional<QString> savedFolder = await(state.loadPersistedLocalFolderPath(), 10000);
        // These are the defaults: smart mode on, auto USB refresh on, subfolders included, counter
        // 0 and no saved folder.
        QVERIFY(state.smartMode);
        QVERIFY(state.autoUsbRefreshEnabled);
        QVERIFY(state.includeLocalMissionSubfolders);
        QCOMPARE(state.nonQuorvTransferCount, 0);
        QCOMPARE(savedFolder, std::nullopt);
    }

    // No files: the defaults, and reading creates nothing.
    void noFilesCreatesNone()
    {
        HomeFixture fixture;
        HomePageState state(fixture.services());
        // Loading only defaults must not emit changed, so the screen does no rebuild for it.
        QSignalSpy rebuilds(&state, &HomePageState::changed);
        await(loadAll(state));
        QVERIFY(state.smartMode && state.autoUsbRefreshEnabled && state.includeLocalMissionSubfolders);
        QCOMPARE(rebuilds.count(), 0);
        // Reading does not create the support folder, though the file path is still resolved and
        // kept, as the next check shows.
        QVERIFY(!QFileInfo::exists(fixture.paths.path(QStringLiteral("support"))));
        QCOMPARE(state.uiModePreferenceFile, std::optional<QString>(fixture.supportFile(QStringLiteral("ui_mode.txt"))));
    }

    // Without an application support folder: two "[PREFS]" lines per file, defaults
    // kept, and the setters still work for the run.
    void noSupportFolder()
    {
        HomeFixture fixture;
        // The lookup of the "support" location fails for this fixture, so every init step has no
        // base directory.
        fixture.paths.failing = {QStringLiteral("support")};
        HomePageState state(fixture.services());
        await(loadAll(state));
        const QStringList log = fixture.uiLog(state);
        // The lines alternate between the lookup failure and "no base directory", in the order of
        // loadAll's init steps. The second line names the first file and the sixth names the
        // third.
        QCOMPARE(log.size(), 6);
        QCOMPARE(log.at(0), QStringLiteral("[PREFS] application support folder lookup failed: no support folder"));
        QCOMPARE(log.at(1), QStringLiteral("[PREFS] no base directory for ui_mode.txt"));
        QCOMPARE(log.at(5), QStringLiteral("[PREFS] no base directory for local_mission_subfolders.txt"));
        QVERIFY(!state.uiModePreferenceFile && !state.autoUsbRefreshPreferenceFile);
        // With no file path, the setter still changes the value in memory. After a short wait the
        // support folder still does not exist, so nothing tried to write.
        state.setSmartMode(false);
        QVERIFY(!state.smartMode);
        QTest::qWait(20);
        QVERIFY(!QFileInfo::exists(fixture.paths.path(QStringLiteral("support"))));
    }

    // Mode changes: a real change restarts the watcher and refreshes the devices; the same
    // mode again does nothing; smart hides the log console; the file holds the word alone.
    void smartModeSetter()
    {
        HomeFixture fixture;
        HomePageState state(fixture.services());
        await(loadAll(state));
        // With an empty transport map every device refresh logs this line.
        const auto refreshes = [&] { return fixture.uiLog(state).count(QStringLiteral("No transport configured.")); };
        // Smart mode is already on after loading defaults, so this call is no change and triggers
        // no device refresh.
        state.setSmartMode(true);
        QTest::qWait(20);
        QCOMPARE(refreshes(), 0);

        // This is a real change to nerd: it causes one refresh, and the file is written with
        // "nerd".
        state.setSmartMode(false);
        state.logsVisible = true;
        QTRY_COMPARE(readFile(fixture.supportFile(QStringLiteral("ui_mode.txt"))), QByteArray("nerd"));
        // Switching back is the second real change: the console is hidden, the file becomes
        // "smart" and the refresh count reaches two.
        state.setSmartMode(true);
        QVERIFY(!state.logsVisible);
        QTRY_COMPARE(readFile(fixture.supportFile(QStringLiteral("ui_mode.txt"))), QByteArray("smart"));
        QTRY_COMPARE(refreshes(), 2);
        // The watcher restart leaves the auto device refresh timer in place.
        QVERIFY(state.autoDeviceRefreshTimer);

        // Smart again with the console open: hidden and saved, but no refresh.
        state.logsVisible = true;
        state.setSmartMode(true);
        QVERIFY(!state.logsVisible);
        QTest::qWait(20);
        QCOMPARE(refreshes(), 2);
    }

    // Quick changes: the file ends with the last choice.
    void lastChoiceWins()
    {
        HomeFixture fixture;
        HomePageState state(fixture.services());
        await(loadAll(state));
        // i % 2 == 1 gives false, true, false and so on for i from 0 to 6, so the last call (i =
        // 6) leaves smart mode off. The first call already changed the default and saved "nerd".
        for (int i = 0; i < 7; ++i)
            state.setSmartMode(i % 2 == 1);
        QVERIFY(!state.smartMode);
        // A write asked after the seven ends after them; the first of them wrote "nerd" too,
        // so the file's content alone does not tell that the others are through.
        await(state.persistUiModePreference());
        QCOMPARE(readFile(fixture.supportFile(QStringLiteral("ui_mode.txt"))), QByteArray("nerd"));
        // A further wait shows that no earlier queued write, such as a "smart" one, lands after
        // the final one.
        QTest::qWait(50);
        QCOMPARE(readFile(fixture.supportFile(QStringLiteral("ui_mode.txt"))), QByteArray("nerd"));
    }

    // Two quick changes and the end of the run before the loop turns again: dispose lets
    // the writes finish, so the file holds the last choice.
    void lastChoiceSurvivesTheExit()
    {
        HomeFixture fixture;
        HomePageState state(fixture.services());
        await(loadAll(state));
        state.setSmartMode(false);
        state.setSmartMode(true);
        // The subfolder setting goes to its own file, and dispose has to flush that write too.
        state.setIncludeLocalMissionSubfolders(false);
        // The files are read right after dispose with no waiting, so the test expects dispose to
        // have completed the pending writes before it returns.
        state.dispose();
        QCOMPARE(readFile(fixture.supportFile(QStringLiteral("ui_mode.txt"))), QByteArray("smart"));
        QCOMPARE(readFile(fixture.supportFile(QStringLiteral("local_mission_subfolders.txt"))), QByteArray("off"));
    }

    void autoUsbAndSubfolderSetters()
    {
        // ScopedClock installs the FakeClock for the test's scope, so the state's time stamps and
        // timers follow clock.advance.
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        HomePageState state(fixture.services());
        await(loadAll(state));

        // Auto refresh is on by default, so enabling it again is no change and starts no timer;
        // disabling it leaves no timer either.
        state.setAutoUsbRefreshEnabled(true);
        QVERIFY(!state.autoDeviceRefreshTimer);
        state.setAutoUsbRefreshEnabled(false);
        QVERIFY(!state.autoDeviceRefreshTimer);
        // Enabling the setting five minutes into a pause resumes refresh: the pause clears, the
        // timer starts, and the last device activity is stamped with the clock's current wall time
        // and monotonic time.
        state.autoRefreshPaused = true;
        clock.advance(std::chrono::minutes(5));
        state.setAutoUsbRefreshEnabled(true);
        QVERIFY(!state.autoRefreshPaused);
        QVERIFY(state.autoDeviceRefreshTimer);
        QCOMPARE(state.lastDeviceActivityAt, clock.now());
        QCOMPARE(state.lastDeviceActivityMs, clock.monotonicMs());
        QTRY_COMPARE(readFile(fixture.supportFile(QStringLiteral("auto_usb_refresh.txt"))), QByteArray("on"));

        // A changed setting rescans the local folder.
        const QString missions = fixture.paths.path(QStringLiteral("missions"));
        QDir().mkpath(missions);
        // The folder is set directly so the rescan has an existing folder to scan.
        state.localFolderPath = missions;
        const QString scanLine = QStringLiteral("Scanning local KMZ folder: ") + missions;
        // true equals the default and logs no scan. false is a change and logs the scan line
        // exactly once.
        state.setIncludeLocalMissionSubfolders(true);
        QVERIFY(!fixture.uiLog(state).contains(scanLine));
        state.setIncludeLocalMissionSubfolders(false);
        QCOMPARE(fixture.uiLog(state).filter(scanLine).size(), 1);
        QTRY_COMPARE(readFile(fixture.supportFile(QStringLiteral("local_mission_subfolders.txt"))), QByteArray("off"));
    }

    // The settings dialog gets the current values; the language goes through the locale control.
    void settingsDialogValues()
    {
        HomeFixture fixture;
        // The locale control reports "de_DE", and the dialog gets only the language part, "de".
        fixture.locale.code = QStringLiteral("de_DE");
        HomePageState state(fixture.services());
        // The fields are set directly without loading, so autoUsbRefresh keeps its default of
        // true.
        state.smartMode = false;
        state.includeLocalMissionSubfolders = false;
        await(state.showSettingsDialog());
        const QVariantMap properties = fixture.dialogs.opened().first().properties;
        QCOMPARE(properties.value(QStringLiteral("mode")).toString(), QStringLiteral("nerd"));
        QCOMPARE(properties.value(QStringLiteral("languageCode")).toString(), QStringLiteral("de"));
        QCOMPARE(properties.value(QStringLiteral("autoUsbRefresh")).toBool(), true);
        QCOMPARE(properties.value(QStringLiteral("includeLocalMissionSubfolders")).toBool(), false);
        // The locale control records an empty code as "<system>" and a real code as given.
        state.setLanguage(QString());
        state.setLanguage(QStringLiteral("ja"));
        QCOMPARE(fixture.locale.calls, (QStringList{"<system>", "ja"}));

        // The drop-down's list: "System default" in the screen's language, then the languages.
        fixture.locale.code = QStringLiteral("de");
        // There are fifteen entries: the system default first with an empty code, then the
        // languages from "en" to "ko", with German in sixth place.
        QVariantList languages = state.languageEntries();
        QCOMPARE(languages.size(), 15);
        QCOMPARE(languages.first().toMap().value(QStringLiteral("code")).toString(), QString());
        QCOMPARE(languages.first().toMap().value(QStringLiteral("text")).toString(),
                 QStringLiteral("\U0001F310 Systemstandard"));
        QCOMPARE(languages.at(1).toMap().value(QStringLiteral("code")).toString(), QStringLiteral("en"));
        QCOMPARE(languages.last().toMap().value(QStringLiteral("code")).toString(), QStringLiteral("ko"));
        QCOMPARE(languages.at(5).toMap().value(QStringLiteral("text")).toString(),
                 QStringLiteral("\U0001F1E9\U0001F1EA Deutsch"));
        // With no locale code, the system entry falls back to English text.
        fixture.locale.code.reset();
        languages = state.languageEntries();
        QCOMPARE(languages.first().toMap().value(QStringLiteral("text")).toString(),
                 QStringLiteral("\U0001F310 System default"));

        // After dispose the smart-mode info dialog is not opened, so the only opened dialog is the
        // settings dialog from before.
        state.dispose();
        await(state.showSmartModeInfoDialog());
        QCOMPARE(fixture.dialogs.opened().size(), 1);
    }
};

QTEST_MAIN(HomePrefsTest)
#include "tst_home_prefs.moc"
