// The mission list of a mounted phone with 300 missions, until it can be shown: the walk over
// the mount (one listing per folder, no KMZ read) against the walk as it ran before (every
// path asked alone, the KMZs read for their counts), on a fast phone and on one whose every
// file call takes 2-6 ms longer. Each load runs in a child process (this binary with
// "--walk") under the preload library of tests/preload, which slows and counts the file calls
// on the phone. Both sides run interleaved, the order turning every round; reported as min and
// median of the milliseconds and of the file calls per mission.
#include "bench_rounds.h"
#include "core/process_runner.h"
#include "services/missions/mission_service.h"
#include "services/mtp/mtp_transport.h"
#include "support/folder_by_folder.h"
#include "support/mounted_phone.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace quorvix;
using namespace quorvix::test;

namespace {

constexpr int kMissions = 300;

// Child: one load by one side ("mount" or "folders"); prints "<ms> <missions>".
int walkOnce(const QString &root, const QString &side)
{
    PlatformContext platform;
    platform.environment.insert(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"), root);
    MtpTransport::setPlatformForTests(platform);
    MtpTransport transport;
    FolderByFolder byFolder(transport);
    const bool mount = side == QLatin1String("mount");
    MissionService service(mount ? static_cast<DeviceTransport &>(transport) : byFolder, [](const QString &) {}, false);
    const Device device{QStringLiteral("mtp-fs:") + root, QStringLiteral("MTP Google Pixel 7"), ConnectionType::mtp};
    QElapsedTimer timer;
    timer.start();
    const QList<Mission> missions = await(service.loadMissionsForDevice(device), 600000);
    if (!mount) {
        // Before, the walk read each KMZ for its count before the list was shown.
        for (const Mission &mission : missions)
            await(service.loadWaypointCountForMission(device, mission), 600000);
    }
    std::printf("%lld %lld\n", qlonglong(timer.elapsed()), qlonglong(missions.size()));
    return 0;
}

struct Walk {
    double ms = 0;
    double callsPerMission = 0;
};

Walk runChild(const MountedPhone &phone, const QString &side, bool delayed)
{
    const QString callLog = phone.besides(QStringLiteral("calls.log"));
    QFile::remove(callLog);
    ProcessRequest request;
    request.program = QCoreApplication::applicationFilePath();
    request.arguments = {QStringLiteral("--walk"), phone.root(), side};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUORVIX_HANG_PATHS_LIBRARY));
    env.insert(QStringLiteral("QUORVIX_TEST_COUNT_PATHS"), phone.root());
    env.insert(QStringLiteral("QUORVIX_TEST_CALL_LOG"), callLog);
    if (delayed) {
        env.insert(QStringLiteral("QUORVIX_TEST_SLOW_PATHS"), phone.root());
        env.insert(QStringLiteral("QUORVIX_TEST_SLOW_MS"), QStringLiteral("2-6"));
    }
    request.environment = env;
    request.timeout = std::chrono::minutes(10);
    const ProcessResult result = await(runProcess(request), 660000);
    const QList<QByteArray> fields = result.stdoutBytes.trimmed().split(' ');
    if (result.exitCode != 0 || fields.size() != 2 || fields[1].toInt() != kMissions)
        qFatal("walk by %s failed: %s %s", qPrintable(side), result.stdoutBytes.constData(), result.stderrBytes.constData());
    QFile calls(callLog);
    qint64 lines = 0;
    if (calls.open(QIODevice::ReadOnly))
        lines = calls.readAll().count('\n');
    return Walk{fields[0].toDouble(), double(lines) / kMissions};
}

// Arg: 0 a fast phone, 1 every call 2-6 ms slower.
void BM_MountWalk300(benchmark::State &state)
{
    const bool delayed = state.range(0) == 1;
    MountedPhone phone(kMissions);
    bench::Rounds rounds;
    runChild(phone, QStringLiteral("mount"), delayed); // warms the page cache
    int round = 0;
    for (auto _ : state) {
        const bool oldFirst = round++ % 2 == 1;
        const QStringList order = oldFirst ? QStringList{QStringLiteral("folders"), QStringLiteral("mount")}
                                           : QStringList{QStringLiteral("mount"), QStringLiteral("folders")};
        for (const QString &side : order) {
            const Walk walk = runChild(phone, side, delayed);
            const std::string name = side == QLatin1String("mount") ? "walk" : "before";
            rounds.add(name + "_ms", walk.ms);
            rounds.add(name + "_calls_per_mission", walk.callsPerMission);
        }
    }
    rounds.report(state, {{"walk_ms", "before_ms"}});
}

} // namespace

BENCHMARK(BM_MountWalk300)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--walk") == 0)
        return walkOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
