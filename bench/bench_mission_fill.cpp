// The device list of the home screen with many missions, with the screen's model following
// every change: on a mounted phone, from the load until the waypoint filler has counted
// every mission; on an ADB phone, from the load until the counted list is shown. Each reports the whole time and the longest time the window's
// loop went without running (a 1 ms timer's largest gap), as min and median over the rounds.
// The fill should grow with the number of missions alone (1,500 in at most six times the
// time of 300), and no stall should reach 100 ms.
#include "bench_adb_folder_device.h"
#include "bench_loop_probe.h"
#include "bench_main.h"
#include "bench_rounds.h"
#include "services/adb/adb_transport.h"
#include "services/missions/mission_service.h"
#include "services/mtp/mtp_transport.h"
#include "support/home_fakes.h"
#include "support/mounted_phone.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"
#include "ui/home/home_view_model.h"

#include <QCoreApplication>

#include <functional>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace quorvix;
using namespace quorvix::test;

namespace {

int countedOf(const HomePageState &state)
{
    return int(std::count_if(state.deviceMissions.cbegin(), state.deviceMissions.cend(),
                             [](const Mission &mission) { return mission.waypointCount.has_value(); }));
}

void runRounds(benchmark::State &state, const std::function<quorvix::bench::ProbedRun()> &run)
{
    quorvix::bench::Rounds rounds;
    for (auto _ : state) {
        const quorvix::bench::ProbedRun round = run();
        rounds.add("total_ms", round.ms);
        rounds.add("longest_stall_ms", round.largestGapMs);
    }
    rounds.report(state, {});
}

// One round: a home screen over the transport loads the device's missions and, where the
// filler counts them after the load, waits until it counted every one.
quorvix::bench::ProbedRun loadRound(ConnectionType kind, DeviceTransport &transport, const Device &device, int missions,
                                    bool filled)
{
    MissionService::resetForTests();
    const std::unique_ptr<HomePageState> home = homeStateOver(kind, transport);
    HomeViewModel screen;
    screen.setState(home.get());
    home->selectedDevice = device;
    const quorvix::bench::ProbedRun run = quorvix::bench::probeLoop([&] {
        await(home->loadMissionsForSelectedDevice(), 600000);
        if (filled)
            spinUntil([&] { return countedOf(*home) == missions; }, 3600000);
    });
    if (countedOf(*home) != missions)
        qFatal("counted %d of %d missions", countedOf(*home), missions);
    home->dispose();
    return run;
}

void BM_MountFill(benchmark::State &state)
{
    const int missions = int(state.range(0));
    MountedPhone phone(missions);
    MtpTransport::resetForTests();
    MtpTransport::setPlatformForTests(phone.platform());
    runRounds(state, [&] {
        MtpTransport transport;
        return loadRound(ConnectionType::mtp, transport, phone.device(), missions, true);
    });
    MtpTransport::setPlatformForTests(std::nullopt);
}

void BM_AdbList(benchmark::State &state)
{
    const int missions = int(state.range(0));
    test::bench::AdbFolderDevice phone(missions);
    runRounds(state, [&] {
        AdbTransport transport;
        return loadRound(ConnectionType::adb, transport, missionfx::kAdb, missions, false);
    });
}

} // namespace

BENCHMARK(BM_MountFill)->Arg(300)->Arg(1500)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AdbList)->Arg(300)->Arg(1500)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
