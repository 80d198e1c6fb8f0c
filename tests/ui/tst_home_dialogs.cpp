/*
 * Drives the home page state's dialog methods against the fixture's FakeDialogHost. The host
 * records each opened dialog with its properties. It answers a dialog from a queued answer, or
 * keeps it open (holdOpen) until the test answers it or closes it (answer, closeTop, closeAll).
 * Where timers matter, a FakeClock installed through ScopedClock replaces wall time, and await
 * runs a coroutine to its end. MemoryAssets serves asset bytes in memory and counts the reads.
 * dialogObject pulls a QObject property, such as a countdown, session or preview, out of the last
 * opened dialog so the test can drive that object directly.
 */
#include "core/asset_store.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "support/fake_apple_driver_setup.h"
#include "support/home_fakes.h"
#include "support/recording_adb.h"
#include "support/recording_transport.h"
#include "support/task_helpers.h"
#include "ui/dialogs/apple_driver_session.h"
#include "ui/dialogs/gate_countdown.h"
#include "ui/models/preview_handle.h"

#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Assets in memory; a key listed in `unreadable` throws as a broken file does.
class MemoryAssets final : public AssetStore {
public:
    // Returns the stored bytes, or nullopt for an unknown key. A key listed in `unreadable` throws
    // even when it also appears in `files`, because that check comes first.
    std::optional<QByteArray> load(const QString &key) const override
    {
        // Counted before the throw, so failed reads count too; the change-log test compares this
        // counter to prove that a cached text causes no further load.
        ++loads;
        if (unreadable.contains(key))
            throw FileSystemError(QStringLiteral("Cannot read asset"), key, std::nullopt, QStringLiteral("denied"));
        return files.contains(key) ? std::optional<QByteArray>(files.value(key)) : std::nullopt;
    }
    // Key to content; a key that is absent here makes load return nullopt rather than throw.
    QHash<QString, QByteArray> files;
    QStringList unreadable;
    // Mutable so the const load override can count.
    mutable int loads = 0;
};

// Reads the named property of the most recently opened dialog as a QObject pointer and casts it to
// T. The result is null when the property is absent or holds another type. The host must have
// opened at least one dialog, because last() is taken unchecked.
template<typename T>
T *dialogObject(const FakeDialogHost &host, const char *property)
{
    return qobject_cast<T *>(host.opened().last().properties.value(QLatin1String(property)).value<QObject *>());
}

} // namespace

