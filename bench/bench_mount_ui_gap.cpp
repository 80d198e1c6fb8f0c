// How long the UI loop stalls while the home screen loads 2,000 missions from a mounted
// phone (mount-root storage of the MTP transport), against the same probe on an idle loop.
// The probe is a 1 ms timer recording the largest gap between its ticks. Both sides run
// interleaved, the order turning every round, and are reported as min and median.
#include "bench_loop_probe.h"
#include "bench_main.h"
#include "bench_rounds.h"
#include "services/mission_service.h"
#include "services/mtp_transport.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace quorvix;
using namespace quorvix::test;

namespace {

constexpr int kMissions = 2000;

// A phone as gvfs mounts it: its storage one level down, each mission with a preview.
class MountedPhone {
public:
    MountedPhone()
    {
        const QString waypoint = root() + "/Internal shared storage/Android/data/dji.go.v5/files/waypoint";
        const QByteArray kmz = missionfx::kmzWithWaypoints(12);
        for (int i = 0; i < kMissions; ++i) {
            const QString uuid = QStringLiteral("0f8c2a4e-1b3d-4e5f-9a7b-%1").arg(i, 12, 10, QLatin1Char('0'));
            write(QStringLiteral("%1/%2/%2.kmz").arg(waypoint, uuid), kmz);
            write(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(waypoint, uuid), "jpg");
        }
        QDir().mkpath(root() + "/Internal shared storage/DCIM");
        PlatformContext platform;
        platform.environment.insert(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"), root());
        MtpTransport::resetForTests();
        MtpTransport::setPlatformForTests(platform);
    }
    ~MountedPhone() { MtpTransport::setPlatformForTests(std::nullopt); }

    QString root() const { return m_dir.filePath(QStringLiteral("mtp:host=Google_Pixel_7_28201FDH2000AB")); }
    Device device() const { return Device{QStringLiteral("mtp-fs:") + root(), QStringLiteral("MTP Google Pixel 7"), ConnectionType::mtp}; }

private:
    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
    }

    QTemporaryDir m_dir;
};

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
    MountedPhone phone;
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
}

} // namespace

BENCHMARK(BM_MountLoadUiGapVsIdle)->Unit(benchmark::kMillisecond)->Iterations(8);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
