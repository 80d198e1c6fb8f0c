#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

QCoro::Task<> HomePageState::sendSelectedLocalMissionToDevice()
{
    recordStubCall(QStringLiteral("sendSelectedLocalMissionToDevice"));
    co_return;
}

QCoro::Task<> HomePageState::sendLocalMissionToSelectedDevice(LocalMission)
{
    recordStubCall(QStringLiteral("sendLocalMissionToSelectedDevice"));
    co_return;
}

QCoro::Task<MandatoryUpdateGateResult> HomePageState::ensureMandatoryUpdateTransferAccepted()
{
    recordStubCall(QStringLiteral("ensureMandatoryUpdateTransferAccepted"));
    co_return MandatoryUpdateGateResult{};
}

QCoro::Task<AuthorGateResult> HomePageState::ensureQuorvAuthorWarningAccepted(LocalMission)
{
    recordStubCall(QStringLiteral("ensureQuorvAuthorWarningAccepted"));
    co_return AuthorGateResult{};
}

QCoro::Task<KmzAuthorInspection> HomePageState::inspectKmzAuthor(QString)
{
    recordStubCall(QStringLiteral("inspectKmzAuthor"));
    co_return KmzAuthorInspection{};
}

QCoro::Task<> HomePageState::initMandatoryUpdateTransferCounter()
{
    recordStubCall(QStringLiteral("initMandatoryUpdateTransferCounter"));
    co_return;
}

QCoro::Task<> HomePageState::initNonQuorvTransferCounter()
{
    recordStubCall(QStringLiteral("initNonQuorvTransferCounter"));
    co_return;
}

QCoro::Task<> HomePageState::incrementMandatoryUpdateTransferCounter()
{
    recordStubCall(QStringLiteral("incrementMandatoryUpdateTransferCounter"));
    co_return;
}

QCoro::Task<> HomePageState::incrementNonQuorvTransferCounter()
{
    recordStubCall(QStringLiteral("incrementNonQuorvTransferCounter"));
    co_return;
}

QCoro::Task<> HomePageState::refreshSingleDeviceMission(Device, Mission)
{
    recordStubCall(QStringLiteral("refreshSingleDeviceMission"));
    co_return;
}

bool HomePageState::isLikelyMtpDeviceLostError(const QString &)
{
    return bool{};
}

QString HomePageState::extensionFromPath(const QString &)
{
    return QString{};
}

QString HomePageState::waypointRootFromMission(const Mission &)
{
    return QString{};
}

} // namespace quorvix
