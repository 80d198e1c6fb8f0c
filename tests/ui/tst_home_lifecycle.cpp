/*
 * Tests how the home screen handles closing, the app channel and disposal. Window closes go
 * through `HomePageState`'s lifecycle listener, which either closes an open mission-details
 * dialog, defers the exit while a device transfer runs, or shuts adb down and quits.
 * `startTransfer` runs a transfer detached, so a test can close the window while that transfer is
 * held at a device path. The tests then read the effects from the quit count, the adb call list,
 * the snack texts and the lifecycle log lines. Every test ends with `dispose`, and the last test
 * destroys the state outright while a dialog's opener is still pending.
 */
#include "core/detached_task.h"
#include "core/errors.h"
#include "services/startup_diagnostics.h"
#include "support/home_fakes.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"
#include "ui/dialogs/qml_dialog_host.h"

#include <QWindow>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Starts the transfer named ("kmz", "preview", else a send) of the rig's missions; `ended`
// turns true when it is over.
void startTransfer(HomePageState &state, SendRig &rig, const QString &kind, bool &ended)
{
    // The lambda takes its arguments as parameters rather than captures. A coroutine keeps its
    // parameters in its frame, while captures would die with the temporary lambda after the first
    // suspension. `done` stays a reference, so the caller's bool must outlive the transfer.
    startDetached(
        [](HomePageState &s, SendRig &r, QString which, bool &done) -> QCoro::Task<> {
            // Any `which` other than "kmz" or "preview", including "gate", starts a send of the
            // rig's local mission.
            if (which == QLatin1String("kmz"))
                co_await s.downloadMissionKmz(r.target);
            else if (which == QLatin1String("preview"))
                co_await s.downloadMissionPreview(r.target);
            else
                co_await s.sendLocalMissionToSelectedDevice(r.local);
            // Set only once the awaited transfer has returned, so `ended` marks the end of the
            // whole transfer.
            done = true;
        }(state, rig, kind, ended),
        QStringLiteral("transfer"));
}

} // namespace

