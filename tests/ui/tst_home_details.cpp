/*
 * Checks how the home screen opens mission details dialogs, both for local KMZ files and for
 * missions read from a device, with no window. Each test builds a HomeFixture, whose fakes record
 * dialogs, snacks, usage events and log lines, and a HomePageState made from it. init and cleanup
 * rebuild both for every test, so no count or event carries over. Each opening runs as a coroutine
 * task. A test spins the event loop until the dialog shows, answers the held dialog, then awaits
 * the opening's completion flag. Failure rows share checkFailure: two usage events, one log line,
 * one failure snack, no dialog and an unchanged dialog count.
 */
#include "core/errors.h"
#include "models/mission_details.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/mission_service.h"
#include "support/home_fakes.h"
#include "support/kmz_builder.h"
#include "support/mission_fixtures.h"
#include "support/recording_transport.h"
#include "support/task_helpers.h"

#include <QtTest>

using namespace quorvix;
using namespace quorvix::test;

namespace {

// Dialog kind used to hold the details dialogs open in init, to answer them and to compare with
// openedKinds.
const QString kKind = QStringLiteral("missionDetails");
// Expected when the archive holds no waypoints or is no archive at all, for local files and device
// bytes alike.
const QString kUnparsable = QStringLiteral("Exception: Unable to parse mission details from KMZ");
// Used only by device rows whose bytes are null or empty; local files with empty content get
// kUnparsable instead.
const QString kNotReadable = QStringLiteral("Exception: Mission KMZ not readable from device");

// With empty placemarks this still yields a well-formed archive, but one with no waypoints, which
// the "no waypoints" rows expect to fail parsing.
QByteArray kmzOf(const QByteArray &placemarks)
{
    return KmzBuilder::mission(KmzBuilder::waylines(placemarks));
}

// Three waypoints, the second towards a point of interest.
QByteArray threeWaypoints()
{
    // Indices 0 to 2; only the second placemark carries a heading toward a point of interest,
    // which is why the dialog's details hold 3 waypoints and 1 POI.
    return kmzOf(KmzBuilder::placemark("8.0,47.0", "<wpml:index>0</wpml:index><wpml:executeHeight>60</wpml:executeHeight>")
                 + KmzBuilder::placemark("8.001,47.001", "<wpml:index>1</wpml:index>"
                                         + KmzBuilder::headingTowardPoi("47.0005,8.0005,0", 0))
                 + KmzBuilder::placemark("8.002,47.0", "<wpml:index>2</wpml:index>"));
}

// Returns the first matching key's value as text; "<absent>" stands for a missing key, so a
// compare against a real name or path fails visibly instead of passing on an empty string.
QString extraValue(const UsageEvent &event, const QString &key)
{
    for (const auto &[name, value] : event.extra)
        if (name == key)
            return value.toString();
    return QStringLiteral("<absent>");
}

// Keeps an opening's task alive as its completion flag, so a test can work with the open dialog
// first and await done afterwards; every use expects done to be true.
struct Opening {
    explicit Opening(QCoro::Task<> task) : done(detail::completed(std::move(task))) {}
    QCoro::Task<bool> done;
};

} // namespace

