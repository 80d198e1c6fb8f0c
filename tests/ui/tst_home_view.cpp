// ctest-labels: qml;drawn
#include "core/clock.h"
#include "support/home_fakes.h"
#include "support/home_view_window.h"
#include "support/manual_preview_load.h"
#include "support/recording_adb.h"
#include "support/task_helpers.h"
#include "support/text_contrast.h"
#include "ui/home/home_page_state.h"

#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QRegularExpression>
#include <QtTest>

// Links in the statically built QuorvixPlugin QML module so that its types are registered before
// any HomeViewWindow loads the home screen's QML.
Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Wraps the bytes in a future that is already complete, so a loader built on it hands the tile its
// result at once and nothing has to be awaited. An empty array is still a value here, not
// std::nullopt.
PreviewFuture readyBytes(QByteArray bytes)
{
    return PreviewFuture::ready(std::optional<QByteArray>(std::move(bytes)));
}

// Asks the ListView for the delegate at a row through the meta-object, since itemAtIndex is a QML
// method. The result stays nullptr when the view has not created a delegate for that row, for
// example when the row is scrolled out of view, so callers poll with QTRY_VERIFY.
QQuickItem *delegateAt(QQuickItem *listView, int row)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(listView, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
    return item;
}

// Searches the whole subtree below parent by object name. A null parent, such as a QPointer whose
// item was destroyed, gives nullptr instead of crashing.
template<typename T>
T *childNamed(QQuickItem *parent, const char *name)
{
    return parent ? parent->findChild<T *>(QString::fromLatin1(name)) : nullptr;
}

} // namespace

