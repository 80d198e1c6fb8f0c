/*
 * Checks the home page state's display rules on a real HomePageState built by HomeFixture, without
 * showing any window. Each test sets the state's public fields directly, such as the selected
 * device, the MTP issue map, smart mode and the mission lists, then reads back what the screen
 * would show. Most cases are data-driven: a `_data` slot fills rows and the test fetches them by
 * column name. The date tests install a FakeClock as the global Clock and clear it again before
 * any check that can fail. The context-menu tests queue an answer on the fixture's fake dialog
 * host, or hold the menu open, and then inspect the properties of the menu that was opened.
 */
#include "core/clock.h"
#include "core/detached_task.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "support/home_fakes.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"
#include "ui/home/home_platform_services.h"

#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// kAdbPixel and kMtpPixel stand for one phone reached over two transports, with display names
// "Pixel 7" and "MTP Pixel 7".
const Device kAdbPixel{QStringLiteral("SER42"), QStringLiteral("Pixel 7"), ConnectionType::adb};
const Device kMtpPixel{QStringLiteral("mtp-wpd:pixel"), QStringLiteral("MTP Pixel 7"), ConnectionType::mtp};
// Shares kMtpPixel's id but carries the "(generic)" name; the tests register a readability issue
// under this device's key.
const Device kMtpGenericPixel{QStringLiteral("mtp-wpd:pixel"), QStringLiteral("MTP Pixel 7 (generic)"),
                              ConnectionType::mtp};
const Device kIphone{QStringLiteral("00008110-000A1C"), QStringLiteral("iPhone"), ConnectionType::iosAfc};

// Chooses which device the indicators test puts into selectedDevice: mtpReadable uses an mtp-fs
// device that has no recorded issue, and mtpUnreadable uses kMtpGenericPixel, whose key is in the
// issue map.
enum class Selected { none, adb, mtpReadable, mtpUnreadable, ios };

// Builds a device mission whose folder and file are both named after the UUID, e.g. "AAAA" gives
// /sdcard/waypoint/AAAA/AAAA.kmz; the preview path is set only when preview is true, and
// previewAvailable follows the same flag.
Mission missionAt(const QString &uuid, bool preview)
{
    Mission mission;
    mission.uuid = uuid;
    mission.missionPath = QStringLiteral("/sdcard/waypoint/%1/%1.kmz").arg(uuid);
    if (preview)
        mission.previewPath = QStringLiteral("/sdcard/waypoint/map_preview/%1/%1.jpg").arg(uuid);
    mission.previewAvailable = preview;
    return mission;
}

// Returns the "entries" property of an opened dialog as a list; if the property is missing,
// toList() yields an empty list.
QVariantList entriesOf(const FakeDialogHost::Opened &opened)
{
    return opened.properties.value(QStringLiteral("entries")).toList();
}

// Keeps entry order, so comparing the result checks both which menu entries appear and their
// order.
QStringList valuesOf(const QVariantList &entries)
{
    QStringList values;
    for (const QVariant &entry : entries)
        values.append(entry.toMap().value(QStringLiteral("value")).toString());
    return values;
}

} // namespace

// Registers the enums with the meta-type system, which QTest::addColumn and QFETCH need to store
// them in data rows.
Q_DECLARE_METATYPE(Selected)
Q_DECLARE_METATYPE(DjiFlyCheckState)

