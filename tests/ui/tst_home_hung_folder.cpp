// A missions folder on a share that stops answering (every file call on it blocks, as on a
// dead NAS), made so by the preload library of tests/preload: the test runs itself again
// with it preloaded, the folder at <dir>/missions and the markers beside it. Downloads,
// sends and the start meet the folder while a 1 ms probe watches the event loop.

#include "core/detached_task.h"
#include "core/process_runner.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "services/storage_work.h"
#include "support/kmz_builder.h"
#include "support/relentless_service.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QWindow>
#include <QtConcurrent>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

QString missionsFolder()
{
    return qEnvironmentVariable("QUORVIX_TEST_HANG_PATHS");
}

// A folder beside it whose files stop answering after their end was read (the preload's
// file starts).
QString stalledFolder()
{
    return qEnvironmentVariable("QUORVIX_TEST_HANG_FILE_STARTS");
}

void touch(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
}

// From now on every file call on the missions folder blocks.
void hangMissionsFolder()
{
    touch(qEnvironmentVariable("QUORVIX_TEST_HANG_FROM"));
}

// Lets every blocked call through, waits until the blocked threads have seen it, and makes
// the folder answer again.
void releaseMissionsFolder()
{
    touch(qEnvironmentVariable("QUORVIX_TEST_HANG_UNTIL"));
    spinUntil([] { return false; }, 200);
    QFile::remove(qEnvironmentVariable("QUORVIX_TEST_HANG_FROM"));
    QFile::remove(qEnvironmentVariable("QUORVIX_TEST_HANG_UNTIL"));
}

// Should the event loop itself block in the folder, the test would hang: after 3 s without a
// turn of the loop the folder is released, so that the test goes on and fails on the gap.
class StallBreaker {
public:
    StallBreaker()
    {
        m_sinceTurn.start();
        QObject::connect(&m_turns, &QTimer::timeout, [this] { m_lastTurnMs = m_sinceTurn.elapsed(); });
        m_turns.start(10);
        m_watcher = std::thread([this] {
            while (!m_stop) {
                std::this_thread::sleep_for(50ms);
                if (m_sinceTurn.elapsed() - m_lastTurnMs > 3000 && !m_broke) {
                    m_broke = true;
                    touch(qEnvironmentVariable("QUORVIX_TEST_HANG_UNTIL"));
                }
            }
        });
    }
    ~StallBreaker()
    {
        m_stop = true;
        m_watcher.join();
    }
    bool broke() const { return m_broke; }

private:
    QElapsedTimer m_sinceTurn;
    QTimer m_turns;
    std::atomic<qint64> m_lastTurnMs{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_broke{false};
    std::thread m_watcher;
};

// A started home screen over the recording ADB phone of a SendRig, its clock the fixture's.
struct StartedRig {
    explicit StartedRig(bool savedFolder = false)
    {
        if (savedFolder)
            writeTestFile(rig.fx.supportFile(QStringLiteral("local_missions_folder_path.txt")), missionsFolder().toUtf8());
    }
    // What still waits on the clock when the screen is gone (the waypoint filler between two
    // batches) wakes and ends, as it would on the system clock.
    ~StartedRig() { clock.advance(1min); }
    FakeClock clock;
    ScopedClock scoped{&clock};
    SendRig rig{ConnectionType::adb};
    HomePageState &state = *rig.state;
};

// The local mission to send, listed by a scan of the missions folder before it stops answering.
LocalMission listedMission(SendRig &rig)
{
    const QString path = missionsFolder() + QStringLiteral("/route.kmz");
    writeTestFile(path, rig.newKmz);
    rig.state->localFolderPath = missionsFolder();
    await(rig.state->scanLocalMissions());
    if (rig.state->localMissions.size() != 1)
        qFatal("the missions folder was not listed");
    return rig.state->localMissions.first();
}

// Moves the clock on in steps of 500 ms, turning the event loop after each.
void advanceClock(FakeClock &clock, std::chrono::milliseconds by)
{
    for (; by.count() > 0; by -= 500ms) {
        clock.advance(std::min(by, std::chrono::milliseconds(500ms)));
        spinUntil([] { return false; }, 5);
    }
}

const QString kSendThenCloseRole = QStringLiteral("--send-then-close");

// A send whose local file was found, held at the update gate until the missions folder
// stops answering; then the gate is passed, so the author gate reads the file.
struct SendPastTheFileCheck {
    explicit SendPastTheFileCheck(StartedRig &started) : state(started.state), rig(started.rig)
    {
        state.selectedDevice = rig.device;
        state.selectedDeviceMission = rig.target;
        rig.promptBothGates();
        local = listedMission(rig);
        rig.fx.dialogs = FakeDialogHost();
        rig.fx.dialogs.holdOpen(dialogkind::mandatoryUpdate);
        startDetached(run(this), QStringLiteral("send"));
        if (!spinUntil([&] { return rig.fx.dialogs.openCount() == 1; }))
            qFatal("the update gate did not open");
        hangMissionsFolder();
        rig.fx.dialogs.answer(dialogkind::mandatoryUpdate, true);
        spinUntil([] { return false; }, 200);
    }
    static QCoro::Task<> run(SendPastTheFileCheck *self)
    {
        co_await self->state.sendLocalMissionToSelectedDevice(self->local);
        self->ended = true;
    }
    HomePageState &state;
    SendRig &rig;
    LocalMission local;
    bool ended = false;
};

// Child: the send above, then the window closes and the process ends, the folder still hung.
int sendThenClose(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    {
        StartedRig started;
        StartedInWindow window(started.state);
        if (!spinUntil([&] { return started.state.startupDone; }))
            return 2;
        SendPastTheFileCheck send(started);
        window.window.close();
        if (!spinUntil([&] { return window.quits == 1; }, 2000))
            return 3;
        started.state.dispose();
    }
    return 0;
}

} // namespace

class HomeHungFolderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        MissionService::resetForTests();
        storage_work::resetRootsForTests(storage_work::Storage::local);
        QDir(missionsFolder()).removeRecursively();
        QDir().mkpath(missionsFolder());
    }
    void cleanup() { releaseMissionsFolder(); }

    // A large mission whose share stops answering while it is looked at, after its directory
    // was read: the worker waits in the file, but the other parses of the app (a device
    // mission's count here) go on, and the mission is read whole once the share answers.
    void stalledMissionFileLeavesOtherParsesGoing()
    {
        QDir().mkpath(stalledFolder());
        const QString path = stalledFolder() + QStringLiteral("/large.kmz");
        // A route at the entry cap, whose parse may take all the parse memory there is, and a
        // filler after it, so that the directory at the file's end lies beyond its start.
        QByteArray route = KmzBuilder::waylines(KmzBuilder::placemark("8.0,47.0"));
        route.append(QByteArray(qsizetype(kKmzMaxEntryBytes) - route.size(), '\n'));
        writeTestFile(path, KmzBuilder()
                                .add(QStringLiteral("wpmz/waylines.wpml"), route)
                                .addStored(QStringLiteral("res/filler.bin"), QByteArray(256 * 1024, '\0'))
                                .build());
        route = QByteArray();
        hangMissionsFolder();
        WaypointInspection inspection;
        std::thread inspecting([&] { inspection = KmzWaypointParser::inspectFile(path); });
        auto joined = qScopeGuard([&] {
            releaseMissionsFolder();
            inspecting.join();
        });
        // Until the worker waits in the file's start.
        QVERIFY(spinUntil([&] {
            QFile calls(qEnvironmentVariable("QUORVIX_TEST_CALL_LOG"));
            return calls.open(QIODevice::ReadOnly) && calls.readAll().contains("fread " + path.toUtf8());
        }));

        const QFuture<std::optional<int>> count = QtConcurrent::run(
            [] { return KmzWaypointParser::countWaypoints(KmzBuilder::mission(KmzBuilder::routeOf(3))); });
        QVERIFY(spinUntil([&] { return count.isFinished(); }));
        QCOMPARE(count.result(), std::optional<int>(3));
        joined.dismiss();
        releaseMissionsFolder();
        inspecting.join();
        QVERIFY(inspection.valid);
        QCOMPARE(inspection.waypointCount, std::optional<int>(1));
    }

    // A KMZ download or a send that meets the folder after it stopped answering ends failed,
    // with the folder named, once the step has moved nothing for its bound; the loop stays
    // free meanwhile and the window closes on request. The device mission is untouched.
    void transferIntoAFolderThatStoppedAnswering_data()
    {
        QTest::addColumn<bool>("send");
        QTest::newRow("download") << false;
        QTest::newRow("send") << true;
    }
    void transferIntoAFolderThatStoppedAnswering()
    {
        QFETCH(bool, send);
        StartedRig started;
        HomePageState &state = started.state;
        SendRig &rig = started.rig;
        StartedInWindow window(state);
        QVERIFY(spinUntil([&] { return state.startupDone; }));
        state.selectedDevice = rig.device;
        state.selectedDeviceMission = rig.target;
        const LocalMission local = listedMission(rig);
        const int snacksBefore = int(rig.fx.snacks.shown.size());

        hangMissionsFolder();
        StallBreaker breaker;
        LoopProbe probe;
        bool ended = false;
        auto transfer = [](HomePageState &s, bool sending, LocalMission mission, Mission target, bool &done) -> QCoro::Task<> {
            if (sending)
                co_await s.sendLocalMissionToSelectedDevice(mission);
            else
                co_await s.downloadMissionKmz(target);
            done = true;
        };
        startDetached(transfer(state, send, local, rig.target, ended), QStringLiteral("transfer"));
        spinUntil([] { return false; }, 200);
        QVERIFY(!ended);
        window.window.close();
        QVERIFY(spinUntil([&] { return window.quits == 1; }, 2000));

        advanceClock(started.clock, storage_work::kLocalStallBound - 1s);
        QVERIFY(!ended);
        advanceClock(started.clock, 2s);
        QVERIFY(spinUntil([&] { return ended; }, 2000));
        QVERIFY2(probe.largestGapMs() < kLargestLoopGapMs, qPrintable(QString::number(probe.largestGapMs())));
        QVERIFY(!breaker.broke());

        const QString notAnswering = QStringLiteral("FileSystemException: Folder not answering, path = '%1'").arg(missionsFolder());
        const QString failure = (send ? QStringLiteral("Failed to send to device: ") : QStringLiteral("Download failed: "))
            + notAnswering;
        QCOMPARE(rig.fx.snacks.texts().mid(snacksBefore), QStringList{failure});
        QVERIFY(rig.uiLog().contains(
            (send ? QStringLiteral("Send to device error: ") : QStringLiteral("KMZ download error: ")) + notAnswering));
        QCOMPARE(rig.transport.fileBytes(rig.device.id, rig.kmzDestination()), std::optional<QByteArray>(rig.oldKmz));
        QVERIFY(!state.downloadingFromDevice && !state.sendingToDevice);
        releaseMissionsFolder();
        state.dispose();
    }

    // A folder that stops after the send found its file: the author gate's read of it fails
    // the send at the stall bound, and a process whose window closed meanwhile ends, since
    // no read waits on a pool that the exit waits for.
    void sendWhoseFolderStopsAfterTheFileCheck()
    {
        {
            StartedRig started;
            StartedInWindow window(started.state);
            QVERIFY(spinUntil([&] { return started.state.startupDone; }));
            SendPastTheFileCheck send(started);
            QVERIFY(!send.ended);
            advanceClock(started.clock, storage_work::kLocalStallBound + 1s);
            QVERIFY(spinUntil([&] { return send.ended; }, 2000));
            const QString notAnswering =
                QStringLiteral("FileSystemException: Folder not answering, path = '%1'").arg(missionsFolder());
            QVERIFY2(send.rig.uiLog().contains(QStringLiteral("Send to device error: ") + notAnswering),
                     qPrintable(send.rig.uiLog().join('\n')));
            QVERIFY(send.rig.fx.snacks.texts().contains(QStringLiteral("Failed to send to device: ") + notAnswering));
            QVERIFY(!started.state.sendFlowActive);
            QVERIFY(send.rig.transport.callLines("pushFile").isEmpty());
            releaseMissionsFolder();
            started.state.dispose();
        }
        ProcessRequest child{QCoreApplication::applicationFilePath(), {kSendThenCloseRole}};
        child.timeout = std::chrono::milliseconds(scaledMs(20000));
        const ProcessResult ran = await(runProcess(child), scaledMs(30000));
        QVERIFY2(!ran.timedOut, "the process did not end after its window closed");
        QCOMPARE(ran.exitCode, 0);
    }

    // The saved folder does not answer at start: after 2 s the window says so and names it,
    // the folder stays the chosen one, and the start goes on to list the phone; the loop is
    // free throughout and the window closes on request.
    void startWithASavedFolderThatDoesNotAnswer()
    {
        hangMissionsFolder();
        StartedRig started(true);
        HomePageState &state = started.state;
        SendRig &rig = started.rig;
        rig.state->selectedDevice.reset();
        rig.state->selectedDeviceMission.reset();
        StallBreaker breaker;
        StartedInWindow window(state);
        spinUntil([] { return false; }, 50);
        LoopProbe probe;

        spinUntil([] { return false; }, 200);
        QVERIFY(!state.startupDone);
        advanceClock(started.clock, 2s);
        QVERIFY(spinUntil([&] { return state.startupDone; }, 5000));
        const QString message = QStringLiteral("The missions folder %1 is not answering. Its missions will be listed when "
                                               "it answers; refresh the local list then.")
                                    .arg(missionsFolder());
        QVERIFY2(rig.uiLog().contains(message), qPrintable(rig.uiLog().join('\n')));
        QVERIFY(rig.fx.snacks.texts().contains(message));
        QCOMPARE(state.localFolderPath, std::optional<QString>(missionsFolder()));
        QVERIFY(rig.uiLog().contains(QStringLiteral("ADB devices found: 1.")));
        QCOMPARE(state.devices.size(), 1);

        window.window.close();
        QVERIFY(spinUntil([&] { return window.quits == 1; }, 2000));
        QVERIFY2(probe.largestGapMs() < kLargestLoopGapMs, qPrintable(QString::number(probe.largestGapMs())));
        QVERIFY(!breaker.broke());
        // Once the folder answers, the scan that waited behind the check lists it.
        releaseMissionsFolder();
        QVERIFY(spinUntil([&] { return !state.scanningLocalMissions; }, 5000));
        state.dispose();
    }
};

