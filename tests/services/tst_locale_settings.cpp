/*
 * Tests how LocaleSettingsController and QuorvixApp turn a saved override file and the system
 * languages into one effective language. They also check how setLocaleCode normalises, stores and
 * announces a choice, and that queued writes land in order and can be flushed. Each test builds a
 * controller with LocaleSettingsController::load from a folderOf resolver, then usually hands it
 * to a QuorvixApp together with a lambda that supplies the system languages. init and cleanup
 * route debug lines into m_debug for the length of each test, so every test can compare the exact
 * lines that were logged.
 */
#include "core/debug_output.h"
#include "core/setting_file.h"
#include "quorvix_app.h"
#include "services/adb/adb_transport.h"
#include "services/ios/ios_afc_transport.h"
#include "services/mtp/mtp_transport.h"
#include "services/locale_settings_controller.h"
#include "support/home_fakes.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QJSEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;

namespace {

QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<none>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class LocaleSettingsTest : public QObject {
    Q_OBJECT

    QStringList m_debug;

    // The resolver captures the folder by value, so it stays valid after this call returns; an
    // empty folder gives the error text "no data folder", which reappears in the "no support
    // folder" row's expected debug line.
    LocaleSettingsController::FolderResolver folderOf(const QString &folder)
    {
        return [folder] {
            LocaleSettingsController::FolderResolution resolution;
            if (folder.isEmpty())
                resolution.error = QStringLiteral("no data folder");
            else
                resolution.folder = folder;
            return resolution;
        };
    }

private Q_SLOTS:
    // Clearing first keeps lines from an earlier test out of this one's comparison.
    void init()
    {
        m_debug.clear();
        setDebugOutputForTests([this](const QString &line) { m_debug << line; });
    }
    // Removes the hook, because its lambda captures this test object.
    void cleanup() { setDebugOutputForTests({}); }

    // The saved choice and the system language give the effective language.
    void effectiveLocale_data()
    {
        QTest::addColumn<bool>("hasFolder");
        // A null QByteArray writes no file at all, while QByteArray("") is empty but not null, so
        // it writes an empty file.
        QTest::addColumn<QByteArray>("saved"); // null: no file
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("debug");
        // Only the language part is expected: "pt-BR" gives "pt", "zh-Hant-TW" gives "zh", and an
        // unsupported system language or "C" falls back to "en".
        QTest::newRow("region ignored") << true << QByteArray() << "pt-BR" << "pt" << QStringList();
        QTest::newRow("deprecated code") << true << QByteArray() << "mo" << "ro" << QStringList();
        QTest::newRow("unsupported system") << true << QByteArray() << "sv-SE" << "en" << QStringList();
        QTest::newRow("script and region") << true << QByteArray() << "zh-Hant-TW" << "zh" << QStringList();
        QTest::newRow("C locale") << true << QByteArray() << "C" << "en" << QStringList();
        QTest::newRow("saved with blanks") << true << QByteArray(" DE \n") << "ja-JP" << "de" << QStringList();
        QTest::newRow("saved system") << true << QByteArray("system") << "it-IT" << "it" << QStringList();
        QTest::newRow("saved empty") << true << QByteArray("") << "fr" << "fr" << QStringList();
        QTest::newRow("saved unsupported")
            << true << QByteArray("sv") << "es" << "es"
            << QStringList{QStringLiteral("[LOCALE] Ignoring unsupported saved locale override \"sv\".")};
        // These three files all hold "de" in a form the controller must reject, so the effective
        // language stays the system's "es" and one shared failure line is logged.
        const QStringList unreadable{QStringLiteral("[LOCALE] Failed to load locale preference: not a small regular file")};
        QTest::newRow("saved in a FIFO") << true << QByteArray("<fifo>") << "es" << "es" << unreadable;
        QTest::newRow("saved in 1 GiB") << true << QByteArray("<sparse>") << "es" << "es" << unreadable;
        QTest::newRow("saved past 4 KiB") << true << QByteArray("<long>") << "es" << "es" << unreadable;
        QTest::newRow("no support folder")
            << false << QByteArray() << "de-AT" << "de"
            << QStringList{QStringLiteral("[LOCALE] Primary preference path resolution failed: no data folder"),
                           QStringLiteral("[LOCALE] No writable locale preference path available.")};
    }
    void effectiveLocale()
    {
        QFETCH(bool, hasFolder);
        QFETCH(QByteArray, saved);
        QFETCH(QString, system);
        QFETCH(QString, expected);
        QFETCH(QStringList, debug);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("locale_override.txt"));
        // A saved value in angle brackets names a hostile file kind; for example "<fifo>" has size
        // 6, and mid(1, 4) passes "fifo".
        if (saved.startsWith('<'))
            test::writeHostileSettingFile(file, QString::fromLatin1(saved.mid(1, saved.size() - 2)), "de");
        else if (!saved.isNull())
            writeFile(file, saved);
        auto controller = LocaleSettingsController::load(folderOf(hasFolder ? dir.path() : QString()));
        // A preference file exists only when the resolver returned a folder.
        QCOMPARE(controller->preferenceFile().has_value(), hasFolder);
        QuorvixApp app(controller.get(), [system] { return QStringList{system}; });
        QCOMPARE(app.effectiveLocale(), expected);
        QCOMPARE(m_debug, debug);
    }

