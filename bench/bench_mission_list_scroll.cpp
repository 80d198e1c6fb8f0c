// Scrolling the device mission list (1,000 missions, previews from the memory tier) against
// the same list drawn as plain text rows, frame by frame: on each swapped frame the list
// moves a fixed step and the next frame is asked for. The two lists take turns, a full
// scroll each, in rounds (order alternating). Reported: each side's per-round median and
// 95th-percentile frame time (min and median over rounds), their ratios, and the worst frame.
// Run under a real X server: xvfb-run -a -s "-screen 0 1280x800x24" bench_mission_list_scroll
#include "bench_rounds.h"

#include "app_entry.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "support/home_fakes.h"
#include "support/home_view_window.h"
#include "ui/home/home_page_state.h"
#include "ui/home/home_view_model.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

// Imports the statically linked QML plugin, so the scene's "import Quorvix" and its MissionList
// type resolve.
Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;

namespace {

constexpr int kMissions = 1000;
constexpr int kFrames = 240;
// Each scroll sets contentY to frame * kStep for frames 1 to 240, so it ends at 240 * 37 = 8880.
constexpr qreal kStep = 37;

// Both lists share one window and model, and only the one matching side is visible. richList
// exposes the MissionList's inner list view and plainList the plain ListView, so scrollOnce can
// set contentY on either.
const char *kScene = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix
Window {
    id: window
    width: 640
    height: 720
    color: Theme.surface
    property var homeState
    property var view
    property int side: 0
    readonly property var richList: rich.listView
    readonly property var plainList: plain
    Material.theme: Material.Dark
    MissionList {
        id: rich
        anchors.fill: parent
        visible: window.side === 0
        missions: window.view.deviceMissions
        loadPreview: function (path) { return window.view.devicePreview(path) }
        previewRevision: window.view.devicePreviewRevision
        selectedPath: window.view.selectedDeviceMissionPath
    }
    ListView {
        id: plain
        anchors.fill: parent
        anchors.topMargin: 37
        visible: window.side === 1
        clip: true
        cacheBuffer: 0
        model: window.view.deviceMissions
        delegate: Label {
            required property string uuid
            width: ListView.view.width
            height: 107
            leftPadding: 12
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
            text: uuid
        }
    }
}
)";

// Lives for the whole program. Members are destroyed in reverse order, so the engine goes before
// the view model, state, fixture, app and locale.
struct Scene {
    QTemporaryDir dir;
    std::unique_ptr<LocaleSettingsController> locale;
    std::unique_ptr<QuorvixApp> app;
    std::unique_ptr<test::HomeFixture> fixture;
    std::unique_ptr<HomePageState> state;
    std::unique_ptr<HomeViewModel> view;
    std::unique_ptr<QQmlEngine> engine;
    QQuickWindow *window = nullptr;
    // Maps each mission path to a preview future that is already complete.
    QHash<QString, PreviewFuture> memoryTier;
};

Scene &scene()
{
    // A function-local static, so the loader lambda below can reach the memory tier without
    // capturing anything.
    static Scene s;
    return s;
}

bool buildScene()
{
    Scene &s = scene();
    // Set before the locale settings and the app are created, so both see the temporary directory.
    qputenv("QUORVIX_APP_SUPPORT_DIR", QFile::encodeName(s.dir.path()));
    s.locale = LocaleSettingsController::load();
    s.app = std::make_unique<QuorvixApp>(s.locale.get(), [] { return QStringList{QStringLiteral("en")}; });
    s.fixture = std::make_unique<test::HomeFixture>();
    s.state = s.fixture->makeState();
    s.state->deviceMissions = test::sampleDeviceMissions(kMissions, QDateTime::currentDateTime());
    for (Mission &mission : s.state->deviceMissions)
        mission.previewAvailable = true;
    // The memory tier: every preview's bytes at hand, its future complete.
    int hue = 0;
    for (const Mission &mission : s.state->deviceMissions)
        s.memoryTier.insert(mission.missionPath,
                            PreviewFuture::ready(std::optional<QByteArray>(test::fakePreviewPng(hue += 29))));
    s.view = std::make_unique<HomeViewModel>();
    s.view->setState(s.state.get());
    // A path missing from the memory tier yields a default-constructed PreviewFuture from
    // QHash::value.
    s.view->deviceMissions()->setLoader([](const Mission &m) { return scene().memoryTier.value(m.missionPath); });
    s.state->rebuild();

    s.engine = std::make_unique<QQmlEngine>();
    prepareQmlEngine(s.engine.get());
    QQmlComponent component(s.engine.get());
    component.setData(kScene, QUrl(QStringLiteral("qrc:/bench/ListScroll.qml")));
    if (component.isError()) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return false;
    }
    // The view model and state are passed as initial properties, so the bindings on window.view
    // have a value from the first evaluation. A root that is not a QQuickWindow leaves window null
    // and fails the build.
    s.window = qobject_cast<QQuickWindow *>(component.createWithInitialProperties(
        {{QStringLiteral("homeState"), QVariant::fromValue<QObject *>(s.state.get())},
         {QStringLiteral("view"), QVariant::fromValue<QObject *>(s.view.get())}}));
    if (!s.window)
        return false;
    s.window->show();
    return true;
}

