// The home screen's device refresh and mission load of a phone with 300 missions, through
// the fake adb serving a folder tree, against the catalogue's own load of the same phone.
// Both sides run interleaved, round after round, in one process; each run is also probed
// with a 1 ms timer for the largest gap between its ticks (how long the UI loop stalls).
#include "bench_adb_folder_device.h"
#include "bench_loop_probe.h"
#include "services/mission_service.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <vector>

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
    HomeServices services;
    services.transports = {{ConnectionType::adb, &transport}};
    services.debugLog = [](const QString &) {};
    HomePageState state(std::move(services));
    state.missionServices[ConnectionType::adb] = state.services.missionServiceFactory(
        ConnectionType::adb, transport, [&state](const QString &line) { state.log(line); });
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

double minOf(std::vector<double> values)
{
    return *std::min_element(values.begin(), values.end());
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_WorkflowAgainstCatalogue(benchmark::State &state)
{
    test::bench::AdbFolderDevice setup;
    const int rounds = int(state.range(0));
    std::vector<double> workflowMs, catalogueMs, ratios, workflowGap, catalogueGap, gapDelta;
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
            workflowMs.push_back(workflow.ms);
            catalogueMs.push_back(catalogue.ms);
            ratios.push_back(workflow.ms / catalogue.ms);
            workflowGap.push_back(workflow.largestGapMs);
            catalogueGap.push_back(catalogue.largestGapMs);
            gapDelta.push_back(workflow.largestGapMs - catalogue.largestGapMs);
        }
    }
    state.counters["workflow_ms_min"] = minOf(workflowMs);
    state.counters["workflow_ms_median"] = medianOf(workflowMs);
    state.counters["catalogue_ms_min"] = minOf(catalogueMs);
    state.counters["catalogue_ms_median"] = medianOf(catalogueMs);
    state.counters["ratio_min"] = minOf(ratios);
    state.counters["ratio_median"] = medianOf(ratios);
    state.counters["ratio_of_mins"] = minOf(workflowMs) / minOf(catalogueMs);
    state.counters["gap_workflow_ms_min"] = minOf(workflowGap);
    state.counters["gap_workflow_ms_median"] = medianOf(workflowGap);
    state.counters["gap_catalogue_ms_min"] = minOf(catalogueGap);
    state.counters["gap_catalogue_ms_median"] = medianOf(catalogueGap);
    state.counters["gap_delta_ms_median"] = medianOf(gapDelta);
}

} // namespace

BENCHMARK(BM_WorkflowAgainstCatalogue)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
