// Loading a device with 300 missions through the fake adb serving a folder tree, against
// the same adb runs replayed back to back (the floor the catalogue cannot beat).
#include "bench_adb_folder_device.h"
#include "core/process_runner.h"
#include "services/adb_test_fixture.h"
#include "services/mission_service.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

#include <benchmark/benchmark.h>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

constexpr int kMissions = bench::AdbFolderDevice::kMissions;

void BM_LoadMissions300(benchmark::State &state)
{
    bench::AdbFolderDevice setup;
    QList<QStringList> recorded;
    for (auto _ : state) {
        MissionService::resetForTests();
        setup.tools.clearCalls(QStringLiteral("platform-tools/adb"));
        AdbTransport transport;
        MissionService service(transport, {});
        auto missions = await(service.loadMissionsForDevice(kAdb), 600000);
        benchmark::DoNotOptimize(missions);
        recorded = setup.tools.argvs(QStringLiteral("platform-tools/adb"));
    }
    state.counters["adb_runs"] = double(recorded.size());
    state.counters["runs_per_mission"] = double(recorded.size()) / kMissions;
}

QCoro::Task<> replay(QString program, QList<QStringList> runs, QProcessEnvironment env)
{
    for (const QStringList &args : runs) {
        ProcessRequest request{program, args};
        request.environment = env;
        auto result = co_await runProcess(request);
        benchmark::DoNotOptimize(result.exitCode);
    }
}

void BM_ReplayBareAdbRuns(benchmark::State &state)
{
    bench::AdbFolderDevice setup;
    {
        AdbTransport transport;
        MissionService service(transport, {});
        await(service.loadMissionsForDevice(kAdb), 600000);
    }
    const auto runs = setup.tools.argvs(QStringLiteral("platform-tools/adb"));
    for (auto _ : state)
        await(replay(setup.adbPath, runs, setup.fx.platform().environment), 600000);
    state.counters["adb_runs"] = double(runs.size());
}

} // namespace

BENCHMARK(BM_LoadMissions300)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReplayBareAdbRuns)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
