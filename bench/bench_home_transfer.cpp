// The overwrite road and the device preview's disk tier, each against its floor, measured
// in one run with the two sides interleaved round by round (min and median reported).
//
// Road: a 1,000-waypoint mission sent through the fake adb's folder mode (no gate prompts,
// the confirmation answered at once) against the same child runs replayed back to back plus
// the preview render and its JPEG conversion.
// Disk tier: a device preview answered from its ".bin" file (memory tiers empty, the key's
// re-read recorded less than 8 s earlier) against a bare read of the same 300 KB file.
#include "bench_main.h"
#include "core/clock.h"
#include "core/process_runner.h"
#include "services/adb/adb_test_fixture.h"
#include "services/missions/mission_preview_renderer.h"
#include "support/mission_fixtures.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"
#include "ui/home/home_files.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonObject>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

// Samples holds wall-clock times in milliseconds; both min and median need at least one sample.
struct Samples {
    std::vector<double> ms;
    double min() const { return *std::min_element(ms.begin(), ms.end()); }
    double median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        // With an even count this picks the upper middle: for 4 samples it returns index 2 of the
        // sorted copy, the third smallest.
        return sorted[sorted.size() / 2];
    }
};

// The ratios are taken as min over min and median over median, so road times of 12 and 14 against
// floor times of 4 and 7 give ratio_min 3 and ratio_median 2. The floor counter names are fixed,
// so one benchmark can report only one floor through this function.
void report(benchmark::State &state, const char *name, const Samples &road, const Samples &floor)
{
    state.counters[std::string(name) + "_min_ms"] = road.min();
    state.counters[std::string(name) + "_median_ms"] = road.median();
    state.counters["floor_min_ms"] = floor.min();
    state.counters["floor_median_ms"] = floor.median();
    state.counters["ratio_min"] = road.min() / floor.min();
    state.counters["ratio_median"] = road.median() / floor.median();
}

QCoro::Task<> replay(QString program, QList<QStringList> runs, QProcessEnvironment env)
{
    // Each run is awaited before the next one starts, so the measured time is the sum of the runs,
    // one after another.
    for (const QStringList &args : runs) {
        ProcessRequest request{program, args};
        request.environment = env;
        auto running = runProcess(request);
        auto result = co_await std::move(running);
        benchmark::DoNotOptimize(result.exitCode);
    }
}

QByteArray jpegOf(const QByteArray &png)
{
    QImage image;
    image.loadFromData(png);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // The image is converted to RGB32 before it is written as a JPEG at quality 92, matching the
    // conversion step that the floor's timing includes.
    image.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 92);
    return jpeg;
}

void BM_OverwriteRoadVsFloor(benchmark::State &state)
{
    const int rounds = int(state.range(0));
    AdbFixture adbFx;
    FakeTools tools;
    QTemporaryDir phone;
    // The fake phone holds one 1,000-waypoint mission under kUuidC with a preview picture, so the
    // send lands on an existing mission and overwrites it.
    const QString adb = adbFx.useFakeAdbFolder(tools, phone.path(), kAdb.id);
    const QString root = phone.path() + kV5Lower;
    writeTestFile(QStringLiteral("%1/%2/%2.kmz").arg(root, kUuidC), kmzWithWaypoints(1000));
    writeTestFile(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(root, kUuidC), "JPG");

    SendRig rig(ConnectionType::adb, true);
    const QByteArray local = KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(1000)),
                                                 KmzBuilder::templateWithAuthor("quorvix"));
    writeTestFile(rig.local.path, local);
    AdbTransport transport;
    rig.state->missionServices[ConnectionType::adb] = std::make_unique<MissionService>(transport, [](const QString &) {}, false);
    const QList<Mission> missions = await(rig.state->missionServices[ConnectionType::adb]->loadMissionsForDevice(kAdb));
    // The overwrite target is the first mission the service loaded from the phone.
    rig.state->selectedDeviceMission = missions.first();
    const QByteArray background = MissionPreviewRenderer::getOrCreateBackgroundPng();

    Samples road, floor;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // The road renders afresh every round, as the floor does.
            rig.state->localPreviewBytes.clear();
            rig.state->localPreviewLoads.clear();
            rig.state->sharedPreviewBackground = background;
            // A fresh true answer is queued every round, so each send's overwrite confirmation is
            // answered at once.
            rig.fx.dialogs.queueAnswer(dialogkind::confirmOverwrite, true);
            // Clearing the recorded adb calls makes argvs return only this round's runs, which the
            // floor then replays.
            tools.clearCalls(QStringLiteral("platform-tools/adb"));
            QElapsedTimer timer;
            timer.start();
            rig.sendAndWait();
            road.ms.push_back(timer.nsecsElapsed() / 1e6);
            const auto runs = tools.argvs(QStringLiteral("platform-tools/adb"));

            timer.restart();
            // The floor's timer covers the replayed runs, the preview render and the JPEG
            // conversion together.
            await(replay(adb, runs, adbFx.platform().environment), 600000);
            const auto png = MissionPreviewRenderer::generatePreviewPng(local, background, rig.local.fileName);
            benchmark::DoNotOptimize(jpegOf(*png));
            floor.ms.push_back(timer.nsecsElapsed() / 1e6);
            // This is overwritten every round and keeps the last round's run count.
            state.counters["adb_runs"] = double(runs.size());
        }
    }
    // Every round must record one import_ok event, so 7 rounds expect exactly 7; the check comes
    // after the loop, so the timings are still reported.
    if (rig.fx.usage.eventNames().count("import_ok") != rounds)
        state.SkipWithError("an overwrite failed");
    report(state, "road", road, floor);
}

