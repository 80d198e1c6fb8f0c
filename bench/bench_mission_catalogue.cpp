// Loading a device with 300 missions through the fake adb serving a folder tree, against
// the same adb runs replayed back to back (the floor the catalogue cannot beat).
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

constexpr int kMissions = 300;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

struct Setup {
    AdbFixture fx;
    FakeTools tools;
    QTemporaryDir device;
    QString adbPath;

    Setup()
    {
        adbPath = installFakeAdb(tools, QStringLiteral("platform-tools"));
        tools.setScenario(QStringLiteral("platform-tools/adb"),
                          QJsonObject{{"default", QJsonObject{{"mode", "adb-folder"},
                                                              {"modeArgs", QJsonObject{{"root", device.path()},
                                                                                       {"serial", kAdb.id}}}}}});
        auto ctx = fx.platform();
        ctx.executableDir = tools.folder();
        fx.usePlatform(ctx);
        const QByteArray kmz = kmzWithWaypoints(8);
        for (int i = 0; i < kMissions; ++i) {
            const QString uuid = QStringLiteral("%1-1111-2222-3333-444455556666").arg(i, 8, 16, QLatin1Char('0'));
            writeFile(QStringLiteral("%1%2/%3/%3.kmz").arg(device.path(), kV5Lower, uuid), kmz);
            writeFile(QStringLiteral("%1%2/map_preview/%3/%3.jpg").arg(device.path(), kV5Lower, uuid), "JPG");
        }
    }
};

void BM_LoadMissions300(benchmark::State &state)
{
    Setup setup;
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
    Setup setup;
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
