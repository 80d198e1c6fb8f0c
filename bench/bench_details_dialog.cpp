// Opening the mission details dialog: from the dialog host's open() (details already
// parsed) to the window's first frameSwapped, for a 1,000-waypoint survey against a
// 2-waypoint mission, interleaved round by round. The tile server listens on loopback and
// never answers, so no tile is drawn and every request stays in flight until the dialog
// closes. Reports min and median per side and the ratio 1000/2 (of the medians).
#include "app_entry.h"
#include "models/mission_details.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "support/dialog_window.h"
#include "support/tile_server.h"
#include "ui/dialogs/qml_dialog_host.h"
#include "ui/map/tile_network.h"

#include "bench_rounds.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;

namespace {

MissionDetailsData route(int count)
{
    MissionDetailsData details;
    // Lines of 40 waypoints going back and forth; two waypoints are one leg.
    for (int i = 0; i < count; ++i) {
        const int line = i / 40, column = line % 2 == 0 ? i % 40 : 39 - i % 40;
        MissionWaypointPoint p;
        p.latitude = 46.94 + line * 0.0004;
        p.longitude = 7.43 + column * 0.0008;
        p.height = 40 + i % 9;
        p.index = i;
        details.waypoints.append(p);
    }
    return details;
}

struct Bench {
    QTemporaryDir runtime;
    test::TileServer server;
    std::unique_ptr<LocaleSettingsController> locale;
    std::unique_ptr<QuorvixApp> app;
    std::unique_ptr<QQmlEngine> engine;
    QmlDialogHost host;
    std::unique_ptr<QQuickWindow> window;

    bool start()
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        server.setMode(test::TileServer::Mode::Hold);
        qputenv("QUORVIX_TILE_SERVER", server.address().toUtf8());
        map::TileNetwork::resetForTests();
        locale = LocaleSettingsController::load(
            [] { return LocaleSettingsController::FolderResolution{std::nullopt, QStringLiteral("none")}; });
        app = std::make_unique<QuorvixApp>(locale.get());
        engine = std::make_unique<QQmlEngine>();
        prepareQmlEngine(engine.get());
        QString error;
        window = test::createDialogLayerWindow(*engine, &host, &error);
        if (!window) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return false;
        }
        window->resize(1280, 800);
        window->show();
        return waitFrames(3);
    }

    // Asks for frames until `n` were swapped (or 5 s passed).
    bool waitFrames(int n)
    {
        std::atomic<int> left{n};
        QEventLoop loop;
        const auto connection = QObject::connect(
            window.get(), &QQuickWindow::frameSwapped, &loop,
            [&] {
                if (--left <= 0)
                    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
                else
                    QMetaObject::invokeMethod(window.get(), &QQuickWindow::update, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        window->update();
        loop.exec();
        QObject::disconnect(connection);
        return left <= 0;
    }

    // Milliseconds from open() to the first frame swapped after it; then closes the dialog
    // and lets the window settle.
    double openOnce(const MissionDetailsData &details)
    {
        std::atomic<qint64> swappedAt{-1};
        QElapsedTimer clock;
        QEventLoop loop;
        const auto connection = QObject::connect(
            window.get(), &QQuickWindow::frameSwapped, &loop,
            [&] {
                qint64 expected = -1;
                if (swappedAt.compare_exchange_strong(expected, clock.nsecsElapsed()))
                    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        clock.start();
        auto answer = host.open(QStringLiteral("missionDetails"),
                                {{QStringLiteral("missionTitle"), QStringLiteral("bench.kmz")},
                                 {QStringLiteral("path"), QStringLiteral("/missions/bench.kmz")},
                                 {QStringLiteral("details"), QVariant::fromValue(details)}});
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(connection);
        const double ms = swappedAt >= 0 ? double(swappedAt) / 1e6 : 5000.0;

        host.closeTop();
        QElapsedTimer settle;
        settle.start();
        while (window->findChild<QObject *>(QStringLiteral("missionDetailsDialog")) && settle.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        waitFrames(2);
        return ms;
    }
};

Bench *g_bench = nullptr;

void BM_OpenDetailsDialog(benchmark::State &state)
{
    const MissionDetailsData small = route(2), large = route(1000);
    bench::Rounds rounds;
    int round = 0;
    // One open of each first, unmeasured: QML components and fonts are loaded once.
    g_bench->openOnce(small);
    g_bench->openOnce(large);
    for (auto _ : state) {
        const bool largeFirst = round++ % 2 == 1;
        for (int side = 0; side < 2; ++side) {
            const bool isLarge = (side == 0) == largeFirst;
            rounds.add(isLarge ? "wp1000" : "wp2", g_bench->openOnce(isLarge ? large : small));
        }
    }
    rounds.report(state, {{"wp1000", "wp2"}});
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    Bench bench;
    if (!bench.start())
        return 1;
    g_bench = &bench;
    const int rounds = std::max(1, qEnvironmentVariableIntValue("QUORVIX_BENCH_ROUNDS") ?: 15);
    benchmark::RegisterBenchmark("OpenDetailsDialog", BM_OpenDetailsDialog)
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_bench = nullptr;
    map::TileNetwork::resetForTests();
    return 0;
}
