#include "ui/home/home_page_state.h"

// Stubs: each records its call and completes with nothing.

namespace quorvix {

QCoro::Task<> HomePageState::loadMissionsForSelectedDevice(bool)
{
    recordStubCall(QStringLiteral("loadMissionsForSelectedDevice"));
    co_return;
}

MissionService * HomePageState::missionServiceForDevice(const Device &) const
{
    recordStubCall(QStringLiteral("missionServiceForDevice"));
    return nullptr;
}

void HomePageState::startMissionWaypointBackground(Device)
{
    recordStubCall(QStringLiteral("startMissionWaypointBackground"));
}

QCoro::Task<> HomePageState::runMissionWaypointBackground(Device, MissionService *, int)
{
    recordStubCall(QStringLiteral("runMissionWaypointBackground"));
    co_return;
}

void HomePageState::upsertDeviceMission(Mission, bool)
{
    recordStubCall(QStringLiteral("upsertDeviceMission"));
}

int HomePageState::compareDeviceMissions(const Mission &, const Mission &)
{
    return int{};
}

void HomePageState::pauseDeviceBackgroundFetches()
{
    recordStubCall(QStringLiteral("pauseDeviceBackgroundFetches"));
}

void HomePageState::pauseMissionWaypointBackground()
{
    recordStubCall(QStringLiteral("pauseMissionWaypointBackground"));
}

void HomePageState::resumeMissionWaypointBackgroundForSelectedDevice()
{
    recordStubCall(QStringLiteral("resumeMissionWaypointBackgroundForSelectedDevice"));
}

} // namespace quorvix
