// ctest-labels: qml
#include "app_channel.h"
#include "app_entry.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

// Loads the real root QML through appMain and checks that a locale change at run time retranslates
// the open screen, Qt's own strings included, while the same root objects stay loaded. A temporary
// support folder holding a saved "en" override fixes the starting language. The test then steps
// through Japanese and Italian, comparing the title, the empty-list text and Qt's Cancel after
// each awaited setLocaleCode.
Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;

// The real root QML, loaded through the entry: a change of language reaches the texts of
// the open screen at once, with nothing reloaded.
class LiveLanguageSwitchTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Resets diagnostics, which the test pointed at a temporary log folder.
    void cleanupTestCase() { StartupDiagnostics::resetForTests(); }

    void textsFollowTheLanguage()
    {
        QTemporaryDir dir;
        // The app's support folder and the diagnostics logs both go into the temporary folder.
        qputenv("QUORVIX_APP_SUPPORT_DIR", QFile::encodeName(dir.path()));
        StartupDiagnostics::resetForTests(QStringList{dir.filePath(QStringLiteral("logs"))});
        // The saved override is read from that folder and makes English the starting language,
        // which the first title comparison checks.
        QFile saved(dir.filePath(QStringLiteral("locale_override.txt")));
        QVERIFY(saved.open(QIODevice::WriteOnly));
        saved.write("en\n");
        saved.close();

        QQmlApplicationEngine engine;
        AppChannel channel;
        AppEntryContext context;
        context.engine = &engine;
        context.channel = &channel;
        auto run = appMain(context);
        QVERIFY(run->window);
        // Kept to prove at the end that no reload replaced the root objects.
        const QList<QObject *> roots = engine.rootObjects();
        // A QPointer becomes null if the item is destroyed, so a rebuilt screen would fail the
        // checks inside the loop.
        QPointer<QQuickItem> title = run->window->findChild<QQuickItem *>(QStringLiteral("deviceMissionsTitle"));
        auto *deviceList = run->window->findChild<QQuickItem *>(QStringLiteral("deviceMissionList"));
        // The empty text is looked up inside the device list, and stays null if the list is
        // missing.
        QPointer<QQuickItem> body = deviceList ? deviceList->findChild<QQuickItem *>(QStringLiteral("emptyText")) : nullptr;
        QVERIFY(title && body);
        QCOMPARE(title->property("text").toString(), QStringLiteral("Device missions"));

        // Qt's own texts (e.g. its standard buttons) follow too.
        const struct {
            const char *code;
            const char *title;
            const char *body;
            const char *qtCancel;
        } steps[] = {
            {"ja", "デバイスのミッション", "ミッションを表示するにはデバイスを接続してください。", "キャンセル"},
            {"it", "Missioni sul dispositivo", "Collega un dispositivo per vedere le missioni.", "Annulla"},
        };
        for (const auto &step : steps) {
            test::await(run->localeController->setLocaleCode(QString::fromLatin1(step.code)));
            QCOMPARE(run->app->effectiveLocale(), QString::fromLatin1(step.code));
            QVERIFY(title && body);
            QCOMPARE(title->property("text").toString(), QString::fromUtf8(step.title));
            QCOMPARE(body->property("text").toString(), QString::fromUtf8(step.body));
            // "Cancel" in the QPlatformTheme context is one of Qt's translations, so this checks
            // that Qt's translators switch too.
            QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8(step.qtCancel));
        }
        QCOMPARE(engine.rootObjects(), roots);
        qunsetenv("QUORVIX_APP_SUPPORT_DIR");

        // QUORVIX_SCREENSHOT_DIR=<folder>: the root window, for a look under a real X server.
        const QString folder = qEnvironmentVariable("QUORVIX_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            run->window->resize(1280, 720);
            run->window->show();
            QVERIFY(QTest::qWaitForWindowExposed(run->window));
            QDir().mkpath(folder);
            QTest::qWait(300); // the first frames' layout and transitions
            QVERIFY(run->window->grabWindow().save(QDir(folder).filePath(QStringLiteral("root_window.png"))));
        }
    }
};

QTEST_MAIN(LiveLanguageSwitchTest)
#include "tst_live_language_switch.moc"