class HomeDetailsTest : public QObject {
    Q_OBJECT

private:
    // A null content writes no file, which gives the "missing file" row. QByteArray("") is not
    // null, so it writes an empty file. The modified time is fixed so that modifiedText can be
    // compared.
    LocalMission localMission(const QString &name, const QByteArray &content)
    {
        const QString path = m_fixture->dir.filePath(QStringLiteral("missions/") + name);
        if (!content.isNull())
            writeTestFile(path, content);
        return LocalMission{name, path, QDateTime::fromSecsSinceEpoch(1704164646), 3, std::nullopt};
    }
    // The ADB device over the recording transport is selected and has its catalogue.
    void useDeviceService()
    {
        // The service holds the test transport by reference. The ADB device is then selected, so
        // showDeviceMissionDetails finds a service for it.
        m_state->missionServices.emplace(
            ConnectionType::adb, std::make_unique<MissionService>(*m_transport, [](const QString &) {}));
        m_state->selectedDevice = missionfx::kAdb;
    }
    Mission sampleDeviceMission()
    {
        // %2 appears twice, so the path reads <kV5Upper>/<uuid>/<uuid>.kmz.
        const QString path = QStringLiteral("%1/%2/%2.kmz").arg(missionfx::kV5Upper, missionfx::kUuidC);
        return Mission{missionfx::kUuidC, path, std::nullopt, missionfx::at(1704164646), false, 3, QStringLiteral("Internal")};
    }
    // The event's errorMessage only has to be contained in the expected error, so a shortened
    // message passes. The log line and the snack text must carry the full error. countBefore is
    // whatever the test preset; a failure must leave it unchanged.
    void checkFailure(const QString &screen, const QString &error, const QString &logLine, int countBefore)
    {
        QCOMPARE(m_fixture->usage.eventNames(), (QStringList{"mission_details_requested", "mission_details_fail"}));
        const UsageEvent &fail = m_fixture->usage.events.last();
        QCOMPARE(fail.screen, screen);
        QCOMPARE(fail.result, QStringLiteral("exception"));
        QVERIFY2(fail.errorMessage && error.contains(*fail.errorMessage), qPrintable(fail.errorMessage.value_or("-")));
        QVERIFY(m_fixture->uiLog(*m_state).contains(logLine + error));
        QCOMPARE(m_fixture->snacks.texts(), QStringList{QStringLiteral("Unable to open mission details: ") + error});
        QCOMPARE(m_fixture->snacks.shown.first().duration, SnackDuration::failure);
        QCOMPARE(m_fixture->dialogs.opened().size(), 0);
        QCOMPARE(m_state->openMissionDetailsDialogs, countBefore);
    }

    // Recreated in init for every test; the state is built by the fixture and owns mission
    // services that point at the transport.
    std::unique_ptr<HomeFixture> m_fixture;
    std::unique_ptr<HomePageState> m_state;
    std::unique_ptr<RecordingTransport> m_transport;

private Q_SLOTS:
    void init()
    {
        m_transport = std::make_unique<RecordingTransport>();
        m_fixture = std::make_unique<HomeFixture>();
        // Holding the kind open makes each details dialog stay on screen until answer or close is
        // called, so the count can be checked while it is open.
        m_fixture->dialogs.holdOpen(kKind);
        m_state = m_fixture->makeState();
    }
    void cleanup()
    {
        // The reset order matters. The state goes first because its mission services refer to the
        // transport, and the transport goes last.
        m_state.reset();
        m_fixture.reset();
        m_transport.reset();
        MissionService::resetForTests();
    }

    // The dialog gets the mission's texts and route; the count is raised while each of two
    // quick openings is on screen and is back at 0 once both closed.
    void localMissionOpensItsDialog()
    {
        // The markup in the name is expected back verbatim as missionTitle.
        const LocalMission mission = localMission(QStringLiteral("<b>x</b>.kmz"), threeWaypoints());
        Opening first(m_state->showLocalMissionDetails(mission));
        QVERIFY(spinUntil([&] { return m_fixture->dialogs.openCount() == 1; }));
        QCOMPARE(m_state->openMissionDetailsDialogs, 1);
        const QVariantMap properties = m_fixture->dialogs.opened().first().properties;
        QCOMPARE(properties.value(QStringLiteral("missionTitle")).toString(), mission.fileName);
        QCOMPARE(properties.value(QStringLiteral("path")).toString(), mission.path);
        QCOMPARE(properties.value(QStringLiteral("modifiedText")).toString(),
                 m_state->formatDateTimeExact(mission.modified));
        // Local openings pass no preview bytes.
        QVERIFY(properties.value(QStringLiteral("previewBytes")).toByteArray().isEmpty());
        const auto details = properties.value(QStringLiteral("details")).value<MissionDetailsData>();
        QCOMPARE(details.waypoints.size(), 3);
        QCOMPARE(details.pois.size(), 1);

        const UsageEvent &requested = m_fixture->usage.events.first();
        QCOMPARE(requested.event, QStringLiteral("mission_details_requested"));
        QCOMPARE(requested.screen, QStringLiteral("local_missions"));
        QCOMPARE(requested.result, QStringLiteral("local"));

        // A second opening while the first is still on screen raises the count to 2; the counts
        // are per dialog, not per mission.
        Opening second(m_state->showLocalMissionDetails(mission));
        QVERIFY(spinUntil([&] { return m_fixture->dialogs.openCount() == 2; }));
        QCOMPARE(m_state->openMissionDetailsDialogs, 2);
        // The first answer finishes the second, most recent opening: its flag completes and the
        // count drops from 2 to 1 while the first dialog stays.
        QVERIFY(m_fixture->dialogs.answer(kKind, QVariant()));
        QVERIFY(await(std::move(second.done)));
        QCOMPARE(m_state->openMissionDetailsDialogs, 1);
        QVERIFY(m_fixture->dialogs.answer(kKind, QVariant()));
        QVERIFY(await(std::move(first.done)));
        QCOMPARE(m_state->openMissionDetailsDialogs, 0);
        QCOMPARE(m_fixture->dialogs.openedKinds(), (QStringList{kKind, kKind}));
        // Successful openings record only the request event, never a fail event.
        QCOMPARE(m_fixture->usage.eventNames(), (QStringList{"mission_details_requested", "mission_details_requested"}));
        QVERIFY(m_fixture->snacks.shown.isEmpty());
    }

