/*
 * Holds the compiled-in UI texts: a fixed key list, the supported languages with their display
 * names and flags, and one JSON table per language in the l10n resource. tables() parses all
 * fourteen tables once, on first use, into a function-local static that every AppLocalizations
 * object then only reads. An AppLocalizations keeps the locale tag it was given and the canonical
 * language code derived from it. tr() looks a key up in that language's table, then in the Italian
 * one, then falls back to the key itself, and fills in parameters. The static helpers answer
 * questions about languages without reading the tables.
 */
#include "l10n/app_localizations.h"

#include "services/startup_diagnostics.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <array>

// Outside the namespace: the resource's initialiser is a global function, and naming it
// keeps the linker from dropping the resource out of the static library.
static void initL10nResource()
{
    // Called by tables() before the first table is opened, so the ":/l10n/..." paths resolve.
    Q_INIT_RESOURCE(l10n);
}

namespace quorvix {

namespace {

// Exposed by keys(). tr() does not consult this list: a key missing here is still found if a table
// holds it.
constexpr const char *kKeys[] = {
    "about", "adbConnected", "add", "autoUsbRefresh", "autoUsbRefreshBody", "autoRefreshRestarted",
    "autoUsbRefreshPausedAfterNoChanges", "addToDeviceFailed", "appsToCloseIfOpen",
    "browseLocalFolder", "cancel", "clear", "close", "changeLog", "closeBlockingApps",
    "closeDjiFly", "closeUpdateBanner", "closeUsbAppsBody", "closeUsbAppsTitle", "confirmAddTitle",
    "confirmAddToDevice", "confirmDeleteDeviceMission", "confirmDeleteLocalMission",
    "confirmOverwriteBody", "confirmOverwriteTitle", "connected", "connectionGuideTitle",
    "connectionHelp", "copyLogs", "copyright", "daysAgo", "deleteDeviceMissionFailed",
    "deleteDeviceMissionTitle", "deleteLocalMissionFailed", "deleteLocalMissionTitle",
    "deleteMission", "details", "device", "deviceMissions", "deviceNotFoundBody",
    "deviceNotFoundTitle", "devicesCount", "djiFlyCloseFailed", "djiFlyCloseSent",
    "djiFlyDetectedOpen", "djiFlyOpen", "djiFlyOpenBody", "djiFlyStateCannotVerify",
    "djiFlyUnknown", "djiFlyUnknownBody", "djiRcNotSupported", "djiRcUnsupportedBody",
    "downloadFailed", "downloadLabel", "downloadPreviewImage", "downloadingAppleComponents",
    "downloadingAppleComponentsPercent", "exitAfterTransfer", "file", "fileAlreadyExists",
    "fileAlreadyExistsBody",
    "helpAdbBody", "helpAdbBullet1", "helpAdbBullet2", "helpAdbBullet3", "helpAdbTitle",
    "helpIosBody", "helpIosBullet1", "helpIosBullet2", "helpIosBullet3", "helpIosTitle",
    "helpMtpBody", "helpMtpBullet1", "helpMtpBullet2", "helpMtpBullet3", "helpMtpTitle",
    "helpTipsBullet1", "helpTipsBullet2", "helpTipsBullet3", "helpTipsBullet4", "helpTipsTitle",
    "hideLogs", "hoursAgo", "install", "installing", "installingDrivers",
    "includeLocalMissionSubfolders", "includeLocalMissionSubfoldersBody",
    "iosInstallCompletedTitle", "iosInstallFailedBody", "iosInstallFailedTitle",
    "iosInstallRebootRequired", "iosInstallSuccessBody", "iosSupportMissingBody",
    "iphoneAfcToolsMissing", "iphoneSupportRequired", "kmzSavedTo", "language", "latestVersion",
    "loadingMissions", "local", "localCount", "localFolderNotAnswering", "localMissions", "localMissionRootSubfoldersSkipped",
    "localPath", "logs", "logsCopied", "mandatoryUpdateAvailable", "mandatoryUpdateBanner",
    "mandatoryUpdateBody", "minsAgo", "mission", "missionAddedToDevice", "missionSentToDevice",
    "missionSourceWarning", "missionsCount", "mode", "modified", "modifiedAt", "monthsAgo",
    "mtpAccessBlockedApplePreviewHint", "mtpAccessBlockedCloseAppsAndRefresh",
    "mtpAccessBlockedReconnectCableNote", "mtpReenumerationHintBody",
    "mtpAccessBlockedCloseAppsAndAutoRefresh", "mtpAccessBlockedDetectedProcesses",
    "mtpAccessBlockedIntro", "mtpAccessBlockedNoProcessIdentified", "mtpAccessBlockedPtpCameraHint",
    "mtpAccessBlockedUnknownProcess", "mtpUsbOwnerLikelyCause", "usbExclusiveOwnerBy",
    "usbExclusiveOwnerGeneric", "mtpConnected", "mtpDetectedNotAccessible", "mtpNotReadableShort",
    "mtpNotReadableTitle", "mtpUnreadableHintBody", "nerd", "no", "noKmz", "noLocalFolder",
    "connectDeviceToViewMissions", "noMissions", "nonQuorvMissionBody", "ok", "oneDayAgo",
    "oneHourAgo", "oneMonthAgo", "oneYearAgo", "openSite", "overwrite", "path", "plannerUrlLabel",
    "pois", "preparingInstallation", "preview", "previewDownloadFailed", "previewSaveFailed",
    "previewSavedTo", "proceedMissionTransfer", "proceedMissionTransferCountdown", "refreshDevices",
    "refreshLocalMissions", "refreshMission", "selectDevice", "sendToDeviceFailed",
    "sendToDeviceOverwrite", "sendToLocalAdd", "sensitiveAppsDetected", "sensitiveAppsWarningBody",
    "settings", "showLogs", "smart", "smartModeInfoBody", "smartModeInfoTitle",
    "smartModeInfoTooltip", "systemDefault", "unableOpenMissionDetails", "unknownDevice",
    "updateAvailableBody", "updateAvailableTitle", "updateBannerOptional", "updateRecommended",
    "updateRecommendedBody", "usbModeCheck", "mtpModeHintBody", "version", "waypoints", "wp",
    "yearsAgo", "yes", "yesCloseApps",
};
// Breaks the build when a key is added or removed without updating the count.
static_assert(std::size(kKeys) == 194);

// code is the bare lower-case subtag that findLanguage compares exactly. name and flag are UTF-8
// literals, read with QString::fromUtf8.
struct Language {
    const char *code;
    const char *name;
    const char *flag;
};

// In the declared order of the supported languages.
constexpr std::array<Language, 14> kLanguages{{
    {"en", "English", "🇬🇧"},
    {"it", "Italiano", "🇮🇹"},
    {"es", "Español", "🇪🇸"},
    {"fr", "Français", "🇫🇷"},
    {"de", "Deutsch", "🇩🇪"},
    {"pl", "Polski", "🇵🇱"},
    {"nl", "Nederlands", "🇳🇱"},
    {"ro", "Română", "🇷🇴"},
    {"tr", "Türkçe", "🇹🇷"},
    {"pt", "Português", "🇵🇹"},
    {"ru", "Русский", "🇷🇺"},
    {"ja", "日本語", "🇯🇵"},
    {"zh", "中文(简体)", "🇨🇳"},
    {"ko", "한국어", "🇰🇷"},
}};

// The languages that have a table, Italian first. tables() loads every code here, even when its
// file fails, so "it" is always in the map that tr() dereferences for its fallback.
constexpr const char *kTableOrder[] = {"it", "en", "es", "fr", "de", "pl", "nl",
                                       "ro", "tr", "pt", "ru", "ja", "zh", "ko"};

using Table = QHash<QString, QString>;

// A missing file, or one that does not parse to a JSON object, is logged and yields an empty
// table, so that language falls through to Italian or to the key. A value that is not a JSON
// string becomes an empty text, which tr() returns as found.
Table loadTable(const QString &code)
{
    const QString path = QStringLiteral(":/l10n/%1.json").arg(code);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        StartupDiagnostics::instance().log(QStringLiteral("[L10N] Missing translation table %1").arg(path));
        return {};
    }
    // For valid JSON that is an array rather than an object, this holds no parse error, and the
    // log line shows Qt's no-error text.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        StartupDiagnostics::instance().log(
            QStringLiteral("[L10N] Unreadable translation table %1: %2").arg(path, error.errorString()));
        return {};
    }
    Table table;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        table.insert(it.key(), it.value().toString());
    return table;
}

