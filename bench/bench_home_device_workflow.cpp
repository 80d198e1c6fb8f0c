// The home screen's device refresh and mission load of a phone with 300 missions, through
// the fake adb serving a folder tree, against the catalogue's own load of the same phone.
// Both sides run interleaved, round after round, in one process; each run is also probed
// with a 1 ms timer for the largest gap between its ticks (how long the UI loop stalls).
#include "bench_adb_folder_device.h"
#include "bench_loop_probe.h"
#include "bench_main.h"
#include "bench_rounds.h"
#include "services/missions/mission_service.h"
#include "support/home_fakes.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

using Run = quorvix::bench::ProbedRun;
using quorvix::bench::probeLoop;

Run workflowRun()
{
    MissionService::resetForTests();
    AdbTransport transport;
    const std::unique_ptr<HomePageState> home = homeStateOver(ConnectionType::adb, transport);
    HomePageState &state = *home;
    const Run run = probeLoop([&state] { await(state.refreshDevices(), 600000); });
    if (state.deviceMissions.size() != test::bench::AdbFolderDevice::kMissions)
        qFatal("workflow loaded %lld missions", qlonglong(state.deviceMissions.size()));
    // The DJI Fly check that the refresh left running ends before the next run starts.
    spinUntil([&state] { return state.djiFlyAdbSerial || state.djiFlyState != DjiFlyCheckState::hidden; }, 60000);
    return run;
}

Run catalogueRun()
{
    MissionService::resetForTests();
    AdbTransport transport;
    MissionService service(transport, {});
    return probeLoop([&service] {
        auto missions = await(service.loadMissionsForDevice(kAdb), 600000);
        benchmark::DoNotOptimize(missions);
    });
}

void BM_WorkflowAgainstCatalogue(benchmark::State &state)
{
    test::bench::AdbFolderDevice setup;
    const int rounds = int(state.range(0));
    quorvix::bench::Rounds values;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // Alternate which side goes first, so a trend in the machine's load hits both.
            Run workflow, catalogue;
            if (round % 2 == 0) {
                workflow = workflowRun();
                catalogue = catalogueRun();
            } else {
                catalogue = catalogueRun();
                workflow = workflowRun();
            }
            values.add("workflow_ms", workflow.ms);
            values.add("catalogue_ms", catalogue.ms);
            values.add("ratio", workflow.ms / catalogue.ms);
            values.add("gap_workflow_ms", workflow.largestGapMs);
            values.add("gap_catalogue_ms", catalogue.largestGapMs);
            values.add("gap_delta_ms", workflow.largestGapMs - catalogue.largestGapMs);
        }
    }
    values.report(state, {{"workflow_ms", "catalogue_ms"}});
}

} // namespace

BENCHMARK(BM_WorkflowAgainstCatalogue)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(1);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
