// Device refresh and selection, readability and the DJI Fly checks of the home screen,
// driven with no window through recording transports on a fake clock.

#include "core/errors.h"
#include "support/test_devices.h"
#include "support/home_fakes.h"
#include "support/mission_fixtures.h"
#include "support/task_helpers.h"

#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

// Any type other than adb or mtp maps to the iOS transport.
RecordingTransport &transportFor(HomeFixture &fx, ConnectionType type)
{
    if (type == ConnectionType::adb)
        return fx.adbTransport;
    return type == ConnectionType::mtp ? fx.mtp : fx.ios;
}

// Lists each device on its own transport.
void listDevices(HomeFixture &fx, const QList<Device> &all)
{
    // Every transport is given a list, an empty one when no device of its type is listed.
    for (const ConnectionType type : {ConnectionType::adb, ConnectionType::mtp, ConnectionType::iosAfc}) {
        QList<Device> own;
        for (const Device &device : all)
            if (device.connectionType == type)
                own << device;
        transportFor(fx, type).setDevices(own);
    }
}

// Short names for the readability issues compared throughout.
const auto kNone = MtpUsbReadabilityIssue::none;
const auto kNotFileTransfer = MtpUsbReadabilityIssue::likelyNotFileTransfer;
const auto kDjiRc = MtpUsbReadabilityIssue::djiRcUnsupported;

} // namespace

class HomeDevicesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deviceNames_data()
    {
        // matchName is the normalized form, humanized the display form, and exactDjiRc whether an
        // MTP device of that name is the plain DJI RC.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("matchName");
        QTest::addColumn<QString>("humanized");
        QTest::addColumn<bool>("exactDjiRc");
        // Normalizing drops the MTP prefix, the parenthesized suffix, spaces and case: "MTP Pixel
        // 7 (generic)" becomes "pixel7".
        QTest::newRow("generic phone") << "MTP Pixel 7 (generic)" << "pixel7" << "MTP Pixel 7 (generic)" << false;
        // An "(undefined)" suffix is normalized away too, but it does not make an exact DJI RC.
        QTest::newRow("undefined RC") << "DJI RC (undefined)" << "djirc" << "DJI RC (undefined)" << false;
        QTest::newRow("DJI RC") << "MTP DJI RC" << "djirc" << "MTP DJI RC" << true;
        // Spaces around the name and the case of the suffix do not matter here. Humanizing trims
        // only the outer spaces and keeps the inner double space.
        QTest::newRow("DJI RC generic, any case") << "  MTP DJI RC  (GENERIC) " << "djirc" << "MTP DJI RC  (GENERIC)"
                                                  << true;
        // "RC 2" and "RC Pro" normalize to names of their own and are not the exact RC.
        QTest::newRow("DJI RC 2") << "MTP DJI RC 2" << "djirc2" << "MTP DJI RC 2" << false;
        QTest::newRow("DJI RC Pro") << "MTP DJI RC Pro" << "djircpro" << "MTP DJI RC Pro" << false;
        // A drone model name or a vendor code is displayed as "DJI RC (undefined)".
        QTest::newRow("drone name") << "MTP DJI Mini 4 Pro" << "djimini4pro" << "DJI RC (undefined)" << false;
        QTest::newRow("vendor code") << "Katmai" << "katmai" << "DJI RC (undefined)" << false;
        // A blank name normalizes to empty and is displayed unchanged.
        QTest::newRow("blank") << "   " << "" << "   " << false;
        // Only the non-Latin characters remain after the prefix, and they are dropped, so the
        // match name is empty.
        QTest::newRow("CJK only") << QString::fromUtf8("MTP 小米") << "" << QString::fromUtf8("MTP 小米") << false;
    }
    void deviceNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, matchName);
        QFETCH(QString, humanized);
        QFETCH(bool, exactDjiRc);
        HomeFixture fx;
        // Builds the fixture's state; fx-> below reaches that state.
        fx.makeRecordingState();
        QCOMPARE(HomePageState::normalizeForDeviceMatch(name), matchName);
        QCOMPARE(HomePageState::humanizeUsbDeviceNameWithVendor(name), humanized);
        QCOMPARE(fx->isExactDjiRcMtp(Device{"mtp-fs:/x", name, ConnectionType::mtp}), exactDjiRc);
        // Only MTP devices are DJI RCs in this sense.
        QVERIFY(!fx->isExactDjiRcMtp(Device{"SER", name, ConnectionType::adb}));
    }

    void textForms()
    {
        // The first id carries spaces on both sides, and the two MTP ids differ only in the case
        // of their first letter.
        const QList<Device> list{{" SER1 ", "a", ConnectionType::adb},
                                 {"mtp-fs:/media/Zed", "b", ConnectionType::mtp},
                                 {"mtp-fs:/media/alpha", "c", ConnectionType::mtp},
                                 {"U1", "d", ConnectionType::iosAfc}};
        // The key keeps the id as it is, spaces included.
        QCOMPARE(list[0].key(), QStringLiteral("ConnectionType.adb: SER1 "));
        // The stable identity trims the id: " SER1 " becomes "SER1".
        QCOMPARE(HomePageState::deviceStableIdentity(list[0]), QStringLiteral("adb|SER1"));
        // Code-unit order: "Z" before "a", which a locale-aware order would not give.
        QCOMPARE(HomePageState::deviceListSignature(list),
                 QStringLiteral("adb|SER1||iosAfc|U1||mtp|mtp-fs:/media/Zed||mtp|mtp-fs:/media/alpha"));
        // An empty list gives an empty signature.
        QCOMPARE(HomePageState::deviceListSignature({}), QString());
        QCOMPARE(HomePageState::autoWatcherSignatureFromDeviceList(list), HomePageState::deviceListSignature(list));
        // The iOS marker checks look for the marker anywhere in the text.
        QVERIFY(HomePageState::isIosAfcAppleSupportMissingError("x IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING y"));
        QVERIFY(HomePageState::isIosAfcWindowsToolsMissingError("DeviceStateError: IOS_AFC_WINDOWS_TOOLS_MISSING: ..."));
        // Only the full marker counts; a shorter prefix of it does not.
        QVERIFY(!HomePageState::isIosAfcWindowsToolsMissingError("IOS_AFC_TOOLS"));
    }

    void readability()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        const Device rc{"mtp-fs:/rc", "MTP DJI RC", ConnectionType::mtp};
        const Device generic{"mtp-fs:/p", "MTP Pixel 7 (generic)", ConnectionType::mtp};
        const Device plain{"mtp-fs:/q", "MTP Pixel 7", ConnectionType::mtp};
        const Device adb{"SER1", "Pixel 7", ConnectionType::adb};
        const Device ios{"U1", "iPhone", ConnectionType::iosAfc};
        // An issue is stored for the generic MTP device and, on purpose, for the ADB device too.
        fx->mtpIssueByDeviceKey.insert(generic.key(), kNotFileTransfer);
        fx->mtpIssueByDeviceKey.insert(adb.key(), kNotFileTransfer);
        // The RC has no stored issue; its name alone gives djiRcUnsupported.
        QCOMPARE(fx->mtpReadabilityIssueFor(rc), kDjiRc);
        QCOMPARE(fx->mtpReadabilityIssueFor(generic), kNotFileTransfer);
        const QHash<QString, MtpUsbReadabilityIssue> other;
        // Passing another table, here an empty one, replaces the stored issues, but the RC's
        // name-based issue remains.
        QCOMPARE(fx->mtpReadabilityIssueFor(generic, &other), kNone);
        QCOMPARE(fx->mtpReadabilityIssueFor(rc, &other), kDjiRc);
        // An issue stored under an ADB key does not make that device unreadable.
        QVERIFY(fx->isReadableViaAdbOrMtp(adb));
        QVERIFY(fx->isReadableViaAdbOrMtp(plain));
        QVERIFY(!fx->isReadableViaAdbOrMtp(generic));
        // iOS devices are neither ADB nor MTP, so they are not readable this way, and they report
        // no MTP issue.
        QVERIFY(!fx->isReadableViaAdbOrMtp(ios));
        QCOMPARE(fx->mtpReadabilityIssueFor(ios), kNone);
        QVERIFY(fx->isLikelyGenericWindowsMtp(generic));
        QVERIFY(!fx->isLikelyGenericWindowsMtp(plain));
        // Judged from these rows, an Android generic MTP needs "Android" in its name as well as
        // the "(generic)" suffix.
        QVERIFY(fx->isLikelyAndroidGenericMtp(Device{"mtp-fs:/s", "MTP SAMSUNG_Android (generic)", ConnectionType::mtp}));
        QVERIFY(!fx->isLikelyAndroidGenericMtp(generic));
        // Runs of spaces and tabs collapse to one space, and "(Generic)" is dropped whatever its
        // case, even with text right after it.
        QCOMPARE(HomePageState::stripGenericWindowsMtpSuffix("MTP  Pixel\t7 (Generic)x"), QStringLiteral("MTP Pixel 7 x"));
        // Twins: an MTP connection with an issue never matches by name, unless asked to ignore it.
        QVERIFY(fx->isLikelySamePhysicalDevice(adb, plain));
        QVERIFY(!fx->isLikelySamePhysicalDevice(adb, generic));
        QVERIFY(fx->isLikelySamePhysicalDeviceIgnoringMtpReadability(adb, generic));
        QVERIFY(!fx->isLikelySamePhysicalDeviceIgnoringMtpReadability(adb, ios));
    }

    // Selection rules after one refresh; previous is the selection the last refresh left.
    void selection_data()
    {
        QTest::addColumn<bool>("smart");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("previous");
        QTest::addColumn<bool>("previousUnreadable");
        QTest::addColumn<QString>("expected");
        // Device strings read "type|id|name"; expected is the id that ends up selected, or empty
        // when none is.
        const QString pixelAdb = "adb|SER1|Pixel 7", galaxyAdb = "adb|SER2|Galaxy";
        const QString pixelMtp = "mtp|mtp-fs:/p7|MTP Pixel 7", pixelGeneric = "mtp|mtp-fs:/p7|MTP Pixel 7 (generic)";
        const QString iphone = "ios|U1|iPhone";
        // Nerd mode (smart false) keeps the previous selection whenever it is still listed.
        QTest::newRow("nerd keeps ADB beside its readable MTP twin")
            << false << QStringList{pixelAdb, pixelMtp} << pixelAdb << false << "SER1";
        QTest::newRow("smart moves ADB onto its readable MTP twin")
            << true << QStringList{pixelAdb, pixelMtp} << pixelAdb << false << "mtp-fs:/p7";
        // Smart mode prefers an iPhone over an Android phone it had picked.
        QTest::newRow("smart: iPhone wins over the picked Android")
            << true << QStringList{pixelMtp, iphone} << pixelMtp << false << "U1";
        QTest::newRow("nerd keeps the Android beside an iPhone")
            << false << QStringList{pixelMtp, iphone} << pixelMtp << false << "mtp-fs:/p7";
        // When the previous device is gone, nerd mode ranks ADB first and smart mode ranks
        // readable MTP first.
        QTest::newRow("nerd fall-back: ADB ranks first")
            << false << QStringList{pixelMtp, galaxyAdb} << "adb|SER9|Gone" << false << "SER2";
        QTest::newRow("smart fall-back: readable MTP ranks first")
            << true << QStringList{galaxyAdb, pixelMtp} << QString() << false << "mtp-fs:/p7";
        // Between devices of the same rank, the first listed wins.
        QTest::newRow("smart: first of the best rank")
            << true << QStringList{galaxyAdb, pixelAdb} << QString() << false << "SER2";
        QTest::newRow("smart: unreadable MTP ranks last")
            << true << QStringList{galaxyAdb, pixelGeneric} << QString() << false << "SER2";
        // When the previous selection was unreadable, recovery prefers its ADB twin, even over an
        // iPhone in smart mode.
        QTest::newRow("nerd recovery onto the ADB twin")
            << false << QStringList{galaxyAdb, pixelAdb, pixelGeneric} << pixelGeneric << true << "SER1";
        QTest::newRow("smart recovery onto the ADB twin, not the iPhone")
            << true << QStringList{galaxyAdb, pixelAdb, pixelGeneric, iphone} << pixelGeneric << true << "SER1";
        // With no twin, recovery takes the best readable device: the ADB Galaxy ranks above the
        // MTP "Zed".
        QTest::newRow("recovery without a twin takes the best readable")
            << false << QStringList{galaxyAdb, "mtp|mtp-fs:/z|MTP Zed", pixelGeneric} << pixelGeneric << true
            << "SER2";
        QTest::newRow("nothing listed") << true << QStringList{} << pixelAdb << false << QString();
    }
    void selection()
    {
        QFETCH(bool, smart);
        QFETCH(QStringList, listed);
        QFETCH(QString, previous);
        QFETCH(bool, previousUnreadable);
        QFETCH(QString, expected);
        HomeFixture fx;
        fx.makeRecordingState();
        fx->smartMode = smart;
        // The previous selection gets a mission, so the check below can tell whether a change
        // cleared it.
        if (!previous.isEmpty()) {
            const Device before = parseDevice(previous);
            fx->devices = {before};
            fx->selectedDevice = before;
            fx->selectedDeviceMission = Mission{"u", "/m/u.kmz"};
            if (previousUnreadable)
                fx->mtpIssueByDeviceKey.insert(before.key(), kNotFileTransfer);
        }
        listDevices(fx, parseDevices(listed));
        await(fx->refreshDevices());
        QCOMPARE(fx->selectedDevice ? fx->selectedDevice->id : QString(), expected);
        // Changed when nothing was selected before or the selected id moved. The "nothing listed"
        // row counts as changed, since its expected id is empty.
        const bool changed = previous.isEmpty() || parseDevice(previous).id != expected;
        // Only an unchanged selection keeps its mission and logs that the mission refresh was
        // skipped.
        QCOMPARE(fx->selectedDeviceMission.has_value(), !changed);
        QCOMPARE(fx.logged("Selected device unchanged. Mission refresh skipped."), !changed);
        // Each refresh reports ADB use exactly once; in these rows only the ADB serials start with
        // "SER".
        QCOMPARE(fx.adb.selectedUsesAdb(), QList<bool>{expected.startsWith("SER")});
        QVERIFY(!fx->deviceRefreshRunning);
        QVERIFY(!fx->refreshingDevices);
    }

    void selectorList_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("expected");
        // A phone on ADB with a readable MTP twin is offered only as its MTP entry.
        QTest::newRow("phone on ADB and readable MTP")
            << QStringList{"adb|SER1|Pixel 7", "mtp|mtp-fs:/p7|MTP Pixel 7"} << QStringList{"mtp-fs:/p7"};
        // With an unreadable twin, the ADB entry is offered instead and the MTP entry is hidden.
        QTest::newRow("phone on ADB and unreadable MTP")
            << QStringList{"adb|SER1|Pixel 7", "adb|SER2|Galaxy", "mtp|mtp-fs:/p7|MTP Pixel 7 (generic)"}
            << QStringList{"SER1", "SER2"};
        // The rows differ here: beside one ADB device an unreadable MTP of another name is hidden,
        // beside two it is kept.
        QTest::newRow("one ADB and one unreadable MTP of another name")
            << QStringList{"adb|SER2|Galaxy", "mtp|mtp-fs:/p7|MTP Pixel 7 (generic)"} << QStringList{"SER2"};
        QTest::newRow("two ADB and one unreadable MTP of another name")
            << QStringList{"adb|SER2|Galaxy", "adb|SER3|Moto", "mtp|mtp-fs:/p7|MTP Pixel 7 (generic)"}
            << QStringList{"SER2", "SER3", "mtp-fs:/p7"};
        QTest::newRow("two phones") << QStringList{"adb|SER2|Galaxy", "mtp|mtp-fs:/p7|MTP Pixel 7"}
                                    << QStringList{"SER2", "mtp-fs:/p7"};
        // gvfs names a mount after the USB serial, which is the adb serial of the same phone:
        // where both sides carry one, it decides; the names only where one side has none.
        const QString gvfs = "mtp|mtp-fs:/run/user/1000/gvfs/mtp:host=";
        const QString pixelMount = gvfs + "Google_Pixel_7_28201FDH2000AB|MTP Google Pixel 7";
        const QString galaxyMount = gvfs + "SAMSUNG_SAMSUNG_Android_R58N12ABCDE|MTP SAMSUNG Android";
        // The serials differ (28201FDH2000AB against 35011FDH300XYZ), so both stay, although the
        // mount name contains "Pixel 7".
        QTest::newRow("Pixel 7 on ADB beside another phone's Pixel 7 Pro mount")
            << QStringList{"adb|28201FDH2000AB|Pixel 7", gvfs + "Google_Pixel_7_Pro_35011FDH300XYZ|MTP Google Pixel 7 Pro"}
            << QStringList{"28201FDH2000AB", "mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_7_Pro_35011FDH300XYZ"};
        QTest::newRow("Pixel 7 on ADB and on its mount")
            << QStringList{"adb|28201FDH2000AB|Pixel 7", pixelMount}
            << QStringList{"mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_7_28201FDH2000AB"};
        // The shared serial R58N12ABCDE pairs them, although the names differ.
        QTest::newRow("Galaxy on ADB and MTP, names apart")
            << QStringList{"adb|R58N12ABCDE|SM G991B", galaxyMount}
            << QStringList{"mtp-fs:/run/user/1000/gvfs/mtp:host=SAMSUNG_SAMSUNG_Android_R58N12ABCDE"};
        QTest::newRow("Galaxy on ADB and an unreadable mount")
            << QStringList{"adb|R58N12ABCDE|SM G991B", "adb|SER3|Moto", galaxyMount + " (generic)"}
            << QStringList{"R58N12ABCDE", "SER3"};
        // A network ADB id is no USB serial, so the names pair it with the mount.
        QTest::newRow("ADB over the network: names decide")
            << QStringList{"adb|192.168.1.20:5555|Pixel 7", pixelMount}
            << QStringList{"mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_7_28201FDH2000AB"};
        // The mount path carries no serial. "PIXEL 7" and "Pixel 7" still pair, because matching
        // is case-blind.
        QTest::newRow("mount without a serial: names decide")
            << QStringList{"adb|28201FDH2000AB|Pixel 7", "mtp|mtp-fs:/media/pilot/PIXEL 7|MTP PIXEL 7"}
            << QStringList{"mtp-fs:/media/pilot/PIXEL 7"};
    }
    void selectorList()
    {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, expected);
        HomeFixture fx;
        fx.makeRecordingState();
        listDevices(fx, parseDevices(listed));
        await(fx->refreshDevices());
        // The expected lists are those of the state's initial mode.
        QCOMPARE(idsOf(fx->devicesForCurrentMode()), expected);
        fx->smartMode = false;
        // Nerd mode lists every device scanned.
        QCOMPARE(fx->devicesForCurrentMode().size(), listed.size());
    }

    // Scans start together, merge in the fixed order, drop duplicates and mark MTP devices.
    void mergeAndMarks()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        const Device previousPixel{"mtp-fs:/p7", "MTP Pixel 7", ConnectionType::mtp};
        fx->devices = {previousPixel};
        // The second SER1 is a duplicate on the same transport. "mtp-fs:/rc" under ADB has the
        // same id as an MTP device but a different transport.
        fx.adbTransport.setDevices({{"SER1", "Pixel 7", ConnectionType::adb},
                           {"SER1", "Pixel 7 again", ConnectionType::adb},
                           {"mtp-fs:/rc", "Same id, other transport", ConnectionType::adb}});
        fx.mtp.setDevices({{"mtp-fs:/rc", "MTP DJI RC", ConnectionType::mtp},
                           {"mtp-fs:/rcg", "MTP DJI RC (generic)", ConnectionType::mtp},
                           {"mtp-fs:/p7", "MTP Pixel 7 (generic)", ConnectionType::mtp},
                           {"mtp-fs:/p8", "MTP Pixel 8", ConnectionType::mtp},
                           {"mtp-fs:/mini", "MTP DJI Mini 4 Pro", ConnectionType::mtp},
                           {"mtp-fs:/rc2", "MTP DJI RC 2", ConnectionType::mtp}});
        // The iOS scan fails; the refresh must still complete with the other scans' devices.
        fx.ios.failOn("getConnectedDevices", {}, DeviceStateError("idevice_id failed"));
        HoldPoint adbHeld = fx.adbTransport.holdOn("getConnectedDevices");
        auto refresh = fx->refreshDevices();
        // The slower ADB scan holds the merge, not the other scans.
        QCOMPARE(adbHeld.waiting(), 1);
        // The MTP and iOS scans have already run while the ADB scan is still held.
        QCOMPARE(fx.mtp.callLines(), QStringList{"getConnectedDevices"});
        QCOMPARE(fx.ios.callLines(), QStringList{"getConnectedDevices"});
        QVERIFY(fx->deviceRefreshRunning);
        QVERIFY(fx->refreshingDevices);
        adbHeld.release();
        await(std::move(refresh));

        // The duplicate SER1 is dropped and the first entry kept. "mtp-fs:/rc" appears twice, once
        // per transport, and ADB results come before MTP ones.
        QCOMPARE(idsOf(fx->devices),
                 (QStringList{"SER1", "mtp-fs:/rc", "mtp-fs:/rc", "mtp-fs:/rcg", "mtp-fs:/p7", "mtp-fs:/p8",
                              "mtp-fs:/mini", "mtp-fs:/rc2"}));
        // The duplicate's name "Pixel 7 again" is not used.
        QCOMPARE(fx->devices[0].name, QStringLiteral("Pixel 7"));
        // The p7 entry, scanned as "MTP Pixel 7 (generic)", ends under the previous list's name
        // while still marked not-file-transfer below.
        QCOMPARE(fx->devices[4].name, QStringLiteral("MTP Pixel 7"));
        // The drone name is displayed as "DJI RC (undefined)", as deviceNames expects; RC 2 keeps
        // its own name.
        QCOMPARE(fx->devices[6].name, QStringLiteral("DJI RC (undefined)"));
        QCOMPARE(fx->devices[7].name, QStringLiteral("MTP DJI RC 2"));
        // Only the RC and its generic form are DJI RC unsupported, and only p7 is
        // not-file-transfer. p8, the Mini and RC 2 carry no entry. Keys take the form
        // "ConnectionType.mtp:" followed by the id.
        const QHash<QString, MtpUsbReadabilityIssue> expectedIssues{
            {"ConnectionType.mtp:mtp-fs:/rc", kDjiRc},
            {"ConnectionType.mtp:mtp-fs:/rcg", kDjiRc},
            {"ConnectionType.mtp:mtp-fs:/p7", kNotFileTransfer}};
        QCOMPARE(fx->mtpIssueByDeviceKey, expectedIssues);

        const QStringList lines = fx.logLines();
        // The three scans are announced in order. Counts are logged before dedup, so the counts
        // read 3 and 6, the total 8, and the iOS error shows its text.
        const QStringList expectedStart{"Refreshing connected devices...", "Starting ADB device scan...",
                                        "Starting MTP device scan...", "Starting iOS device scan...",
                                        "Priority device scans running in parallel: ADB -> MTP -> iOS.",
                                        "ADB devices found: 3.", "MTP devices found: 6.",
                                        "iOS device scan error: " + DeviceStateError("idevice_id failed").text(),
                                        "Total devices found: 8."};
        QCOMPARE(lines.mid(0, expectedStart.size()), expectedStart);
        QVERIFY(!fx->deviceRefreshRunning);
        QVERIFY(!fx->refreshingDevices);
        // The refresh stores the new list's signature.
        QCOMPARE(fx->lastDeviceSignature, HomePageState::deviceListSignature(fx->devices));
    }

    void oneTransportAndNone()
    {
        HomeFixture one;
        one.makeRecordingState({ConnectionType::adb});
        // The parallel-scan line is logged only when more than one transport scans.
        await(one->refreshDevices(false));
        QVERIFY(!one.logLines().join('\n').contains("Priority device scans"));
        QVERIFY(one.logged("Total devices found: 0."));

        HomeFixture none;
        // With no transport, only one log line is written and the refresh flag stays clear.
        none.makeRecordingState(QList<ConnectionType>{});
        await(none->refreshDevices());
        QCOMPARE(none.logLines(), QStringList{"No transport configured."});
        QVERIFY(!none->deviceRefreshRunning);
    }

    void iosMarkersOpenTheirDialogs()
    {
        HomeFixture fx;
        fx.makeRecordingState({ConnectionType::iosAfc});
        // A single error that carries both markers opens both dialogs, the Apple driver one first.
        fx.ios.failOn("getConnectedDevices", {},
                      DeviceStateError("IOS_AFC_WINDOWS_TOOLS_MISSING: a; IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING: b"));
        await(fx->refreshDevices());
        QCOMPARE(fx.dialogs.openedKinds(), (QStringList{"appleDriverMissing", "iosToolsMissing"}));
    }

    void secondRefreshIsDropped()
    {
        HomeFixture fx;
        fx.makeRecordingState();
        HoldPoint held = fx.mtp.holdOn("getConnectedDevices");
        auto first = fx->refreshDevices();
        auto second = fx->refreshDevices();
        // A refresh started while another runs completes at once.
        QVERIFY(second.isReady());
        held.release();
        await(std::move(first));
        // Only one refresh ran, and the MTP scan was called once.
        QCOMPARE(fx.timesLogged("Refreshing connected devices..."), 1);
        QCOMPARE(fx.mtp.callLines(), QStringList{"getConnectedDevices"});
    }

    // A failure in the commit leaves the refresh; one in the mission load is the load's to
    // report. Either way every busy flag of the refresh and the load is clear afterwards.
    void failureInsideTheRefreshClearsItsFlags_data()
    {
        QTest::addColumn<bool>("inTheLoad");
        QTest::newRow("in the commit") << false;
        QTest::newRow("in the mission load") << true;
    }
    void failureInsideTheRefreshClearsItsFlags()
    {
        using namespace missionfx;
        QFETCH(bool, inTheLoad);
        HomeFixture fx;
        fx.makeRecordingState();
        const Device phone{"SER1", "Pixel", ConnectionType::adb};
        fx.adbTransport.setDevices({phone});
        // The selected phone has a mission, so the refresh goes on to load it.
        addMission(fx.adbTransport, phone, kV5Lower, kUuidA, at(1700000000));
        const ProcessError offline("adb", {"shell"}, "device offline", 1);
        // A failing directoryExists hits the mission load; failSelection makes the selection
        // commit fail instead.
        if (inTheLoad)
            fx.adbTransport.failOn("directoryExists", {}, offline);
        else
            fx.adb.failSelection = true;
        bool propagated = false;
        try {
            await(fx->refreshDevices());
        } catch (const GenericError &) {
            propagated = true;
        }
        // Only the commit's failure reaches the caller, as a GenericError. The load's failure is
        // logged as a mission scan error, and the phone stays selected.
        QCOMPARE(propagated, !inTheLoad);
        QCOMPARE(fx.logged("Mission scan error: " + offline.text()), inTheLoad);
        if (inTheLoad)
            QCOMPARE(fx->selectedDevice->id, phone.id);
        QVERIFY(!fx->deviceRefreshRunning);
        QVERIFY(!fx->refreshingDevices);
        QVERIFY(!fx->missionsLoading);
        QVERIFY(!fx->loadingMissionsDeviceKey);
    }

    // An MTP selection that was unreadable and comes back readable under the same id loads.
    void unreadableSelectionRecoversWithItsMissions()
    {
        using namespace missionfx;
        HomeFixture fx;
        fx.makeRecordingState();
        const Device generic{"mtp-fs:/p7", "MTP Pixel 7 (generic)", ConnectionType::mtp};
        // The previous list and selection already hold the generic device, with its issue stored.
        fx->devices = {generic};
        fx->selectedDevice = generic;
        fx->mtpIssueByDeviceKey.insert(generic.key(), kNotFileTransfer);
        // The rescan shows the same id without "(generic)", which clears the stored issue.
        fx.mtp.setDevices({generic.withName("MTP Pixel 7")});
        addMission(fx.mtp, generic, kMtpV5, kUuidA, at(1700000000));
        await(fx->refreshDevices());
        QVERIFY(fx->mtpIssueByDeviceKey.isEmpty());
        QCOMPARE(fx->deviceMissions.size(), 1);
        // The id did not change, yet the missions were reloaded rather than skipped.
        QVERIFY(!fx.logged("Selected device unchanged. Mission refresh skipped."));
    }

    void selectorChange()
    {
        using namespace missionfx;
        HomeFixture fx;
        fx.makeRecordingState();
        const Device a{"SER1", "Pixel", ConnectionType::adb};
        addMission(fx.adbTransport, a, kV5Lower, kUuidA, at(1700000000));
        // Selecting the device that is already selected makes no transport call and reports no ADB
        // use.
        fx->selectedDevice = a;
        await(fx->onDeviceSelected(a));
        QVERIFY(fx.adbTransport.calls().isEmpty());
        QVERIFY(fx.adb.selectedUsesAdb().isEmpty());

        const Device b{"SER2", "Other", ConnectionType::adb};
        addMission(fx.adbTransport, b, kV5Lower, kUuidB, at(1700000000));
        await(fx->onDeviceSelected(b));
        QCOMPARE(fx->selectedDevice->id, QStringLiteral("SER2"));
        QCOMPARE(fx->deviceMissions.size(), 1);
        QCOMPARE(fx->deviceMissions[0].uuid, kUuidB);
        QCOMPARE(fx.adb.selectedUsesAdb(), QList<bool>{true});
        // Selecting another ADB device loads its missions, reports ADB use once and checks DJI Fly
        // on the new serial.
        QCOMPARE(fx.adbTransport.packageCalls, QStringList{"isPackageOpen SER2"});
    }

    // ---- DJI Fly -------------------------------------------------------------------------

    void adbPeer_data()
    {
        // serial is the expected ADB peer; an empty one means no peer is found.
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("serial");
        QTest::newRow("ADB is its own peer") << QStringList{} << "adb|SER1|x" << "SER1";
        // "MTP Pixel 7 Pro (generic)" matches only the "Pixel 7" entry by name, so SER1 is its
        // peer.
        QTest::newRow("MTP phone with one ADB twin")
            << QStringList{"adb|SER1|Pixel 7", "adb|SER2|Galaxy"} << "mtp|mtp-fs:/p|MTP Pixel 7 Pro (generic)"
            << "SER1";
        // Both ADB names match "MTP Pixel 7", so no peer is chosen.
        QTest::newRow("two ADB twins") << QStringList{"adb|SER1|Pixel 7", "adb|SER2|Pixel"}
                                       << "mtp|mtp-fs:/p|MTP Pixel 7" << QString();
        QTest::newRow("no ADB device") << QStringList{} << "mtp|mtp-fs:/p|MTP Pixel 7" << QString();
        // An iPhone gets no peer, even beside an ADB entry of the same name.
        QTest::newRow("iPhone") << QStringList{"adb|SER1|iPhone"} << "ios|U1|iPhone" << QString();
        const QString gvfs = "mtp|mtp-fs:/run/user/1000/gvfs/mtp:host=";
        // The shared serial decides, although the names differ.
        QTest::newRow("mount and ADB of one serial, names apart")
            << QStringList{"adb|R58N12ABCDE|SM G991B", "adb|SER2|Galaxy"}
            << gvfs + "SAMSUNG_SAMSUNG_Android_R58N12ABCDE|MTP SAMSUNG Android" << "R58N12ABCDE";
        // The mount's serial differs from the ADB serial, so the name alone does not make them
        // peers.
        QTest::newRow("mount of another serial whose name contains the ADB name")
            << QStringList{"adb|28201FDH2000AB|Pixel 7"} << gvfs + "Google_Pixel_7_Pro_35011FDH300XYZ|MTP Google Pixel 7 Pro"
            << QString();
    }
    void adbPeer()
    {
        QFETCH(QStringList, listed);
        QFETCH(QString, selected);
        QFETCH(QString, serial);
        HomeFixture fx;
        fx.makeRecordingState();
        fx->devices = parseDevices(listed);
        const AdbPeerResolution peer = fx->resolveAdbPeerForSelectedDevice(parseDevice(selected));
        // found must agree with the serial: true exactly when a serial is expected.
        QCOMPARE(peer.found, !serial.isEmpty());
        QCOMPARE(peer.serial.value_or(QString()), serial);
    }

    void djiFlyCheck_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("answer"); // 0 closed, 1 open, 2 fails
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QStringList>("calls");
        // The states are passed as ints, since the enum is not registered as a test column type.
        const int hidden = int(DjiFlyCheckState::hidden), open = int(DjiFlyCheckState::open),
                  unknown = int(DjiFlyCheckState::unknown);
        QTest::newRow("ADB, not running") << "adb|SER1|Pixel 7" << 0 << hidden << "SER1"
                                          << QStringList{"isPackageOpen SER1"};
        QTest::newRow("MTP through its ADB twin, running") << "mtp|mtp-fs:/p|MTP Pixel 7" << 1 << open << "SER1"
                                                           << QStringList{"isPackageOpen SER1"};
        // A failed check leaves the state unknown and no serial.
        QTest::newRow("check fails") << "adb|SER1|Pixel 7" << 2 << unknown << QString()
                                     << QStringList{"isPackageOpen SER1"};
        // An iPhone makes no adb call and ends unknown.
        QTest::newRow("iPhone: no adb call") << "ios|U1|iPhone" << 1 << unknown << QString() << QStringList{};
        // Nothing selected makes no call and ends hidden.
        QTest::newRow("nothing selected") << QString() << 1 << hidden << QString() << QStringList{};
    }
    void djiFlyCheck()
    {
        QFETCH(QString, selected);
        QFETCH(int, answer);
        QFETCH(int, state);
        QFETCH(QString, serial);
        QFETCH(QStringList, calls);
        HomeFixture fx;
        fx.makeRecordingState();
        fx->devices = {parseDevice("adb|SER1|Pixel 7")};
        if (!selected.isEmpty())
            fx->selectedDevice = parseDevice(selected);
        // A stale serial that every row expects to be replaced or cleared.
        fx->djiFlyAdbSerial = QStringLiteral("OLD");
        fx.adbTransport.packageOpen.insert("SER1", answer == 1);
        if (answer == 2)
            fx.adbTransport.packageOpenHandler = [](QString) -> QCoro::Task<bool> {
                throw ProcessError("adb", {"shell"}, "device offline", 1);
                co_return false;
            };
        await(fx->refreshDjiFlyCheckState());
        QCOMPARE(int(fx->djiFlyState), state);
        QCOMPARE(fx->djiFlyAdbSerial.value_or(QString()), serial);
        QCOMPARE(fx.adbTransport.packageCalls, calls);
        // The failure log names the serial that was asked.
        QCOMPARE(fx.logLines().join('\n').contains("DJI Fly state check failed on SER1: "), answer == 2);
    }

    void overlappingChecksKeepTheNewerAnswer_data()
    {
        QTest::addColumn<int>("olderMs");
        QTest::addColumn<int>("newerMs");
        // The older check starts first, and the rows swap which check answers last.
        QTest::newRow("older answers last") << 500 << 100;
        QTest::newRow("newer answers last") << 100 << 500;
    }
    void overlappingChecksKeepTheNewerAnswer()
    {
        QFETCH(int, olderMs);
        QFETCH(int, newerMs);
        HomeFixture fx;
        fx.makeRecordingState();
        fx->selectedDevice = Device{"SER1", "Pixel", ConnectionType::adb};
        struct Step {
            int delayMs;
            bool open;
        };
        // The older check hears "closed", the newer one "open".
        QList<Step> script{{olderMs, false}, {newerMs, true}};
        // Each call takes the next step, so the first check started gets the older step. The list
        // outlives both checks, which finish inside the test.
        fx.adbTransport.packageOpenHandler = [&script](QString) -> QCoro::Task<bool> {
            const Step step = script.takeFirst();
            co_await Clock::instance().sleep(std::chrono::milliseconds(step.delayMs));
            co_return step.open;
        };
        auto older = fx->refreshDjiFlyCheckState();
        auto newer = fx->refreshDjiFlyCheckState();
        // 600 ms passes both delays, so both checks have answered.
        fx.clock.advance(600ms);
        QVERIFY(older.isReady() && newer.isReady());
        // In both orders the newer check's "open" is kept, whichever answered last.
        QCOMPARE(fx->djiFlyState, DjiFlyCheckState::open);
        QCOMPARE(fx->djiFlyAdbSerial, std::optional<QString>("SER1"));
    }

    void forceStop_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("sent") << false;
        QTest::newRow("failed") << true;
    }
    void forceStop()
    {
        QFETCH(bool, fails);
        HomeFixture fx;
        fx.makeRecordingState();
        fx->selectedDevice = Device{"SER1", "Pixel", ConnectionType::adb};
        fx->djiFlyAdbSerial = QStringLiteral("SER1");
        if (fails)
            fx.adbTransport.forceStopHandler = [](QString) -> QCoro::Task<> {
                throw ProcessError("adb", {"shell"}, "no device", 1);
                co_return;
            };
        // The task is kept so the recheck timing can be stepped with the clock.
        auto stop = fx->forceStopDjiFly();
        // The stop request, its snack and its log line all happen before any time passes.
        QCOMPARE(fx.adbTransport.packageCalls, QStringList{"forceStopPackage SER1"});
        QCOMPARE(fx.snacks.shown.size(), 1);
        if (fails) {
            QVERIFY(fx.snacks.shown[0].text.startsWith("Unable to close DJI Fly: "));
            QVERIFY(fx.snacks.shown[0].text.contains("no device"));
            QCOMPARE(fx.snacks.shown[0].duration, SnackDuration::failure);
            QVERIFY(fx.logLines().join('\n').contains("DJI Fly close request failed on SER1: "));
        } else {
            QCOMPARE(fx.snacks.shown[0].text, QStringLiteral("DJI Fly close command sent."));
            QCOMPARE(fx.snacks.shown[0].duration, SnackDuration::success);
            QVERIFY(fx.logged("Requested DJI Fly close via ADB on SER1."));
        }
        // No recheck before one second has passed.
        fx.clock.advance(999ms);
        QCOMPARE(fx.adbTransport.packageCalls.size(), 1);
        QVERIFY(!stop.isReady());
        // At exactly 1000 ms the open state is checked again, after a failed stop as well.
        fx.clock.advance(1ms);
        QCOMPARE(fx.adbTransport.packageCalls, (QStringList{"forceStopPackage SER1", "isPackageOpen SER1"}));
        await(std::move(stop));
        // The recheck leaves the state hidden.
        QCOMPARE(fx->djiFlyState, DjiFlyCheckState::hidden);
    }
};

// Runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(HomeDevicesTest)
#include "tst_home_devices.moc"
