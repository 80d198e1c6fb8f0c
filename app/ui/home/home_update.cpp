/*
 * Keeps the home page's app version, update banner, update dialogs and usage events in step. The
 * version is read from platform metadata with growing waits between tries, and once it is known it
 * gates update checks and usage events; a changed version clears the preview caches and rebuilds.
 * A periodic timer starts update checks that fetch JSON from the service and set or clear
 * updateInfo, which the banner getters read to pick text, parameters and colors. Dialogs and link
 * openings run as detached coroutines that test a lifetime token after each await before touching
 * state.
 */
#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/url_opener.h"
#include "services/net/http_exchange.h"
#include "services/net/service_address.h"

#include <QLocale>
#include <QPointer>
#include <QSysInfo>
#include <QUrl>

#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace quorvix {

namespace {

// The wait grows linearly with the attempt number (250, 500, … 1500 ms); a sixth failure still
// sleeps once more, so giving up takes up to 21 × 250 = 5250 ms.
constexpr int kVersionTries = 6;
constexpr std::chrono::milliseconds kVersionRetryStep{250};
// 21600 s is six hours between checks; each check is capped at 10 s overall and a 1 MiB body.
constexpr std::chrono::milliseconds kUpdateCheckInterval{21600 * 1000};
constexpr std::chrono::milliseconds kUpdateCheckLimit{10000};
constexpr qint64 kUpdateBodyLimit = 1024 * 1024;

// "1.7.1+260511" -> ("1.7.1", "260511"); no build without a "+".
std::pair<QString, std::optional<QString>> splitVersion(const QString &version)
{
    // Only the first '+' splits, so "1.7+a+b" gives ("1.7", "a+b"); a trailing '+' gives an empty
    // build string, not nullopt.
    const qsizetype plus = version.indexOf(QLatin1Char('+'));
    if (plus < 0)
        return {version, std::nullopt};
    return {version.left(plus), version.mid(plus + 1)};
}

QString demangledTypeName(const std::type_info &type)
{
    QString name = QString::fromLatin1(type.name());
#if defined(__GNUG__)
    int status = 0;
    // On GCC-style ABIs the mangled name is turned back into source form; on failure the raw name
    // from type_info is kept.
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled)
        name = QString::fromLatin1(demangled);
    // Freeing runs even when demangling failed, because std::free on a null pointer does nothing.
    std::free(demangled);
#endif
    // Strips "class "/"struct " prefixes and the namespace so analytics sees e.g. "ProcessError"
    // rather than "quorvix::ProcessError".
    name.remove(QStringLiteral("class "));
    name.remove(QStringLiteral("struct "));
    name.remove(QStringLiteral("quorvix::"));
    return name;
}

QString systemLanguageTag()
{
    const QLocale locale = QLocale::system();
    // The C locale maps to "en-US"; any other locale has its underscore swapped, so "de_DE"
    // becomes "de-DE".
    if (locale.language() == QLocale::C)
        return QStringLiteral("en-US");
    return locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
}

} // namespace

bool HomePageState::loadAppVersion()
{
    try {
        // A missing source takes the same catch path as a failed read, so the caller only sees
        // false.
        if (!services.versionSource)
            throw GenericError(QStringLiteral("no version metadata"));
        const AppVersionParts parts = services.versionSource->read();
        const QString version = parts.version + QLatin1Char('+') + parts.build;
        // appVersion is optional, so the first successful read also counts as a change and clears
        // the caches.
        const bool versionChanged = appVersion != version;
        appVersion = version;
        if (versionChanged) {
            // Caches are emptied before rebuild and the revision bump so no preview bytes from the
            // previous build are reused.
            devicePreviewBytes.clear();
            devicePreviewLoads.clear();
            localPreviewBytes.clear();
            localPreviewLoads.clear();
            log(QStringLiteral("Preview cache namespace updated to app build %1.").arg(version));
            rebuild();
            bumpPreviewRevision();
        }
        return true;
    } catch (...) {
        log(QStringLiteral("Unable to resolve app version from platform metadata: %1").arg(currentErrorText()));
        return false;
    }
}

QCoro::Task<> HomePageState::resolveAppVersionWithRetry()
{
    const LifetimeToken life = lifetime.token();
    for (int attempt = 1; attempt <= kVersionTries; ++attempt) {
        if (loadAppVersion())
            co_return;
        auto waiting = Clock::instance().sleep(kVersionRetryStep * attempt);
        co_await std::move(waiting);
        // The token is tested after each sleep, before the next read touches this state.
        life.check();
    }
    // Reached only when every try failed; hasResolvedAppVersion stays false, so update checks and
    // usage events return early.
    log(QStringLiteral("App version unavailable. Preview rendering and update checks are disabled."));
}

bool HomePageState::hasResolvedAppVersion() const
{
    // A value that is blank after trimming counts as unresolved.
    return appVersion && !appVersion->trimmed().isEmpty();
}

