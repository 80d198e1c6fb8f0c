// The USB watcher, the life-cycle handler, user activity and the manual refresh of the
// home screen, on a fake clock with recording transports.

#include "core/errors.h"
#include "support/home_fakes.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <QtTest>

#include <functional>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;
using namespace std::chrono_literals;

namespace {

// Tests the home screen's automatic USB refresh watcher on a fake clock. It covers ticks that list
// the connected devices, the pause after a stretch with no change, and the ways out of that pause:
// user activity, a return to the foreground, or a manual refresh. It also covers the manual
// refresh's unchanged count and its warning on rapid presses. Most tests build a HomeFixture,
// switch it to recording state and call startWatching, so that transport calls and log lines are
// counted from zero. kPhone is the one ADB device most tests list.
const Device kPhone{QStringLiteral("SER1"), QStringLiteral("Pixel"), ConnectionType::adb};

// Counts the device listings seen by a recording transport. A tick that passes its busy checks
// lists once (busyFlagsSkipTheTick expects exactly 1), so the difference between two reads counts
// ticks.
int listings(const RecordingTransport &t)
{
    return int(t.callLines("getConnectedDevices").size());
}

// One committed refresh with the phone listed, start-up done, the watcher running.
void startWatching(HomeFixture &fx, QList<Device> listed = {kPhone})
{
    fx.adbTransport.setDevices(listed);
    // Gives the phone a mission, so the committed refresh has content as well as a device.
    addMission(fx.adbTransport, kPhone, kV5Lower, kUuidA, at(1700000000));
    // Awaiting this refresh commits the device list that the watcher later compares against, shown
    // as prev=adb|SER1 in changeRefreshesTheDevices.
    await(fx->refreshDevices());
    // A tick is skipped while startup is not done, so this must be set before the watcher's ticks
    // can do anything.
    fx->startupDone = true;
    fx->startAutoDeviceRefreshWatcher();
    // Clearing calls and log lines here leaves the set-up refresh out of every later count.
    fx.adbTransport.clearCalls();
    fx.takeNewLogLines();
}

} // namespace