// C++ makes concurrent first callers wait for the one initialisation. After it, the map is only
// read.
const QHash<QString, Table> &tables()
{
    static const QHash<QString, Table> all = [] {
        // Registers the resource before any QFile below opens a ":/l10n" path.
        initL10nResource();
        QHash<QString, Table> result;
        for (const char *code : kTableOrder)
            result.insert(QString::fromLatin1(code), loadTable(QString::fromLatin1(code)));
        return result;
    }();
    return all;
}

// Linear search by exact code, so "pt-BR" finds nothing and callers pass a bare code. The pointer
// refers into the constexpr array and lives for the whole program.
const Language *findLanguage(const QString &code)
{
    for (const Language &language : kLanguages) {
        if (code == QLatin1String(language.code))
            return &language;
    }
    return nullptr;
}

// Copies a range of Latin-1 literals. Both lists passed here hold ASCII codes or keys only.
QStringList toList(const char *const *begin, const char *const *end)
{
    QStringList list;
    for (auto it = begin; it != end; ++it)
        list.append(QString::fromLatin1(*it));
    return list;
}

} // namespace

// Goes through setLocale so m_language is derived the same way here as on later changes.
AppLocalizations::AppLocalizations(QString locale)
{
    setLocale(std::move(locale));
}

void AppLocalizations::setLocale(QString locale)
{
    m_locale = std::move(locale);
    // m_locale keeps the tag as given, which locale() returns. m_language selects the table:
    // "pt_BR" gives "pt", "mo-MD" gives "ro".
    m_language = canonicalLanguageCode(m_locale);
}