// Runs itself again with the preload library and a folder of its own to block; the run that
// has them removes the folder at its end.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QUORVIX_TEST_HANG_PATHS")) {
        QByteArray base = QDir::tempPath().toLocal8Bit() + "/quorvix-hung-folder-XXXXXX";
        if (!mkdtemp(base.data()))
            qFatal("cannot make a temporary folder");
        const auto put = [](const char *name, const QByteArray &value) { setenv(name, value.constData(), 1); };
        put("QUORVIX_TEST_HANG_PATHS", base + "/missions");
        put("QUORVIX_TEST_HANG_FROM", base + "/hangs");
        put("QUORVIX_TEST_HANG_UNTIL", base + "/released");
        // The preload matches these with the open file's path, links resolved.
        const QByteArray stalled = QFileInfo(QString::fromLocal8Bit(base)).canonicalFilePath().toLocal8Bit() + "/stalled";
        put("QUORVIX_TEST_HANG_FILE_STARTS", stalled);
        put("QUORVIX_TEST_COUNT_PATHS", stalled);
        put("QUORVIX_TEST_CALL_LOG", base + "/calls.log");
        const QByteArray preloaded = qgetenv("LD_PRELOAD");
        put("LD_PRELOAD", QByteArray(QUORVIX_HANG_PATHS_LIBRARY) + (preloaded.isEmpty() ? QByteArray() : ":" + preloaded));
        // The sanitizer runtime is not the first library any more; the preload only wraps calls.
        const QByteArray asan = qgetenv("ASAN_OPTIONS");
        put("ASAN_OPTIONS", (asan.isEmpty() ? QByteArray() : asan + ":") + "verify_asan_link_order=0");
        execv("/proc/self/exe", argv);
        qFatal("cannot run the test again");
    }
    if (argc >= 2 && kSendThenCloseRole == QLatin1String(argv[1]))
        return sendThenClose(argc, argv);
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        HomeHungFolderTest test;
        QTEST_SET_MAIN_SOURCE_PATH
        status = QTest::qExec(&test, argc, argv);
        touch(qEnvironmentVariable("QUORVIX_TEST_HANG_UNTIL"));
    }
    QDir(QFileInfo(missionsFolder()).path()).removeRecursively();
    return status;
}

#include "tst_home_hung_folder.moc"
