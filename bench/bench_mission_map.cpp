// One frame of the mission map (camera moved, frame prepared, painted into a 1220 x 740
// image at a fractional zoom) with its tiles alone, with a 500-waypoint survey and with a
// 500-waypoint route of overlapping loops, all pins in view. The three run interleaved in
// rounds; the summary gives min and median per case and the ratios of the medians. A
// zooming frame of the loops, which draws its route and pins again, is measured beside.
#include "ui/map/mission_map_item.h"
#include "ui/map/tile_network.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>

using namespace quorvix;
using namespace quorvix::map;

namespace {

constexpr double kLatitude = 46.95;
constexpr double kLongitude = 7.45;
constexpr double kZoom = 15.4;
constexpr int kWidth = 1220;
constexpr int kHeight = 740;

MissionWaypointPoint waypoint(double latitude, double longitude, int index)
{
    MissionWaypointPoint p;
    p.latitude = latitude;
    p.longitude = longitude;
    p.height = 40 + index % 7;
    p.index = index;
    return p;
}

// 25 lines of 20 waypoints, back and forth.
MissionDetailsData survey()
{
    MissionDetailsData details;
    for (int line = 0; line < 25; ++line)
        for (int i = 0; i < 20; ++i) {
            const int column = line % 2 == 0 ? i : 19 - i;
            details.waypoints.append(waypoint(kLatitude - 0.006 + line * 0.0005, kLongitude - 0.015 + column * 0.0015,
                                              line * 20 + i));
        }
    return details;
}

// 10 circles of 50 waypoints, each shifted a little east of the last.
MissionDetailsData loops()
{
    MissionDetailsData details;
    for (int loop = 0; loop < 10; ++loop)
        for (int i = 0; i < 50; ++i) {
            const double t = 2 * std::numbers::pi * i / 50;
            details.waypoints.append(waypoint(kLatitude + 0.005 * std::sin(t),
                                              kLongitude - 0.009 + loop * 0.002 + 0.007 * std::cos(t), loop * 50 + i));
        }
    return details;
}

struct Scene {
    std::unique_ptr<MissionMapItem> item;
    QImage target{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
};

std::map<std::string, Scene> &scenes()
{
    static std::map<std::string, Scene> all;
    return all;
}

void addScene(const std::string &name, const MissionDetailsData &details)
{
    Scene scene;
    scene.item = std::make_unique<MissionMapItem>();
    scene.item->setSize(QSizeF(kWidth, kHeight));
    scene.item->setDetails(details);
    scene.item->moveCamera(kLatitude, kLongitude, kZoom);
    scenes()[name] = std::move(scene);
}

// Every tile the moving camera can show, in memory, as after a load.
void storeTiles()
{
    QImage tile(256, 256, QImage::Format_RGB32);
    tile.fill(QColor(0xd8, 0xd4, 0xcc));
    const MapCamera camera({kLatitude, kLongitude}, kZoom - 0.2, kWidth + 1400, kHeight + 1400);
    const TileRange range = camera.visibleTiles();
    for (int y = range.yMin; y <= range.yMax; ++y)
        for (int x = range.xMin; x <= range.xMax; ++x)
            TileNetwork::instance().storeTile(range.keyAt(x, y), tile);
}

// A centre near the mission where the view holds 5 x 4 tiles all through the drag below.
LatLng twentyTileCentre()
{
    const MapCamera start({kLatitude, kLongitude}, kZoom, kWidth, kHeight);
    for (int dy = 0; dy < 340; dy += 4)
        for (int dx = 0; dx < 340; dx += 4) {
            const MapCamera c = start.pannedBy(dx, dy);
            bool all = true;
            for (const auto &[px, py] : {std::pair{0.0, 0.0}, {24.0, 12.0}, {0.0, 12.0}, {24.0, 0.0}})
                all = all && c.pannedBy(px, py).visibleTiles().count() == 20;
            if (all)
                return c.centre();
        }
    return start.centre();
}

void BM_MapFrame(benchmark::State &state, std::string name, bool zooming)
{
    Scene &scene = scenes()[name];
    MissionMapItem &item = *scene.item;
    const LatLng centre = twentyTileCentre();
    item.moveCamera(centre.latitude, centre.longitude, kZoom);
    int frame = 0;
    for (auto _ : state) {
        // A slow drag to and fro (or a slow zoom in and out): the camera moves every frame
        // and stays over its tiles.
        const double step = (frame++ / 8) % 2 == 0 ? 1.0 : -1.0;
        if (zooming)
            item.zoomAround(kWidth / 2.0, kHeight / 2.0, item.zoom() + 0.01 * step);
        else
            item.panBy(3 * step, 1.5 * step);
        item.prepareFrame();
        QPainter painter(&scene.target);
        item.paint(&painter);
        painter.end();
        benchmark::DoNotOptimize(scene.target.constBits());
    }
    state.counters["tiles"] = item.preparedTileCount();
    state.counters["waypoints"] = item.waypointCount();
}

// Collects the per-round times for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const std::string name = run.benchmark_name();
            const std::string scene = name.substr(0, name.find("/round"));
            m_times[scene].push_back(run.GetAdjustedRealTime());
        }
    }

    void summarise() const
    {
        std::map<std::string, double> medians;
        std::printf("\n%-22s %10s %10s %7s\n", "case (ms per frame)", "min", "median", "rounds");
        for (auto [scene, times] : m_times) {
            std::sort(times.begin(), times.end());
            const size_t n = times.size();
            const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
            medians[scene] = median;
            std::printf("%-22s %10.3f %10.3f %7zu\n", scene.c_str(), times.front(), median, n);
        }
        const double base = medians["MapFrame/tiles"];
        for (const char *scene : {"MapFrame/survey500", "MapFrame/loops500"})
            if (base > 0 && medians.count(scene))
                std::printf("median ratio %s / tiles: %.2f\n", scene, medians.at(scene) / base);
    }

private:
    std::map<std::string, std::vector<double>> m_times;
};

} // namespace

int main(int argc, char **argv)
{
    // Nothing may leave the machine: every tile is stored before the frames.
    qputenv("QUORVIX_TILE_SERVER", "http://127.0.0.1:9");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    storeTiles();
    addScene("MapFrame/tiles", MissionDetailsData{});
    addScene("MapFrame/survey500", survey());
    addScene("MapFrame/loops500", loops());
    // Pins are drawn once, when first in view: not part of a frame.
    for (auto &[name, scene] : scenes()) {
        scene.item->prepareFrame();
        QPainter painter(&scene.target);
        scene.item->paint(&painter);
    }

    const int rounds = std::max(1, qEnvironmentVariableIntValue("QUORVIX_BENCH_ROUNDS") ?: 7);
    for (int round = 0; round < rounds; ++round) {
        for (const char *name : {"MapFrame/tiles", "MapFrame/survey500", "MapFrame/loops500"})
            benchmark::RegisterBenchmark((std::string(name) + "/round" + std::to_string(round)).c_str(), BM_MapFrame,
                                         std::string(name), false)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3);
        // Zooming redraws the route and pins every frame: the worst case, for the record.
        benchmark::RegisterBenchmark(("MapFrame/loops500-zooming/round" + std::to_string(round)).c_str(), BM_MapFrame,
                                     std::string("MapFrame/loops500"), true)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summarise();
    benchmark::Shutdown();
    scenes().clear();
    TileNetwork::resetForTests();
    return 0;
}