QString AppLocalizations::tr(const QString &key, const Params &params) const
{
    const auto &all = tables();
    // Italian, not English, is the language of last resort.
    const Table &fallback = *all.constFind(QStringLiteral("it"));
    // A language without a table, such as "id", uses the Italian table as its own.
    auto own = all.constFind(m_language);
    const Table &table = own != all.constEnd() ? *own : fallback;

    // For key "ok" in German, the German text is used if present, else the Italian text, else the
    // literal "ok".
    QString text;
    if (auto it = table.constFind(key); it != table.constEnd())
        text = *it;
    else if (auto it = fallback.constFind(key); it != fallback.constEnd())
        text = *it;
    else
        text = key;

    // Each pair replaces every "{name}" in the current text, in list order. Placeholders that no
    // pair names stay as written.
    for (const auto &[name, value] : params)
        text.replace(QLatin1Char('{') + name + QLatin1Char('}'), value);
    return text;
}

QString AppLocalizations::languageName(const QString &code)
{
    // An unknown code is returned as its own name.
    const Language *language = findLanguage(code);
    return language ? QString::fromUtf8(language->name) : code;
}

QString AppLocalizations::languageFlag(const QString &code)
{
    // An unknown code gets a globe.
    const Language *language = findLanguage(code);
    return QString::fromUtf8(language ? language->flag : "🌐");
}

QString AppLocalizations::canonicalLanguageCode(const QString &locale)
{
    // Keeps the text before the first '-' or '_', so "zh_Hant_TW" gives "zh" and " DE-at" gives
    // "de".
    const QString language = locale.section(QRegularExpression(QStringLiteral("[-_]")), 0, 0).trimmed().toLower();
    // The registry's deprecated two-letter codes; its deprecated three-letter codes all
    // map to languages without a table, so they may stay as they are.
    static const QHash<QString, QString> preferred{
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    // Codes outside the map come back unchanged.
    return preferred.value(language, language);
}

bool AppLocalizations::isSupported(const QString &locale)
{
    // Compares canonical codes, so "de-AT", "DE" and "de_CH" all count. The supported list holds
    // bare codes, which canonicalLanguageCode leaves as they are.
    return supportedLanguages().contains(canonicalLanguageCode(locale));
}

const QStringList &AppLocalizations::supportedLanguages()
{
    // Uses the order of kLanguages, with English first, unlike tableLanguages(), which starts with
    // Italian.
    static const QStringList list = [] {
        QStringList codes;
        for (const Language &language : kLanguages)
            codes.append(QString::fromLatin1(language.code));
        return codes;
    }();
    return list;
}

const QStringList &AppLocalizations::tableLanguages()
{
    static const QStringList list = toList(std::begin(kTableOrder), std::end(kTableOrder));
    return list;
}

const QStringList &AppLocalizations::keys()
{
    static const QStringList list = toList(std::begin(kKeys), std::end(kKeys));
    return list;
}

} // namespace quorvix