QCoro::Task<> HomePageState::checkForUpdates()
{
    if (!hasResolvedAppVersion() || services.serviceBaseUrl.isEmpty())
        co_return;
    const LifetimeToken life = lifetime.token();
    HttpRequestSpec request;
    request.url = updateCheckUrl(services.serviceBaseUrl, servicePlatformName(), *appVersion);
    request.headers = {{"accept", "application/json"}};
    request.limits.total = kUpdateCheckLimit;
    request.limits.maxBodyBytes = kUpdateBodyLimit;
    // A moved service still answers; every hop meets the address rule.
    request.followRedirects = true;
    auto exchanging = httpExchange(std::move(request));
    const HttpResult result = co_await std::move(exchanging);
    // An incomplete exchange, a non-2xx status or a destroyed state drops the result and leaves
    // the previous updateInfo as it was.
    if (!life.alive() || !result.complete || result.status < 200 || result.status > 299)
        co_return;
    const std::optional<UpdateInfo> info = updateInfoFromBody(result.body);
    if (!info || !mounted)
        co_return;
    // Only an optional update dismissed for this exact version is hidden; a newer latestVersion
    // shows again, and mandatory updates are never hidden.
    const bool hidden = info->updateAvailable && !info->mandatory && dismissedOptionalVersion == info->latestVersion;
    if (info->updateAvailable && !hidden)
        updateInfo = *info;
    else
        updateInfo.reset();
    rebuild();
    // The dialog is not waited for, so that start-up goes on while it is open.
    if (info->updateAvailable && info->mandatory && acknowledgedMandatoryVersion != info->latestVersion &&
        m_mandatoryDialogOpenFor != info->latestVersion) {
        startDetached(showMandatoryUpdateDialog(*info), QStringLiteral("Mandatory update dialog"));
    }
}

void HomePageState::startUpdateChecks()
{
    // Cancelling first keeps a single timer when this is called again.
    if (updateCheckTimer)
        updateCheckTimer->cancel();
    // The guarded pointer turns null when this object is destroyed, so a later tick starts
    // nothing.
    QPointer<HomePageState> self(this);
    updateCheckTimer = PeriodicTimer::start(kUpdateCheckInterval, [self] {
        if (self)
            startDetached(self->checkForUpdates(), QStringLiteral("Update check"));
    });
}

QCoro::Task<> HomePageState::showMandatoryUpdateDialog(UpdateInfo info)
{
    if (!mounted)
        co_return;
    const LifetimeToken life = lifetime.token();
    // Set before awaiting so a check that finishes while the dialog is open sees it and does not
    // open another.
    m_mandatoryDialogOpenFor = info.latestVersion;
    auto showing = openDialog(QStringLiteral("mandatoryUpdate"), {{QStringLiteral("latestVersion"), info.latestVersion}});
    co_await std::move(showing);
    if (!life.alive())
        co_return;
    // Cleared only if it still names this version, since a dialog for a newer version may have
    // replaced it.
    if (m_mandatoryDialogOpenFor == info.latestVersion)
        m_mandatoryDialogOpenFor.reset();
    if (!mounted)
        co_return;
    // Acknowledging changes the banner colors chosen by updateBannerColor and
    // updateBannerTextColor.
    acknowledgedMandatoryVersion = info.latestVersion;
    rebuild();
}

QCoro::Task<> HomePageState::showUpdateDetails(UpdateInfo info)
{
    if (!mounted)
        co_return;
    const LifetimeToken life = lifetime.token();
    auto showing = openDialog(QStringLiteral("updateDetails"), {
                                                                   {QStringLiteral("serverTitle"), info.title},
                                                                   {QStringLiteral("serverMessage"), info.message},
                                                                   {QStringLiteral("latestVersion"), info.latestVersion},
                                                                   {QStringLiteral("downloadUrl"), info.downloadUrl},
                                                               });
    const QVariant answer = co_await std::move(showing);
    // Only the "openSite" answer opens the download address; any other close does nothing.
    if (!life.alive() || answer.toString() != QLatin1String("openSite"))
        co_return;
    auto opening = openExternalUrl(info.downloadUrl);
    co_await std::move(opening);
}

void HomePageState::openUpdateDetails()
{
    if (updateInfo)
        startDetached(showUpdateDetails(*updateInfo), QStringLiteral("Update details dialog"));
}

void HomePageState::dismissUpdateBanner()
{
    // Mandatory banners cannot be dismissed; only optional ones record the dismissed version.
    if (!updateInfo || updateInfo->mandatory)
        return;
    dismissedOptionalVersion = updateInfo->latestVersion;
    updateInfo.reset();
    rebuild();
}

QString HomePageState::updateBannerTextKey() const
{
    if (!updateInfo)
        return {};
    return updateInfo->mandatory ? QStringLiteral("mandatoryUpdateBanner") : QStringLiteral("updateBannerOptional");
}

