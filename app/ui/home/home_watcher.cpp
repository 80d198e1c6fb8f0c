#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

void HomePageState::startAutoDeviceRefreshWatcher()
{
    recordStubCall(QStringLiteral("startAutoDeviceRefreshWatcher"));
}

QCoro::Task<> HomePageState::runAutoDeviceRefreshTick()
{
    recordStubCall(QStringLiteral("runAutoDeviceRefreshTick"));
    co_return;
}

QCoro::Task<QString> HomePageState::buildConnectedDevicesSignatureFromTransports()
{
    recordStubCall(QStringLiteral("buildConnectedDevicesSignatureFromTransports"));
    co_return QString{};
}

QString HomePageState::describeSignatureDiff(const QString &, const QString &)
{
    return QString{};
}

void HomePageState::onAppLifecycleStateChanged(AppLifecycleState)
{
    recordStubCall(QStringLiteral("onAppLifecycleStateChanged"));
}

void HomePageState::markUserActivity()
{
    recordStubCall(QStringLiteral("markUserActivity"));
}

QCoro::Task<> HomePageState::onRefreshPressed()
{
    recordStubCall(QStringLiteral("onRefreshPressed"));
    co_return;
}

void HomePageState::trackRapidRefreshesAndWarnIfNeeded()
{
    recordStubCall(QStringLiteral("trackRapidRefreshesAndWarnIfNeeded"));
}

} // namespace quorvix