// Each test builds its own fixture and state, opens a window with `StartedInWindow`, and calls
// `dispose` before it returns.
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
        // Records the ids the host is asked to close, so the test can see which dialog a window
        // close targeted.
        connect(&host, &QmlDialogHost::closeRequested, this, [&](int id) { closedIds.append(id); });
        HomeServices services = fixture.services();
        // Swaps in a real QML dialog host, so that a close request travels through the host's
        // `closeRequested` signal.
        services.dialogs = &host;
        HomePageState state(services);
        // Shows the window for this state. `window` and `quits` are taken from it below, and
        // `quits` counts the requests to quit the app.
        StartedInWindow started(state);
        QWindow &window = started.window;
        const int &quits = started.quits;
        QTRY_VERIFY(state.startupDone);

        // `host.push` returns the id of the new dialog. Setting the counter to 1 tells the state
        // that a details dialog is open.
        const int standIn = host.push(QStringLiteral("missionDetails"));
        state.openMissionDetailsDialogs = 1;
        // `close` returns false when the close is refused. Here the close is spent on the dialog
        // instead of the window.
        QVERIFY(!window.close());
        QTRY_COMPARE(closedIds, QList<int>{standIn});
        QVERIFY(window.isVisible());
        QCOMPARE(host.openCount(), 0);
        QCOMPARE(quits, 0);
        // No adb shutdown yet, because the first close only closed the dialog.
        QVERIFY(!fixture.adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));

        // With no details dialog left, this close starts the exit: adb is shut down first, and the
        // quit follows.
        QVERIFY(!window.close());
        QTRY_COMPARE(quits, 1);
        QVERIFY(fixture.adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));
        // One "onExitRequested" line is logged for each close, including the one spent on the
        // dialog.
        QCOMPARE(fixture.startupLog().count(QStringLiteral("[LIFECYCLE] onExitRequested")), 2);
        // Once allowed, the window closes for real.
        QVERIFY(window.close());
        state.dispose();
    }

    // A hung adb holds the exit for the bound only; closes meanwhile are dropped.
    void hungAdbExitsAtTheBound()
    {
        FakeClock clock;
        // Installs the test clock for the rest of the test, so the exit bound is measured in clock
        // steps, not real time.
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        // The adb shutdown never finishes, so only the bound can release the exit.
        fixture.adb.hangShutdown = true;
        HomePageState state(fixture.services());
        StartedInWindow started(state);
        QWindow &window = started.window;
        const int &quits = started.quits;

        QVERIFY(!window.close());
        // A second close while the exit is pending is dropped: the log check below counts one
        // "onExitRequested" line.
        QVERIFY(!window.close());
        QVERIFY(state.lifecycleListener->exitPending());
        // 4999 ms after the close, the exit is still held.
        clock.advance(std::chrono::milliseconds(4999));
        QCoreApplication::processEvents();
        QCOMPARE(quits, 0);
        // One more millisecond reaches the 5000 ms bound. The app quits once, and a timeout line
        // is logged.
        clock.advance(std::chrono::milliseconds(1));
        QTRY_COMPARE(quits, 1);
        const QStringList log = fixture.startupLog();
        QCOMPARE(log.count(QStringLiteral("[LIFECYCLE] onExitRequested")), 1);
        QCOMPARE(log.count(QStringLiteral("[LIFECYCLE] adb shutdown timed out")), 1);
        state.dispose();
    }

    // A close while a transfer with the device runs is refused with a snack and carried
    // out by itself once the transfer has ended, even when a details dialog was opened
    // meanwhile; asking again changes nothing. Before its first device step a send holds
    // nothing back. A transfer that fails calls the exit off: its failure stays on screen
    // (with where a kept backup is), and the closes after it are closes as usual.
    void closeDuringATransferWaitsForIt_data()
    {
        QTest::addColumn<QString>("transfer");
        QTest::addColumn<bool>("fails");
        // Each of the three transfers gets a row that ends normally and a row that fails, so the
        // table has seven rows with the gate row below.
        for (const bool fails : {false, true}) {
            const char *prefix = fails ? "failed " : "";
            QTest::addRow("%ssend", prefix) << "send" << fails;
            QTest::addRow("%sKMZ download", prefix) << "kmz" << fails;
            QTest::addRow("%spreview download", prefix) << "preview" << fails;
        }
        // A send held at the mandatory-update dialog, before it has touched the device.
        QTest::newRow("send at its update gate") << "gate" << false;
    }
    void closeDuringATransferWaitsForIt()
    {
        QFETCH(QString, transfer);
        QFETCH(bool, fails);
        // The rig uses an MTP connection and supplies the device, the transport and the missions.
        SendRig rig(ConnectionType::mtp);
        HomePageState &state = *rig.state;
        StartedInWindow started(state);
        QWindow &window = started.window;
        const int &quits = started.quits;
        QTRY_VERIFY(state.startupDone);
        // Downloads go into a sub-folder of the rig's local folder.
        state.localFolderPath = rig.localDir.filePath(QStringLiteral("downloads"));

        HoldPoint held;
        if (transfer == QLatin1String("gate")) {
            // A mandatory update makes a send stop at the update dialog. Holding that dialog open
            // keeps the send there.
            UpdateInfo info;
            info.updateAvailable = true;
            info.mandatory = true;
            state.updateInfo = info;
            rig.fx.dialogs.holdOpen(dialogkind::mandatoryUpdate);
        }
        // A preview download reads the preview path. A KMZ download or a send goes through the
        // mission's KMZ path on the device.
        const QString devicePath = transfer == QLatin1String("preview") ? *rig.target.previewPath : rig.kmzDestination();
        if (transfer != QLatin1String("gate"))
            held = rig.transport.holdOn(QStringLiteral("*"), devicePath);
        bool ended = false;
        startTransfer(state, rig, transfer, ended);

        if (transfer == QLatin1String("gate")) {
            // The update dialog is open and the send is waiting on it. A close now quits right
            // away, with no snack, because nothing has reached the device yet.
            QTRY_COMPARE(rig.fx.dialogs.openCount(), 1);
            QVERIFY(!window.close());
            QTRY_COMPARE(quits, 1);
            QVERIFY(rig.fx.snacks.shown.isEmpty());
            // Closing the dialog lets the detached send finish, so it has ended before the state
            // is disposed.
            rig.fx.dialogs.closeAll();
            QTRY_VERIFY(ended);
            state.dispose();
            return;
        }
        // The transfer is now blocked on its device operation, so a close must be deferred.
        QTRY_COMPARE(held.waiting(), 1);
        const QString waitText = QStringLiteral("A transfer is running. Quorvix will close when it has finished.");
        QVERIFY(!window.close());
        QCOMPARE(rig.fx.snacks.texts(), QStringList{waitText});
        rig.fx.dialogs.holdOpen(QStringLiteral("missionDetails"));
        // Opens a details dialog while the exit is deferred, to show that a later close neither
        // closes it nor changes the deferral.
        startDetached([](HomePageState &s) -> QCoro::Task<> {
            auto showing = s.openDialog(QStringLiteral("missionDetails"));
            co_await std::move(showing);
        }(state), QStringLiteral("details"));
        state.openMissionDetailsDialogs = 1;
        QVERIFY(!window.close());
        // The second close gives the same snack again and leaves the details dialog open, unlike a
        // close with no transfer running.
        QCOMPARE(rig.fx.snacks.texts(), (QStringList{waitText, waitText}));
        QCOMPARE(rig.fx.dialogs.openCount(), 1);
        QCOMPARE(rig.fx.startupLog().count(QStringLiteral("[LIFECYCLE] exit deferred until the transfer has ended")), 2);
        // Spins the event loop for 50 ms with no stop condition, to show that nothing quits while
        // the transfer is held.
        spinUntil([] { return false; }, 50);
        QCOMPARE(quits, 0);
        QVERIFY(!rig.fx.adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));

        if (fails) {
            // The held operation now fails with a device-state error when it is released.
            rig.transport.failOn(QStringLiteral("*"), devicePath, DeviceStateError(QStringLiteral("link dropped")));
            held.release();
            QTRY_VERIFY(ended);
            spinUntil([] { return false; }, 100);
            QCOMPARE(quits, 0);
            QVERIFY(window.isVisible());
            // A third snack carries the failure text, and the log shows that the deferred exit was
            // called off.
            QCOMPARE(rig.fx.snacks.texts().size(), 3);
            QVERIFY2(rig.fx.snacks.texts().last().contains(QLatin1String("link dropped")),
                     qPrintable(rig.fx.snacks.texts().last()));
            QCOMPARE(rig.fx.startupLog().count(QStringLiteral("[LIFECYCLE] deferred exit called off: the transfer failed")),
                     1);
            // The details dialog goes first, then the window.
            QVERIFY(!window.close());
            QTRY_COMPARE(rig.fx.dialogs.openCount(), 0);
            QCOMPARE(quits, 0);
            QVERIFY(!window.close());
            QTRY_COMPARE(quits, 1);
            state.dispose();
            return;
        }
        // With no failure, the transfer ends and the deferred exit runs once by itself: one quit
        // and one adb shutdown.
        held.release();
        QTRY_COMPARE(quits, 1);
        QVERIFY(ended);
        QVERIFY(!state.sendingToDevice && !state.downloadingFromDevice);
        QCOMPARE(rig.fx.adb.calls.count(QStringLiteral("shutdownServerIfRunning")), 1);
        // The details dialog was never closed: the exit went ahead with it still open.
        QCOMPARE(rig.fx.dialogs.openCount(), 1);
        QVERIFY(window.close());
        rig.fx.dialogs.closeAll();
        state.dispose();
    }

    void appChannel()
    {
        HomeFixture fixture;
        HomePageState state(fixture.services());
        // `initState` registers the app-channel handler. `dispose` removes it, which is checked at
        // the end.
        state.initState();
        QVERIFY(fixture.channel.handler);
        // A close request with no details dialog open is still answered true, and it opens
        // nothing.
        QCOMPARE(await(fixture.channel.handler(QStringLiteral("requestCloseDetailsDialog"), QVariant())),
                 QVariant(true));
        QVERIFY(fixture.dialogs.opened().isEmpty());

        fixture.dialogs.holdOpen(QStringLiteral("missionDetails"));
        startDetached([](HomePageState &s) -> QCoro::Task<> {
            auto showing = s.openDialog(QStringLiteral("missionDetails"));
            co_await std::move(showing);
        }(state), QStringLiteral("details"));
        state.openMissionDetailsDialogs = 1;
        // With a details dialog open, the same call closes it and answers true.
        QCOMPARE(await(fixture.channel.handler(QStringLiteral("requestCloseDetailsDialog"), QVariant())),
                 QVariant(true));
        QCOMPARE(fixture.dialogs.openCount(), 0);
        // An unknown method gets an invalid QVariant as its answer.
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
        // Sixty seconds of clock time make one rebuild, with `nowTick` set to the clock's time.
        clock.advance(std::chrono::seconds(60));
        QCOMPARE(rebuilds.count(), 1);
        QCOMPARE(state.nowTick, clock.now());

        fixture.dialogs.holdOpen(QStringLiteral("settings"));
        bool resumed = false;
        QVariant answer = QStringLiteral("unset");
        // Opens a settings dialog whose opener is still suspended when `dispose` runs, to show
        // what it receives afterwards.
        startDetached([](HomePageState &s, bool &r, QVariant &a) -> QCoro::Task<> {
            auto showing = s.openDialog(QStringLiteral("settings"));
            a = co_await std::move(showing);
            r = true;
        }(state, resumed, answer), QStringLiteral("settings"));

        const int generation = state.waypointBackgroundGeneration;
        // Called twice: adb shutdown, the dispose log line and the generation bump each happen
        // once.
        state.dispose();
        state.dispose();
        QVERIFY(!state.mounted);
        QCOMPARE(state.waypointBackgroundGeneration, generation + 1);
        QVERIFY(!state.relativeTimeTimer->isActive());
        QVERIFY(!state.updateCheckTimer->isActive());
        QCOMPARE(fixture.adb.calls.count(QStringLiteral("shutdownServerIfRunning")), 1);
        QCOMPARE(fixture.startupLog().count(QStringLiteral("[UI] HomePage dispose")), 1);

        // After dispose, clock steps no longer rebuild the screen.
        clock.advance(std::chrono::seconds(120));
        QCOMPARE(rebuilds.count(), 1);
        state.showSnackBar(QStringLiteral("late"));
        QVERIFY(fixture.snacks.shown.isEmpty());
        // Answering the dialog now resumes its opener, but with an invalid value instead of
        // `true`.
        fixture.dialogs.answer(QStringLiteral("settings"), true);
        QTRY_VERIFY(resumed);
        QVERIFY(!answer.isValid());
        // A log call after dispose leaves no line in the UI log.
        state.log(QStringLiteral("after dispose"));
        QVERIFY(!fixture.uiLog(state).contains(QStringLiteral("after dispose")));
    }

    // The objects a dialog shows are the screen's children: a screen that goes after the
    // dialog's answer but before its opener resumes takes them along, and the opener, resumed
    // into nothing, leaves them be.
    void screenGoesBeforeAnAnsweredDialogResumes()
    {
        HomeFixture fixture;
        fixture.dialogs.holdOpen(QStringLiteral("confirmSinglePreview"));
        auto state = std::make_unique<HomePageState>(fixture.services());
        LocalMission mission;
        mission.fileName = QStringLiteral("route.kmz");
        mission.path = fixture.dir.filePath(mission.fileName);
        // The confirmation starts and stays open, because `holdOpen` was set before the state was
        // created.
        auto asking = state->confirmDeleteLocalDialog(mission);
        QCOMPARE(fixture.dialogs.openKinds(), QStringList{QStringLiteral("confirmSinglePreview")});
        QVERIFY(fixture.dialogs.answer(QStringLiteral("confirmSinglePreview"), true));
        // Destroys the state after the answer but before the coroutine has resumed.
        state.reset();
        // The awaited result is an empty optional, not the `true` that was answered.
        QCOMPARE(await(std::move(asking)), std::optional<bool>());
    }
};

QTEST_MAIN(HomeLifecycleTest)
#include "tst_home_lifecycle.moc"