// The home screen's display logic on the real state: the status icons, the device labels,
// the selector's value, the two date texts and the two context menus.
class HomeScreenTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Crosses 5 device kinds with 3 DJI Fly states, giving 15 rows. The expected icon is true only
    // when the kind allows it and the state is not hidden: "adb, open" expects true, "adb, hidden"
    // false, and "none, open" false.
    void indicators_data()
    {
        QTest::addColumn<Selected>("selected");
        QTest::addColumn<DjiFlyCheckState>("djiFly");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<bool>("djiFlyIcon");
        // Each kind row holds the expected unreadable and connected flags, the expected tooltip,
        // and whether that kind can show the DJI Fly icon at all.
        const struct {
            const char *name;
            Selected selected;
            bool unreadable;
            bool connected;
            const char *tooltip;
            bool djiFlyPossible;
        } kinds[] = {
            {"none", Selected::none, false, false, "", false},
            {"adb", Selected::adb, false, true, "ADB connected", true},
            {"mtp readable", Selected::mtpReadable, false, true, "USB connected", true},
            {"mtp unreadable", Selected::mtpUnreadable, true, false, "", false},
            {"ios", Selected::ios, false, false, "", true},
        };
        const struct {
            const char *name;
            DjiFlyCheckState state;
        } flyStates[] = {{"hidden", DjiFlyCheckState::hidden}, {"open", DjiFlyCheckState::open},
                         {"unknown", DjiFlyCheckState::unknown}};
        for (const auto &kind : kinds) {
            for (const auto &fly : flyStates) {
                QTest::addRow("%s, %s", kind.name, fly.name)
                    << kind.selected << fly.state << kind.unreadable << kind.connected
                    << QString::fromLatin1(kind.tooltip)
                    << (kind.djiFlyPossible && fly.state != DjiFlyCheckState::hidden);
            }
        }
    }

    void indicators()
    {
        QFETCH(Selected, selected);
        QFETCH(DjiFlyCheckState, djiFly);
        HomeFixture fixture;
        auto state = fixture.makeState();
        // The issue is inserted in every row, so only the mtpUnreadable row, which selects
        // kMtpGenericPixel, should report unreadable; the readable MTP row selects a device absent
        // from the map.
        state->mtpIssueByDeviceKey.insert(kMtpGenericPixel.key(), MtpUsbReadabilityIssue::likelyNotFileTransfer);
        switch (selected) {
        case Selected::none:
            break;
        case Selected::adb:
            state->selectedDevice = kAdbPixel;
            break;
        case Selected::mtpReadable:
            state->selectedDevice = Device{QStringLiteral("mtp-fs:/media/pilot/phone"), QStringLiteral("Phone"),
                                           ConnectionType::mtp};
            break;
        case Selected::mtpUnreadable:
            state->selectedDevice = kMtpGenericPixel;
            break;
        case Selected::ios:
            state->selectedDevice = kIphone;
            break;
        }
        state->djiFlyState = djiFly;

        QTEST(state->showSelectedMtpUnreadableIndicator(), "unreadable");
        QTEST(state->showSelectedConnectedIndicator(), "connected");
        QTEST(state->showDjiFlyStateIndicator(), "djiFlyIcon");
        QFETCH(QString, tooltip);
        // Only the adb and readable MTP rows carry a tooltip; the other rows leave the tooltip
        // unchecked.
        if (!tooltip.isEmpty())
            QCOMPARE(state->selectedConnectedTooltip(), tooltip);
    }

    // The rows show the expected label rules. The label is the type prefix plus the name, and for
    // MTP devices a leading "MTP" word (any case, e.g. "mtp  x") and a "(generic)" suffix are
    // removed first. The smart label drops the prefix and falls back to "Unknown device" when
    // nothing remains. ADB labels keep "MTP x" whole, while the smart label still drops the word,
    // except when the word is the whole name ("MTP " gives "MTP").
    void labels_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("smartLabel");
        const auto adb = int(ConnectionType::adb);
        const auto mtp = int(ConnectionType::mtp);
        const auto ios = int(ConnectionType::iosAfc);
        QTest::newRow("mtp generic") << mtp << "MTP Pixel 7 (generic)" << "MTP - Pixel 7" << "Pixel 7";
        QTest::newRow("mtp word in lower case") << mtp << "mtp  x" << "MTP - x" << "x";
        QTest::newRow("adb keeps its MTP word") << adb << "MTP x" << "ADB - MTP x" << "x";
        QTest::newRow("adb") << adb << "Pixel 7" << "ADB - Pixel 7" << "Pixel 7";
        QTest::newRow("ios") << ios << "iPhone 15" << "iOS - iPhone 15" << "iPhone 15";
        QTest::newRow("empty") << ios << "" << "iOS - " << "Unknown device";
        QTest::newRow("only generic") << mtp << "(generic)" << "MTP - " << "Unknown device";
        QTest::newRow("only the word") << adb << "MTP " << "ADB - MTP" << "MTP";
    }

    void labels()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        HomeFixture fixture;
        auto state = fixture.makeState();
        const Device device{QStringLiteral("id"), name, ConnectionType(type)};
        QTEST(state->deviceLabel(device), "label");
        QTEST(state->deviceSmartLabel(device), "smartLabel");
    }

    // The locale code must be set on the fixture before makeState, so the state is built in German
    // and its fallback text is translated.
    void smartLabelFollowsTheLanguage()
    {
        HomeFixture fixture;
        fixture.locale.code = QStringLiteral("de");
        auto state = fixture.makeState();
        QCOMPARE(state->deviceSmartLabel(Device{QStringLiteral("id"), QString(), ConnectionType::adb}),
                 QStringLiteral("Unbekanntes Gerät"));
    }

    // selectedKey is either a real device key, an empty string for no selection, or one of two
    // marker strings that select a device not in the list. Smart mode is expected to map such a
    // device onto its listed twin of the other transport, and nerd mode to show nothing.
    void dropdownSelectedDevice_data()
    {
        QTest::addColumn<bool>("smart");
        QTest::addColumn<QString>("selectedKey");
        QTest::addColumn<QString>("shownKey");
        // The list holds the phone over ADB, over readable MTP, and an unrelated unreadable MTP device.
        QTest::newRow("nothing selected") << true << "" << "";
        QTest::newRow("exact entry, smart") << true << kMtpPixel.key() << kMtpPixel.key();
        QTest::newRow("exact entry, nerd") << false << kAdbPixel.key() << kAdbPixel.key();
        QTest::newRow("smart: adb shows its readable mtp twin") << true << "adb-not-listed" << kMtpPixel.key();
        QTest::newRow("nerd: adb not listed is absent") << false << "adb-not-listed" << "";
        QTest::newRow("smart: unreadable mtp shows its adb twin") << true << "mtp-unreadable" << kAdbPixel.key();
        QTest::newRow("nerd: unreadable mtp not listed is absent") << false << "mtp-unreadable" << "";
        QTest::newRow("smart: iOS not listed is absent") << true << kIphone.key() << "";
    }

    void dropdownSelectedDevice()
    {
        QFETCH(bool, smart);
        QFETCH(QString, selectedKey);
        QFETCH(QString, shownKey);
        HomeFixture fixture;
        auto state = fixture.makeState();
        state->smartMode = smart;
        const Device adbTwin{QStringLiteral("SER77"), QStringLiteral("Pixel 7"), ConnectionType::adb};
        const Device unreadable{QStringLiteral("mtp-wpd:pixel-2"), QStringLiteral("MTP Pixel 7 (generic)"),
                                ConnectionType::mtp};
        state->mtpIssueByDeviceKey.insert(unreadable.key(), MtpUsbReadabilityIssue::likelyNotFileTransfer);
        // The list handed to the drop-down holds only kAdbPixel and kMtpPixel, so adbTwin, the
        // unreadable device and kIphone are never listed.
        const QList<Device> list{kAdbPixel, kMtpPixel};
        // For the empty key no device matches in the loop below, so selectedDevice stays unset.
        if (selectedKey == QLatin1String("adb-not-listed"))
            state->selectedDevice = adbTwin;
        else if (selectedKey == QLatin1String("mtp-unreadable"))
            state->selectedDevice = unreadable;
        else
            for (const Device &device : {kAdbPixel, kMtpPixel, kIphone})
                if (device.key() == selectedKey)
                    state->selectedDevice = device;

        // A nullopt result is compared as an empty string, which is what the "absent" rows expect.
        const std::optional<Device> shown = state->dropdownSelectedDevice(list);
        QCOMPARE(shown ? shown->key() : QString(), shownKey);
    }

    // The rows pin each boundary of the relative-age text. Anything under 45 s, or in the future,
    // is "now", and 45 to 119 s is "1 min ago". Counts round down, e.g. 119 min gives "1 hour ago"
    // and 47 h gives "1 day ago". At the top of the range, 729 days is still "1 year ago" and 730
    // days is "2 years ago".
    void formatDate_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        // All ages are in seconds because formatDate_data feeds them to addSecs.
        const qint64 minute = 60, hour = 3600, day = 86400;
        QTest::newRow("44 s") << qint64(44) << "now";
        QTest::newRow("future") << qint64(-5 * minute) << "now";
        QTest::newRow("45 s") << qint64(45) << "1 min ago";
        QTest::newRow("119 s") << qint64(119) << "1 min ago";
        QTest::newRow("2 min") << 2 * minute << "2 min ago";
        QTest::newRow("59 min 59 s") << 59 * minute + 59 << "59 min ago";
        QTest::newRow("60 min") << hour << "1 hour ago";
        QTest::newRow("119 min") << 119 * minute << "1 hour ago";
        QTest::newRow("23 h 59") << 23 * hour + 59 * minute << "23 hours ago";
        QTest::newRow("47 h") << 47 * hour << "1 day ago";
        QTest::newRow("48 h") << 48 * hour << "2 days ago";
        QTest::newRow("29 d") << 29 * day << "29 days ago";
        QTest::newRow("59 d") << 59 * day << "1 month ago";
        QTest::newRow("60 d") << 60 * day << "2 months ago";
        QTest::newRow("359 d") << 359 * day << "11 months ago";
        QTest::newRow("360 d") << 360 * day << "1 year ago";
        QTest::newRow("729 d") << 729 * day << "1 year ago";
        QTest::newRow("730 d") << 730 * day << "2 years ago";
    }

    void formatDate()
    {
        QFETCH(qint64, secondsAgo);
        FakeClock clock;
        // The fake clock is installed before the state is made, and the modified time is taken
        // from the same clock, so the age seen by formatDate is exactly secondsAgo.
        Clock::setInstance(&clock);
        HomeFixture fixture;
        auto state = fixture.makeState();
        const QString text = state->formatDate(clock.now().addSecs(-secondsAgo));
        // The global is cleared before QTEST because a failing QTEST returns from the slot, which
        // would leave Clock pointing at the destroyed local clock.
        Clock::setInstance(nullptr);
        QTEST(text, "text");
    }

    // Ages move with the clock; the keyed texts are translated, "now" and "1 min ago" are not.
    void formatDateMovesOnAndIsTranslated()
    {
        // Each step advances the shared fake clock, so the same modified time ages without being
        // rebuilt.
        FakeClock clock;
        Clock::setInstance(&clock);
        HomeFixture fixture;
        fixture.locale.code = QStringLiteral("de");
        auto state = fixture.makeState();
        const QDateTime modified = clock.now();
        QCOMPARE(state->formatDate(modified), QStringLiteral("now"));
        clock.advance(std::chrono::seconds(60));
        // After 60 s the text reads "1 min ago" in English even though the locale is German.
        QCOMPARE(state->formatDate(modified), QStringLiteral("1 min ago"));
        clock.advance(std::chrono::minutes(4));
        const QString german = state->formatDate(modified);
        Clock::setInstance(nullptr);
        // After 5 minutes in total the keyed text must hold the number 5 yet differ from the
        // English wording, which proves it went through translation.
        QVERIFY2(german.contains(QLatin1Char('5')) && german != QStringLiteral("5 min ago"), qPrintable(german));
    }

    // Texts built in C++ take the language of the root's screens: the platform's first UI
    // language or the override, never the system locale's name (the regional format, which
    // differs from the UI language on many machines; rows with two UI languages, so that a
    // text following the name fails one of them whatever the machine's).
    void textsTakeTheScreensLanguage_data()
    {
        // uiLanguage is what the platform provider reports, overrideCode is set through the
        // controller, and screen is the locale the app is expected to resolve.
        QTest::addColumn<QString>("uiLanguage");
        QTest::addColumn<QString>("overrideCode");
        QTest::addColumn<QString>("screen");
        QTest::newRow("Romanian UI") << "ro-RO" << "" << "ro";
        QTest::newRow("Korean UI") << "ko-KR" << "" << "ko";
        QTest::newRow("override") << "ro-RO" << "ja" << "ja";
    }
    // Builds the real LocaleSettingsController and QuorvixApp instead of the fixture's locale. The
    // app's UI-language provider returns only the row's language, and AppLocaleControl then
    // replaces the fixture's locale service for this state.
    void textsTakeTheScreensLanguage()
    {
        QFETCH(QString, uiLanguage);
        QFETCH(QString, overrideCode);
        QFETCH(QString, screen);
        FakeClock clock;
        ScopedClock scoped(&clock);
        // The folder resolution returns no folder, so the controller loads without reading a
        // settings folder from disk.
        auto controller = LocaleSettingsController::load(
            [] { return LocaleSettingsController::FolderResolution{std::nullopt, QStringLiteral("not needed")}; });
        QuorvixApp app(controller.get(), [uiLanguage] { return QStringList{uiLanguage}; });
        app.initState();
        if (!overrideCode.isEmpty())
            await(controller->setLocaleCode(overrideCode));
        // Checking the resolved locale first separates a wrong language choice from a wrong text.
        QCOMPARE(app.localizations().locale(), screen);
        AppLocaleControl locale(app);
        HomeFixture fixture;
        HomeServices services = fixture.services();
        services.locale = &locale;
        HomePageState state(services);
        const QString age = state.formatDate(clock.now().addSecs(-5 * 60));
        const AppLocalizations::Params five{{QStringLiteral("value"), QStringLiteral("5")}};
        // The expected text comes from the same localization catalogue, using key minsAgo with
        // value "5", so the test does not depend on the translated wording.
        QCOMPARE(age, AppLocalizations(screen).tr(QStringLiteral("minsAgo"), five));
    }

    // The exact format is expected to be day/month/year on a 24-hour clock with every field
    // zero-padded and the year padded to four digits ("0999").
    void formatDateTimeExact_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("example") << QDateTime(QDate(2024, 3, 5), QTime(7, 4, 9)) << "05/03/2024 07:04:09";
        QTest::newRow("24-hour clock") << QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59)) << "31/12/2025 23:59:59";
        QTest::newRow("four-digit year") << QDateTime(QDate(999, 1, 2), QTime(0, 0, 0)) << "02/01/0999 00:00:00";
    }

    void formatDateTimeExact()
    {
        QFETCH(QDateTime, time);
        HomeFixture fixture;
        auto state = fixture.makeState();
        QTEST(state->formatDateTimeExact(time), "text");
    }

    // The preview entry is expected to be enabled only when the mission is both marked available
    // and has a preview path.
    void deviceMenuLeavesTheSelection_data()
    {
        QTest::addColumn<bool>("previewAvailable");
        QTest::addColumn<bool>("previewPath");
        QTest::addColumn<bool>("previewEnabled");
        QTest::newRow("with preview") << true << true << true;
        QTest::newRow("not available") << false << true << false;
        QTest::newRow("no path") << true << false << false;
    }

    void deviceMenuLeavesTheSelection()
    {
        QFETCH(bool, previewAvailable);
        QFETCH(bool, previewPath);
        HomeFixture fixture;
        auto state = fixture.makeState();
        Mission target = missionAt(QStringLiteral("AAAA"), previewAvailable);
        // Removes the path that missionAt set, for the "no path" row.
        if (!previewPath)
            target.previewPath.reset();
        target.previewAvailable = previewAvailable;
        const Mission selected = missionAt(QStringLiteral("BBBB"), true);
        state->deviceMissions = {target, selected};
        state->selectedDeviceMission = selected;
        // A null answer simulates the menu being closed without a choice.
        fixture.dialogs.queueAnswer(QStringLiteral("contextMenu"), QVariant());

        // The point is expected to reach the menu unchanged as globalX and globalY.
        await(state->showMissionContextMenu(target, QPointF(310, 420)));

        QCOMPARE(fixture.dialogs.openedKinds(), QStringList{QStringLiteral("contextMenu")});
        const FakeDialogHost::Opened &menu = fixture.dialogs.opened().first();
        QCOMPARE(menu.properties.value(QStringLiteral("globalX")).toReal(), 310.0);
        QCOMPARE(menu.properties.value(QStringLiteral("globalY")).toReal(), 420.0);
        const QVariantList entries = entriesOf(menu);
        // The device menu is expected to hold exactly these three values, in this order.
        QCOMPARE(valuesOf(entries), (QStringList{QStringLiteral("download_kmz"), QStringLiteral("details"),
                                                 QStringLiteral("download_preview")}));
        QCOMPARE(entries[0].toMap().value(QStringLiteral("textKey")).toString(), QStringLiteral("sendToLocalAdd"));
        QVERIFY(entries[0].toMap().value(QStringLiteral("enabled")).toBool());
        QTEST(entries[2].toMap().value(QStringLiteral("enabled")).toBool(), "previewEnabled");
        // Opening the menu on mission AAAA must leave BBBB selected and must not select any local
        // mission.
        QCOMPARE(state->selectedDeviceMission->missionPath, selected.missionPath);
        QVERIFY(!state->selectedLocalMission);
    }

    void localMenuSelectsBeforeItOpens()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        const LocalMission first{QStringLiteral("a.kmz"), QStringLiteral("/m/a.kmz"), {}, {}, {}};
        const LocalMission second{QStringLiteral("b.kmz"), QStringLiteral("/m/b.kmz"), {}, {}, {}};
        state->localMissions = {first, second};
        state->selectedLocalMission = first;
        // Holding the menu open keeps the coroutine suspended at the dialog, so the test can
        // inspect the state while the menu is shown.
        fixture.dialogs.holdOpen(QStringLiteral("contextMenu"));
        // The spy records that changing the selection notified the view.
        QSignalSpy rebuilds(state.get(), &HomePageState::changed);

        bool done = false;
        // The coroutine lambda takes the state, the mission and the flag as parameters rather than
        // captures. Parameters are stored in the coroutine frame, whereas captures would live in
        // the lambda temporary, which is destroyed once the call returns.
        startDetached(
            [](HomePageState &s, LocalMission m, bool &finished) -> QCoro::Task<> {
                co_await s.showLocalMissionContextMenu(m, QPointF(5, 6));
                finished = true;
            }(*state, second, done),
            QStringLiteral("menu"));

        // The menu is already open when startDetached returns, so the coroutine ran up to the
        // dialog before suspending, and the selection switched first.
        QCOMPARE(fixture.dialogs.openKinds(), QStringList{QStringLiteral("contextMenu")});
        QCOMPARE(state->selectedLocalMission->path, second.path);
        QVERIFY(rebuilds.count() >= 1);
        const QVariantList entries = entriesOf(fixture.dialogs.opened().first());
        QCOMPARE(valuesOf(entries), (QStringList{QStringLiteral("send_to_device"), QStringLiteral("download_local_preview"),
                                                 QStringLiteral("details"), QStringLiteral("delete_local_mission")}));
        for (const QVariant &entry : entries)
            QVERIFY(entry.toMap().value(QStringLiteral("enabled")).toBool());

        // Closed without a choice: nothing runs (every entry logs or opens a dialog).
        const QStringList logBefore = fixture.uiLog(*state);
        // Closing the menu resumes the coroutine; QTRY_VERIFY then waits until it sets done.
        fixture.dialogs.closeAll();
        QTRY_VERIFY(done);
        // Exactly one dialog was opened and the log and snack bar are unchanged, which shows that
        // no entry ran after an empty answer.
        QCOMPARE(fixture.dialogs.opened().size(), 1);
        QCOMPARE(fixture.uiLog(*state), logBefore);
        QVERIFY(fixture.snacks.shown.isEmpty());
    }
};

// The tests show no window, so a GUI-less application object is enough to run them.
QTEST_GUILESS_MAIN(HomeScreenTest)
#include "tst_home_screen.moc"
