/*
 * Keeps three home-page switches (smart or nerd UI mode, USB auto-refresh, local mission
 * sub-folders) as one-word text files under the application support folder. The init methods
 * resolve each file's path once; the load methods read the word, parse it and apply it only when
 * it changes the flag, then rebuild the page; the setters change the flag, rebuild, save the new
 * word in a detached task and start the follow-up work their switch needs. Without a support
 * folder the paths stay absent and reads and writes quietly do nothing. The settings dialog and
 * the language list are built here too, with the language choice passed on to the locale service.
 */
#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/setting_file.h"
#include "l10n/app_localizations.h"
#include "ui/home/home_text.h"

namespace quorvix {

namespace {

const QString kUiModeFile = QStringLiteral("ui_mode.txt");
const QString kAutoUsbRefreshFile = QStringLiteral("auto_usb_refresh.txt");
const QString kLocalMissionSubfoldersFile = QStringLiteral("local_mission_subfolders.txt");

// Accepts three spellings for each state; any other word gives no value, so a garbled file leaves
// the flag as it is.
std::optional<bool> parseOnOff(const QString &word)
{
    if (word == QLatin1String("on") || word == QLatin1String("true") || word == QLatin1String("1"))
        return true;
    if (word == QLatin1String("off") || word == QLatin1String("false") || word == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// "smart" maps to true and "nerd" to false; anything else gives no value.
std::optional<bool> parseUiMode(const QString &word)
{
    if (word == QLatin1String("smart"))
        return true;
    if (word == QLatin1String("nerd"))
        return false;
    return std::nullopt;
}

// Writes only the first spelling that parseOnOff accepts.
QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// The trimmed, lower-cased word of a preference file; absent when there is no file or it
// cannot be read.
QCoro::Task<std::optional<QString>> readPreferenceWord(std::optional<QString> file)
{
    // An absent file means no support folder was found; that is not an error.
    if (!file)
        co_return std::nullopt;
    auto reading = readSettingText(*file);
    std::optional<QString> text = co_await std::move(reading);
    if (!text)
        co_return std::nullopt;
    // Trimmed and lower-cased, so " ON\n" in the file reads as "on".
    std::optional<QString> word = text->trimmed().toLower();
    co_return word;
}

QCoro::Task<> writePreferenceWord(std::optional<QString> file, QString word)
{
    // Nothing is written when the path could not be resolved.
    if (!file)
        co_return;
    auto writing = writeSettingText(*file, word);
    co_await std::move(writing);
}

} // namespace

std::optional<QString> HomePageState::resolveAppSupportBaseDir()
{
    try {
        // Every failure, including one thrown by the lookup itself, ends in the catch below: it is
        // logged and the base is absent.
        if (!services.paths)
            throw GenericError(QStringLiteral("no folder lookup is available"));
        QString folder = services.paths->appSupportFolder();
        // A blank or whitespace-only folder counts as none.
        if (folder.trimmed().isEmpty())
            throw GenericError(QStringLiteral("the platform gave no folder"));
        return folder;
    } catch (const std::exception &error) {
        log(QStringLiteral("[PREFS] application support folder lookup failed: %1").arg(errorText(error)));
        return std::nullopt;
    }
}

std::optional<QString> HomePageState::resolvePreferenceFile(QString name)
{
    const std::optional<QString> base = resolveAppSupportBaseDir();
    if (!base) {
        log(QStringLiteral("[PREFS] no base directory for %1").arg(name));
        return std::nullopt;
    }
    // For example base "/s" and "ui_mode.txt" give "/s/ui_mode.txt".
    return *base + QLatin1Char('/') + name;
}

QCoro::Task<> HomePageState::initUiModePreferenceFile()
{
    uiModePreferenceFile = resolvePreferenceFile(kUiModeFile);
    co_return;
}

QCoro::Task<> HomePageState::initAutoUsbRefreshPreferenceFile()
{
    autoUsbRefreshPreferenceFile = resolvePreferenceFile(kAutoUsbRefreshFile);
    co_return;
}

QCoro::Task<> HomePageState::initLocalMissionSubfoldersPreferenceFile()
{
    localMissionSubfoldersPreferenceFile = resolvePreferenceFile(kLocalMissionSubfoldersFile);
    co_return;
}

// One loader for all three flags: setting points at the bool member to fill, and parse turns the
// word into its value.
QCoro::Task<> HomePageState::loadFlagPreference(std::optional<QString> file, FlagParser parse,
                                                bool HomePageState::*setting)
{
    const LifetimeToken life = lifetime.token();
    auto reading = readPreferenceWord(std::move(file));
    const std::optional<QString> word = co_await std::move(reading);
    // The read can outlive the page, so nothing is touched once the lifetime token is dead.
    if (!life.alive() || !word)
        co_return;
    const std::optional<bool> value = parse(*word);
    // An unparseable word or a value equal to the current one ends here without a rebuild.
    if (!value || *value == this->*setting)
        co_return;
    this->*setting = *value;
    // Smart mode always hides the log panel, here as in setSmartMode.
    if (setting == &HomePageState::smartMode && smartMode)
        logsVisible = false;
    rebuild();
}

QCoro::Task<> HomePageState::loadPersistedUiModePreference()
{
    return loadFlagPreference(uiModePreferenceFile, parseUiMode, &HomePageState::smartMode);
}

QCoro::Task<> HomePageState::loadPersistedAutoUsbRefreshPreference()
{
    return loadFlagPreference(autoUsbRefreshPreferenceFile, parseOnOff, &HomePageState::autoUsbRefreshEnabled);
}

QCoro::Task<> HomePageState::loadPersistedLocalMissionSubfoldersPreference()
{
    return loadFlagPreference(localMissionSubfoldersPreferenceFile, parseOnOff,
                              &HomePageState::includeLocalMissionSubfolders);
}

QCoro::Task<> HomePageState::persistUiModePreference()
{
    return writePreferenceWord(uiModePreferenceFile, smartMode ? QStringLiteral("smart") : QStringLiteral("nerd"));
}

QCoro::Task<> HomePageState::persistAutoUsbRefreshPreference()
{
    return writePreferenceWord(autoUsbRefreshPreferenceFile, onOff(autoUsbRefreshEnabled));
}

QCoro::Task<> HomePageState::persistLocalMissionSubfoldersPreference()
{
    return writePreferenceWord(localMissionSubfoldersPreferenceFile, onOff(includeLocalMissionSubfolders));
}

void HomePageState::setSmartMode(bool smart)
{
    const bool modeChanged = smart != smartMode;
    // Returns only when nothing would change: the same mode, unless smart is asked while logs
    // show, in which case the logs are still hidden and the mode saved again.
    if (!modeChanged && !(smart && logsVisible))
        return;
    smartMode = smart;
    if (smart)
        logsVisible = false;
    rebuild();
    startDetached(persistUiModePreference(), QStringLiteral("Saving the UI mode"));
    // The watcher restart and the device refresh follow only a real change of mode.
    if (!modeChanged)
        return;
    startAutoDeviceRefreshWatcher();
    startDetached(refreshDevices(true), QStringLiteral("Device refresh"));
}

void HomePageState::setAutoUsbRefreshEnabled(bool enabled)
{
    if (enabled == autoUsbRefreshEnabled)
        return;
    autoUsbRefreshEnabled = enabled;
    // A fresh choice clears any pause, whichever way the switch goes.
    autoRefreshPaused = false;
    rebuild();
    startDetached(persistAutoUsbRefreshPreference(), QStringLiteral("Saving the USB auto-refresh setting"));
    startAutoDeviceRefreshWatcher();
    // When turned on, the device is marked active and the first tick runs at once.
    if (!enabled)
        return;
    markDeviceActivity();
    startDetached(runAutoDeviceRefreshTick(), QStringLiteral("USB auto-refresh tick"));
}

void HomePageState::setIncludeLocalMissionSubfolders(bool include)
{
    if (include == includeLocalMissionSubfolders)
        return;
    includeLocalMissionSubfolders = include;
    rebuild();
    startDetached(persistLocalMissionSubfoldersPreference(), QStringLiteral("Saving the sub-folder setting"));
    // The local list depends on this switch, so the local missions are scanned again.
    startDetached(scanLocalMissions(), QStringLiteral("Local missions scan"));
}

QCoro::Task<> HomePageState::showSettingsDialog()
{
    // No dialog is opened once the page is unmounted.
    if (!mounted)
        co_return;
    QVariantMap properties{
        {QStringLiteral("mode"), smartMode ? QStringLiteral("smart") : QStringLiteral("nerd")},
        {QStringLiteral("languageCode"), languageOverrideCode()},
        {QStringLiteral("autoUsbRefresh"), autoUsbRefreshEnabled},
        {QStringLiteral("includeLocalMissionSubfolders"), includeLocalMissionSubfolders},
    };
    auto showing = openDialog(QStringLiteral("settings"), properties);
    co_await std::move(showing);
}

QCoro::Task<> HomePageState::showSmartModeInfoDialog()
{
    if (!mounted)
        co_return;
    auto showing = openDialog(QStringLiteral("smartModeInfo"));
    co_await std::move(showing);
}

void HomePageState::openSmartModeInfoDialog()
{
    startDetached(showSmartModeInfoDialog(), QStringLiteral("Smart mode information dialog"));
}

QVariantList HomePageState::languageEntries() const
{
    // The first entry has an empty code, which setLanguage turns into no override, so the system
    // language applies.
    QVariantList entries{QVariantMap{{QStringLiteral("code"), QString()},
                                     {QStringLiteral("text"), QStringLiteral("\U0001F310 ") +
                                                                  homeText(services, QStringLiteral("systemDefault"))}}};
    for (const QString &code : AppLocalizations::supportedLanguages()) {
        entries.append(QVariantMap{{QStringLiteral("code"), code},
                                   {QStringLiteral("text"), AppLocalizations::languageFlag(code) + QLatin1Char(' ') +
                                                                AppLocalizations::languageName(code)}});
    }
    return entries;
}

QString HomePageState::languageOverrideCode() const
{
    if (!services.locale)
        return {};
    const std::optional<QString> code = services.locale->localeOverrideCode();
    // Canonicalised so it matches a code of languageEntries; empty without a locale service or
    // without an override.
    return code ? AppLocalizations::canonicalLanguageCode(*code) : QString();
}

void HomePageState::setLanguage(const QString &code)
{
    if (!services.locale)
        return;
    services.locale->setLocaleCode(code.isEmpty() ? std::nullopt : std::optional<QString>(code));
}

} // namespace quorvix
