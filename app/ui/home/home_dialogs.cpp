#include "ui/home/home_page_state.h"
#include "windows/apple_support/apple_support_models.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

namespace {

// true, false, or nothing for a dialog closed without an answer.
std::optional<bool> yesNo(const QVariant &answer)
{
    if (!answer.isValid() || answer.isNull())
        return std::nullopt;
    return answer.toBool();
}

} // namespace

// The transfer and gate dialogs open through the dialog host by kind; the screen draws
// them and answers. Their preview loads start here so that the cards fill in.
QCoro::Task<std::optional<bool>> HomePageState::confirmOverwriteDialog(Mission target, LocalMission local)
{
    loadPreview(target);
    loadLocalPreview(local);
    auto asking = openDialog(QStringLiteral("confirmOverwrite"),
                             {{QStringLiteral("targetUuid"), target.uuid},
                              {QStringLiteral("targetMissionPath"), target.missionPath},
                              {QStringLiteral("localPath"), local.path},
                              {QStringLiteral("localFileName"), local.fileName}});
    const QVariant answer = co_await std::move(asking);
    co_return yesNo(answer);
}

QCoro::Task<std::optional<bool>> HomePageState::confirmDeleteLocalDialog(LocalMission mission)
{
    auto asking = confirmSinglePreviewDialog(loadLocalPreview(mission), QStringLiteral("confirmDeleteLocalMission"),
                                             QStringLiteral("local"), QStringLiteral("deleteLocalMissionTitle"));
    const std::optional<bool> answer = co_await std::move(asking);
    co_return answer;
}

QCoro::Task<std::optional<bool>> HomePageState::confirmSinglePreviewDialog(PendingBytes, QString message,
                                                                           QString caption, QString title)
{
    auto asking = openDialog(QStringLiteral("confirmSinglePreview"), {{QStringLiteral("message"), message},
                                                                      {QStringLiteral("caption"), caption},
                                                                      {QStringLiteral("title"), title}});
    const QVariant answer = co_await std::move(asking);
    co_return yesNo(answer);
}

QCoro::Task<std::optional<ExistingFileAction>> HomePageState::showExistingFileChoiceDialog(QString path)
{
    auto asking = openDialog(QStringLiteral("existingFileChoice"), {{QStringLiteral("path"), path}});
    const QVariant answer = co_await std::move(asking);
    const QString word = answer.toString();
    if (word == QLatin1String("overwrite"))
        co_return ExistingFileAction::overwrite;
    if (word == QLatin1String("add"))
        co_return ExistingFileAction::add;
    if (word == QLatin1String("cancel"))
        co_return ExistingFileAction::cancel;
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> HomePageState::showMandatoryUpdateTransferDialog(int seconds, QString link)
{
    auto asking = openDialog(QStringLiteral("mandatoryUpdateTransfer"),
                             {{QStringLiteral("seconds"), seconds}, {QStringLiteral("link"), link}});
    const QVariant answer = co_await std::move(asking);
    co_return yesNo(answer);
}

QCoro::Task<std::optional<bool>> HomePageState::showNonQuorvAuthorWarningDialog(int count)
{
    auto asking = openDialog(QStringLiteral("nonQuorvAuthorWarning"),
                             {{QStringLiteral("count"), count}, {QStringLiteral("seconds"), count > 19 ? 3 : 0}});
    const QVariant answer = co_await std::move(asking);
    co_return yesNo(answer);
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

QCoro::Task<> HomePageState::showLocalMissionDetails(LocalMission)
{
    recordStubCall(QStringLiteral("showLocalMissionDetails"));
    co_return;
}

QCoro::Task<> HomePageState::showDeviceMissionDetails(Mission)
{
    recordStubCall(QStringLiteral("showDeviceMissionDetails"));
    co_return;
}

} // namespace quorvix
