/*
 * Holds the user's UI language override: load resolves the folder, reads locale_override.txt once
 * and builds the controller, while setLocaleCode checks a code, updates memory, emits
 * overrideChanged and then awaits writeSettingText. An unsupported code is never stored, only
 * logged.
 */
#include "services/locale_settings_controller.h"

#include "core/debug_output.h"
#include "core/paths.h"
#include "core/setting_file.h"
#include "l10n/app_localizations.h"

#include <QFileInfo>

namespace quorvix {

namespace {

void debugLog(const QString &message)
{
    writeDebugLine(QStringLiteral("[LOCALE] ") + message);
}

bool isSupportedCode(const QString &code)
{
    return AppLocalizations::supportedLanguages().contains(code);
}

} // namespace

LocaleSettingsController::LocaleSettingsController(std::optional<QString> preferenceFile,
                                                   std::optional<QString> overrideLocale)
    : m_preferenceFile(std::move(preferenceFile)), m_overrideLocale(std::move(overrideLocale))
{
}

std::unique_ptr<LocaleSettingsController> LocaleSettingsController::load(FolderResolver resolver)
{
    if (!resolver) {
        resolver = [] {
            FolderResolution resolution;
            resolution.folder = appSupportFolder();
            if (!resolution.folder)
                resolution.error = QStringLiteral("the per-user data folder is unknown");
            return resolution;
        };
    }
    const FolderResolution resolution = resolver();
    // With no folder the controller has neither a path nor an override, and later choices live in
    // memory only.
    if (!resolution.folder) {
        debugLog(QStringLiteral("Primary preference path resolution failed: %1").arg(resolution.error));
        debugLog(QStringLiteral("No writable locale preference path available."));
        return std::unique_ptr<LocaleSettingsController>(new LocaleSettingsController(std::nullopt, std::nullopt));
    }
    const QString path = *resolution.folder + QStringLiteral("/locale_override.txt");
    std::optional<QString> overrideLocale;
    // A missing file means no override. The word is trimmed and lowercased, so " FR\n" reads as
    // "fr", kept only if supported.
    if (QFileInfo::exists(path)) {
        const std::optional<QByteArray> bytes = readSettingFile(path);
        const QString word = bytes ? QString::fromUtf8(*bytes).trimmed().toLower() : QString();
        if (!bytes) {
            debugLog(QStringLiteral("Failed to load locale preference: not a small regular file"));
        } else if (word.isEmpty() || word == QLatin1String("system")) {
            // Follows the system language.
        } else if (isSupportedCode(word)) {
            overrideLocale = word;
        } else {
            debugLog(QStringLiteral("Ignoring unsupported saved locale override \"%1\".").arg(word));
        }
    }
    // The path is kept even when the file is missing or unreadable, so a later choice writes it.
    return std::unique_ptr<LocaleSettingsController>(new LocaleSettingsController(path, overrideLocale));
}

QCoro::Task<> LocaleSettingsController::setLocaleCode(std::optional<QString> code)
{
    // Absent, empty or blank input clears the override.
    const QString v = code ? code->trimmed().toLower() : QString();
    if (!v.isEmpty() && !isSupportedCode(v)) {
        debugLog(QStringLiteral("Ignored unsupported locale selection \"%1\".").arg(v));
        co_return;
    }
    // Memory and listeners change before the write, so the choice holds for this run even if
    // saving fails.
    m_overrideLocale = v.isEmpty() ? std::nullopt : std::optional<QString>(v);
    Q_EMIT overrideChanged();
    if (!m_preferenceFile) {
        debugLog(QStringLiteral("Preference file unavailable. Locale override not persisted."));
        co_return;
    }
    const QString path = *m_preferenceFile;
    // A cleared override is saved as "system", which load reads back as no override.
    const QString word = v.isEmpty() ? QStringLiteral("system") : v;
    auto writing = writeSettingText(path, word);
    // An empty error text means the write succeeded.
    const QString error = co_await std::move(writing);
    if (!error.isEmpty())
        debugLog(QStringLiteral("Failed to persist locale override to %1: %2").arg(path, error));
}

} // namespace quorvix
