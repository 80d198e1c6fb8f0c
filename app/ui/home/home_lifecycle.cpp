#include "ui/home/home_page_state.h"

namespace quorvix {

void HomePageState::initState()
{
    recordStubCall(QStringLiteral("initState"));
}

QCoro::Task<> HomePageState::initialize()
{
    recordStubCall(QStringLiteral("initialize"));
    co_return;
}

void HomePageState::dispose()
{
    recordStubCall(QStringLiteral("dispose"));
}

void HomePageState::attachWindow(QWindow *)
{
    recordStubCall(QStringLiteral("attachWindow"));
}

QCoro::Task<QVariant> HomePageState::handleNativeAppMethodCall(QString, QVariant)
{
    recordStubCall(QStringLiteral("handleNativeAppMethodCall"));
    co_return QVariant{};
}

QCoro::Task<> HomePageState::closeTopMissionDetailsDialogIfOpen()
{
    recordStubCall(QStringLiteral("closeTopMissionDetailsDialogIfOpen"));
    co_return;
}

QCoro::Task<> HomePageState::syncMissionDetailsOpenStateToNative()
{
    recordStubCall(QStringLiteral("syncMissionDetailsOpenStateToNative"));
    co_return;
}

QCoro::Task<> HomePageState::showNativeAboutPanel()
{
    recordStubCall(QStringLiteral("showNativeAboutPanel"));
    co_return;
}

void HomePageState::startRelativeTimeRefresh()
{
    recordStubCall(QStringLiteral("startRelativeTimeRefresh"));
}

QCoro::Task<bool> HomePageState::onExitRequested()
{
    recordStubCall(QStringLiteral("onExitRequested"));
    co_return bool{};
}

} // namespace quorvix
