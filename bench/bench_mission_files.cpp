// Waypoint counting against inflating the route entry and parsing it in place with the
// same options (the floor of any count), and one preview render against encoding an
// already drawn 1200x900 image to PNG.
#include "bench_main.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "services/missions/kmz_xml.h"
#include "services/missions/mission_preview_renderer.h"
#include "support/kmz_builder.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

using namespace quorvix;
using quorvix::test::KmzBuilder;

namespace {

// Builds an in-memory KMZ with the test builder: a mission that wraps a waylines file whose route
// holds the given number of waypoints.
QByteArray missionOf(int waypoints)
{
    return KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(waypoints)));
}

// The archive is built once, outside the timed loop, so each iteration times only the count over
// the same 1,000-waypoint bytes.
void BM_CountWaypoints1000(benchmark::State &state)
{
    const QByteArray kmz = missionOf(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(KmzWaypointParser::countWaypoints(kmz));
}

void BM_InflateAndParseRouteInPlace1000(benchmark::State &state)
{
    const QByteArray kmz = missionOf(1000);
    // Everything runs inside the loop, so every iteration opens the archive, finds the route entry
    // and inflates it again.
    for (auto _ : state) {
        auto archive = KmzArchive::open(kmz);
        const auto index = KmzWaypointParser::findWaylinesWpmlFile(*archive);
        std::optional<QByteArray> text = archive->read(*index);
        // load_buffer_inplace parses straight into the inflated bytes and changes them while it
        // does, so each iteration needs the fresh copy read above.
        pugi::xml_document document;
        benchmark::DoNotOptimize(document.load_buffer_inplace(text->data(), size_t(text->size()),
                                                              kmz::kRouteParseOptions, kmz::kRouteEncoding));
    }
}

// Reads the VmHWM line of /proc/self/status, the peak resident size in kB; returns 0 if the line
// is missing. For "VmHWM:   524288 kB" the text after the 6-character prefix is "   524288 kB",
// and std::stoll skips the spaces and stops at " kB", giving 524288.
qint64 residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return 0;
}

void BM_RenderPreview500(benchmark::State &state)
{
    const QByteArray kmz = missionOf(500);
    const QByteArray background = MissionPreviewRenderer::getOrCreateBackgroundPng();
    // VmHWM is a high-water mark, so the counter shows how far the peak rose across all
    // iterations, not per render, and it stays 0 if an earlier peak was already higher.
    const qint64 before = residentKb();
    for (auto _ : state)
        benchmark::DoNotOptimize(MissionPreviewRenderer::generatePreviewPng(kmz, background, QString()));
    // kB to MB: a rise of 51200 kB reports 50.0.
    state.counters["peak_rss_growth_mb"] = double(residentKb() - before) / 1024.0;
}

void BM_EncodeDrawnImagePng(benchmark::State &state)
{
    // The render and the decode to a QImage happen once, before timing, so the loop measures only
    // PNG encoding.
    const QByteArray rendered = *MissionPreviewRenderer::generatePreviewPng(
        missionOf(500), MissionPreviewRenderer::getOrCreateBackgroundPng(), QString());
    const QImage image = QImage::fromData(rendered, "PNG");
    for (auto _ : state) {
        // A new array and buffer on each iteration, so every encode writes from empty rather than
        // appending.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        benchmark::DoNotOptimize(png);
    }
}

} // namespace

BENCHMARK(BM_CountWaypoints1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InflateAndParseRouteInPlace1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPreview500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDrawnImagePng)->Unit(benchmark::kMillisecond);

QUORVIX_BENCHMARK_MAIN(QGuiApplication)