// One full scroll of one side; the frame times in milliseconds.
std::vector<double> scrollOnce(int side)
{
    Scene &s = scene();
    s.window->setProperty("side", side);
    auto *list = s.window->property(side == 0 ? "richList" : "plainList").value<QQuickItem *>();
    list->setProperty("contentY", 0);
    std::vector<double> frames;
    frames.reserve(kFrames);
    QElapsedTimer timer;
    QEventLoop loop;
    int frame = -1;
    // The first swap (frame -1) is not timed; it only sets contentY to 0 and asks for frame 0.
    // Then each swap records the time since the previous request. Timing frames 0 to 240 gives 241
    // times, and the loop quits after the 241st.
    const auto connection = QObject::connect(s.window, &QQuickWindow::frameSwapped, s.window, [&] {
        if (frame >= 0)
            frames.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (++frame > kFrames) {
            loop.quit();
            return;
        }
        timer.restart();
        list->setProperty("contentY", frame * kStep);
        s.window->update();
    });
    s.window->update();
    loop.exec();
    // Disconnected before returning, because the lambda holds references to this function's
    // locals.
    QObject::disconnect(connection);
    return frames;
}

// Nearest rank with rounding. The vector is taken by value, so sorting leaves the caller's copy in
// place. For 241 times and p = 0.95, 0.95 * 240 + 0.5 = 228.5, giving index 228.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

void BM_MissionListScroll(benchmark::State &state)
{
    // An unset or zero QUORVIX_BENCH_ROUNDS gives 7 rounds, and a negative value gives 1.
    const int rounds = std::max(1, qEnvironmentVariableIntValue("QUORVIX_BENCH_ROUNDS") ?: 7);
    bench::Rounds results;
    double worstRich = 0;
    double worstPlain = 0;
    for (auto _ : state) {
        // A warm-up scroll of each side: the delegates' first decode and compile.
        scrollOnce(0);
        scrollOnce(1);
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                // Round 0 scrolls previews then plain, round 1 plain then previews, and so on
                // alternately.
                const int side = (round + turn) % 2;
                const std::vector<double> frames = scrollOnce(side);
                const std::string name = side == 0 ? "previews" : "plain";
                results.add(name + "_frame_median_ms", bench::Rounds::median(frames));
                results.add(name + "_frame_p95_ms", percentile(frames, 0.95));
                double &worst = side == 0 ? worstRich : worstPlain;
                worst = std::max(worst, *std::max_element(frames.begin(), frames.end()));
            }
        }
    }
    results.report(state, {{"previews_frame_median_ms", "plain_frame_median_ms"},
                           {"previews_frame_p95_ms", "plain_frame_p95_ms"}});
    // Worst single frame over every timed scroll of a side, the warm-up scrolls excluded.
    state.counters["previews_worst_frame_ms"] = worstRich;
    state.counters["plain_worst_frame_ms"] = worstPlain;
}

} // namespace

int main(int argc, char **argv)
{
    // Frames on the GUI thread, one at a time, so each swap is this loop's frame.
    qputenv("QSG_RENDER_LOOP", "basic");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // The scene is built once, before registration. If it fails, the program exits with 1 and runs
    // no benchmark.
    if (!buildScene())
        return 1;
    benchmark::RegisterBenchmark("MissionListScroll/1000", BM_MissionListScroll)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The window was created without a parent, so it is deleted here while the application and
    // engine still exist.
    delete scene().window;
    return 0;
}
