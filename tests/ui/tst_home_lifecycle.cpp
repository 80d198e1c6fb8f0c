#include "core/detached_task.h"
#include "services/startup_diagnostics.h"
#include "support/home_fakes.h"
#include "support/task_helpers.h"
#include "ui/dialogs/qml_dialog_host.h"

#include <QWindow>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

class HomeLifecycleTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The window's close: with a details dialog open it closes that dialog and stays;
    // the next close stops adb and quits.
    void closeRequestsInAWindow()
    {
        HomeFixture fixture;
        QmlDialogHost host;
        QList<int> closedIds;
        connect(&host, &QmlDialogHost::closeRequested, this, [&](int id) { closedIds.append(id); });
        HomeServices services = fixture.services();
        services.dialogs = &host;
        HomePageState state(services);
        QWindow window;
        window.resize(200, 100);
        window.show();
        state.attachWindow(&window);
        state.initState();
        int quits = 0;
        state.lifecycleListener->setQuitFunction([&] { ++quits; });
        QTRY_VERIFY(state.startupDone);

        const int standIn = host.push(QStringLiteral("missionDetails"));
        state.openMissionDetailsDialogs = 1;
        QVERIFY(!window.close());
        QTRY_COMPARE(closedIds, QList<int>{standIn});
        QVERIFY(window.isVisible());
        QCOMPARE(host.openCount(), 0);
        QCOMPARE(quits, 0);
        QVERIFY(!fixture.adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));

        QVERIFY(!window.close());
        QTRY_COMPARE(quits, 1);
        QVERIFY(fixture.adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));
        QCOMPARE(fixture.startupLog().count(QStringLiteral("[LIFECYCLE] onExitRequested")), 2);
        // Once allowed, the window closes for real.
        QVERIFY(window.close());
        state.dispose();
    }

    // A hung adb holds the exit for the bound only; closes meanwhile are dropped.
    void hungAdbExitsAtTheBound()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        fixture.adb.hangShutdown = true;
        HomePageState state(fixture.services());
        QWindow window;
        window.show();
        state.attachWindow(&window);
        state.initState();
        int quits = 0;
        state.lifecycleListener->setQuitFunction([&] { ++quits; });

        QVERIFY(!window.close());
        QVERIFY(!window.close());
        QVERIFY(state.lifecycleListener->exitPending());
        clock.advance(std::chrono::milliseconds(4999));
        QCoreApplication::processEvents();
        QCOMPARE(quits, 0);
        clock.advance(std::chrono::milliseconds(1));
        QTRY_COMPARE(quits, 1);
        const QStringList log = fixture.startupLog();
        QCOMPARE(log.count(QStringLiteral("[LIFECYCLE] onExitRequested")), 1);
        QCOMPARE(log.count(QStringLiteral("[LIFECYCLE] adb shutdown timed out")), 1);
        state.dispose();
    }

    void appChannel()
    {
        HomeFixture fixture;
        HomePageState state(fixture.services());
        state.initState();
        QVERIFY(fixture.channel.handler);
        QCOMPARE(await(fixture.channel.handler(QStringLiteral("requestCloseDetailsDialog"), QVariant())),
                 QVariant(true));
        QVERIFY(fixture.dialogs.opened().isEmpty());

        fixture.dialogs.holdOpen(QStringLiteral("missionDetails"));
        startDetached([](HomePageState &s) -> QCoro::Task<> {
            auto showing = s.openDialog(QStringLiteral("missionDetails"));
            co_await std::move(showing);
        }(state), QStringLiteral("details"));
        state.openMissionDetailsDialogs = 1;
        QCOMPARE(await(fixture.channel.handler(QStringLiteral("requestCloseDetailsDialog"), QVariant())),
                 QVariant(true));
        QCOMPARE(fixture.dialogs.openCount(), 0);
        QCOMPARE(await(fixture.channel.handler(QStringLiteral("somethingElse"), QVariant(3))), QVariant());
        state.dispose();
        QVERIFY(!fixture.channel.handler);
    }

    // Disposal in order, once; nothing is shown or resumed into the screen afterwards.
    void dispose()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        HomePageState state(fixture.services());
        state.initState();
        QTRY_VERIFY(state.startupDone);
        QSignalSpy rebuilds(&state, &HomePageState::changed);
        clock.advance(std::chrono::seconds(60));
        QCOMPARE(rebuilds.count(), 1);
        QCOMPARE(state.nowTick, clock.now());

        fixture.dialogs.holdOpen(QStringLiteral("settings"));
        bool resumed = false;
        QVariant answer = QStringLiteral("unset");
        startDetached([](HomePageState &s, bool &r, QVariant &a) -> QCoro::Task<> {
            auto showing = s.openDialog(QStringLiteral("settings"));
            a = co_await std::move(showing);
            r = true;
        }(state, resumed, answer), QStringLiteral("settings"));

        const int generation = state.waypointBackgroundGeneration;
        state.dispose();
        state.dispose();
        QVERIFY(!state.mounted);
        QCOMPARE(state.waypointBackgroundGeneration, generation + 1);
        QVERIFY(!state.relativeTimeTimer->isActive());
        QVERIFY(!state.updateCheckTimer->isActive());
        QCOMPARE(fixture.adb.calls.count(QStringLiteral("shutdownServerIfRunning")), 1);
        QCOMPARE(fixture.startupLog().count(QStringLiteral("[UI] HomePage dispose")), 1);

        clock.advance(std::chrono::seconds(120));
        QCOMPARE(rebuilds.count(), 1);
        state.showSnackBar(QStringLiteral("late"));
        QVERIFY(fixture.snacks.shown.isEmpty());
        fixture.dialogs.answer(QStringLiteral("settings"), true);
        QTRY_VERIFY(resumed);
        QVERIFY(!answer.isValid());
        state.log(QStringLiteral("after dispose"));
        QVERIFY(!fixture.uiLog(state).contains(QStringLiteral("after dispose")));
    }
};

QTEST_MAIN(HomeLifecycleTest)
#include "tst_home_lifecycle.moc"
