// How long the UI loop stalls while the home screen loads 2,000 missions from a mounted
// phone (mount-root storage of the MTP transport), against the same probe on an idle loop.
// The probe is a 1 ms timer recording the largest gap between its ticks. Both sides run
// interleaved, the order turning every round, and are reported as min and median.
#include "bench_loop_probe.h"
#include "bench_main.h"
#include "bench_rounds.h"
#include "services/missions/mission_service.h"
#include "services/mtp/mtp_transport.h"
#include "support/mounted_phone.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace quorvix;
using namespace quorvix::test;

namespace {

constexpr int kMissions = 2000;

bench::ProbedRun loadRun(const MountedPhone &phone)
{
    MissionService::resetForTests();
    MtpTransport transport;
    HomeServices services;
    services.transports = {{ConnectionType::mtp, &transport}};
    services.debugLog = [](const QString &) {};
    HomePageState state(std::move(services));
    state.missionServices[ConnectionType::mtp] = std::make_unique<MissionService>(transport, [](const QString &) {}, false);
    state.selectedDevice = phone.device();
    const bench::ProbedRun run = bench::probeLoop([&state] { await(state.loadMissionsForSelectedDevice(), 600000); });
    if (state.deviceMissions.size() != kMissions)
        qFatal("loaded %lld missions", qlonglong(state.deviceMissions.size()));
    return run;
}

double idleGapMs(double forMs)
{
    return bench::probeLoop([forMs] {
        QEventLoop loop;
        QTimer::singleShot(std::max(1, int(forMs)), &loop, &QEventLoop::quit);
        loop.exec();
    }).largestGapMs;
}

void BM_MountLoadUiGapVsIdle(benchmark::State &state)
{
    MountedPhone phone(kMissions);
    MtpTransport::resetForTests();
    MtpTransport::setPlatformForTests(phone.platform());
    bench::Rounds rounds;
    double lastLoadMs = loadRun(phone).ms; // warms the page cache and the worker pool
    int round = 0;
    for (auto _ : state) {
        const bool idleFirst = round++ % 2 == 1;
        if (idleFirst)
            rounds.add("idle_gap_ms", idleGapMs(lastLoadMs));
        const bench::ProbedRun load = loadRun(phone);
        rounds.add("load_gap_ms", load.largestGapMs);
        rounds.add("load_ms", load.ms);
        lastLoadMs = load.ms;
        if (!idleFirst)
            rounds.add("idle_gap_ms", idleGapMs(load.ms));
    }
    rounds.report(state, {{"load_gap_ms", "idle_gap_ms"}});
    MtpTransport::setPlatformForTests(std::nullopt);
}

} // namespace

BENCHMARK(BM_MountLoadUiGapVsIdle)->Unit(benchmark::kMillisecond)->Iterations(8);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
