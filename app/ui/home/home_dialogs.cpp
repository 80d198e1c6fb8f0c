#include "ui/home/home_page_state.h"
#include "windows/apple_support/apple_support_models.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

QCoro::Task<std::optional<bool>> HomePageState::confirmOverwriteDialog(Mission, LocalMission)
{
    recordStubCall(QStringLiteral("confirmOverwriteDialog"));
    co_return std::optional<bool>{};
}

QCoro::Task<std::optional<bool>> HomePageState::confirmDeleteLocalDialog(LocalMission)
{
    recordStubCall(QStringLiteral("confirmDeleteLocalDialog"));
    co_return std::optional<bool>{};
}

QCoro::Task<std::optional<bool>> HomePageState::confirmSinglePreviewDialog(PendingBytes, QString, QString, QString)
{
    recordStubCall(QStringLiteral("confirmSinglePreviewDialog"));
    co_return std::optional<bool>{};
}

QCoro::Task<std::optional<ExistingFileAction>> HomePageState::showExistingFileChoiceDialog(QString)
{
    recordStubCall(QStringLiteral("showExistingFileChoiceDialog"));
    co_return std::optional<ExistingFileAction>{};
}

QCoro::Task<std::optional<bool>> HomePageState::showMandatoryUpdateTransferDialog(int, QString)
{
    recordStubCall(QStringLiteral("showMandatoryUpdateTransferDialog"));
    co_return std::optional<bool>{};
}

QCoro::Task<std::optional<bool>> HomePageState::showNonQuorvAuthorWarningDialog(int)
{
    recordStubCall(QStringLiteral("showNonQuorvAuthorWarningDialog"));
    co_return std::optional<bool>{};
}

QCoro::Task<> HomePageState::showMtpModeHintDialog()
{
    recordStubCall(QStringLiteral("showMtpModeHintDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showMtpUnreadableHintDialog()
{
    recordStubCall(QStringLiteral("showMtpUnreadableHintDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showDjiRcMtpUnsupportedDialog()
{
    recordStubCall(QStringLiteral("showDjiRcMtpUnsupportedDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showSelectedMtpReadabilityInfo()
{
    recordStubCall(QStringLiteral("showSelectedMtpReadabilityInfo"));
    co_return;
}

QCoro::Task<> HomePageState::showMtpReadabilityWarningForDevice(Device)
{
    recordStubCall(QStringLiteral("showMtpReadabilityWarningForDevice"));
    co_return;
}

QCoro::Task<> HomePageState::showIosToolsMissingDialog()
{
    recordStubCall(QStringLiteral("showIosToolsMissingDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showIosDriverMissingDialog()
{
    recordStubCall(QStringLiteral("showIosDriverMissingDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showIosDriverSetupResultDialog(AppleSupportSetupResult)
{
    recordStubCall(QStringLiteral("showIosDriverSetupResultDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showDjiFlyStateDialog()
{
    recordStubCall(QStringLiteral("showDjiFlyStateDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showConnectionHelpDialog()
{
    recordStubCall(QStringLiteral("showConnectionHelpDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showWindowsAboutDialog()
{
    recordStubCall(QStringLiteral("showWindowsAboutDialog"));
    co_return;
}

QCoro::Task<> HomePageState::showChangeLogDialog()
{
    recordStubCall(QStringLiteral("showChangeLogDialog"));
    co_return;
}

} // namespace quorvix
