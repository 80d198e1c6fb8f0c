// Loading a device with 300 missions through the fake adb serving a folder tree, against
// the same adb runs replayed back to back through the runner (the floor the catalogue
// cannot beat) and with bare posix_spawn (the floor the runner cannot beat).
#include "bench_adb_folder_device.h"
#include "bench_rounds.h"
#include "core/process_runner.h"
#include "services/adb_test_fixture.h"
#include "services/mission_service.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;
using namespace quorvix::bench;

namespace {

using Setup = quorvix::test::bench::AdbFolderDevice;
constexpr int kMissions = Setup::kMissions;

double loadMs(Setup &setup, QList<QStringList> *recorded)
{
    MissionService::resetForTests();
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

// The floor: the same runs with posix_spawn, both outputs read to their ends, then reaped.
double spawnReplayMs(const QString &program, const QList<QStringList> &runs, const QProcessEnvironment &env)
{
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> envStrings;
    for (const QString &entry : env.toStringList())
        envStrings.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    QElapsedTimer timer;
    timer.start();
    for (const QStringList &args : runs) {
        std::vector<QByteArray> argStrings{path};
        for (const QString &a : args)
            argStrings.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (auto &a : argStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0)
            return -1;
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        QByteArray stdoutBytes, stderrBytes;
        char buffer[65536];
        int open = 2;
        while (open > 0 && ::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? stdoutBytes : stderrBytes).append(buffer, n);
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(stdoutBytes);
        benchmark::DoNotOptimize(status);
    }
    return timer.nsecsElapsed() / 1e6;
}

// Rounds of: the catalogue load, the runner replaying the load's adb runs back to back, and
// the bare posix_spawn replay of them, the order turning every round.
void BM_LoadMissions300VsReplays(benchmark::State &state)
{
    Setup setup;
    QList<QStringList> runs;
    loadMs(setup, &runs);
    const QProcessEnvironment env = setup.fx.platform().environment;
    Rounds rounds;
    int turn = 0;
    for (auto _ : state) {
        for (int step = 0; step < 3; ++step) {
            switch ((turn + step) % 3) {
            case 0:
                rounds.add("load_ms", loadMs(setup, nullptr));
                break;
            case 1:
                rounds.add("runner_replay_ms", runnerReplayMs(setup.adbPath, runs, env));
                break;
            default:
                rounds.add("spawn_replay_ms", spawnReplayMs(setup.adbPath, runs, env));
                break;
            }
        }
        ++turn;
        setup.fx.clearLines();
    }
    state.counters["adb_runs"] = double(runs.size());
    state.counters["runs_per_mission"] = double(runs.size()) / kMissions;
    rounds.report(state, {{"load_ms", "runner_replay_ms"}, {"runner_replay_ms", "spawn_replay_ms"}});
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

BENCHMARK(BM_LoadMissions300VsReplays)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_LoadMissions300)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