    void setLocaleCode_data()
    {
        QTest::addColumn<QString>("folder"); // "ok", "none", or "file" (a regular file in its place)
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<std::optional<QString>>("override");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("notices");
        QTest::addColumn<QString>("debug");
        using Opt = std::optional<QString>;
        // Codes are trimmed and lower-cased, and an empty code clears the override just as no code
        // does; each of these rows writes the file and signals once.
        QTest::newRow("language") << "ok" << Opt("de") << Opt("de") << "de" << 1 << QString();
        QTest::newRow("trimmed, lower-cased") << "ok" << Opt(" IT ") << Opt("it") << "it" << 1 << QString();
        QTest::newRow("system default") << "ok" << Opt() << Opt() << "system" << 1 << QString();
        QTest::newRow("empty") << "ok" << Opt("") << Opt() << "system" << 1 << QString();
        // "system" and "SV" are rejected, so the override stays at the "ko" set during setup,
        // nothing is signalled, and the file stays removed.
        QTest::newRow("the word system")
            << "ok" << Opt("system") << Opt("ko") << "<none>" << 0
            << QStringLiteral("[LOCALE] Ignored unsupported locale selection \"system\".");
        QTest::newRow("unsupported") << "ok" << Opt("SV") << Opt("ko") << "<none>" << 0
                                     << QStringLiteral("[LOCALE] Ignored unsupported locale selection \"sv\".");
        // Without a folder the override still changes in memory and is signalled, but nothing is
        // written.
        QTest::newRow("no support folder")
            << "none" << Opt("de") << Opt("de") << "<none>" << 1
            << QStringLiteral("[LOCALE] Preference file unavailable. Locale override not persisted.");
        // A regular file sits where the folder should be, so the write fails; the debug line is
        // compared only by its prefix because the path follows it.
        QTest::newRow("folder unusable") << "file" << Opt("de") << Opt("de") << "<none>" << 1
                                         << QStringLiteral("[LOCALE] Failed to persist locale override to ");
    }
    void setLocaleCode()
    {
        QFETCH(QString, folder);
        QFETCH(std::optional<QString>, code);
        QFETCH(std::optional<QString>, override);
        QFETCH(QString, file);
        QFETCH(int, notices);
        QFETCH(QString, debug);
        QTemporaryDir dir;
        QString support = dir.filePath(QStringLiteral("support"));
        if (folder == QLatin1String("file"))
            writeFile(support, "not a folder");
        if (folder == QLatin1String("none"))
            support.clear();
        auto controller = LocaleSettingsController::load(folderOf(support));
        // Start from another choice, so that an ignored code visibly changes nothing.
        if (folder == QLatin1String("ok")) {
            // The "ko" write is awaited before its file is removed, so the file exists afterwards
            // only if the call under test writes it.
            test::await(controller->setLocaleCode(QStringLiteral("ko")));
            QFile::remove(support + QStringLiteral("/locale_override.txt"));
        }
        // The spy is created after the setup, so the "ko" notice is not counted.
        m_debug.clear();
        QSignalSpy spy(controller.get(), &LocaleSettingsController::overrideChanged);
        test::await(controller->setLocaleCode(code));
        QCOMPARE(controller->overrideLocale(), override);
        QCOMPARE(spy.count(), notices);
        QCOMPARE(readFile(support + QStringLiteral("/locale_override.txt")), file);
        if (debug.isEmpty()) {
            QVERIFY2(m_debug.isEmpty(), qPrintable(m_debug.join('\n')));
        } else {
            // When a line is expected, exactly one must be logged, and it is matched by prefix.
            QCOMPARE(m_debug.size(), 1);
            QVERIFY2(m_debug.first().startsWith(debug), qPrintable(m_debug.first()));
        }
    }