// Each slot builds a fresh fixture and state, so no dialog flag or queued answer carries over from
// one slot to the next.
class HomeDialogsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The driver dialog's view after a series of progress events (stage:message).
    void progressReducer_data()
    {
        // Each event is "stage|message"; the slot splits it at the first bar.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("bodyKey");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<bool>("installRow");
        // The body key used whenever a percent was found in a download message; the plain key is
        // used when none was found.
        const QString percentKey = QStringLiteral("downloadingAppleComponentsPercent");
        // The number is kept as text, so "42.5" stays "42.5" and is not rounded.
        QTest::newRow("percent as written") << QStringList{"download|Downloading installer... 42.5%"} << percentKey
                                            << "42.5" << false;
        QTest::newRow("whole percent") << QStringList{"download|37% done"} << percentKey << "37" << false;
        // Only the digits right before a % count, and the comma is not taken as part of the
        // number, so "1,5%" gives "5" and the later "9%" is ignored.
        QTest::newRow("first number before a %") << QStringList{"download|step 2 of 3: 1,5% then 9%"} << percentKey
                                                 << "5" << false;
        QTest::newRow("no number") << QStringList{"download|Installer already downloaded; reusing cached file."}
                                   << "downloadingAppleComponents" << "" << false;
        // A bare number without % is not a percent: the body falls back to the plain downloading
        // key, and the percent stays empty.
        QTest::newRow("number without %") << QStringList{"download|Downloaded 12 MB"} << "downloadingAppleComponents"
                                          << "" << false;
        // The install stage replaces the download body, clears the percent and turns on the
        // install row.
        QTest::newRow("install shows the row") << QStringList{"download|50%", "install|Running installer"}
                                               << "installingDrivers" << "" << true;
        QTest::newRow("verify after install keeps it")
            << QStringList{"install|Running installer", "verify|Final status: {...}"} << "installingDrivers" << ""
            << true;
        // A verify stage with no install before it leaves the starting body in place.
        QTest::newRow("verify before install") << QStringList{"download|10%", "verify|Final status"}
                                               << "preparingInstallation" << "" << false;
        // The install row is dropped as soon as a later download event arrives, and the percent is
        // parsed again from that event.
        QTest::newRow("download after install hides the row")
            << QStringList{"install|x", "download|Retrying 3%"} << percentKey << "3" << false;
    }
    void progressReducer()
    {
        QFETCH(QStringList, events);
        // The view starts in the preparing state with installRunning set; every row then checks
        // that no event clears installRunning.
        AppleDriverDialogView view = appleDriverInstallStarted({});
        QCOMPARE(view.bodyKey, QStringLiteral("preparingInstallation"));
        QVERIFY(view.installRunning);
        for (const QString &event : events) {
            // For "download|37% done" the bar sits at index 8, which gives stage "download" and
            // message "37% done"; any later bar stays in the message.
            const qsizetype bar = event.indexOf(QLatin1Char('|'));
            view = reduceAppleDriverProgress(view, {event.left(bar), event.mid(bar + 1)});
        }
        // QTEST compares the value with the current row's column of the same name.
        QTEST(view.bodyKey, "bodyKey");
        QTEST(view.percent, "percent");
        QTEST(view.showInstallRow, "installRow");
        QVERIFY(view.installRunning);
    }

    // One tick a second; the proceed state (remaining 0) comes after exactly `seconds` ticks;
    // a stopped countdown never ticks again; 0 starts no timer.
    void countdown()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        // A zero-second countdown is already at proceed: start schedules no timer and leaves it
        // stopped.
        GateCountdown none(0);
        none.start();
        QVERIFY(!none.running());
        QCOMPARE(clock.pendingTimers(), 0);

        GateCountdown three(3);
        QSignalSpy changes(&three, &GateCountdown::changed);
        // Starting twice keeps a single timer, as the pending count of 1 shows.
        three.start();
        three.start();
        QCOMPARE(clock.pendingTimers(), 1);
        QList<int> seen{three.remaining()};
        // In each round, 999 ms leave the value unchanged and the last millisecond moves it. The
        // values run 3, 2, 1, 0, and the fourth round stays at 0 because the countdown stopped
        // itself and dropped its timer.
        for (int tick = 0; tick < 4; ++tick) {
            clock.advance(std::chrono::milliseconds(999));
            QCOMPARE(three.remaining(), seen.last());
            clock.advance(std::chrono::milliseconds(1));
            seen.append(three.remaining());
        }
        QCOMPARE(seen, (QList<int>{3, 2, 1, 0, 0}));
        QVERIFY(!three.running());
        QCOMPARE(clock.pendingTimers(), 0);

        // Stopped after one tick, the value freezes at 2 through five more seconds, and a later
        // start neither resumes it nor schedules a timer.
        GateCountdown cancelled(3);
        cancelled.start();
        clock.advance(std::chrono::seconds(1));
        cancelled.stop();
        clock.advance(std::chrono::seconds(5));
        QCOMPARE(cancelled.remaining(), 2);
        cancelled.start();
        QVERIFY(!cancelled.running());
        QCOMPARE(clock.pendingTimers(), 0);
    }

    // The gates' countdowns, and the answer the awaiting coroutine receives; the timer is
    // gone once the dialog has answered.
    void gateDialogs_data()
    {
        // `value` is the number passed to the show method, and `startsAt` is the countdown's first
        // remaining value. For the author gate, 19 starts at 0 and 20 starts at 3.
        QTest::addColumn<bool>("authorGate");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("startsAt");
        QTest::addColumn<QVariant>("answer");
        // A closed dialog (empty QVariant) and a non-bool answer, such as the string "true", both
        // give nullopt.
        QTest::addColumn<int>("expected"); // -1 nothing, 0 false, 1 true
        QTest::newRow("update 0s proceed") << false << 0 << 0 << QVariant(true) << 1;
        QTest::newRow("update 3s cancel") << false << 3 << 3 << QVariant(false) << 0;
        QTest::newRow("update 10s closed") << false << 10 << 10 << QVariant() << -1;
        QTest::newRow("author 19 earlier") << true << 19 << 0 << QVariant(true) << 1;
        QTest::newRow("author 20 earlier") << true << 20 << 3 << QVariant(false) << 0;
        QTest::newRow("author odd answer") << true << 0 << 0 << QVariant(QStringLiteral("true")) << -1;
    }
    // Checks the dialog's title and link, the countdown's start, and that answering removes the
    // countdown's timer.
    void gateDialogs()
    {
        QFETCH(bool, authorGate);
        QFETCH(int, value);
        QFETCH(QVariant, answer);
        QFETCH(int, expected);
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        auto state = fixture.makeState();
        // Held open so the properties and the countdown can be read before the test answers.
        fixture.dialogs.holdOpen(QStringLiteral("transferGate"));
        // The dialog is already listed right after this call, so the show method opens it before
        // its first suspension.
        auto asking = authorGate ? state->showNonQuorvAuthorWarningDialog(value)
                                 : state->showMandatoryUpdateTransferDialog(value, QStringLiteral("https://x.example/d"));
        QCOMPARE(fixture.dialogs.openKinds(), QStringList{QStringLiteral("transferGate")});
        const QVariantMap properties = fixture.dialogs.opened().last().properties;
        QCOMPARE(properties.value("titleKey").toString(),
                 authorGate ? QStringLiteral("missionSourceWarning") : QStringLiteral("updateRecommended"));
        QCOMPARE(properties.value("link").toString(), authorGate ? QStringLiteral("https://tellomar.example/planner")
                                                                 : QStringLiteral("https://x.example/d"));
        // QPointer turns null if the countdown is deleted along with the dialog.
        QPointer<GateCountdown> countdown = dialogObject<GateCountdown>(fixture.dialogs, "countdown");
        QVERIFY(countdown);
        QTEST(countdown->remaining(), "startsAt");
        // Starting the countdown and letting a second pass puts a live timer in place at the
        // moment of the answer; the final zero pending-timer check then shows that answering
        // stopped it.
        countdown->start();
        clock.advance(std::chrono::seconds(1));
        fixture.dialogs.answer(QStringLiteral("transferGate"), answer);
        const std::optional<bool> received = await(std::move(asking));
        // Maps nullopt, false and true to -1, 0 and 1 to match the expected column.
        QCOMPARE(received.has_value() ? int(*received) : -1, expected);
        QCOMPARE(clock.pendingTimers(), 0);
    }

    // The answers of the confirmations and of the existing-file dialog, and its {file}.
    void confirmationAnswers()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        // The three answers are used in queue order, one per call: true, then false, then a close,
        // which gives nullopt.
        fixture.dialogs.queueAnswer(QStringLiteral("confirmOverwrite"), true);
        fixture.dialogs.queueAnswer(QStringLiteral("confirmOverwrite"), false);
        fixture.dialogs.queueAnswer(QStringLiteral("confirmOverwrite"), QVariant());
        Mission target;
        LocalMission local;
        QCOMPARE(await(state->confirmOverwriteDialog(target, local)), std::optional<bool>(true));
        QCOMPARE(await(state->confirmOverwriteDialog(target, local)), std::optional<bool>(false));
        QCOMPARE(await(state->confirmOverwriteDialog(target, local)), std::optional<bool>());
        // Without previews both cards show the missing image.
        auto *device = dialogObject<PreviewHandle>(fixture.dialogs, "deviceSource");
        QVERIFY(device && device->status() == PreviewHandle::Empty);

        // The local delete asks through the single-preview confirmation kind, which carries the
        // local caption.
        fixture.dialogs.queueAnswer(QStringLiteral("confirmSinglePreview"), true);
        QCOMPARE(await(state->confirmDeleteLocalDialog(local)), std::optional<bool>(true));
        const QVariantMap single = fixture.dialogs.opened().last().properties;
        QCOMPARE(single.value("titleKey").toString(), QStringLiteral("deleteLocalMissionTitle"));
        QCOMPARE(single.value("messageKey").toString(), QStringLiteral("confirmDeleteLocalMission"));
        QCOMPARE(single.value("captionKey").toString(), QStringLiteral("local"));

        // Each case gives a path, the file name the dialog must show, the answer, and the action
        // expected back.
        const struct {
            const char *path;
            const char *file;
            QVariant answer;
            std::optional<ExistingFileAction> action;
        } cases[] = {
            {"/x/9f2c-uuid.kmz", "9f2c-uuid.kmz", QStringLiteral("overwrite"), ExistingFileAction::overwrite},
            {"C:\\x\\a.kmz", "a.kmz", QStringLiteral("add"), ExistingFileAction::add},
            {"C:\\x/y\\b.kmz", "b.kmz", QStringLiteral("cancel"), ExistingFileAction::cancel},
            {"a.kmz", "a.kmz", QVariant(), std::nullopt},
            {"/x/<b>x<img src=y>.kmz", "<b>x<img src=y>.kmz", QVariant(true), std::nullopt},
        };
        for (const auto &c : cases) {
            fixture.dialogs.queueAnswer(QStringLiteral("existingFile"), c.answer);
            QCOMPARE(await(state->showExistingFileChoiceDialog(QString::fromUtf8(c.path))), c.action);
            QCOMPARE(fixture.dialogs.opened().last().properties.value("fileName").toString(), QString::fromUtf8(c.file));
        }
    }

    // A card follows its preview: pending, then the image, or the missing image when the
    // load gave nothing or failed. The card sizes itself: its source names no box.
    void previewCardSource()
    {
        // Each load waits 5 ms on the Clock and then gives bytes or throws. No FakeClock is
        // installed in this slot, so the QTRY checks below poll until the wait ends.
        auto later = [](QByteArray bytes, bool fail) -> QCoro::Task<std::optional<QByteArray>> {
            co_await Clock::instance().sleep(std::chrono::milliseconds(5));
            if (fail)
                throw std::runtime_error("no preview");
            co_return bytes;
        };
        // Three loads still in flight: one with image bytes, one with no bytes, one that fails.
        PreviewHandle image(PendingBytes::start(later(QByteArray("\xff\xd8jpeg", 6), false)));
        PreviewHandle empty(PendingBytes::start(later(QByteArray(), false)));
        PreviewHandle failed(PendingBytes::start(later(QByteArray("x"), true)));
        // A handle built from bytes already at hand is Ready at once.
        PreviewHandle ready(PendingBytes::ready(std::optional<QByteArray>(QByteArray("\x89PNG"))));
        for (const PreviewHandle *pending : {&image, &empty, &failed})
            QCOMPARE(pending->status(), PreviewHandle::Pending);
        QCOMPARE(ready.status(), PreviewHandle::Ready);
        // The source is an image-provider URL with no query part, so it carries no size box.
        QVERIFY(ready.source().startsWith(QLatin1String("image://preview/")));
        QVERIFY(!ready.source().contains(QLatin1Char('?')));
        QTRY_COMPARE(image.status(), PreviewHandle::Ready);
        QTRY_COMPARE(empty.status(), PreviewHandle::Empty);
        // A load that throws ends in Empty, the same as one that gave no bytes.
        QTRY_COMPARE(failed.status(), PreviewHandle::Empty);
        // Each handle gets its own source, even when both are Ready.
        QVERIFY(image.source() != ready.source());
    }

    // The readability dispatch, and the flag shared by the unreadable hint and the DJI RC
    // dialog: a second request while one is open does nothing; after it closed, it opens.
    void readabilityDispatchAndGuards()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        // Held open so that each dialog's open flag stays set while the guards are tested.
        for (const char *kind : {"usbModeHint", "mtpUnreadableHint", "djiRcUnsupported"})
            fixture.dialogs.holdOpen(QLatin1String(kind));
        const Device pixel{QStringLiteral("mtp-1"), QStringLiteral("MTP Pixel 7 (generic)"), ConnectionType::mtp};
        const Device relabelled{QStringLiteral("mtp-2"), QStringLiteral("DJI RC (undefined)"), ConnectionType::mtp};
        const Device rc{QStringLiteral("mtp-3"), QStringLiteral("MTP DJI RC"), ConnectionType::mtp};
        const Device adb{QStringLiteral("serial"), QStringLiteral("Pixel"), ConnectionType::adb};
        // rc has no recorded issue yet still gets a dialog below, while adb has one recorded and
        // gets none. The dialog chosen therefore depends on more than this map.
        state->mtpIssueByDeviceKey.insert(pixel.key(), MtpUsbReadabilityIssue::likelyNotFileTransfer);
        state->mtpIssueByDeviceKey.insert(relabelled.key(), MtpUsbReadabilityIssue::likelyNotFileTransfer);
        state->mtpIssueByDeviceKey.insert(adb.key(), MtpUsbReadabilityIssue::likelyNotFileTransfer);

        // With no device selected, nothing opens.
        startDetached(state->showSelectedMtpReadabilityInfo(), QStringLiteral("nothing selected"));
        QVERIFY(fixture.dialogs.opened().isEmpty());
        startDetached(state->showMtpReadabilityWarningForDevice(pixel), QStringLiteral("pixel"));
        QCOMPARE(fixture.dialogs.openKinds(), QStringList{QStringLiteral("usbModeHint")});
        QVERIFY(state->mtpModeHintDialogOpen);
        // While the mode hint is open, its flag makes a second request return without opening
        // anything.
        startDetached(state->showMtpModeHintDialog(), QStringLiteral("second hint"));
        QCOMPARE(fixture.dialogs.openKinds().size(), 1);

        // Selecting the relabelled device makes its recorded issue open the unreadable hint.
        state->selectedDevice = relabelled;
        auto unreadable = state->showSelectedMtpReadabilityInfo();
        QCOMPARE(fixture.dialogs.openKinds().last(), QStringLiteral("mtpUnreadableHint"));
        // The rc device's dialog shares the unreadable hint's flag, so it is dropped while that
        // hint is open.
        startDetached(state->showMtpReadabilityWarningForDevice(rc), QStringLiteral("rc while open"));
        QCOMPARE(fixture.dialogs.openKinds(), (QStringList{"usbModeHint", "mtpUnreadableHint"}));
        fixture.dialogs.answer(QStringLiteral("mtpUnreadableHint"), QVariant());
        // The flag is cleared only once the awaiting coroutine has resumed after the answer.
        await(std::move(unreadable));
        QVERIFY(!state->mtpUnreadableDialogOpen);
        // With the flag clear, the rc device now gets its own dialog.
        startDetached(state->showMtpReadabilityWarningForDevice(rc), QStringLiteral("rc"));
        QCOMPARE(fixture.dialogs.openKinds().last(), QStringLiteral("djiRcUnsupported"));
        startDetached(state->showMtpReadabilityWarningForDevice(adb), QStringLiteral("adb has no issue"));
        // Three dialogs in all: the mode hint, the unreadable hint and the rc device's dialog; adb
        // added none.
        QCOMPARE(fixture.dialogs.opened().size(), 3);
        fixture.dialogs.closeAll();
        // QTRY lets the coroutines resume after closeAll and clear their flags.
        QTRY_VERIFY(!state->mtpModeHintDialogOpen && !state->mtpUnreadableDialogOpen);
    }

    // The two iOS dialogs share one flag, so a refresh every few seconds never stacks them.
    void iosDialogsShareOneFlag()
    {
        HomeFixture fixture;
        auto state = fixture.makeState();
        FakeAppleDriverSetup setup;
        state->services.appleDriverSetup = &setup;
        fixture.dialogs.holdOpen(QStringLiteral("iosToolsMissing"));
        fixture.dialogs.holdOpen(QStringLiteral("appleDriverMissing"));
        // Kept as a task so the test can await it after closing the dialog.
        auto tools = state->showIosToolsMissingDialog();
        // Both requests are dropped while the tools dialog holds the shared flag; openedKinds, the
        // full history, shows only the first.
        startDetached(state->showIosDriverMissingDialog(), QStringLiteral("driver"));
        startDetached(state->showIosToolsMissingDialog(), QStringLiteral("tools again"));
        QCOMPARE(fixture.dialogs.openedKinds(), QStringList{QStringLiteral("iosToolsMissing")});
        const QVariantMap properties = fixture.dialogs.opened().last().properties;
        // The fixed body lists each missing tool on its own "- name" line.
        QVERIFY(properties.value("fixedBody").toString().contains(QLatin1String("- afcclient.exe\n")));
        QVERIFY(properties.value("filledButton").toBool());
        fixture.dialogs.closeTop();
        await(std::move(tools));
        // Once the first dialog has closed and its coroutine has ended, the other kind opens.
        startDetached(state->showIosDriverMissingDialog(), QStringLiteral("driver"));
        QCOMPARE(fixture.dialogs.openKinds(), QStringList{QStringLiteral("appleDriverMissing")});
        fixture.dialogs.closeAll();
        QTRY_VERIFY(!state->iosSupportDialogOpen);
    }

    // Install: the set-up's progress reaches the dialog; a successful set-up refreshes the
    // devices, then closes the dialog and shows the result; a reboot adds its note.
    void appleSetupFlow_data()
    {
        // The setup state is passed as an int. `refreshes` is the number of device-list calls made
        // before the dialog asked to close.
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("reboot");
        QTest::addColumn<int>("refreshes");
        QTest::addColumn<QString>("titleKey");
        QTest::newRow("already installed") << int(AppleSupportSetupState::alreadyInstalled) << false << 1
                                           << "iosInstallCompletedTitle";
        QTest::newRow("installed, reboot") << int(AppleSupportSetupState::installedNow) << true << 1
                                           << "iosInstallCompletedTitle";
        QTest::newRow("failed") << int(AppleSupportSetupState::failed) << false << 0 << "iosInstallFailedTitle";
    }
    void appleSetupFlow()
    {
        QFETCH(int, state);
        QFETCH(bool, reboot);
        HomeFixture fixture;
        RecordingTransport transport;
        // The recording transport counts getConnectedDevices calls, which is how refreshes are
        // seen.
        fixture.transports[ConnectionType::adb] = &transport;
        auto home = fixture.makeState();
        FakeAppleDriverSetup setup;
        // A held setup sends its progress events and then waits until release().
        setup.hold = true;
        setup.events = {{QStringLiteral("init"), QStringLiteral("started")},
                        {QStringLiteral("download"), QStringLiteral("Downloading 42.5%")}};
        // The message contains markup on purpose: it must reach the body parameters and the log
        // unchanged.
        setup.result = {AppleSupportSetupState(state), reboot, QStringLiteral("boom <b>x</b>")};
        home->services.appleDriverSetup = &setup;
        fixture.dialogs.holdOpen(QStringLiteral("appleDriverMissing"));
        int refreshesBeforeResult = -1;
        const auto refreshes = [&] {
            return int(transport.callLines(QStringLiteral("getConnectedDevices")).size());
        };
        auto showing = home->showIosDriverMissingDialog();
        QPointer<AppleDriverSession> session = dialogObject<AppleDriverSession>(fixture.dialogs, "session");
        QVERIFY(session);
        QCOMPARE(session->bodyKey(), QStringLiteral("iosSupportMissingBody"));
        // At close time the count of refreshes so far is recorded, then the driver dialog is
        // answered. A successful setup refreshes once before this point, and a failed one does not
        // refresh at all.
        connect(session, &AppleDriverSession::closeRequested, this, [&] {
            refreshesBeforeResult = refreshes();
            fixture.dialogs.answer(QStringLiteral("appleDriverMissing"), QVariant());
        });
        session->install();
        QTRY_VERIFY(setup.waiting());
        QVERIFY(session->installRunning());
        // The download event's percent has gone through the same reducer that progressReducer
        // tests.
        QCOMPARE(session->bodyKey(), QStringLiteral("downloadingAppleComponentsPercent"));
        QCOMPARE(session->bodyParams().value("percent").toString(), QStringLiteral("42.5"));
        // A second install while one is running starts no new run.
        session->install();
        QCOMPARE(setup.runs, 1);
        setup.release();
        await(std::move(showing));
        // The result dialog opens only after the driver dialog has closed, which makes two entries
        // in the history.
        QTRY_COMPARE(fixture.dialogs.openedKinds().size(), 2);
        QTEST(refreshesBeforeResult, "refreshes");
        QVERIFY(!home->iosSupportDialogOpen);
        const QVariantMap result = fixture.dialogs.opened().last().properties;
        QCOMPARE(fixture.dialogs.openedKinds().last(), QStringLiteral("iosDriverSetupResult"));
        QTEST(result.value("titleKey").toString(), "titleKey");
        QCOMPARE(result.value("noteKey").toString(), reboot ? QStringLiteral("iosInstallRebootRequired") : QString());
        QCOMPARE(result.value("buttonKey").toString(), QStringLiteral("ok"));
        // Only the failed case carries the setup's message as the error parameter.
        if (AppleSupportSetupState(state) == AppleSupportSetupState::failed) {
            QCOMPARE(result.value("bodyKey").toString(), QStringLiteral("iosInstallFailedBody"));
            QCOMPARE(result.value("bodyParams").toMap().value("error").toString(), QStringLiteral("boom <b>x</b>"));
        } else {
            QCOMPARE(result.value("bodyKey").toString(), QStringLiteral("iosInstallSuccessBody"));
        }
        QVERIFY(fixture.uiLog(*home).contains(QStringLiteral("Apple support setup result: boom <b>x</b>")));
    }

    // Closed during the set-up: the result is only logged, and progress that arrives later
    // changes nothing.
    void appleSetupClosedMeanwhile()
    {
        HomeFixture fixture;
        auto home = fixture.makeState();
        FakeAppleDriverSetup setup;
        setup.hold = true;
        setup.events = {{QStringLiteral("download"), QStringLiteral("10%")}};
        home->services.appleDriverSetup = &setup;
        fixture.dialogs.holdOpen(QStringLiteral("appleDriverMissing"));
        auto showing = home->showIosDriverMissingDialog();
        QPointer<AppleDriverSession> session = dialogObject<AppleDriverSession>(fixture.dialogs, "session");
        session->install();
        QTRY_VERIFY(setup.waiting());
        // Closing while the setup still waits: the result that comes later is only logged.
        fixture.dialogs.closeTop();
        await(std::move(showing));
        QVERIFY(!home->iosSupportDialogOpen);
        // Progress sent after the close must not change the view. If the session still exists, it
        // keeps the download body and shows no install row.
        setup.lastProgress({QStringLiteral("install"), QStringLiteral("late")});
        if (session) {
            QCOMPARE(session->bodyKey(), QStringLiteral("downloadingAppleComponents") + QStringLiteral("Percent"));
            QVERIFY(!session->showInstallRow());
        }
        // After release the setup's result comes back; the slot sets none, and the expected log
        // line shows the text that comes back.
        setup.release();
        QTRY_VERIFY(fixture.uiLog(*home).contains(
            QStringLiteral("Apple support setup result: Apple device support already installed and running.")));
        // The short wait gives any result dialog time to appear; the history must still hold only
        // the driver dialog.
        QTest::qWait(20);
        QCOMPARE(fixture.dialogs.openedKinds(), QStringList{QStringLiteral("appleDriverMissing")});
    }

    // Off Windows the platform's own set-up answers failed, without touching the system.
    void unavailableSetupFails()
    {
        UnavailableAppleDriverSetup setup;
        int events = 0;
        const AppleSupportSetupResult result =
            await(setup.ensureAppleDeviceSupportInstalled([&](const AppleSupportProgress &) { ++events; }));
        QCOMPARE(result.state, AppleSupportSetupState::failed);
        QCOMPARE(result.message, QString::fromLatin1(kAppleDriverSetupUnavailable));
        QCOMPARE(events, 0);
    }

    // The DJI Fly dialog: "Close DJI Fly" only with an ADB serial; the app is stopped
    // after the dialog has answered and closed.
    void djiFlyDialog()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        HomeFixture fixture;
        RecordingAdbTransport adb;
        fixture.transports[ConnectionType::adb] = &adb;
        auto state = fixture.makeState();
        // Nothing opens while no device is selected.
        startDetached(state->showDjiFlyStateDialog(), QStringLiteral("nothing selected"));
        QVERIFY(fixture.dialogs.opened().isEmpty());
        state->selectedDevice = Device{QStringLiteral("serial-1"), QStringLiteral("Pixel"), ConnectionType::adb};

        // Open, but without a known serial, the dialog offers no close button.
        state->djiFlyState = DjiFlyCheckState::open;
        state->djiFlyAdbSerial.reset();
        await(state->showDjiFlyStateDialog());
        QCOMPARE(fixture.dialogs.opened().last().properties.value("canCloseDjiFly").toBool(), false);
        QVERIFY(fixture.dialogs.opened().last().properties.value("djiFlyOpen").toBool());

        // In the unknown state, answering close still stops nothing, as the zero count shows.
        state->djiFlyState = DjiFlyCheckState::unknown;
        state->djiFlyAdbSerial = QStringLiteral("serial-1");
        fixture.dialogs.queueAnswer(QStringLiteral("djiFlyState"), QStringLiteral("closeDjiFly"));
        await(state->showDjiFlyStateDialog());
        QVERIFY(!fixture.dialogs.opened().last().properties.value("djiFlyOpen").toBool());
        // Counts the recorded stop calls for this serial.
        const auto stops = [&] { return int(adb.packageCalls.count(QStringLiteral("forceStopPackage serial-1"))); };
        QCOMPARE(stops(), 0);

        state->djiFlyState = DjiFlyCheckState::open;
        fixture.dialogs.holdOpen(QStringLiteral("djiFlyState"));
        int openWhenStopped = -1;
        // Records how many dialogs are open at the moment of the stop, to prove that the stop
        // comes after the dialog has closed.
        adb.forceStopHandler = [&](QString) -> QCoro::Task<> {
            openWhenStopped = fixture.dialogs.openCount();
            co_return;
        };
        auto showing = state->showDjiFlyStateDialog();
        QVERIFY(fixture.dialogs.opened().last().properties.value("canCloseDjiFly").toBool());
        QCOMPARE(stops(), 0);
        fixture.dialogs.answer(QStringLiteral("djiFlyState"), QStringLiteral("closeDjiFly"));
        // The close is followed by a second check one second later on the clock.
        await(std::move(showing), 5000, [&] { clock.advance(std::chrono::milliseconds(100)); });
        QCOMPARE(stops(), 1);
        // Zero open dialogs at the stop means the dialog had already closed.
        QVERIFY(openWhenStopped <= 0);
    }

    // About leads to the change log or the settings once it has closed, and never comes
    // back; the change log is read once, and stands in English when it cannot be read.
    void aboutAndChangeLog()
    {
        HomeFixture fixture;
        fixture.locale.code = QStringLiteral("de");
        auto state = fixture.makeState();
        MemoryAssets assets;
        state->services.assets = &assets;
        // Answering "settings" opens the settings dialog after About has closed.
        fixture.dialogs.queueAnswer(QStringLiteral("about"), QStringLiteral("settings"));
        await(state->showWindowsAboutDialog());
        QCOMPARE(fixture.dialogs.openedKinds(), (QStringList{"about", "settings"}));
        QCOMPARE(fixture.dialogs.opened().first().properties.value("versionText").toString(),
                 QStringLiteral("1.7.1+260511"));
        // The copyright line is in the chosen language, and follows a switch on the next opening.
        QCOMPARE(fixture.dialogs.opened().first().properties.value("copyright").toString(),
                 QStringLiteral("© 2026 Tellomar. Alle Rechte vorbehalten."));
        // The locale is switched between openings; the next About must pick up English.
        fixture.locale.code = QStringLiteral("en");

        // With no version known, About shows "unknown".
        state->appVersion.reset();
        fixture.dialogs.queueAnswer(QStringLiteral("about"), QStringLiteral("changeLog"));
        await(state->showNativeAboutPanel());
        QCOMPARE(fixture.dialogs.openedKinds().mid(2), (QStringList{"about", "changeLog"}));
        QCOMPARE(fixture.dialogs.opened().at(2).properties.value("versionText").toString(), QStringLiteral("unknown"));
        QCOMPARE(fixture.dialogs.opened().at(2).properties.value("copyright").toString(),
                 QStringLiteral("© 2026 Tellomar. All rights reserved."));
        // No change-log asset exists yet, so the English fallback is shown.
        QCOMPARE(fixture.dialogs.opened().last().properties.value("text").toString(),
                 QStringLiteral("Changelog not available."));

        // With no answer queued, About closes and opens nothing more: five entries in all.
        await(state->showWindowsAboutDialog());
        QCOMPARE(fixture.dialogs.openedKinds().size(), 5);

        // A read that throws gives the same fallback.
        assets.unreadable = QStringList{QStringLiteral("asset/changelog.txt")};
        await(state->showChangeLogDialog());
        QCOMPARE(fixture.dialogs.opened().last().properties.value("text").toString(),
                 QStringLiteral("Changelog not available."));
        assets.unreadable.clear();
        // Bytes that are not valid UTF-8 also give the fallback.
        assets.files.insert(QStringLiteral("asset/changelog.txt"), QByteArray("bad \xff utf-8"));
        await(state->showChangeLogDialog());
        QCOMPARE(fixture.dialogs.opened().last().properties.value("text").toString(),
                 QStringLiteral("Changelog not available."));
        // A valid read is shown as it is and cached. Later calls make no new load, even with the
        // files cleared, while failed reads were not cached.
        assets.files.insert(QStringLiteral("asset/changelog.txt"), QStringLiteral("1.7.1 – Übersicht\n- x").toUtf8());
        await(state->showChangeLogDialog());
        const int loads = assets.loads;
        assets.files.clear();
        await(state->showChangeLogDialog());
        QCOMPARE(assets.loads, loads);
        QCOMPARE(fixture.dialogs.opened().last().properties.value("text").toString(),
                 QStringLiteral("1.7.1 – Übersicht\n- x"));

        // After dispose, dialog requests open nothing, so the last entry stays the change log.
        state->dispose();
        await(state->showChangeLogDialog());
        await(state->showConnectionHelpDialog());
        QCOMPARE(fixture.dialogs.openedKinds().last(), QStringLiteral("changeLog"));
    }
};

QTEST_MAIN(HomeDialogsTest)
#include "tst_home_dialogs.moc"
