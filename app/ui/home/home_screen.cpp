#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

bool HomePageState::showSelectedConnectedIndicator() const
{
    recordStubCall(QStringLiteral("showSelectedConnectedIndicator"));
    return bool{};
}

bool HomePageState::showSelectedMtpUnreadableIndicator() const
{
    recordStubCall(QStringLiteral("showSelectedMtpUnreadableIndicator"));
    return bool{};
}

bool HomePageState::showDjiFlyStateIndicator() const
{
    recordStubCall(QStringLiteral("showDjiFlyStateIndicator"));
    return bool{};
}

QString HomePageState::selectedConnectedTooltip() const
{
    recordStubCall(QStringLiteral("selectedConnectedTooltip"));
    return QString{};
}

QString HomePageState::deviceLabel(const Device &) const
{
    recordStubCall(QStringLiteral("deviceLabel"));
    return QString{};
}

QString HomePageState::deviceSmartLabel(const Device &) const
{
    recordStubCall(QStringLiteral("deviceSmartLabel"));
    return QString{};
}

std::optional<Device> HomePageState::dropdownSelectedDevice(const QList<Device> &) const
{
    recordStubCall(QStringLiteral("dropdownSelectedDevice"));
    return std::optional<Device>{};
}

QCoro::Task<> HomePageState::showMissionContextMenu(Mission, QPointF)
{
    recordStubCall(QStringLiteral("showMissionContextMenu"));
    co_return;
}

QCoro::Task<> HomePageState::showLocalMissionContextMenu(LocalMission, QPointF)
{
    recordStubCall(QStringLiteral("showLocalMissionContextMenu"));
    co_return;
}

QString HomePageState::formatDate(const QDateTime &) const
{
    recordStubCall(QStringLiteral("formatDate"));
    return QString{};
}

QString HomePageState::formatDateTimeExact(const QDateTime &) const
{
    recordStubCall(QStringLiteral("formatDateTimeExact"));
    return QString{};
}

} // namespace quorvix