    void localFailures_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        // An archive with no placemarks.
        QTest::newRow("no waypoints") << kmzOf({}) << kUnparsable;
        QTest::newRow("not a zip") << QByteArray("not a zip at all") << kUnparsable;
        // Not null, so an empty file exists and reading succeeds but parsing does not.
        QTest::newRow("empty file") << QByteArray("") << kUnparsable;
        // A null array, so no file is written at all.
        QTest::newRow("missing file") << QByteArray() << QStringLiteral("FileSystemException: Cannot open file");
    }
    // The fail event with the mission's name and path, the log line and a 3 s snack; the
    // count another dialog holds stays as it is.
    void localFailures()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        const LocalMission mission = localMission(QStringLiteral("m.kmz"), content);
        // The missing-file error names the file's path, which is known only after localMission has
        // built it.
        if (error.startsWith(QStringLiteral("FileSystemException")))
            error = QStringLiteral("FileSystemException: Cannot open file, path = '%1' (OS Error: No such file or directory)")
                        .arg(mission.path);
        // A count of 1 stands for another dialog already open; the failure must leave it at 1.
        m_state->openMissionDetailsDialogs = 1;
        await(m_state->showLocalMissionDetails(mission));

        checkFailure(QStringLiteral("local_missions"), error, QStringLiteral("Local mission details error: "), 1);
        const UsageEvent &fail = m_fixture->usage.events.last();
        QCOMPARE(extraValue(fail, QStringLiteral("mission_name")), mission.fileName);
        QCOMPARE(extraValue(fail, QStringLiteral("mission_path")), mission.path);
    }

    // A file beyond the largest KMZ is refused before it is read.
    void oversizedLocalFileIsRefusedUnread()
    {
        const LocalMission mission = localMission(QStringLiteral("huge.kmz"), QByteArray());
        // The file is sparse, so it takes little disk space and is never filled.
        writeSparseFile(mission.path, kOversizedKmzBytes);
        const qint64 peak = peakResidentBytes();
        await(m_state->showLocalMissionDetails(mission));
        // Growth of the peak resident size must stay under a quarter of the file's size, which
        // shows the bytes were not loaded before the size check refused the file.
        QVERIFY(peakResidentBytes() - peak < kOversizedKmzBytes / 4);
        // Count 0 here because nothing was preset.
        checkFailure(QStringLiteral("local_missions"),
                     QStringLiteral("FileSystemException: File is too large (%1 bytes, at most %2), path = '%3'")
                         .arg(QString::number(kOversizedKmzBytes), QString::number(kKmzMaxFileBytes), mission.path),
                     QStringLiteral("Local mission details error: "), 0);
    }

    void deviceWithoutService_data()
    {
        QTest::addColumn<Device>("device");
        // result is the usage event's value for each connection type; label is the name used in
        // the log line.
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("label");
        QTest::newRow("adb") << missionfx::kAdb << "adb" << "ADB";
        QTest::newRow("mtp") << missionfx::kMtp << "mtp" << "MTP";
        QTest::newRow("ios") << missionfx::kIos << "iosAfc" << "iOS";
    }
    // No selected device: nothing at all. No mission service: the request event and the
    // log line only.
    void deviceWithoutService()
    {
        QFETCH(Device, device);
        QFETCH(QString, result);
        QFETCH(QString, label);
        // At this point no device is selected yet.
        await(m_state->showDeviceMissionDetails(sampleDeviceMission()));
        QVERIFY(m_fixture->usage.events.isEmpty());
        QVERIFY(m_fixture->uiLog(*m_state).isEmpty());

        // Selects a device for which no mission service was registered.
        m_state->selectedDevice = device;
        await(m_state->showDeviceMissionDetails(sampleDeviceMission()));
        QCOMPARE(m_fixture->usage.eventNames(), QStringList{"mission_details_requested"});
        QCOMPARE(m_fixture->usage.events.first().screen, QStringLiteral("device_missions"));
        QCOMPARE(m_fixture->usage.events.first().result, result);
        QCOMPARE(m_fixture->uiLog(*m_state), QStringList{QStringLiteral("Mission service not configured for %1.").arg(label)});
        QVERIFY(m_fixture->dialogs.opened().isEmpty());
        QVERIFY(m_fixture->snacks.shown.isEmpty());
    }

    void deviceMission_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("readFails");
        QTest::addColumn<QString>("error");
        QTest::newRow("opens") << threeWaypoints() << false << QString();
        QTest::newRow("no bytes") << QByteArray() << false << kNotReadable;
        QTest::newRow("empty bytes") << QByteArray("") << false << kNotReadable;
        QTest::newRow("no waypoints") << kmzOf({}) << false << kUnparsable;
        // The archive's waylines entry declares 202000000 uncompressed bytes, above 64 MiB
        // (67108864 bytes), so it is refused by its declared size.
        QTest::newRow("route over the entry cap")
            << KmzBuilder::withDeclaredSize(KmzBuilder().add("wpmz/waylines.wpml", KmzBuilder::waylines({})).build(),
                                            202000000)
            << false << QStringLiteral("Exception: Mission too large to open: its route is larger than 64 MiB uncompressed");
        // The expected text is how this ProcessError reads: its message, then the command and the
        // exit code on indented lines.
        QTest::newRow("read fails") << threeWaypoints() << true
                                    << QStringLiteral("ProcessException: device gone\n  Command: adb exec-out\n  ErrorCode: 1");
    }
    void deviceMission()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, readFails);
        QFETCH(QString, error);
        useDeviceService();
        const Mission mission = sampleDeviceMission();
        // A null content adds no file, which gives the "no bytes" row.
        if (!content.isNull())
            m_transport->addFile(missionfx::kAdb.id, mission.missionPath, content);
        if (readFails)
            m_transport->failOn(QStringLiteral("readFileBytes"), mission.missionPath,
                               ProcessError(QStringLiteral("adb"), {QStringLiteral("exec-out")},
                                            QStringLiteral("device gone"), 1));
        // A count of 1 stands for another open dialog: success raises it to 2 while open and back
        // to 1; failure leaves it at 1.
        m_state->openMissionDetailsDialogs = 1;
        Opening opening(m_state->showDeviceMissionDetails(mission));
        if (error.isEmpty()) {
            QVERIFY(spinUntil([&] { return m_fixture->dialogs.openCount() == 1; }));
            QCOMPARE(m_state->openMissionDetailsDialogs, 2);
            const QVariantMap properties = m_fixture->dialogs.opened().first().properties;
            // Device missions are titled by their uuid, not by a file name.
            QCOMPARE(properties.value(QStringLiteral("missionTitle")).toString(), mission.uuid);
            QCOMPARE(properties.value(QStringLiteral("path")).toString(), mission.missionPath);
            QVERIFY(m_fixture->dialogs.answer(kKind, QVariant()));
            QVERIFY(await(std::move(opening.done)));
            QCOMPARE(m_state->openMissionDetailsDialogs, 1);
            QCOMPARE(m_fixture->usage.eventNames(), QStringList{"mission_details_requested"});
            QCOMPARE(m_fixture->usage.events.first().result, QStringLiteral("adb"));
            QVERIFY(m_fixture->snacks.shown.isEmpty());
            return;
        }
        // In failure rows no dialog opens, so the opening completes on its own.
        QVERIFY(await(std::move(opening.done)));
        checkFailure(QStringLiteral("device_missions"), error, QStringLiteral("Mission details error: "), 1);
        const UsageEvent &fail = m_fixture->usage.events.last();
        QCOMPARE(fail.deviceId, missionfx::kAdb.id);
        QCOMPARE(extraValue(fail, QStringLiteral("mission_uuid")), mission.uuid);
        QCOMPARE(extraValue(fail, QStringLiteral("mission_path")), mission.missionPath);
    }

    // A screen that went away while the mission loaded shows neither the dialog nor a
    // failure's snack; the count stays.
    void screenGoneMidLoad_data()
    {
        QTest::addColumn<bool>("device");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("local, loads") << false << threeWaypoints();
        QTest::newRow("local, fails") << false << kmzOf({});
        QTest::newRow("device, loads") << true << threeWaypoints();
        // Empty bytes, which makes the device load fail.
        QTest::newRow("device, fails") << true << QByteArray("");
    }
    void screenGoneMidLoad()
    {
        QFETCH(bool, device);
        QFETCH(QByteArray, content);
        std::optional<Opening> opening;
        // Only the device path sets this hold; local rows leave it as constructed.
        HoldPoint held;
        if (device) {
            useDeviceService();
            const Mission mission = sampleDeviceMission();
            m_transport->addFile(missionfx::kAdb.id, mission.missionPath, content);
            // Holds the device read, so the screen can be disposed while the load is still
            // waiting.
            held = m_transport->holdOn(QStringLiteral("readFileBytes"), mission.missionPath);
            opening.emplace(m_state->showDeviceMissionDetails(mission));
            QVERIFY(spinUntil([&] { return held.waiting() == 1; }));
        } else {
            // The file is read on a worker thread: the opening waits for it when it returns.
            opening.emplace(m_state->showLocalMissionDetails(localMission(QStringLiteral("m.kmz"), content)));
            // On a loaded machine the worker may finish before the opening first waits; then
            // the screen was still there and this row shows nothing about a vanished one.
            if (m_fixture->dialogs.openCount() > 0 || !m_fixture->snacks.shown.isEmpty()) {
                // Closes the dialog if the load won the race; the opening is awaited before
                // skipping so it does not outlive the test.
                m_fixture->dialogs.closeTop();
                QVERIFY(await(std::move(opening->done)));
                QSKIP("the local read finished before the screen went away");
            }
        }
        // Disposing before the held read is released makes the load finish after the screen is
        // gone.
        m_state->dispose();
        held.release();
        QVERIFY(await(std::move(opening->done)));
        QVERIFY(m_fixture->dialogs.opened().isEmpty());
        QVERIFY(m_fixture->snacks.shown.isEmpty());
        // 0 because nothing was preset; a vanished screen neither raises nor lowers the count.
        QCOMPARE(m_state->openMissionDetailsDialogs, 0);
    }

    // The exit request and the app channel's close each close the open details dialog and
    // keep the application; with no details dialog open the exit goes ahead.
    void closeRequestsCloseTheDialog()
    {
        const LocalMission mission = localMission(QStringLiteral("m.kmz"), threeWaypoints());
        Opening opening(m_state->showLocalMissionDetails(mission));
        QVERIFY(spinUntil([&] { return m_fixture->dialogs.openCount() == 1; }));
        // While a details dialog is open, the exit request answers false and closes the dialog
        // instead.
        QVERIFY(!await(m_state->onExitRequested()));
        QCOMPARE(m_fixture->dialogs.openCount(), 0);
        // A refused exit leaves the ADB server alone.
        QVERIFY(!m_fixture->adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));
        QVERIFY(await(std::move(opening.done)));
        QCOMPARE(m_state->openMissionDetailsDialogs, 0);

        Opening again(m_state->showLocalMissionDetails(mission));
        QVERIFY(spinUntil([&] { return m_fixture->dialogs.openCount() == 1; }));
        // The app channel's close answers true once it has closed the dialog.
        QCOMPARE(await(m_state->handleNativeAppMethodCall(QStringLiteral("requestCloseDetailsDialog"), {})), QVariant(true));
        QCOMPARE(m_fixture->dialogs.openCount(), 0);
        QVERIFY(await(std::move(again.done)));
        QCOMPARE(m_state->openMissionDetailsDialogs, 0);
        QVERIFY(m_fixture->snacks.shown.isEmpty());

        // With no details dialog open, the exit goes ahead and shuts the ADB server down if it is
        // running.
        QVERIFY(await(m_state->onExitRequested()));
        QVERIFY(m_fixture->adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));
    }
};

// Runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(HomeDetailsTest)
#include "tst_home_details.moc"
