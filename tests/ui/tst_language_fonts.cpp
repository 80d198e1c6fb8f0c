// ctest-labels: qml
#include "app_entry.h"
#include "l10n/app_localizations.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"

#include <QDir>
#include <QGlyphRun>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTextLayout>
#include <QtTest>

// Checks that every supported language name and flag shapes into real glyphs with the application
// font, and that the QML page listing them loads and renders. The glyph test lays out each string
// with QTextLayout and fails on glyph index 0, the missing-glyph box. The page test loads
// LanguageNames.qml in a full QML engine, grabs one frame and saves it only when a screenshot
// folder is set.
Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;

// The language names (Latin, Cyrillic, CJK, Hangul) and their flags (emoji) have glyphs in
// the installed fonts: none falls back to the empty box. QUORVIX_SCREENSHOT_DIR=<folder>
// also saves the page as language_names.png there (for a look under a real X server).
class LanguageFontsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyNameAndFlagHasGlyphs_data()
    {
        QTest::addColumn<QString>("text");
        // Two rows per supported language, named after its code: one for the name, one for the
        // flag.
        for (const QString &code : AppLocalizations::supportedLanguages()) {
            QTest::addRow("%s name", qPrintable(code)) << AppLocalizations::languageName(code);
            QTest::addRow("%s flag", qPrintable(code)) << AppLocalizations::languageFlag(code);
        }
    }
    void everyNameAndFlagHasGlyphs()
    {
        QFETCH(QString, text);
        QTextLayout layout(text, QGuiApplication::font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        // An empty run list would otherwise let the glyph loop pass without checking anything.
        QVERIFY(!runs.isEmpty());
        for (const QGlyphRun &run : runs) {
            for (quint32 glyph : run.glyphIndexes())
                QVERIFY2(glyph != 0, qPrintable(QStringLiteral("no glyph in %1 for %2").arg(run.rawFont().familyName(), text)));
        }
    }

    void pageShowsThem()
    {
        // The resolver returns no folder; the controller is needed only to construct the app
        // object.
        auto controller = LocaleSettingsController::load(
            [] { return LocaleSettingsController::FolderResolution{std::nullopt, QStringLiteral("not needed")}; });
        QuorvixApp app(controller.get());
        QQmlApplicationEngine engine;
        prepareQmlEngine(&engine);
        engine.load(QUrl::fromLocalFile(QStringLiteral(QUORVIX_TEST_SOURCE_DIR "/ui/LanguageNames.qml")));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QImage image = window->grabWindow();
        // A null grab means the window never produced a frame.
        QVERIFY(!image.isNull());
        const QString folder = qEnvironmentVariable("QUORVIX_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            QVERIFY(image.save(QDir(folder).filePath(QStringLiteral("language_names.png"))));
        }
    }
};

QTEST_MAIN(LanguageFontsTest)
#include "tst_language_fonts.moc"
