#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

PendingBytes HomePageState::loadPreview(Mission)
{
    recordStubCall(QStringLiteral("loadPreview"));
    return PendingBytes{};
}

QCoro::Task<std::optional<QByteArray>> HomePageState::loadPreviewInternal(Device, Mission, QString, int)
{
    recordStubCall(QStringLiteral("loadPreviewInternal"));
    co_return std::optional<QByteArray>{};
}

void HomePageState::scheduleLazyPreviewRefresh(QString, std::optional<QByteArray>, Device, Mission, bool)
{
    recordStubCall(QStringLiteral("scheduleLazyPreviewRefresh"));
}

QCoro::Task<> HomePageState::runLazyPreviewRefresh(QString, std::optional<QByteArray>, Device, Mission, int)
{
    recordStubCall(QStringLiteral("runLazyPreviewRefresh"));
    co_return;
}

void HomePageState::triggerForcedLazyPreviewRefreshForMissions(Device, QList<Mission>)
{
    recordStubCall(QStringLiteral("triggerForcedLazyPreviewRefreshForMissions"));
}

QCoro::Task<> HomePageState::seedDevicePreviewCacheForMission(Device, Mission, std::optional<QByteArray>)
{
    recordStubCall(QStringLiteral("seedDevicePreviewCacheForMission"));
    co_return;
}

QCoro::Task<> HomePageState::invalidateDevicePreviewCacheForMission(Device, Mission)
{
    recordStubCall(QStringLiteral("invalidateDevicePreviewCacheForMission"));
    co_return;
}

PendingBytes HomePageState::loadLocalPreview(LocalMission)
{
    recordStubCall(QStringLiteral("loadLocalPreview"));
    return PendingBytes{};
}

QCoro::Task<std::optional<QByteArray>> HomePageState::loadLocalPreviewInternal(LocalMission)
{
    recordStubCall(QStringLiteral("loadLocalPreviewInternal"));
    co_return std::optional<QByteArray>{};
}

bool HomePageState::isLocalMissionStillCurrent(const QString &, const QString &) const
{
    recordStubCall(QStringLiteral("isLocalMissionStillCurrent"));
    return bool{};
}

QCoro::Task<std::optional<QByteArray>> HomePageState::runSerializedLocalPreviewRender(std::function<QCoro::Task<std::optional<QByteArray>>()>)
{
    recordStubCall(QStringLiteral("runSerializedLocalPreviewRender"));
    co_return std::optional<QByteArray>{};
}

QString HomePageState::localPreviewRuntimeCacheKey(const QString &, std::optional<QString>) const
{
    recordStubCall(QStringLiteral("localPreviewRuntimeCacheKey"));
    return QString{};
}

QString HomePageState::previewCacheNamespace() const
{
    recordStubCall(QStringLiteral("previewCacheNamespace"));
    return QString{};
}

QString HomePageState::devicePreviewCachePrefix(const Device &) const
{
    recordStubCall(QStringLiteral("devicePreviewCachePrefix"));
    return QString{};
}

QString HomePageState::deviceMissionPreviewCacheBaseKey(const Device &, const Mission &) const
{
    recordStubCall(QStringLiteral("deviceMissionPreviewCacheBaseKey"));
    return QString{};
}

QString HomePageState::deviceMissionPreviewCacheKey(const Device &, const Mission &) const
{
    recordStubCall(QStringLiteral("deviceMissionPreviewCacheKey"));
    return QString{};
}

QString HomePageState::stableCacheKey(const QString &)
{
    return QString{};
}

bool HomePageState::bytesEqual(const std::optional<QByteArray> &, const std::optional<QByteArray> &)
{
    return bool{};
}

QCoro::Task<> HomePageState::initPreviewDiskCacheDir()
{
    recordStubCall(QStringLiteral("initPreviewDiskCacheDir"));
    co_return;
}

QCoro::Task<> HomePageState::ensureSharedPreviewBackgroundCache(QString)
{
    recordStubCall(QStringLiteral("ensureSharedPreviewBackgroundCache"));
    co_return;
}

std::optional<QByteArray> HomePageState::loadBundledPreviewBackgroundPng()
{
    recordStubCall(QStringLiteral("loadBundledPreviewBackgroundPng"));
    return std::optional<QByteArray>{};
}

QCoro::Task<std::optional<QByteArray>> HomePageState::buildDevicePreviewBytesFromLocalKmz(LocalMission, QString)
{
    recordStubCall(QStringLiteral("buildDevicePreviewBytesFromLocalKmz"));
    co_return std::optional<QByteArray>{};
}

} // namespace quorvix
