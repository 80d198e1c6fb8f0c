// Loading a device with 300 (and 5,000) missions through the fake adb serving a folder tree,
// against the floor no listing of such a device can beat: one adb run that lists the waypoint
// folder and one exec-out that streams every mission's KMZ, both through the runner; and the
// load's own adb runs replayed back to back (what the catalogue adds over its runs). The peak
// memory of the process during a load is reported beside.
#include "bench_adb_folder_device.h"
#include "bench_main.h"
#include "bench_rounds.h"
#include "core/process_runner.h"
#include "services/adb/adb_output.h"
#include "services/adb/adb_test_fixture.h"
#include "services/missions/mission_service.h"
#include "support/mission_fixtures.h"
#include "support/peak_memory.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <benchmark/benchmark.h>


using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;
using namespace quorvix::bench;

namespace {

using Setup = quorvix::test::bench::AdbFolderDevice;

double loadMs(Setup &setup, QList<QStringList> *recorded, double *peakMiB = nullptr)
{
    MissionService::resetForTests();
    const bool measured = peakMiB && resetPeakMemory();
    const double before = peakMemoryMiB();
    setup.tools.clearCalls(QStringLiteral("platform-tools/adb"));
    QElapsedTimer timer;
    timer.start();
    {
        AdbTransport transport;
        MissionService service(transport, {});
        auto missions = await(service.loadMissionsForDevice(kAdb), 600000);
        benchmark::DoNotOptimize(missions);
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    if (measured)
        *peakMiB = peakMemoryMiB() - before;
    if (recorded)
        *recorded = setup.tools.argvs(QStringLiteral("platform-tools/adb"));
    return ms;
}

QCoro::Task<> replay(QString program, QList<QStringList> runs, QProcessEnvironment env)
{
    for (const QStringList &args : runs) {
        ProcessRequest request{program, args};
        request.environment = env;
        request.timeout = std::chrono::milliseconds(12000);
        auto result = co_await runProcess(request);
        benchmark::DoNotOptimize(result.exitCode);
    }
}

double runnerReplayMs(const QString &program, const QList<QStringList> &runs, const QProcessEnvironment &env)
{
    QElapsedTimer timer;
    timer.start();
    await(replay(program, runs, env), 600000);
    return timer.nsecsElapsed() / 1e6;
}

// The floor: "ls" of the waypoint folder, then one exec-out "cat" of every KMZ.
QList<QStringList> floorRuns(int missions)
{
    QStringList cat{QStringLiteral("cat")};
    for (int i = 0; i < missions; ++i)
        cat << Setup::kmzPath(i);
    return {{QStringLiteral("-s"), kAdb.id, QStringLiteral("shell"), QStringLiteral("ls ") + adb::shellQuote(kV5Lower)},
            QStringList{QStringLiteral("-s"), kAdb.id, QStringLiteral("exec-out")} + cat};
}

// Rounds of: the catalogue load, the floor, and the runner replaying the load's adb runs back
// to back, the order turning every round. The argument is the number of missions.
void BM_LoadMissionsVsFloor(benchmark::State &state)
{
    const int missions = int(state.range(0));
    Setup setup(missions);
    QList<QStringList> runs;
    double peak = 0;
    loadMs(setup, &runs, &peak);
    const QList<QStringList> floor = floorRuns(missions);
    const QProcessEnvironment env = setup.fx.platform().environment;
    Rounds rounds;
    int turn = 0;
    for (auto _ : state) {
        for (int step = 0; step < 3; ++step) {
            switch ((turn + step) % 3) {
            case 0:
                rounds.add("load_ms", loadMs(setup, nullptr, &peak));
                rounds.add("load_peak_mib", peak);
                break;
            case 1:
                rounds.add("floor_ms", runnerReplayMs(setup.adbPath, floor, env));
                break;
            default:
                rounds.add("runner_replay_ms", runnerReplayMs(setup.adbPath, runs, env));
                break;
            }
        }
        ++turn;
        setup.fx.clearLines();
    }
    state.counters["adb_runs"] = double(runs.size());
    state.counters["runs_per_mission"] = double(runs.size()) / missions;
    rounds.report(state, {{"load_ms", "floor_ms"}, {"load_ms", "runner_replay_ms"}});
}

// The load alone, for a profiler (perf record / callgrind) to attribute the parent's CPU.
void BM_LoadMissions300(benchmark::State &state)
{
    Setup setup;
    for (auto _ : state) {
        loadMs(setup, nullptr);
        setup.fx.clearLines();
    }
}

} // namespace

BENCHMARK(BM_LoadMissionsVsFloor)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_LoadMissionsVsFloor)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadMissions300)->Unit(benchmark::kMillisecond)->Iterations(3);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