    // Quick changes: their writes run in order, so the file holds the last choice.
    void quickChangesKeepTheLastChoice()
    {
        QTemporaryDir dir;
        auto controller = LocaleSettingsController::load(folderOf(dir.path()));
        const QStringList codes{"ja", "ko", "zh", "ru", "pt", "tr", "ro", "nl", "pl", "de"};
        // All ten tasks are started before any is awaited, so their writes overlap; the file must
        // still end with "de", the last code.
        std::vector<QCoro::Task<>> writes;
        for (const QString &code : codes)
            writes.push_back(controller->setLocaleCode(code));
        for (auto &write : writes)
            test::await(std::move(write));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("locale_override.txt"))), QStringLiteral("de"));
        QCOMPARE(controller->overrideLocale(), std::optional<QString>(QStringLiteral("de")));
        // And the next start reads it back.
        QCOMPARE(LocaleSettingsController::load(folderOf(dir.path()))->overrideLocale(),
                 std::optional<QString>(QStringLiteral("de")));
    }

    // The end of the run waits for the language writes still on their way.
    void flushKeepsTheLastChoice()
    {
        QTemporaryDir dir;
        auto controller = LocaleSettingsController::load(folderOf(dir.path()));
        auto first = controller->setLocaleCode(QStringLiteral("ja"));
        auto last = controller->setLocaleCode(QStringLiteral("fr"));
        // Flushing happens while both tasks are still unawaited; within the 1000 ms limit the file
        // must already hold "fr", the later choice.
        QVERIFY(flushSettingWrites(std::chrono::milliseconds(1000)));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("locale_override.txt"))), QStringLiteral("fr"));
        test::await(std::move(first));
        test::await(std::move(last));
    }

    // A change of the override rebuilds the root with the new language; a change of the
    // system language alone waits for the next rebuild.
    void rootFollowsTheController()
    {
        QTemporaryDir dir;
        auto controller = LocaleSettingsController::load(folderOf(dir.path()));
        // The lambda captures system by reference, so reassigning it later changes what the app
        // sees as the system language.
        QStringList system{QStringLiteral("fr-FR")};
        QuorvixApp app(controller.get(), [&system] { return system; });
        app.initState();
        QSignalSpy rebuilt(&app, &QuorvixApp::rebuilt);
        // With no override, "fr-FR" makes French the language of the root.
        QCOMPARE(app.tr(QStringLiteral("settings")), QStringLiteral("Param\u00e8tres"));

        test::await(controller->setLocaleCode(QStringLiteral("it")));
        QCOMPARE(rebuilt.count(), 1);
        QCOMPARE(app.effectiveLocale(), QStringLiteral("it"));
        QCOMPARE(app.tr(QStringLiteral("settings")), QStringLiteral("Impostazioni"));

        system = QStringList{QStringLiteral("de-DE")};
        // A system change alone leaves the rebuild count at 1.
        app.didChangeLocales(system);
        QCOMPARE(rebuilt.count(), 1);
        // Clearing the override rebuilds, and this picks up the "de-DE" that was set earlier.
        test::await(controller->setLocaleCode(std::nullopt));
        QCOMPARE(rebuilt.count(), 2);
        QCOMPARE(app.effectiveLocale(), QStringLiteral("de"));

        // After dispose, a change of the override no longer rebuilds the root.
        app.dispose();
        test::await(controller->setLocaleCode(QStringLiteral("ja")));
        QCOMPARE(rebuilt.count(), 2);
    }

    // Parameters from QML replace in the order the object lists them: a value that holds a
    // later parameter's placeholder is filled in too.
    void paramsFromQmlKeepTheirOrder()
    {
        auto controller = LocaleSettingsController::load(folderOf(QString()));
        QuorvixApp app(controller.get(), [] { return QStringList{QStringLiteral("en")}; });
        QJSEngine engine;
        // currentVersion comes first and its value is "{version}"; once it is replaced, the later
        // version parameter fills that placeholder too, so both spots show 2.0.0.
        const QJSValue params = engine.evaluate(QStringLiteral("({ currentVersion: '{version}', version: '2.0.0' })"));
        QCOMPARE(app.tr(QStringLiteral("mandatoryUpdateBanner"), params),
                 QStringLiteral("This app version (2.0.0) is deprecated and no longer supported. Update available (2.0.0)."));
        QCOMPARE(app.tr(QStringLiteral("devicesCount"), engine.evaluate(QStringLiteral("({ count: 3 })"))),
                 QStringLiteral("Devices: 3"));
        // An unknown key comes back unchanged.
        QCOMPARE(app.tr(QStringLiteral("noSuchKey")), QStringLiteral("noSuchKey"));
    }

    void transportMap()
    {
        auto controller = LocaleSettingsController::load(folderOf(QString()));
        // No system-language provider is given here; only the transports are checked.
        QuorvixApp app(controller.get());
        const auto &transports = app.transports();
        // Exactly three transports are expected, one for each ConnectionType used below.
        QCOMPARE(transports.size(), size_t(3));
        auto *adb = dynamic_cast<AdbTransport *>(transports.at(ConnectionType::adb).get());
        QVERIFY(adb);
        QCOMPARE(adb->adbCommand(), QStringLiteral("adb"));
        QVERIFY(dynamic_cast<MtpTransport *>(transports.at(ConnectionType::mtp).get()));
        auto *ios = dynamic_cast<IosAfcTransport *>(transports.at(ConnectionType::iosAfc).get());
        QVERIFY(ios);
        // These command names and the container id must match exactly.
        QCOMPARE((QStringList{ios->deviceIdCommand, ios->deviceNameCommand, ios->afcClientCommand, ios->appContainerId}),
                 (QStringList{"idevice_id", "idevicename", "afcclient", "com.dji.golite"}));
    }
};

QTEST_GUILESS_MAIN(LocaleSettingsTest)
#include "tst_locale_settings.moc"
