#include "services/locale_settings_controller.h"

#include "core/debug_output.h"
#include "core/paths.h"
#include "l10n/app_localizations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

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

// One thread, so the writes run in the order they were asked for.
QThreadPool &writerPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

// Empty on success, else the error.
QString writePreference(const QString &path, const QString &word)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(parent));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(word.toUtf8());
    if (!file.commit())
        return file.errorString();
    return {};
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
    if (!resolution.folder) {
        debugLog(QStringLiteral("Primary preference path resolution failed: %1").arg(resolution.error));
        debugLog(QStringLiteral("No writable locale preference path available."));
        return std::unique_ptr<LocaleSettingsController>(new LocaleSettingsController(std::nullopt, std::nullopt));
    }
    const QString path = *resolution.folder + QStringLiteral("/locale_override.txt");
    std::optional<QString> overrideLocale;
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            debugLog(QStringLiteral("Failed to load locale preference: %1").arg(file.errorString()));
        } else {
            const QString word = QString::fromUtf8(file.readAll()).trimmed().toLower();
            if (file.error() != QFileDevice::NoError) {
                debugLog(QStringLiteral("Failed to load locale preference: %1").arg(file.errorString()));
            } else if (word.isEmpty() || word == QLatin1String("system")) {
                // Follows the system language.
            } else if (isSupportedCode(word)) {
                overrideLocale = word;
            } else {
                debugLog(QStringLiteral("Ignoring unsupported saved locale override \"%1\".").arg(word));
            }
        }
    }
    return std::unique_ptr<LocaleSettingsController>(new LocaleSettingsController(path, overrideLocale));
}

QCoro::Task<> LocaleSettingsController::setLocaleCode(std::optional<QString> code)
{
    const QString v = code ? code->trimmed().toLower() : QString();
    if (!v.isEmpty() && !isSupportedCode(v)) {
        debugLog(QStringLiteral("Ignored unsupported locale selection \"%1\".").arg(v));
        co_return;
    }
    m_overrideLocale = v.isEmpty() ? std::nullopt : std::optional<QString>(v);
    Q_EMIT overrideChanged();
    if (!m_preferenceFile) {
        debugLog(QStringLiteral("Preference file unavailable. Locale override not persisted."));
        co_return;
    }
    const QString path = *m_preferenceFile;
    const QString word = v.isEmpty() ? QStringLiteral("system") : v;
    QFuture<QString> written = QtConcurrent::run(&writerPool(), [path, word] { return writePreference(path, word); });
    const QString error = co_await written;
    if (!error.isEmpty())
        debugLog(QStringLiteral("Failed to persist locale override to %1: %2").arg(path, error));
}

} // namespace quorvix
