// ctest-labels: qml
#include "core/clock.h"
#include "support/home_fakes.h"
#include "support/home_view_window.h"
#include "ui/home/home_page_state.h"

#include <QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;
using namespace quorvix::test;

namespace {

PreviewFuture readyBytes(QByteArray bytes)
{
    return PreviewFuture::ready(std::optional<QByteArray>(std::move(bytes)));
}

} // namespace

// The home screen over the real state, in a window.
class HomeViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bothListsFilled()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        const QDateTime now = Clock::instance().now();
        const Device phone{QStringLiteral("R5CT1234"), QStringLiteral("MTP DJI RC 2"), ConnectionType::mtp};
        state->devices = {phone, Device{QStringLiteral("SER42"), QStringLiteral("Pixel 7"), ConnectionType::adb}};
        state->selectedDevice = phone;
        state->smartMode = false;
        state->logsVisible = true;
        state->localFolderPath = QStringLiteral("/home/pilot/Missions");
        state->deviceMissions = sampleDeviceMissions(12, now);
        state->selectedDeviceMission = state->deviceMissions[1];
        state->localMissions = sampleLocalMissions(*state->localFolderPath, now);
        state->selectedLocalMission = state->localMissions[1];
        state->log(QStringLiteral("Refreshing connected devices..."));
        state->log(QStringLiteral("Missions found: 12."));

        HomeViewWindow window(*state);
        QVERIFY(window.window());
        int hue = 0;
        window.view().deviceMissions()->setLoader([&hue](const Mission &) { return readyBytes(fakePreviewPng(hue += 37)); });
        window.view().localMissions()->setLoader([&hue](const LocalMission &m) {
            return m.waypointCount ? readyBytes(fakePreviewPng(hue += 53)) : readyBytes({});
        });
        state->rebuild();
        QVERIFY(window.show());
        window.screenshotIfAsked(QStringLiteral("home_both_lists"));
    }
};

QTEST_MAIN(HomeViewTest)
#include "tst_home_view.moc"
