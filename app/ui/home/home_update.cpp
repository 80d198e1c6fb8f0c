#include "ui/home/home_page_state.h"

namespace quorvix {

QCoro::Task<> HomePageState::resolveAppVersionWithRetry()
{
    recordStubCall(QStringLiteral("resolveAppVersionWithRetry"));
    co_return;
}

bool HomePageState::loadAppVersion()
{
    recordStubCall(QStringLiteral("loadAppVersion"));
    return bool{};
}

bool HomePageState::hasResolvedAppVersion() const
{
    recordStubCall(QStringLiteral("hasResolvedAppVersion"));
    return bool{};
}

QCoro::Task<> HomePageState::checkForUpdates()
{
    recordStubCall(QStringLiteral("checkForUpdates"));
    co_return;
}

void HomePageState::startUpdateChecks()
{
    recordStubCall(QStringLiteral("startUpdateChecks"));
}

QCoro::Task<> HomePageState::showMandatoryUpdateDialog(UpdateInfo)
{
    recordStubCall(QStringLiteral("showMandatoryUpdateDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showUpdateDetails(UpdateInfo)
{
    recordStubCall(QStringLiteral("showUpdateDetails"));
    co_return;
}

void HomePageState::openUpdateDetails()
{
    recordStubCall(QStringLiteral("openUpdateDetails"));
}

void HomePageState::dismissUpdateBanner()
{
    recordStubCall(QStringLiteral("dismissUpdateBanner"));
}

void HomePageState::trackAppOpenOnce()
{
    recordStubCall(QStringLiteral("trackAppOpenOnce"));
}

void HomePageState::trackUsageEvent(QString, QString, UsageEventOptions)
{
    recordStubCall(QStringLiteral("trackUsageEvent"));
}

AnalyticsErrorInfo HomePageState::buildAnalyticsErrorInfo(std::exception_ptr, std::optional<QString>)
{
    return AnalyticsErrorInfo{};
}

QCoro::Task<> HomePageState::openExternalUrl(QString)
{
    recordStubCall(QStringLiteral("openExternalUrl"));
    co_return;
}

void HomePageState::openExternalLink(const QString &)
{
    recordStubCall(QStringLiteral("openExternalLink"));
}

bool HomePageState::isDownloadUrl(const QString &)
{
    return bool{};
}

} // namespace quorvix
