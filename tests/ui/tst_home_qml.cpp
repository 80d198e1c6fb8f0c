// ctest-labels: qml
#include "app_channel.h"
#include "app_entry.h"
#include "core/detached_task.h"
#include "l10n/app_localizations.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"
#include "ui/home/home_screen_host.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Registers the QML plugin linked into this binary so the engine can resolve its module when the
// root QML loads.
Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that can't be opened yields "<missing>" rather than an empty array, so a failed
    // comparison shows a readable value and a missing file never matches "de", "system" or
    // "smart".
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The real root QML started through the entry, in a temporary support folder.
struct RunningApp {
    // Everything appMain should see is set up before it runs: the support folder, the diagnostics
    // log path and the support files. The locale is seeded as "en" so the English texts the tests
    // compare against are predictable. An empty uiMode writes no ui_mode.txt and leaves the
    // default mode.
    explicit RunningApp(const QByteArray &uiMode = {})
    {
        qputenv("QUORVIX_APP_SUPPORT_DIR", QFile::encodeName(dir.path()));
        // Drops any value inherited from the caller's environment, so it can't reach appMain.
        qunsetenv("QUORVIX_SERVICE_BASE_URL");
        // Logs go under the temporary folder, which is deleted when this object goes;
        // cleanupTestCase resets diagnostics again with no paths.
        StartupDiagnostics::resetForTests(QStringList{dir.filePath(QStringLiteral("logs"))});
        writeSupportFile(QStringLiteral("locale_override.txt"), "en");
        if (!uiMode.isEmpty())
            writeSupportFile(QStringLiteral("ui_mode.txt"), uiMode);
        // The context holds raw pointers into this struct, so the engine and channel must stay
        // alive as long as run uses them.
        context.engine = engine.get();
        context.channel = &channel;
        run = appMain(context);
    }
    // After this body, members are destroyed in reverse declaration order: run, context, channel,
    // engine (already reset) and dir last. The support folder therefore outlives everything that
    // may still touch it.
    ~RunningApp()
    {
        // As the host does: the engine goes first, while what its QML reads still exists.
        run->home->dispose();
        engine.reset();
        run.reset();
        qunsetenv("QUORVIX_APP_SUPPORT_DIR");
    }
    void writeSupportFile(const QString &name, const QByteArray &content)
    {
        QFile file(dir.filePath(name));
        // A failed open is ignored, and WriteOnly truncates an existing file.
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }
    // Requires appMain to have returned a run.
    HomePageState &state() { return run->home->state(); }
    QObject *find(const char *name) const
    {
        // Returns null when QML produced no root object. Otherwise findChild searches all
        // descendants of the first root by objectName, so a popup is found only while it is
        // parented under that root.
        return engine->rootObjects().isEmpty()
                   ? nullptr
                   : engine->rootObjects().first()->findChild<QObject *>(QLatin1String(name));
    }

    // Declared first so it is destroyed last.
    QTemporaryDir dir;
    // Created during member initialisation, so it exists before the constructor body stores it in
    // the context.
    std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
    AppChannel channel;
    AppEntryContext context;
    std::unique_ptr<AppRun> run;
};

// What the user's choice in a drop-down does: the index moves, then activated().
void choose(QObject *combo, int index)
{
    // Setting currentIndex alone doesn't emit activated(), so handlers bound to the user's choice
    // wouldn't run. The index is set first so those handlers read the new value.
    combo->setProperty("currentIndex", index);
    QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, index));
}

int indexOfText(QObject *combo, const QString &text)
{
    int found = -1;
    // found stays -1 if the call fails, matching the -1 the combo's find returns for no match.
    QMetaObject::invokeMethod(combo, "find", Q_RETURN_ARG(int, found), Q_ARG(QString, text));
    return found;
}

} // namespace

class HomeQmlTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once after all tests, when each test's temporary log folder is already gone.
    void cleanupTestCase() { StartupDiagnostics::resetForTests(); }
    // The screens settle without binding loops.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected"))); }

    // With nerd mode, choosing Deutsch turns the open settings dialog German at once and
    // both drop-downs keep showing the chosen entries; "System default" is saved as
    // "system".
    void settingsDialogSwitchesLanguage()
    {
        // Nerd mode starts with smartMode off.
        RunningApp app("nerd");
        QVERIFY(app.run->window);
        QTRY_VERIFY(app.state().startupDone);
        QVERIFY(!app.state().smartMode);

        // The dialog task runs detached, so the test continues and interacts with the open dialog.
        startDetached(app.state().showSettingsDialog(), QStringLiteral("settings"));
        // The QPointer becomes null once the dialog object is destroyed, which the final close
        // relies on.
        QPointer<QObject> dialog = app.find("settingsDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("Settings"));
        QCOMPARE(dialog->property("width").toInt(), 420);
        QObject *mode = app.find("modeCombo");
        QObject *language = app.find("languageCombo");
        QVERIFY(mode && language);
        QCOMPARE(mode->property("displayText").toString(), QStringLiteral("Nerd"));
        QCOMPARE(language->property("displayText").toString(),
                 AppLocalizations::languageFlag(QStringLiteral("en")) + QStringLiteral(" English"));
        // Fifteen entries: "System default" at index 0, then the languages.
        QCOMPARE(language->property("count").toInt(), 15);

        // The entry text is the language's flag followed by its name, the same shape as the
        // English entry built with languageFlag.
        const int german = indexOfText(language, QStringLiteral("\U0001F1E9\U0001F1EA Deutsch"));
        QCOMPARE(german, 5);
        choose(language, german);
        // The locale switch takes effect asynchronously, hence the retry.
        QTRY_COMPARE(app.run->app->effectiveLocale(), QStringLiteral("de"));
        QTRY_COMPARE(dialog->property("title").toString(), QStringLiteral("Einstellungen"));
        // Checked without retry because the title has already switched by this point.
        QCOMPARE(app.find("modeLabel")->property("text").toString(), QStringLiteral("Modus"));
        QTRY_COMPARE(mode->property("displayText").toString(), QStringLiteral("Nerd"));
        QTRY_COMPARE(language->property("displayText").toString(), QStringLiteral("\U0001F1E9\U0001F1EA Deutsch"));
        // The choice overwrites the "en" that RunningApp seeded.
        QTRY_COMPARE(readFile(app.dir.filePath(QStringLiteral("locale_override.txt"))).trimmed(), QByteArray("de"));
        // QUORVIX_SCREENSHOT_DIR=<folder>: the open dialog, for a look under a real X server.
        const QString folder = qEnvironmentVariable("QUORVIX_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            app.run->window->resize(1280, 720);
            app.run->window->show();
            QVERIFY(QTest::qWaitForWindowExposed(app.run->window));
            // Lets the window render before it is grabbed.
            QTest::qWait(300);
            QDir().mkpath(folder);
            QVERIFY(app.run->window->grabWindow().save(QDir(folder).filePath(QStringLiteral("settings_dialog.png"))));
        }

        choose(mode, 0);
        // The mode flag changes at once, while the file write needs the retry below.
        QVERIFY(app.state().smartMode);
        // Compared without trimming, so exactly "smart" with no trailing newline is written.
        QTRY_COMPARE(readFile(app.dir.filePath(QStringLiteral("ui_mode.txt"))), QByteArray("smart"));

        choose(language, 0);
        // Index 0 of the language list is saved as "system", not as a language code.
        QTRY_COMPARE(readFile(app.dir.filePath(QStringLiteral("locale_override.txt"))).trimmed(), QByteArray("system"));
        QTRY_COMPARE(mode->property("displayText").toString(), QStringLiteral("Smart"));
        QCOMPARE(language->property("displayText").toString(), QStringLiteral("\U0001F310 System default"));

        // The information dialog opens above the settings, which stay open.
        QMetaObject::invokeMethod(app.find("smartModeInfoButton"), "clicked");
        QPointer<QObject> info = app.find("smartModeInfoDialog");
        QTRY_VERIFY(info && info->property("opened").toBool());
        QVERIFY(dialog->property("opened").toBool());
        // Both dialogs count as open in the dialog layer.
        QCOMPARE(app.run->home->dialogs().openCount(), 2);
        QMetaObject::invokeMethod(info, "close");
        // Closing destroys the info dialog object, not just hides it.
        QTRY_VERIFY(!info);
        QVERIFY(dialog->property("opened").toBool());
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog);
        QCOMPARE(app.run->home->dialogs().openCount(), 0);
    }

    // The window's close with a details dialog open closes the dialog and keeps the
    // window; the next close quits.
    void closeWithAnOpenDialog()
    {
        // No ui_mode.txt, so the app starts in its default mode.
        RunningApp app;
        QQuickWindow *window = app.run->window;
        QVERIFY(window);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        int quits = 0;
        // Quitting only increments the counter, so the window and the test keep running.
        app.state().lifecycleListener->setQuitFunction([&] { ++quits; });

        // A dialog of the layer stands in for the details dialog.
        app.state().openSmartModeInfoDialog();
        QPointer<QObject> standIn = app.find("smartModeInfoDialog");
        QTRY_VERIFY(standIn && standIn->property("opened").toBool());
        // The close handler acts on this count: with one details dialog open, the first close
        // closes the dialog instead of quitting.
        app.state().openMissionDetailsDialogs = 1;

        // close() returns false when the close is refused.
        QVERIFY(!window->close());
        QTRY_VERIFY(!standIn);
        QVERIFY(window->isVisible());
        QCOMPARE(quits, 0);

        // The second close is also refused but requests the quit. Because the quit only counts,
        // the window stays, and a further close is then accepted.
        QVERIFY(!window->close());
        QTRY_COMPARE(quits, 1);
        QVERIFY(window->close());
    }

    // A tip opens below its control and stays: never over its own button (it would take the
    // pointer away and close again), and a panel button's tip never over the tool bar. A
    // dialog opened over the screen closes the tip.
    void tipsKeepClearOfControls()
    {
        // Controls follow the pointer as on a desktop (the offscreen platform has no hover).
        qputenv("QT_QUICK_CONTROLS_HOVER_ENABLED", "1");
        // The guard also unsets the variable when a failed check returns from the test early.
        const auto noHover = qScopeGuard([] { qunsetenv("QT_QUICK_CONTROLS_HOVER_ENABLED"); });
        RunningApp app("nerd");
        QQuickWindow *window = app.run->window;
        QVERIFY(window);
        window->resize(1100, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(app.state().startupDone);
        // Scene coordinates let items under different parents be compared.
        const auto sceneRect = [](QQuickItem *item) { return item->mapRectToScene(item->boundingRect()); };
        const auto shownTip = [&](QQuickItem *owner) -> QQuickItem * {
            for (QObject *tip : owner->findChildren<QObject *>())
                if (tip->inherits("QQuickToolTip") && tip->property("opened").toBool())
                    return tip->property("contentItem").value<QQuickItem *>()->parentItem();
            return nullptr;
        };
        auto *toolbar = qobject_cast<QQuickItem *>(app.find("homeToolbar"));
        QVERIFY(toolbar);
        QList<QQuickItem *> toolbarControls;
        for (const char *name : {"appIcon", "refreshDevicesButton", "deviceSelector", "connectionHelpButton", "logToggle"})
            toolbarControls.append(qobject_cast<QQuickItem *>(app.find(name)));
        for (const char *name : {"appIcon", "refreshDevicesButton", "connectionHelpButton", "logToggle",
                                 "refreshMissionsButton", "refreshLocalButton", "browseFolderButton"}) {
            auto *button = qobject_cast<QQuickItem *>(app.find(name));
            QVERIFY2(button && button->isVisible(), name);
            // Each hover moves the pointer away from the previous button, whose tip then closes.
            QTest::mouseMove(window, sceneRect(button).center().toPoint());
            QQuickItem *tip = nullptr;
            QTRY_VERIFY2((tip = shownTip(button)), name);
            // A tip that covered the pointer would close again within this wait; the second check
            // catches that.
            QTest::qWait(300);
            QVERIFY2(shownTip(button), name);
            QVERIFY2(!sceneRect(tip).intersects(sceneRect(button)), name);
            // Buttons outside homeToolbar must also keep their tip off every toolbar control.
            if (!toolbar->isAncestorOf(button))
                for (QQuickItem *control : std::as_const(toolbarControls))
                    QVERIFY2(!sceneRect(tip).intersects(sceneRect(control)),
                             qPrintable(QStringLiteral("%1 over %2").arg(name, control->objectName())));
        }
        // The browse button's tip goes when the picker opens over it.
        auto *browse = qobject_cast<QQuickItem *>(app.find("browseFolderButton"));
        // The browse button was hovered last, so its tip is still open.
        QVERIFY(shownTip(browse));
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(browse).center().toPoint());
        QTRY_VERIFY(app.find("folderPickerDialog") && app.find("folderPickerDialog")->property("opened").toBool());
        QTRY_VERIFY(!shownTip(browse));
        QTest::qWait(700); // longer than the tip's delay
        QVERIFY(!shownTip(browse));
        QMetaObject::invokeMethod(app.find("folderPickerDialog"), "close");
        // The tip isn't counted; zero confirms the picker itself closed.
        QTRY_COMPARE(app.run->home->dialogs().openCount(), 0);
    }

    // The banner and the mandatory-update dialog in the screen.
    void updateBannerAndMandatoryDialog()
    {
        RunningApp app;
        QTRY_VERIFY(app.state().startupDone);
        QObject *banner = app.find("updateBanner");
        QVERIFY(banner);
        // Without update information the banner is hidden.
        QVERIFY(!banner->property("visible").toBool());

        UpdateInfo info;
        info.updateAvailable = true;
        info.mandatory = true;
        info.latestVersion = QStringLiteral("9.0");
        app.state().updateInfo = info;
        // Assigning the field alone doesn't reach QML. rebuild pushes the state out, after which
        // visibility is checked without retry.
        app.state().rebuild();
        QVERIFY(banner->property("visible").toBool());
        QCOMPARE(app.find("bannerText")->property("text").toString(),
                 QStringLiteral("This app version (%1) is deprecated and no longer supported. Update available (9.0).")
                     .arg(QStringLiteral(QUORVIX_VERSION)));
        // A mandatory update can't be dismissed from the banner.
        QVERIFY(!app.find("closeBannerButton")->property("visible").toBool());

        // The task is kept rather than detached so the test can await its completion after OK.
        QCoro::Task<> showing = app.state().showMandatoryUpdateDialog(info);
        QPointer<QObject> dialog = app.find("mandatoryUpdateDialog");
        QTRY_VERIFY(dialog && dialog->property("opened").toBool());
        QCOMPARE(app.find("body")->property("text").toString(),
                 QStringLiteral("An update is required. App behavior may be unstable until updated.\n\nLatest version: 9.0"));
        QMetaObject::invokeMethod(app.find("okButton"), "clicked");
        test::await(std::move(showing));
        // Completing the dialog records the acknowledged version as the mandatory one.
        QCOMPARE(app.state().acknowledgedMandatoryVersion, std::optional<QString>(QStringLiteral("9.0")));
        // The colour is polled until the acknowledgement reaches the banner.
        QTRY_COMPARE(banner->property("color").value<QColor>(), QColor(QStringLiteral("#f44336")));
    }
};

// Creates the application object and runs each private slot, with init before every test.
QTEST_MAIN(HomeQmlTest)
#include "tst_home_qml.moc"