// Each slot is one test; a slot ending in _data supplies the rows for the slot of the same name.
class HomeWatcherTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pausesAfterNoChange_data()
    {
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<int>("periodS");
        QTest::addColumn<int>("limitS");
        // In the foreground the watcher ticks every 4 s and pauses after 80 s without change. In
        // the background the period doubles to 8 s and the limit halves to 40 s.
        QTest::newRow("foreground") << true << 4 << 80;
        QTest::newRow("background") << false << 8 << 40;
    }
    void pausesAfterNoChange()
    {
        QFETCH(bool, foreground);
        QFETCH(int, periodS);
        QFETCH(int, limitS);
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx);
        // Going inactive puts the app in the background; the test expects the timer interval to
        // switch at once.
        if (!foreground)
            fx->onAppLifecycleStateChanged(AppLifecycleState::inactive);
        QCOMPARE(fx->autoDeviceRefreshTimer->interval(), std::chrono::milliseconds(periodS * 1000));

        // One period short of the limit. In the foreground, 76 s gives ticks at 4, 8, …, 76, which
        // is 19 listings, or 80/4 − 1. In the background, 32 s gives 4 listings, or 40/8 − 1.
        fx.clock.advance(std::chrono::seconds(limitS - periodS));
        QCOMPARE(listings(fx.adbTransport), limitS / periodS - 1);
        QVERIFY(!fx->autoRefreshPaused);
        // The tick that reaches the limit sets the pause and logs the total number of seconds
        // without change.
        fx.clock.advance(std::chrono::seconds(periodS));
        QVERIFY(fx->autoRefreshPaused);
        QCOMPARE(fx.takeNewLogLines(),
                 QStringList{QStringLiteral("Auto USB refresh paused after %1 seconds with no device changes.")
                                 .arg(limitS)});
        const int atPause = listings(fx.adbTransport);
        // While paused, two more minutes of clock add no listing.
        fx.clock.advance(120s);
        QCOMPARE(listings(fx.adbTransport), atPause);

        // Activity resumes the ticks, and postpones the next pause by the whole limit.
        fx->markUserActivity();
        QVERIFY(!fx->autoRefreshPaused);
        // After the activity, the next tick lists again.
        fx.clock.advance(std::chrono::seconds(periodS));
        QCOMPARE(listings(fx.adbTransport), atPause + 1);
        // The watcher stays unpaused at limit − period after the activity and pauses at exactly
        // limit seconds. Traced: period + (limit − 2·period) + period = limit.
        fx.clock.advance(std::chrono::seconds(limitS - 2 * periodS));
        QVERIFY(!fx->autoRefreshPaused);
        fx.clock.advance(std::chrono::seconds(periodS));
        QVERIFY(fx->autoRefreshPaused);
        // Listings that match the committed list never count as a USB change.
        QVERIFY(!fx.logged("USB change detected. Refreshing devices automatically..."));
    }

    void backToTheForegroundTicksAtOnce()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx);
        // Hidden counts as background, so the 40 s background limit has paused the watcher by the
        // next check.
        fx->onAppLifecycleStateChanged(AppLifecycleState::hidden);
        fx.clock.advance(40s);
        QVERIFY(fx->autoRefreshPaused);
        const int before = listings(fx.adbTransport);
        // Resuming clears the pause and runs one tick without any clock advance, which adds one
        // listing. It also puts the timer back on the 4 s foreground period.
        fx->onAppLifecycleStateChanged(AppLifecycleState::resumed);
        QVERIFY(fx->appInForeground);
        QVERIFY(!fx->autoRefreshPaused);
        QCOMPARE(listings(fx.adbTransport), before + 1);
        QCOMPARE(fx->autoDeviceRefreshTimer->interval(), std::chrono::milliseconds(4000));
        // The same state again changes nothing.
        fx->onAppLifecycleStateChanged(AppLifecycleState::resumed);
        QCOMPARE(listings(fx.adbTransport), before + 1);
    }

    void settingOffRunsNothing()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx);
        // With the setting off, starting again leaves no timer at all; the test expects the one
        // from startWatching to be gone.
        fx->autoUsbRefreshEnabled = false;
        fx->startAutoDeviceRefreshWatcher();
        QVERIFY(!fx->autoDeviceRefreshTimer);
        // Neither activity nor a manual refresh brings the timer back while the setting is off.
        fx->markUserActivity();
        await(fx->onRefreshPressed());
        QVERIFY(!fx->autoDeviceRefreshTimer);
        // The manual refresh listed devices itself, so clearing here leaves only what a minute of
        // ticks would add, and that must be none.
        fx.adbTransport.clearCalls();
        fx.clock.advance(60s);
        QCOMPARE(listings(fx.adbTransport), 0);
    }

    void busyFlagsSkipTheTick_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<bool>("ticks");
        // The row with no flag is the control: its single listing shows the direct tick call does
        // list.
        QTest::newRow("none") << QString() << true;
        for (const char *flag : {"autoRefreshPaused", "autoTickRunning", "deviceRefreshRunning",
                                 "backgroundFetchesPaused", "sendingToDevice", "downloadingFromDevice",
                                 "startup not done"})
            QTest::newRow(flag) << QString::fromLatin1(flag) << false;
    }
    void busyFlagsSkipTheTick()
    {
        QFETCH(QString, flag);
        QFETCH(bool, ticks);
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx);
        // Pointers into the state let a row name the flag it raises. The "startup not done" row
        // clears startupDone instead, because that flag blocks when it is false.
        const QHash<QString, bool *> flags{{"autoRefreshPaused", &fx->autoRefreshPaused},
                                          {"autoTickRunning", &fx->autoTickRunning},
                                          {"deviceRefreshRunning", &fx->deviceRefreshRunning},
                                          {"backgroundFetchesPaused", &fx->backgroundFetchesPaused},
                                          {"sendingToDevice", &fx->sendingToDevice},
                                          {"downloadingFromDevice", &fx->downloadingFromDevice}};
        if (flag == "startup not done")
            fx->startupDone = false;
        else if (!flag.isEmpty())
            *flags.value(flag) = true;
        // The tick is awaited directly rather than driven by the clock, so exactly one tick runs.
        await(fx->runAutoDeviceRefreshTick());
        QCOMPARE(listings(fx.adbTransport), ticks ? 1 : 0);
    }

    void changeRefreshesTheDevices()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx);
        // Starting the count at 1 shows that a detected change resets it to 0.
        fx->unchangedRefreshCount = 1;
        // Only the MTP side changes. The signature in the debug lines joins each device as
        // type|id, with "||" between devices.
        fx.mtp.setDevices({{"mtp-fs:/p", "MTP Phone", ConnectionType::mtp}});
        fx.clock.advance(4s);
        fx.spin();
        QCOMPARE(fx.debugLines,
                 QStringList{"[AUTO_USB] signature changed\nprev=adb|SER1\nlive=adb|SER1||mtp|mtp-fs:/p\n"
                             "[AUTO_USB] added=mtp|mtp-fs:/p removed=-"});
        const QStringList lines = fx.takeNewLogLines();
        QCOMPARE(lines.value(0), QStringLiteral("USB change detected. Refreshing devices automatically..."));
        QCOMPARE(lines.value(1), QStringLiteral("Refreshing connected devices..."));
        // Both the ADB phone and the new MTP device are now listed.
        QCOMPARE(fx->devices.size(), 2);
        QCOMPARE(fx->unchangedRefreshCount, 0);
        // The busy flag is cleared once the tick and its refresh end, so later ticks are not
        // skipped.
        QVERIFY(!fx->autoTickRunning);

        // A failing transport drops out of the live signature: the full refresh logs why.
        fx.mtp.failOn("getConnectedDevices", {}, DeviceStateError("gone"));
        fx.clock.advance(4s);
        fx.spin();
        // The full refresh logs the scan error, and the MTP device drops out of the list, leaving
        // only the phone.
        QVERIFY(fx.logged("MTP device scan error: " + DeviceStateError("gone").text()));
        QCOMPARE(fx->devices.size(), 1);
    }

    // Neither a device listed twice nor a new label wakes a refresh.
    void sameDevicesDoNotRefresh()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx, {kPhone, kPhone});
        fx.clock.advance(4s);
        // The renamed phone keeps its type and serial, so its signature entry does not change.
        fx.adbTransport.setDevices({kPhone.withName("Pixel renamed")});
        fx.clock.advance(4s);
        // Two ticks listed devices, yet neither found a change: there is no debug diff and no log
        // line.
        QCOMPARE(listings(fx.adbTransport), 2);
        QVERIFY(fx.debugLines.isEmpty());
        QVERIFY(fx.takeNewLogLines().isEmpty());
    }

    void signatureDiff_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("live");
        QTest::addColumn<QString>("text");
        // Blank text on either side yields "-" for both the added and the removed lists.
        QTest::newRow("both blank") << "" << "  " << "[AUTO_USB] added=- removed=-";
        // Entries are split on "||", trimmed and reported sorted. adb|B appears on both sides, so
        // only adb|A and mtp|Z count as added.
        QTest::newRow("added, sorted") << "adb|B" << "mtp|Z|| adb|B ||adb|A"
                                       << "[AUTO_USB] added=adb|A, mtp|Z removed=-";
        // The empty entry between the two separators is dropped, so only two removals show.
        QTest::newRow("removed") << "adb|A||||iosAfc|U" << "" << "[AUTO_USB] added=- removed=adb|A, iosAfc|U";
    }
    void signatureDiff()
    {
        QFETCH(QString, previous);
        QFETCH(QString, live);
        QFETCH(QString, text);
        QCOMPARE(HomePageState::describeSignatureDiff(previous, live), text);
    }

    void userActivityFromTheWindow()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx);
        QObject window;
        // The same window is watched twice on purpose; the checks below must still hold.
        fx->watchUserActivity(&window);
        fx->watchUserActivity(&window);
        // Sets the pause, sends the events and reports whether the pause survived them.
        const auto pausedThen = [&](const std::function<void()> &send) {
            fx->autoRefreshPaused = true;
            send();
            return fx->autoRefreshPaused;
        };
        // A press ends the pause once its release has been delivered (the click on the
        // toolbar's Refresh button, shown only while paused, lands first).
        QVERIFY(!pausedThen([&] {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &press);
            // The press alone leaves the pause in place.
            QVERIFY(fx->autoRefreshPaused);
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &release);
            // Even after the release, the pause holds until queued events are processed, so
            // clearing it is deferred.
            QVERIFY(fx->autoRefreshPaused);
            QCoreApplication::processEvents();
        }));
        // A wheel turn clears the pause at once, without processing events.
        QVERIFY(!pausedThen([&] {
            QWheelEvent wheel(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(&window, &wheel);
        }));
        // A mouse move with no button held is not counted as activity.
        QVERIFY(pausedThen([&] {
            QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), QPointF(2, 2), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &move);
        }));
    }

    void manualRefresh()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        fx.adbTransport.setDevices({kPhone});
        addMission(fx.adbTransport, kPhone, kV5Lower, kUuidA, at(1700000000));
        // Nothing listed before the press: never counted as unchanged.
        await(fx->onRefreshPressed());
        QCOMPARE(fx->deviceMissions.size(), 1);
        fx.takeNewLogLines();
        fx.adbTransport.clearCalls();

        // With an unchanged list the count reaches 1 of 2 and missions are not re-read, so there
        // are no directoryExists calls. The test expects four isPackageOpen calls on SER1.
        await(fx->onRefreshPressed());
        QVERIFY(fx.takeNewLogLines().contains("Device list unchanged after refresh (1/2)."));
        QCOMPARE(fx.adbTransport.callLines("directoryExists").size(), 0);
        QCOMPARE(fx.adbTransport.packageCalls.count("isPackageOpen SER1"), 4);

        // The second unchanged refresh reaches the limit of 2. Missions are re-read and the count
        // returns to 0.
        await(fx->onRefreshPressed());
        const QStringList second = fx.takeNewLogLines();
        QVERIFY(second.contains("Device list unchanged after refresh (2/2)."));
        QVERIFY(second.contains("Device list unchanged for 2 consecutive refreshes. Refreshing missions."));
        QVERIFY(fx.adbTransport.callLines("directoryExists").size() > 0);
        QCOMPARE(fx->unchangedRefreshCount, 0);

        // A change resets the count.
        await(fx->onRefreshPressed());
        QCOMPARE(fx->unchangedRefreshCount, 1);
        fx.mtp.setDevices({{"mtp-fs:/p", "MTP Phone", ConnectionType::mtp}});
        await(fx->onRefreshPressed());
        QCOMPARE(fx->unchangedRefreshCount, 0);
    }

    void manualRefreshRestartsAPausedWatcher()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        startWatching(fx);
        // Starting while paused leaves no timer.
        fx->autoRefreshPaused = true;
        fx->startAutoDeviceRefreshWatcher();
        QVERIFY(!fx->autoDeviceRefreshTimer);
        // A manual refresh clears the pause, starts an active timer and tells the user through a
        // snack.
        await(fx->onRefreshPressed());
        QVERIFY(!fx->autoRefreshPaused);
        QVERIFY(fx->autoDeviceRefreshTimer && fx->autoDeviceRefreshTimer->isActive());
        QCOMPARE(fx.snacks.texts(), QStringList{"Auto refresh restarted"});
    }

    void rapidRefreshWarning()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        fx.adbTransport.setDevices({kPhone});
        // The message dialog stays open until it is answered, so a second warning finds it still
        // showing.
        fx.dialogs.holdOpen("message");
        const QString warning = QStringLiteral(
            "Frequent refresh detected. MTP can fail if Google Drive or Apple Preview is using USB resources.");
        int elapsedS = 0;
        // Moves the fake clock to an absolute second, then presses Refresh at that moment.
        const auto pressAt = [&](int atS) {
            fx.clock.advance(std::chrono::seconds(atS - elapsedS));
            elapsedS = atS;
            await(fx->onRefreshPressed());
        };
        // Five presses within 16 s do not warn.
        for (const int atS : {0, 4, 8, 12, 16})
            pressAt(atS);
        QCOMPARE(fx.timesLogged(warning), 0);
        // The sixth press, at 20 s, is the first to warn. It logs once and opens one message
        // dialog with the deviceNotFound keys and a 520 px body width.
        pressAt(20);
        QCOMPARE(fx.timesLogged(warning), 1);
        QCOMPARE(fx.dialogs.opened().size(), 1);
        const QVariantMap dialog = fx.dialogs.opened()[0].properties;
        QCOMPARE(fx.dialogs.opened()[0].kind, QStringLiteral("message"));
        QCOMPARE(dialog.value("titleKey").toString(), QStringLiteral("deviceNotFoundTitle"));
        QCOMPARE(dialog.value("bodyKey").toString(), QStringLiteral("deviceNotFoundBody"));
        QCOMPARE(dialog.value("bodyWidth").toInt(), 520);
        QVERIFY(fx->rapidRefreshDialogOpen);

        // All presses from 25 s to 39 s fall within 20 s of the warning at 20 s, and none of them
        // warns again.
        for (const int atS : {25, 28, 32, 36, 39})
            pressAt(atS);
        QCOMPARE(fx.timesLogged(warning), 1);
        // Eleven presses have been made by now, yet the history holds at most ten.
        QVERIFY(fx->manualRefreshTimes.size() <= 10);
        // 20 s after the first: warned again, but the open dialog is not stacked.
        pressAt(40);
        QCOMPARE(fx.timesLogged(warning), 2);
        QCOMPARE(fx.dialogs.opened().size(), 1);
        // Answering the held dialog, then spinning, clears the open flag.
        QVERIFY(fx.dialogs.answer("message", QVariant()));
        fx.spin();
        QVERIFY(!fx->rapidRefreshDialogOpen);
    }
};

QTEST_MAIN(HomeWatcherTest)
#include "tst_home_watcher.moc"
