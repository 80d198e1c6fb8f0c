/*
 * Checks the localization tables and the lookup built on them. For each table language, table()
 * reads the compiled-in JSON and requires several things of it. Its keys must equal
 * AppLocalizations::keys() in file order. Every text must be non-empty and carry the same
 * placeholders and line breaks as the English text. tr must return that text unchanged. The
 * data-driven slots then check substitution, fallback for unknown keys and locales, locale
 * canonicalization, switching locale on a live object, and language names and flags. The other
 * slots rely on initTestCase, which QtTest runs first, having loaded the tables.
 */
#include "l10n/app_localizations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

using quorvix::AppLocalizations;

namespace {

// The parameters every language must carry; every other key has none.
const QHash<QString, QStringList> &expectedParams()
{
    // Built once on first call. Keys not listed here come back from value() as an empty list,
    // meaning no placeholders. Each list is written in sorted order because paramsOf sorts, so
    // "currentVersion" must come before "version".
    static const QHash<QString, QStringList> params{
        {"autoUsbRefreshPausedAfterNoChanges", {"seconds"}},
        {"addToDeviceFailed", {"error"}},
        {"closeUsbAppsBody", {"list"}},
        {"daysAgo", {"value"}},
        {"deleteDeviceMissionFailed", {"error"}},
        {"deleteLocalMissionFailed", {"error"}},
        {"devicesCount", {"count"}},
        {"djiFlyCloseFailed", {"error"}},
        {"downloadFailed", {"error"}},
        {"downloadLabel", {"value"}},
        {"downloadingAppleComponentsPercent", {"percent"}},
        {"fileAlreadyExistsBody", {"file"}},
        {"hoursAgo", {"value"}},
        {"iosInstallFailedBody", {"error"}},
        {"kmzSavedTo", {"path"}},
        {"latestVersion", {"value"}},
        {"localCount", {"count"}},
        {"localFolderNotAnswering", {"path"}},
        {"localPath", {"path"}},
        {"mandatoryUpdateBanner", {"currentVersion", "version"}},
        {"minsAgo", {"value"}},
        {"missionsCount", {"count"}},
        {"modifiedAt", {"value"}},
        {"monthsAgo", {"value"}},
        {"mtpAccessBlockedCloseAppsAndAutoRefresh", {"refresh"}},
        {"usbExclusiveOwnerBy", {"owner"}},
        {"path", {"value"}},
        {"pois", {"value"}},
        {"previewDownloadFailed", {"error"}},
        {"previewSaveFailed", {"error"}},
        {"previewSavedTo", {"path"}},
        {"proceedMissionTransferCountdown", {"seconds"}},
        {"sendToDeviceFailed", {"error"}},
        {"sensitiveAppsWarningBody", {"list"}},
        {"unableOpenMissionDetails", {"error"}},
        {"updateBannerOptional", {"version"}},
        {"version", {"value"}},
        {"waypoints", {"value"}},
        {"yearsAgo", {"value"}},
    };
    return params;
}

QStringList paramsOf(const QString &text)
{
    QStringList names;
    // Duplicates are kept, so "{a} {a}" gives ["a","a"]. Repeating a placeholder more or fewer
    // times than English therefore fails. Sorting lets a translation reorder its placeholders
    // freely.
    static const QRegularExpression placeholder(QStringLiteral("\\{(\\w+)\\}"));
    for (auto it = placeholder.globalMatch(text); it.hasNext();)
        names.append(it.next().captured(1));
    names.sort();
    return names;
}

QByteArray tableBytes(const QString &code)
{
    // A missing resource and an empty file both give an empty array, which table() reports as not
    // compiled in.
    QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QJsonObject forgets the order and keeps only the last of duplicate keys, so the file's
// own key lines are read as well.
QStringList keysInFileOrder(const QByteArray &bytes)
{
    QStringList keys;
    // Only keys made of ASCII letters and digits at the start of a line are seen. A key with other
    // characters is skipped here but still counted by table.size(), so the two comparisons in
    // table() disagree.
    static const QRegularExpression keyLine(QStringLiteral("^\\s*\"([A-Za-z0-9]+)\"\\s*:"),
                                            QRegularExpression::MultilineOption);
    for (auto it = keyLine.globalMatch(QString::fromUtf8(bytes)); it.hasNext();)
        keys.append(it.next().captured(1));
    return keys;
}

} // namespace

class TestAppLocalizations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Loads the tables, which registers the resource with them.
        AppLocalizations().tr(QStringLiteral("about"));
        // Comparing the set size with the list size proves keys() holds no duplicates.
        QCOMPARE(AppLocalizations::keys().size(), 194);
        QCOMPARE(QSet<QString>(AppLocalizations::keys().begin(), AppLocalizations::keys().end()).size(), 194);
    }

    void languageOrders()
    {
        // The two orders differ only in their first two entries: Italian leads the table list,
        // English the supported list. Both are compared exactly.
        QCOMPARE(AppLocalizations::tableLanguages(),
                 QStringList({"it", "en", "es", "fr", "de", "pl", "nl", "ro", "tr", "pt", "ru", "ja", "zh", "ko"}));
        QCOMPARE(AppLocalizations::supportedLanguages(),
                 QStringList({"en", "it", "es", "fr", "de", "pl", "nl", "ro", "tr", "pt", "ru", "ja", "zh", "ko"}));
    }

    void table_data()
    {
        QTest::addColumn<QString>("code");
        // One row per table language, named by its code.
        for (const QString &code : AppLocalizations::tableLanguages())
            QTest::newRow(qPrintable(code)) << code;
    }

    void table()
    {
        QFETCH(QString, code);
        const QByteArray bytes = tableBytes(code);
        QVERIFY2(!bytes.isEmpty(), "table not compiled in");
        QJsonParseError error{};
        const QJsonObject table = QJsonDocument::fromJson(bytes, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        const QJsonObject english = QJsonDocument::fromJson(tableBytes(QStringLiteral("en"))).object();

        // A duplicated or reordered key shows up only here, since the parsed object keeps one
        // entry per key and no order.
        QCOMPARE(keysInFileOrder(bytes), AppLocalizations::keys());
        // Catches keys that the parser saw but the key-line scan missed.
        QCOMPARE(table.size(), AppLocalizations::keys().size());

        const AppLocalizations lookup(code);
        for (const QString &key : AppLocalizations::keys()) {
            const QString text = table.value(key).toString();
            const QString englishText = english.value(key).toString();
            const QString where = code + QLatin1Char('/') + key;
            QVERIFY2(!text.trimmed().isEmpty(), qPrintable(where + " is empty"));
            // Ties the English placeholders to expectedParams, so a wrong English text fails in
            // every language's row.
            QCOMPARE(paramsOf(englishText), expectedParams().value(key));
            QVERIFY2(paramsOf(text) == paramsOf(englishText), qPrintable(where + ": " + text));
            QVERIFY2(text.count(QLatin1Char('\n')) == englishText.count(QLatin1Char('\n')),
                     qPrintable(where + " has other line breaks than English"));
            if (englishText.contains(QLatin1String("Quorvix")))
                QVERIFY2(text.contains(QLatin1String("Quorvix")), qPrintable(where + " lost the product name"));
            // With no params, tr must return the raw text, placeholders included.
            QCOMPARE(lookup.tr(key), text);
        }
    }

    void lookup_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("key");
        QTest::addColumn<AppLocalizations::Params>("params");
        QTest::addColumn<QString>("expected");

        using P = AppLocalizations::Params;
        QTest::newRow("parameter") << "en" << "devicesCount" << P{{"count", "3"}} << "Devices: 3";
        // "other" has no placeholder in the text and is ignored; "value" is replaced.
        QTest::newRow("every occurrence, unused ones ignored")
            << "en" << "minsAgo" << P{{"other", "x"}, {"value", "5"}} << "5 min ago";
        // With no value for currentVersion, the literal "{currentVersion}" stays in the output.
        QTest::newRow("missing value keeps its placeholder")
            << "en" << "mandatoryUpdateBanner" << P{{"version", "2.0"}}
            << "This app version ({currentVersion}) is deprecated and no longer supported. Update available (2.0).";
        // Replacements run in the order given: currentVersion becomes "{version}", and the later
        // version replacement then rewrites it to "2.0" as well.
        QTest::newRow("later replacement changes an inserted value")
            << "en" << "mandatoryUpdateBanner" << P{{"currentVersion", "{version}"}, {"version", "2.0"}}
            << "This app version (2.0) is deprecated and no longer supported. Update available (2.0).";
        // An unknown key is returned as is, whatever the language and params.
        QTest::newRow("unknown key") << "en" << "noSuchKey" << P{} << "noSuchKey";
        QTest::newRow("unknown key, other language") << "ja" << "noSuchKey" << P{{"a", "b"}} << "noSuchKey";
        // "sv" has no table, so lookup falls back to Italian, as it does for an empty locale
        // below.
        QTest::newRow("no table: Italian") << "sv" << "about" << P{} << "Informazioni su Quorvix";
        QTest::newRow("no locale: Italian") << "" << "cancel" << P{} << "Annulla";
        // Region, script and underscore separators are stripped down to the language: "pt-BR" uses
        // the "pt" table.
        QTest::newRow("region") << "pt-BR" << "cancel" << P{} << "Cancelar";
        QTest::newRow("script") << "zh-Hans" << "cancel" << P{} << "取消";
        QTest::newRow("script and region, underscores") << "zh_Hant_TW" << "cancel" << P{} << "取消";
        QTest::newRow("upper case") << "DE" << "cancel" << P{} << "Abbrechen";
        // The old code "mo" resolves to the Romanian table.
        QTest::newRow("deprecated code") << "mo" << "cancel" << P{} << "Anulează";
        QTest::newRow("translated with parameter")
            << "fr" << "downloadingAppleComponentsPercent" << P{{"percent", "42.5"}}
            << "Téléchargement des composants Apple... 42.5\u00a0%";
    }

    void lookup()
    {
        QFETCH(QString, locale);
        QFETCH(QString, key);
        QFETCH(AppLocalizations::Params, params);
        QFETCH(QString, expected);
        QCOMPARE(AppLocalizations(locale).tr(key, params), expected);
    }

    void setLocaleSwitchesTable()
    {
        AppLocalizations l10n(QStringLiteral("en"));
        QCOMPARE(l10n.tr(QStringLiteral("yes")), QStringLiteral("Yes"));
        // locale() keeps the exact string passed, "it-IT", while tr switches to the Italian table.
        l10n.setLocale(QStringLiteral("it-IT"));
        QCOMPARE(l10n.locale(), QStringLiteral("it-IT"));
        QCOMPARE(l10n.tr(QStringLiteral("yes")), QStringLiteral("Sì"));
    }

    void canonicalLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("canonical");
        QTest::addColumn<bool>("supported");
        QTest::newRow("pt-BR") << "pt-BR" << "pt" << true;
        QTest::newRow("zh_Hant_TW") << "zh_Hant_TW" << "zh" << true;
        QTest::newRow("mo") << "mo" << "ro" << true;
        // Old codes are mapped even for unsupported languages: "iw" gives "he" and "in" gives
        // "id", yet isSupported stays false.
        QTest::newRow("iw-IL") << "iw-IL" << "he" << false;
        QTest::newRow("in") << "in" << "id" << false;
        QTest::newRow("sv-SE") << "sv-SE" << "sv" << false;
        // An empty locale canonicalizes to empty and is unsupported, although lookup with it still
        // falls back to Italian.
        QTest::newRow("empty") << "" << "" << false;
    }

    void canonicalLanguage()
    {
        QFETCH(QString, locale);
        QFETCH(QString, canonical);
        QFETCH(bool, supported);
        QCOMPARE(AppLocalizations::canonicalLanguageCode(locale), canonical);
        QCOMPARE(AppLocalizations::isSupported(locale), supported);
    }

    void languageNameAndFlag_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("flag");
        QTest::newRow("en") << "en" << "English" << "🇬🇧";
        QTest::newRow("ro") << "ro" << "Română" << "🇷🇴";
        QTest::newRow("zh") << "zh" << "中文(简体)" << "🇨🇳";
        QTest::newRow("ko") << "ko" << "한국어" << "🇰🇷";
        // A language without an entry returns its own code as the name and a globe as the flag.
        QTest::newRow("unknown") << "sv" << "sv" << "🌐";
    }

    void languageNameAndFlag()
    {
        QFETCH(QString, code);
        QFETCH(QString, name);
        QFETCH(QString, flag);
        QCOMPARE(AppLocalizations::languageName(code), name);
        QCOMPARE(AppLocalizations::languageFlag(code), flag);
    }
};

// Runs under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestAppLocalizations)
#include "tst_app_localizations.moc"