void BM_DiskTierVsBareRead(benchmark::State &state)
{
    const int rounds = int(state.range(0));
    FakeClock clock;
    // The fake clock stays fixed, so the refresh time set below stays 1000 ms in the past every
    // round.
    ScopedClock scoped(&clock);
    SendRig rig(ConnectionType::adb);
    HomePageState &home = *rig.state;
    QTemporaryDir cache;
    home.devicePreviewCacheDir = cache.path();
    QByteArray picture(300 * 1024, '\0');
    for (char &c : picture)
        c = char(QRandomGenerator::global()->generate());
    const QString key = home.deviceMissionPreviewCacheKey(kAdb, rig.target);
    const QString bin = cache.filePath(HomePageState::stableCacheKey(key) + ".bin");
    // The file is written under the same name the tier derives from the cache key, so the tier
    // finds it on disk.
    writeTestFile(bin, picture);

    Samples tier, bare, bareKept, worker;
    // The tier keeps what it read until the next round empties it; so does this bare read.
    QByteArray kept;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // Emptying both memory tiers each round forces loadPreview down to the disk tier.
            home.devicePreviewBytes.clear();
            home.devicePreviewLoads.clear();
            home.lazyPreviewRefreshTimes.insert(key, clock.now().addMSecs(-1000));
            QElapsedTimer timer;
            timer.start();
            const auto bytes = await(home.loadPreview(rig.target).wait());
            tier.ms.push_back(timer.nsecsElapsed() / 1e6);
            // Checking the size ensures the tier returned the file itself and not some other
            // answer.
            if (!bytes || bytes->size() != picture.size())
                state.SkipWithError("disk tier missed");

            timer.restart();
            benchmark::DoNotOptimize(homefiles::readWholeFile(bin));
            bare.ms.push_back(timer.nsecsElapsed() / 1e6);

            kept.clear();
            // Clearing and squeezing frees the buffer, so each kept read allocates afresh as the
            // tier must.
            kept.squeeze();
            timer.restart();
            kept = homefiles::readWholeFile(bin);
            bareKept.ms.push_back(timer.nsecsElapsed() / 1e6);

            timer.restart();
            benchmark::DoNotOptimize(await(homefiles::readKmzFileInBackground(bin)));
            worker.ms.push_back(timer.nsecsElapsed() / 1e6);
        }
    }
    // Any readFileBytes call on the transport means a device re-read ran, so the tier's timings
    // would include device work.
    if (!rig.transport.callLines("readFileBytes").isEmpty())
        state.SkipWithError("a re-read ran");
    report(state, "tier", tier, bare);
    state.counters["kept_read_min_ms"] = bareKept.min();
    state.counters["kept_read_median_ms"] = bareKept.median();
    state.counters["ratio_to_kept_read_min"] = tier.min() / bareKept.min();
    state.counters["ratio_to_kept_read_median"] = tier.median() / bareKept.median();
    state.counters["worker_read_min_ms"] = worker.min();
    state.counters["worker_read_median_ms"] = worker.median();
    state.counters["ratio_to_worker_read_median"] = tier.median() / worker.median();
}

// The lazy re-read on its own: one device read of 300 KB that differs, stored and written.
void BM_LazyReRead(benchmark::State &state)
{
    SendRig rig(ConnectionType::adb);
    HomePageState &home = *rig.state;
    QTemporaryDir cache;
    home.devicePreviewCacheDir = cache.path();
    QByteArray picture(300 * 1024, 'p');
    // The transport holds the file before the loop, and each iteration replaces it with new
    // contents.
    rig.transport.addFile(kAdb.id, *rig.target.previewPath, picture);
    const QString key = home.deviceMissionPreviewCacheKey(kAdb, rig.target);
    Samples reread;
    int round = 0;
    for (auto _ : state) {
        // Changing the first byte each iteration makes every read differ from the previous one.
        picture[0] = char(++round);
        rig.transport.addFile(kAdb.id, *rig.target.previewPath, picture);
        QElapsedTimer timer;
        timer.start();
        // Passing "old" as the stored bytes guarantees a difference, so every run goes through
        // storing and writing.
        await(home.runLazyPreviewRefresh(key, QByteArray("old"), kAdb, rig.target, home.devicePreviewGeneration));
        reread.ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    state.counters["reread_min_ms"] = reread.min();
    state.counters["reread_median_ms"] = reread.median();
}

} // namespace

// The argument is the number of rounds run inside one iteration, so all samples pool into a single
// report.
BENCHMARK(BM_OverwriteRoadVsFloor)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DiskTierVsBareRead)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(1);
// Running 200 iterations gives 200 re-read samples for the min and the median.
BENCHMARK(BM_LazyReRead)->Unit(benchmark::kMillisecond)->Iterations(200);

QUORVIX_BENCHMARK_MAIN(QCoreApplication)