QVariantMap HomePageState::updateBannerParams() const
{
    if (!updateInfo)
        return {};
    // Shows the version without its build suffix, or "unknown" while the version is unresolved.
    const QString current = hasResolvedAppVersion() ? splitVersion(*appVersion).first : QStringLiteral("unknown");
    return {{QStringLiteral("version"), updateInfo->latestVersion}, {QStringLiteral("currentVersion"), current}};
}

QString HomePageState::updateBannerColor() const
{
    if (!updateInfo)
        return {};
    if (!updateInfo->mandatory)
        return QStringLiteral("#03a9f4");
    // A mandatory banner changes background once its version has been acknowledged; optional
    // banners always use one color.
    return acknowledgedMandatoryVersion == updateInfo->latestVersion ? QStringLiteral("#f44336")
                                                                     : QStringLiteral("#ff9800");
}

QString HomePageState::updateBannerTextColor() const
{
    if (!updateInfo)
        return {};
    const bool acknowledged = updateInfo->mandatory && acknowledgedMandatoryVersion == updateInfo->latestVersion;
    return acknowledged ? QStringLiteral("#000000") : QStringLiteral("#ffffff");
}

void HomePageState::trackAppOpenOnce()
{
    // The flag is set only after the version resolves, so a call made too early can still track
    // later.
    if (appOpenTracked || !hasResolvedAppVersion())
        return;
    appOpenTracked = true;
    trackUsageEvent(QStringLiteral("app_open"), QStringLiteral("home"));
}

void HomePageState::trackUsageEvent(QString event, QString screen, UsageEventOptions options)
{
    if (!hasResolvedAppVersion() || !services.usage)
        return;
    // An explicit device in the options wins over the currently selected one.
    const std::optional<Device> device = options.device ? options.device : selectedDevice;
    const auto [version, build] = splitVersion(*appVersion);
    // With no error pointer the default, empty error fields are sent.
    const AnalyticsErrorInfo error = buildAnalyticsErrorInfo(options.error, options.stackTrace);

    UsageEvent values;
    values.event = std::move(event);
    values.appVersion = version;
    values.build = build;
    values.screen = std::move(screen);
    values.result = options.result;
    values.detectedAuthor = options.detectedAuthor;
    values.durationMs = options.durationMs;
    values.errorType = error.type;
    values.errorMessage = error.message;
    values.errorStack = error.stack;
    values.errorCode = error.code;
    values.errorContext = error.context;
    if (device) {
        values.deviceConnectionType = connectionTypeName(device->connectionType);
        values.deviceId = device->id;
        values.deviceName = device->name;
    }
    values.extra = std::move(options.extra);
    values.lang = systemLanguageTag();
    values.osVersion = QSysInfo::prettyProductName();
    // The UI mode is reported from smartMode as "smart" or "nerd".
    values.uiMode = smartMode ? QStringLiteral("smart") : QStringLiteral("nerd");
    services.usage->logEvent(std::move(values));
}

AnalyticsErrorInfo HomePageState::buildAnalyticsErrorInfo(std::exception_ptr error, std::optional<QString> stackTrace)
{
    AnalyticsErrorInfo info;
    if (!error)
        return info;
    try {
        // Rethrowing lets the catch clauses below dispatch on the stored exception's type; the
        // specific types are tried before std::exception.
        std::rethrow_exception(error);
    } catch (const ProcessError &processError) {
        info.code = processError.errorCode();
        info.context = processError.executable();
        info.message = processError.text();
        info.type = demangledTypeName(typeid(processError));
    } catch (const FileSystemError &fileError) {
        // The code is filled only when the file error carries an OS error code.
        if (fileError.osErrorCode())
            info.code = *fileError.osErrorCode();
        info.context = fileError.path();
        info.message = fileError.text();
        info.type = demangledTypeName(typeid(fileError));
    } catch (const std::exception &other) {
        info.message = errorText(other);
        info.type = demangledTypeName(typeid(other));
    } catch (...) {
        info.message = QStringLiteral("Unknown error");
        info.type = QStringLiteral("unknown");
    }
    // The stack trace is attached whatever the error type, including unknown ones.
    if (stackTrace)
        info.stack = *stackTrace;
    return info;
}

bool HomePageState::isDownloadUrl(const QString &url)
{
    // A case-insensitive substring test, so a path such as "/Downloads/" matches.
    return url.toLower().contains(QLatin1String("download"));
}

QCoro::Task<> HomePageState::openExternalUrl(QString url)
{
    // Before a download link opens, the adb server is stopped if idle, detached so the opening is
    // not delayed.
    if (isDownloadUrl(url) && services.adb)
        startDetached(services.adb->shutdownServerIfIdle(), QStringLiteral("adb idle shutdown"));
    // Only absolute http and https addresses with a host are opened; failures are ignored.
    quorvix::openExternalUrl(QUrl(url.trimmed(), QUrl::StrictMode));
    co_return;
}

void HomePageState::openExternalLink(const QString &url)
{
    // Lets non-coroutine callers open a link without awaiting it.
    startDetached(openExternalUrl(url), QStringLiteral("Opening a link"));
}

} // namespace quorvix
