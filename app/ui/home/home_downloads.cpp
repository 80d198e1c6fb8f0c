#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

QCoro::Task<> HomePageState::downloadMissionKmz(Mission)
{
    recordStubCall(QStringLiteral("downloadMissionKmz"));
    co_return;
}

QCoro::Task<> HomePageState::sendSelectedDeviceMissionToLocalMissionsAdd()
{
    recordStubCall(QStringLiteral("sendSelectedDeviceMissionToLocalMissionsAdd"));
    co_return;
}

QCoro::Task<std::optional<QString>> HomePageState::resolveKmzDownloadPath(QString)
{
    recordStubCall(QStringLiteral("resolveKmzDownloadPath"));
    co_return std::optional<QString>{};
}

QCoro::Task<> HomePageState::normalizeDownloadedKmzAuthorIfNeeded(QString)
{
    recordStubCall(QStringLiteral("normalizeDownloadedKmzAuthorIfNeeded"));
    co_return;
}

QCoro::Task<> HomePageState::downloadMissionPreview(Mission)
{
    recordStubCall(QStringLiteral("downloadMissionPreview"));
    co_return;
}

QString HomePageState::detectImageExtension(const QByteArray &)
{
    return QString{};
}

QCoro::Task<> HomePageState::downloadLocalMissionPreview(LocalMission)
{
    recordStubCall(QStringLiteral("downloadLocalMissionPreview"));
    co_return;
}

} // namespace quorvix
