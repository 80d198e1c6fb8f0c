/*
 * Drives HomePageState's start-up against the HomeFixture services and a LoopbackHttpServer that
 * records every request it gets. The onStartupStep hook logs each step name as it begins, so the
 * run can be checked against kSteps. A throwing hook shows what a failed step does to the rest of
 * the run. The other tests cover an empty service address and an update check that answers late or
 * never, timed with a FakeClock. Each test ends with dispose() on the state.
 */
#include "core/errors.h"
#include "services/net/usage_analytics.h"
#include "support/home_fakes.h"
#include "support/loopback_http_server.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QtTest>

#include <nlohmann/json.hpp>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// The start-up steps in their order, as initialize() names them.
const QStringList kSteps{
    QStringLiteral("initUiModePreferenceFile"),
    QStringLiteral("initAutoUsbRefreshPreferenceFile"),
    QStringLiteral("initLocalMissionSubfoldersPreferenceFile"),
    QStringLiteral("loadPersistedUiModePreference"),
    QStringLiteral("loadPersistedAutoUsbRefreshPreference"),
    QStringLiteral("loadPersistedLocalMissionSubfoldersPreference"),
    QStringLiteral("startAutoDeviceRefreshWatcher"),
    QStringLiteral("resolveAppVersionWithRetry"),
    QStringLiteral("trackAppOpenOnce"),
    QStringLiteral("checkForUpdates"),
    QStringLiteral("startUpdateChecks"),
    QStringLiteral("initPreviewDiskCacheDir"),
    QStringLiteral("initNonQuorvTransferCounter"),
    QStringLiteral("initMandatoryUpdateTransferCounter"),
    QStringLiteral("initLocalFolder"),
    QStringLiteral("sweepEarlierRunLeftovers"),
    QStringLiteral("refreshDevices"),
};
// With an empty transport map the first device refresh logs this.
const QString kFirstRefreshLine = QStringLiteral("No transport configured.");

} // namespace

class HomeStartupTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The whole start-up against fakes: settings read, version resolved, the services
    // asked, and the later steps reached in order.
    void startsUpInOrder()
    {
        // Each test builds its own fixture, so support files and recorded calls start empty.
        HomeFixture fixture;
        LoopbackHttpServer server;
        // The queued reply reports no update, so this run expects no banner and no dialog.
        server.queue(200, R"({"update_available":false})");
        UsageAnalytics analytics(server.baseUrl(), QStringLiteral("linux"));
        fixture.serviceBaseUrl = server.baseUrl();
        // The persisted mode is "nerd": smartMode must come out false, and the app_open event must
        // carry that mode, so the preference is read before tracking.
        writeTestFile(fixture.supportFile(QStringLiteral("ui_mode.txt")), "nerd");

        HomeServices services = fixture.services();
        services.usage = &analytics;
        HomePageState state(services);
        QStringList steps;
        state.onStartupStep = [&steps](const QString &name) { steps << name; };
        state.initState();
        // Start-up finishes asynchronously, so the flag is polled rather than read once.
        QTRY_VERIFY(state.startupDone);

        QCOMPARE(state.smartMode, false);
        QCOMPARE(state.appVersion, std::optional<QString>(QStringLiteral("1.7.1+260511")));
        QVERIFY(state.relativeTimeTimer && state.relativeTimeTimer->isActive());
        QVERIFY(state.updateCheckTimer && state.updateCheckTimer->isActive());
        QCOMPARE(steps, kSteps);
        QVERIFY(state.autoDeviceRefreshTimer);
        QVERIFY(fixture.uiLog(state).contains(kFirstRefreshLine));
        QCOMPARE(state.localPreviewCacheDir, std::optional<QString>(fixture.supportFile(QStringLiteral("preview_cache_local_kmz"))));
        QCOMPARE(state.nonQuorvTransferCountFile,
                 std::optional<QString>(fixture.supportFile(QStringLiteral("non_quorv_transfer_count.txt"))));
        QCOMPARE(state.mandatoryUpdateTransferCountFile,
                 std::optional<QString>(fixture.supportFile(QStringLiteral("mandatory_update_transfer_count.txt"))));
        QVERIFY(state.localFolderPath.has_value());
        // The first ADB call the state makes marks the selected device as not using ADB.
        QCOMPARE(fixture.adb.calls.value(0), QStringLiteral("setSelectedDeviceUsesAdb false"));
        QVERIFY(fixture.channel.handler);
        QVERIFY(state.uiLogLines.lines().isEmpty() == false);
        QVERIFY(!fixture.uiLog(state).join(QLatin1Char('\n')).contains(QLatin1String("Startup initialization error")));

        // The update check and the app_open event go out in the background, so the test waits
        // until both have arrived.
        QTRY_COMPARE(server.requests().size(), 2);
        const auto checks = server.requestsTo("/Quorvix/update_check.php");
        QCOMPARE(checks.size(), 1);
        const auto events = server.requestsTo("/quorvixStats/track.php");
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().method, QByteArray("POST"));
        // json::at throws on a missing key, which fails the test rather than comparing against an
        // empty value.
        const auto body = nlohmann::json::parse(events.first().body.toStdString());
        QCOMPARE(QString::fromStdString(body.at("event").get<std::string>()), QStringLiteral("app_open"));
        QCOMPARE(QString::fromStdString(body.at("screen").get<std::string>()), QStringLiteral("home"));
        QCOMPARE(QString::fromStdString(body.at("ui_mode").get<std::string>()), QStringLiteral("nerd"));
        QVERIFY(state.appOpenTracked);
        state.dispose();
    }

    // A failing step ends start-up there: one error line, no later step, and start-up
    // still counts as done.
    void failingStepStopsTheRest()
    {
        HomeFixture fixture;
        HomePageState state(fixture.services());
        QStringList steps;
        // The hook runs inside each step, so a throw from it acts as a failure of that step
        // itself.
        state.onStartupStep = [&steps](const QString &name) {
            steps << name;
            if (name == QLatin1String("initNonQuorvTransferCounter"))
                throw GenericError(QStringLiteral("boom"));
        };
        state.initState();
        QTRY_VERIFY(state.startupDone);
        // The expected steps run up to and including the failing one; for example, with that step
        // at position 12 of kSteps, mid(0, 13) keeps the first 13 names.
        QCOMPARE(steps, kSteps.mid(0, kSteps.indexOf(QStringLiteral("initNonQuorvTransferCounter")) + 1));
        // The step before the failure keeps its result.
        QVERIFY(state.localPreviewCacheDir);
        QVERIFY(!state.nonQuorvTransferCountFile);
        QVERIFY(!state.localFolderPath);
        QVERIFY(!fixture.uiLog(state).contains(kFirstRefreshLine));
        QCOMPARE(fixture.uiLog(state).filter(QStringLiteral("Startup initialization error")),
                 QStringList{QStringLiteral("Startup initialization error: Exception: boom")});
        state.dispose();
    }

    // Without a service address no request leaves the application.
    void noServiceAddressSendsNothing()
    {
        HomeFixture fixture;
        LoopbackHttpServer server;
        // An empty base address gives the analytics an empty endpoint.
        UsageAnalytics analytics(QString(), QStringLiteral("linux"));
        HomeServices services = fixture.services();
        services.usage = &analytics;
        HomePageState state(services);
        state.initState();
        QTRY_VERIFY(state.startupDone);
        // This leaves time for any background request to reach the server before the check that
        // none arrived.
        QTest::qWait(100);
        QVERIFY(server.requests().isEmpty());
        QVERIFY(analytics.endpoint().isEmpty());
        state.dispose();
    }

    void silentServiceDoesNotHoldUpStartup_data()
    {
        QTest::addColumn<QString>("then"); // "answer", "never" or "screen gone"
        QTest::newRow("answer after 5 s") << "answer";
        QTest::newRow("never answers") << "never";
        QTest::newRow("screen gone before the answer") << "screen gone";
    }

    // Start-up waits 2 s for the first update check; the check runs on in the background to
    // its 10 s bound and a late answer still shows the banner and the mandatory dialog.
    void silentServiceDoesNotHoldUpStartup()
    {
        QFETCH(QString, then);
        // The ScopedClock installs the FakeClock, so time-bound waits move only when advance() is
        // called.
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        LoopbackHttpServer server;
        QPointer<QTcpSocket> held;
        // The responder keeps the socket and never answers it; the QPointer turns null once the
        // socket is destroyed.
        server.setResponder([&held](QTcpSocket *socket, const LoopbackHttpServer::Request &) { held = socket; });
        fixture.serviceBaseUrl = server.baseUrl();
        auto state = std::make_unique<HomePageState>(fixture.services());
        state->initState();
        QTRY_COMPARE(server.requestsTo("/Quorvix/update_check.php").size(), 1);
        // At 1999 ms, 1 ms short of the 2 s start-up wait, start-up must still be waiting.
        clock.advance(std::chrono::milliseconds(1999));
        QCoreApplication::processEvents();
        QVERIFY(!state->startupDone);
        clock.advance(std::chrono::milliseconds(1));
        QTRY_VERIFY(state->startupDone);
        // Once the wait runs out, start-up continues past the update check and reaches the device
        // refresh, with no update info yet.
        QVERIFY(fixture.uiLog(*state).contains(kFirstRefreshLine));
        QVERIFY(!state->updateInfo);

        // The clock is now 5 s past the request.
        clock.advance(std::chrono::milliseconds(3000));
        if (then == QLatin1String("screen gone")) {
            state->dispose();
            state.reset();
        }
        if (then == QLatin1String("never")) {
            // 4999 ms more makes 9999 ms, so the connection is still held; the next 1 ms reaches
            // the 10 s bound.
            clock.advance(std::chrono::milliseconds(4999));
            QCoreApplication::processEvents();
            QVERIFY(held);
            clock.advance(std::chrono::milliseconds(1));
            // The check gave up at its bound and dropped the connection.
            QTRY_VERIFY(!held);
            QVERIFY(!state->updateInfo);
        } else {
            // The late answer reports a mandatory update.
            LoopbackHttpServer::answer(held, "200 OK",
                                       R"({"update_available":true,"mandatory":true,"latest_version":"3.0"})");
            QTRY_VERIFY(!held);
            if (state) {
                QTRY_VERIFY(state->updateInfo);
                QCOMPARE(state->updateInfo->latestVersion, QStringLiteral("3.0"));
                QTRY_COMPARE(fixture.dialogs.openedKinds(), QStringList{QStringLiteral("mandatoryUpdate")});
            } else {
                // With the state destroyed, the answer gets time to be handled, and no dialog may
                // open.
                QTest::qWait(50);
                QVERIFY(fixture.dialogs.openedKinds().isEmpty());
            }
        }
        if (state)
            state->dispose();
    }
};

QTEST_MAIN(HomeStartupTest)
#include "tst_home_startup.moc"