// The home screen over the real state, in a window.
class HomeViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The screen settles without binding loops.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected"))); }

    // Fills every part of the screen at once: two devices with the MTP one selected, 12 device
    // missions and the local missions, each with its second row selected, and two console lines.
    // Both the screenshots and the contrast check then cover the busiest layout.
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
        // Both loaders share one counter, so every preview gets a different colour. The device
        // tiles get 37, 74, and so on, and the local tiles step by 53 from wherever the counter
        // has reached.
        int hue = 0;
        window.view().deviceMissions()->setLoader([&hue](const Mission &) { return readyBytes(fakePreviewPng(hue += 37)); });
        window.view().localMissions()->setLoader([&hue](const LocalMission &m) {
            // A local mission with zero waypoints gets an empty byte array instead of a picture,
            // so the list shows both kinds of tile.
            return m.waypointCount ? readyBytes(fakePreviewPng(hue += 53)) : readyBytes({});
        });
        // Rebuilds only after both loaders are installed, so the rows ask these loaders for their
        // previews.
        state->rebuild();
        QVERIFY(window.show());
        window.screenshotIfAsked(QStringLiteral("home_both_lists"));
        // Where the screen is really drawn (the virtual display): every text, on the tags,
        // the selected rows, the console and the status bar too, at least 4.5:1.
        if (qEnvironmentVariableIsSet("QUORVIX_DRAWN_WINDOWS")) {
            // The contrast check reads what was really drawn, so it refuses to run on the software
            // renderer.
            QVERIFY(window.window()->rendererInterface()->graphicsApi() != QSGRendererInterface::Software);
            // Gives the window time to draw its frames and the preview images time to appear
            // before the texts are checked.
            QTest::qWait(300);
            // Each entry describes one text below 4.5:1. The entries are joined one per line into
            // the failure message.
            const QStringList unreadable = unreadableTexts(window.window(), window.root());
            QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QLatin1Char('\n'))));
            // The device drop-down too, opened on the selected device.
            const QStringList entries = unreadableDropDownEntries(window.window(), window.item(QStringLiteral("deviceCombo")));
            QVERIFY2(entries.isEmpty(), qPrintable(entries.join(QLatin1Char('\n'))));
        }
        // Outside texts (a file and folder named like markup) stay as they are.
        QMetaObject::invokeMethod(window.item(QStringLiteral("localMissionListView")), "positionViewAtEnd");
        window.screenshotIfAsked(QStringLiteral("home_local_list_end"));
    }


    // Up and Down move the selection in both lists, a row at a time, keep the selected row in
    // view and stop at the ends; the list has the keys once a row was clicked.
    void upAndDownInBothLists_data()
    {
        // A single column chooses the list under test: true for the device missions, false for the
        // local ones.
        QTest::addColumn<bool>("device");
        QTest::newRow("device missions") << true;
        QTest::newRow("local missions") << false;
    }
    // With 8 device missions and a window only 560 high, the list cannot show every row. Walking
    // down it therefore has to scroll, which the contentY check after the loop confirms.
    void upAndDownInBothLists()
    {
        QFETCH(bool, device);
        HomeFixture fixture;
        auto state = fixture.makeState();
        const QDateTime now = Clock::instance().now();
        const Device phone{QStringLiteral("SER42"), QStringLiteral("Pixel 7"), ConnectionType::adb};
        state->devices = {phone};
        state->selectedDevice = phone;
        state->localFolderPath = QStringLiteral("/home/pilot/Missions");
        state->deviceMissions = sampleDeviceMissions(8, now);
        state->localMissions = sampleLocalMissions(*state->localFolderPath, now);
        // Holds the expected keys in state order, for the tested list only. The list is expected
        // to show its rows in that same order.
        QStringList paths;
        for (const Mission &m : std::as_const(state->deviceMissions))
            if (device)
                paths << m.missionPath;
        for (const LocalMission &m : std::as_const(state->localMissions))
            if (!device)
                paths << m.path;
        // Reads the state's current selection for the tested list, or an empty string when nothing
        // is selected, so every key press is checked against the state and not against the view.
        const auto selected = [&]() -> QString {
            if (device)
                return state->selectedDeviceMission ? state->selectedDeviceMission->missionPath : QString();
            return state->selectedLocalMission ? state->selectedLocalMission->path : QString();
        };

        HomeViewWindow window(*state, QSize(1280, 560));
        QVERIFY(window.show());
        // The window must be active before the key clicks, or QTest::keyClick would not reach the
        // list.
        window.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window.window()));
        QQuickItem *list = window.item(device ? QStringLiteral("missionListView") : QStringLiteral("localMissionListView"));
        QVERIFY(list);
        QQuickItem *first = delegateAt(list, 0);
        QVERIFY(first);
        // Clicks the centre of the first delegate. This both selects that row and gives the list
        // the active focus that the arrow keys need.
        QTest::mouseClick(window.window(), Qt::LeftButton, {},
                          first->mapToScene(QPointF(first->width() / 2, first->height() / 2)).toPoint());
        QCOMPARE(selected(), paths.first());
        QVERIFY(list->hasActiveFocus());
        // Up on the first row leaves the selection where it is.
        QTest::keyClick(window.window(), Qt::Key_Up);
        QCOMPARE(selected(), paths.first());
        // Records the list's visible area in scene coordinates once, because the list itself does
        // not move while its contents scroll.
        const QRectF shown = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
        for (qsizetype i = 1; i < paths.size(); ++i) {
            QTest::keyClick(window.window(), Qt::Key_Down);
            QCOMPARE(selected(), paths[i]);
            QQuickItem *row = nullptr;
            // The delegate for a row that has just scrolled in may be created a little later, so
            // the lookup is polled. The row then has to lie inside the visible area, with 1 px of
            // slack for rounding.
            QTRY_VERIFY((row = delegateAt(list, int(i))) != nullptr);
            const QRectF at = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            QVERIFY2(at.top() >= shown.top() - 1 && at.bottom() <= shown.bottom() + 1, qPrintable(QString::number(i)));
        }
        QVERIFY(list->property("contentY").toReal() > 0);
        // Down on the last row leaves the selection where it is.
        QTest::keyClick(window.window(), Qt::Key_Down);
        QCOMPARE(selected(), paths.last());
        // One Up from the end goes back a row. With 8 device missions that is index 6.
        QTest::keyClick(window.window(), Qt::Key_Up);
        QCOMPARE(selected(), paths[paths.size() - 2]);
    }

    // In smart mode the device Refresh button shows while the automatic refresh pauses; the
    // press on it, which ends the pause, leaves it in place until the click is done, and the
    // click refreshes the devices.
    void pausedRefreshButtonTakesItsClick()
    {
        HomeFixture fixture;
        // A recording state over an ADB transport. Smart mode with the automatic USB refresh
        // enabled but paused is the only case in which this button is expected to show.
        HomePageState &state = fixture.makeRecordingState({ConnectionType::adb});
        state.smartMode = true;
        state.autoUsbRefreshEnabled = true;
        state.autoRefreshPaused = true;
        HomeViewWindow window(state);
        QVERIFY(window.show());
        QQuickItem *button = window.item(QStringLiteral("refreshDevicesButton"));
        QVERIFY(button && button->isVisible());
        // Drops the log lines written so far, so the check below sees only the lines that come
        // from the click.
        fixture.takeNewLogLines();
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        // A full press and release at the button's centre. If the press hid the button, the
        // release would miss it and no refresh would start.
        QTest::mouseClick(window.window(), Qt::LeftButton, {}, centre.toPoint());
        // The pause ends and the refresh runs asynchronously, so both are polled. Waiting for
        // deviceRefreshRunning to clear also keeps the fixture from being destroyed while a
        // refresh is still running.
        QTRY_VERIFY(!state.autoRefreshPaused);
        QVERIFY(fixture.takeNewLogLines().contains(QStringLiteral("Refreshing connected devices...")));
        QTRY_VERIFY(!state.deviceRefreshRunning);
    }

    // The first device refresh runs while the screen is first laid out: from its first frame
    // the busy spinner sits in the device panel's header, after its buttons and on its title's
    // line, and its ring inside its own box; both stay there when the refresh ends.
    void spinnerDuringTheFirstRefresh()
    {
        HomeFixture fixture;
        HomePageState &state = fixture.makeRecordingState({ConnectionType::adb});
        fixture.adbTransport.setDevices({Device{QStringLiteral("SER42"), QStringLiteral("Pixel 7"), ConnectionType::adb}});
        // Holds the transport's getConnectedDevices call. The refresh then stays in progress, and
        // waiting() reaching 1 proves it has got that far.
        HoldPoint listing = fixture.adbTransport.holdOn(QStringLiteral("getConnectedDevices"));
        auto refreshing = state.refreshDevices();
        QTRY_COMPARE(listing.waiting(), 1);
        QVERIFY(state.refreshingDevices);

        // The window is built only after the refresh has started, so the spinner has to be right
        // from the very first layout.
        HomeViewWindow window(state);
        QVERIFY(window.show());
        window.screenshotIfAsked(QStringLiteral("home_first_refresh"));
        QQuickItem *spinner = window.item(QStringLiteral("deviceBusySpinner"));
        QQuickItem *ring = window.item(QStringLiteral("spinnerRing"));
        QQuickItem *send = window.item(QStringLiteral("sendToLocalButton"));
        QQuickItem *title = window.item(QStringLiteral("deviceMissionsTitle"));
        QVERIFY(spinner && ring && send && title);
        // QVERIFY and QCOMPARE inside a lambda return only from the lambda. After each call, the
        // test checks QTest::currentTestFailed itself.
        const auto placedInTheHeader = [&] {
            QVERIFY(spinner->isVisible());
            QCOMPARE(spinner->parentItem(), send->parentItem());
            QCOMPARE(ring->parentItem(), spinner);
            QCOMPARE(QSizeF(spinner->width(), spinner->height()), QSizeF(16, 16));
            const QPointF box = spinner->mapToScene(QPointF());
            // The spinner's left edge must sit at or to the right of the Send button's right edge.
            QVERIFY2(box.x() >= send->mapToScene(QPointF(send->width(), 0)).x(), qPrintable(QString::number(box.x())));
            const qreal titleMiddle = title->mapToScene(QPointF(0, title->height() / 2)).y();
            // The spinner's vertical centre must be within 1 px of the title's vertical centre.
            QVERIFY2(qAbs(box.y() + spinner->height() / 2 - titleMiddle) <= 1,
                     qPrintable(QStringLiteral("spinner at y %1, title's middle at %2").arg(box.y()).arg(titleMiddle)));
            // The ring starts at the spinner's top-left corner and has the same 16 by 16 size, so
            // it fills exactly the spinner's box.
            QCOMPARE(ring->mapToScene(QPointF()), box);
            QCOMPARE(QSizeF(ring->width(), ring->height()), QSizeF(16, 16));
        };
        placedInTheHeader();
        if (QTest::currentTestFailed())
            return;

        // Lets the held call return and awaits the refresh, so refreshingDevices is false before
        // the spinner is checked.
        listing.release();
        await(std::move(refreshing));
        QVERIFY(!state.refreshingDevices);
        QVERIFY(!spinner->isVisible());
        // A mission load turns the spinner on for another reason. The placement check then runs
        // again on the finished layout.
        state.missionsLoading = true;
        state.rebuild();
        QTRY_VERIFY(spinner->isVisible());
        placedInTheHeader();
    }

    // Upserts, a longer list and a new order keep the scroll position and each row's
    // delegate (and with it its tile).
    void listKeepsScrollAndDelegates()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        state->selectedDevice = Device{QStringLiteral("SER42"), QStringLiteral("Pixel 7"), ConnectionType::adb};
        state->deviceMissions = sampleDeviceMissions(60, Clock::instance().now());
        HomeViewWindow window(*state, QSize(1280, 800));
        // One fixed future per mission path. Every load of a row hands back the same future, so a
        // tile's handle can be compared with the model's previewFor.
        QHash<QString, PreviewFuture> previews;
        for (const Mission &mission : std::as_const(state->deviceMissions))
            previews.insert(mission.missionPath, readyBytes(fakePreviewPng(int(previews.size()) * 11)));
        // QHash::value gives a default-constructed PreviewFuture for a path that is not in the
        // map, such as the mission appended later.
        window.view().deviceMissions()->setLoader([&](const Mission &m) { return previews.value(m.missionPath); });
        state->rebuild();
        QVERIFY(window.show());
        QQuickItem *list = window.item(QStringLiteral("missionListView"));
        QVERIFY(list);
        // Scrolls a fixed 2000 px down. Rows 19 to 24 are the ones checked around that position,
        // once row 22's delegate exists.
        list->setProperty("contentY", 2000);
        QTRY_VERIFY(delegateAt(list, 22));
        // Rows that scrolled in may be reused delegates: each tile shows its own row's preview.
        for (int row = 19; row <= 24; ++row) {
            QQuickItem *delegate = delegateAt(list, row);
            QVERIFY(delegate);
            const QString key = delegate->property("key").toString();
            QCOMPARE(key, state->deviceMissions[row].missionPath);
            // The tile's handle must be the very object the model holds for that key, not a
            // leftover from a reused delegate.
            QCOMPARE(childNamed<QQuickItem>(delegate, "devicePreviewTile")->property("handle").value<QObject *>(),
                     window.view().deviceMissions()->previewFor(key));
        }
        // QPointer turns into null if the rebuild destroys an item, so the check that they all
        // still exist catches a delegate that was recreated.
        QPointer<QQuickItem> row22 = delegateAt(list, 22);
        QPointer<QQuickItem> row23 = delegateAt(list, 23);
        QPointer<QQuickItem> tile22 = childNamed<QQuickItem>(row22, "devicePreviewTile");
        const QString path22 = row22->property("key").toString();

        // Three changes in one rebuild. Row 22 is updated in place to 99 waypoints, a 61st mission
        // is appended, and rows 23 and 24 swap places.
        state->deviceMissions[22] = state->deviceMissions[22].withWaypointCount(99);
        state->deviceMissions.append(sampleDeviceMissions(61, Clock::instance().now()).last());
        state->deviceMissions.swapItemsAt(23, 24);
        state->rebuild();
        // Lets the view apply the model's changes before the scroll position and the delegates are
        // compared.
        QCoreApplication::processEvents();

        QCOMPARE(list->property("contentY").toReal(), 2000.0);
        QVERIFY(row22 && row23 && tile22);
        QCOMPARE(delegateAt(list, 22), row22.data());
        QCOMPARE(row22->property("key").toString(), path22);
        QCOMPARE(childNamed<QQuickItem>(row22, "devicePreviewTile"), tile22.data());
        QCOMPARE(childNamed<QObject>(row22, "rowWaypoints")->property("text").toString(), QStringLiteral("99"));
        // The mission that was at row 23 is now at row 24 and keeps the same delegate.
        QCOMPARE(delegateAt(list, 24), row23.data());
    }

    // The rows' ages move on with the state's minute tick while the list is on screen, in
    // the same delegates.
    void agesMoveOnOnScreen()
    {
        FakeClock clock;
        // While scoped is alive, Clock::instance() returns the fake clock. Time then moves only
        // through advance(), which drives the state's minute tick.
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        auto state = fixture.makeState();
        state->startRelativeTimeRefresh();
        state->selectedDevice = Device{QStringLiteral("SER42"), QStringLiteral("Pixel 7"), ConnectionType::adb};
        state->deviceMissions = sampleDeviceMissions(2, clock.now());
        // Row 0 is stamped with the current time, so its age starts at "now". One minute later it
        // reads "1 min ago", and seven more minutes make it "8 min ago".
        state->deviceMissions[0].modified = clock.now();
        HomeViewWindow window(*state, QSize(1280, 800));
        QVERIFY(window.show());
        QQuickItem *list = window.item(QStringLiteral("missionListView"));
        QTRY_VERIFY(delegateAt(list, 0));
        QPointer<QQuickItem> row = delegateAt(list, 0);
        const auto age = [&] { return childNamed<QObject>(row, "rowAge")->property("text").toString(); };
        QCOMPARE(age(), QStringLiteral("now"));
        clock.advance(std::chrono::minutes(1));
        QTRY_COMPARE(age(), QStringLiteral("1 min ago"));
        clock.advance(std::chrono::minutes(7));
        QTRY_COMPARE(age(), QStringLiteral("8 min ago"));
        // The ages change inside the same delegate; the row is not rebuilt.
        QCOMPARE(delegateAt(list, 0), row.data());
    }

    // A tile shows its ring while the load runs, then the picture; an overwritten mission's
    // new future brings the ring back and then the new picture.
    void tileFollowsItsPreview()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        state->deviceMissions = sampleDeviceMissions(1, Clock::instance().now());
        HomeViewWindow window(*state);
        ManualLoad first;
        ManualLoad second;
        // The loader returns whichever load current points to when it is called, and loads counts
        // the calls. Switching current therefore decides which future the next rebuild receives.
        const ManualLoad *current = &first;
        int loads = 0;
        window.view().deviceMissions()->setLoader([&](const Mission &) {
            ++loads;
            return current->future;
        });
        state->rebuild();
        QVERIFY(window.show());
        QQuickItem *tile = window.item(QStringLiteral("devicePreviewTile"));
        QVERIFY(tile);
        auto *spinner = childNamed<QQuickItem>(tile, "tileSpinner");
        auto *image = childNamed<QQuickItem>(tile, "tileImage");
        QTRY_VERIFY(spinner->isVisible());
        QVERIFY(!image->isVisible());

        first.complete(fakePreviewPng(10));
        QTRY_VERIFY(image->isVisible());
        QVERIFY(!spinner->isVisible());
        const QString firstSource = image->property("source").toString();
        // A rebuild while the loader still returns the first future leaves the picture's source
        // unchanged.
        state->rebuild();
        QCOMPARE(image->property("source").toString(), firstSource);

        current = &second;
        const int loadsBefore = loads;
        // With the loader now returning the pending second load, the rebuild asks it exactly once
        // more and the tile shows its ring again.
        state->rebuild();
        QCOMPARE(loads, loadsBefore + 1);
        QTRY_VERIFY(spinner->isVisible());
        second.complete(fakePreviewPng(200));
        QTRY_VERIFY(image->isVisible());
        // Different bytes must give a different image source, which proves the tile shows the new
        // picture and not the cached one.
        QVERIFY(image->property("source").toString() != firstSource);
    }

    // pending -> none: the placeholder with its icon.
    void tileWithoutBytesShowsThePlaceholder()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        state->deviceMissions = sampleDeviceMissions(1, Clock::instance().now());
        HomeViewWindow window(*state);
        ManualLoad load;
        window.view().deviceMissions()->setLoader([&](const Mission &) { return load.future; });
        state->rebuild();
        QVERIFY(window.show());
        QQuickItem *tile = window.item(QStringLiteral("devicePreviewTile"));
        QVERIFY(tile);
        // Completes the load with no bytes at all. The tile then has to drop its ring and show the
        // placeholder icon.
        load.complete(std::nullopt);
        auto *icon = childNamed<QQuickItem>(tile, "placeholderIcon");
        QTRY_VERIFY(icon->isVisible());
        QVERIFY(!childNamed<QQuickItem>(tile, "tileSpinner")->isVisible());
    }
};

// Generates main, which creates the application object and runs every private slot as a test,
// calling init before each one.
QTEST_MAIN(HomeViewTest)
#include "tst_home_view.moc"
