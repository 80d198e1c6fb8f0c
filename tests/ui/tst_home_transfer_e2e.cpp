// The overwrite end to end on real child programs and real folders: the ADB transport over
// the fake adb serving a folder as the phone, the MTP transport over a mount root and the
// iOS transport over the fake afcclient serving a folder as the app's container.

#include "core/detached_task.h"
#include "services/adb/adb_test_fixture.h"
#include "services/ios/ios_afc_transport.h"
#include "support/ios_device_standin.h"
#include "services/local_files.h"
#include "services/mtp/mtp_transport.h"
#include "ui/home/home_platform_services.h"
#include "support/mission_fixtures.h"
#include "support/mount_blocker.h"
#include "support/send_rig.h"
#include "support/task_helpers.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QWindow>
#include <QtTest>

#include <atomic>
#include <coroutine>
#include <vector>

using namespace quorvix;
using namespace quorvix::test;
using namespace quorvix::test::missionfx;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList tree(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Points the state at one catalogue over a real transport and selects the device's first mission.
void selectFirstMission(SendRig &rig, ConnectionType type, DeviceTransport &transport, const Device &device)
{
    rig.state->missionServices[type] = std::make_unique<MissionService>(transport, [](const QString &) {}, false);
    const QList<Mission> missions = await(rig.state->missionServices[type]->loadMissionsForDevice(device));
    QCOMPARE(missions.size(), 1);
    rig.device = device;
    rig.target = missions.first();
    rig.state->selectedDevice = device;
    rig.state->selectedDeviceMission = rig.target;
}

// A phone mounted at <folder>/phone with one mission and its preview in DJI Fly's folder;
// the MTP transport looks at no other mount while it lives.
struct MountedPhone {
    MountedPhone(const QString &folder, const QByteArray &kmz)
        : root(folder + "/phone"),
          waypoint(root + "/Internal shared storage/Android/data/dji.go.v5/files/waypoint"),
          kmzPath(QStringLiteral("%1/%2/%2.kmz").arg(waypoint, kUuidC)),
          previewPath(QStringLiteral("%1/map_preview/%2/%2.png").arg(waypoint, kUuidC))
    {
        MtpTransport::resetForTests();
        PlatformContext platform;
        platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", folder + "/none");
        MtpTransport::setPlatformForTests(platform);
        writeTestFile(kmzPath, kmz, at(1700000000));
        writeTestFile(previewPath, "OLD PNG");
    }
    ~MountedPhone() { MtpTransport::setPlatformForTests(std::nullopt); }
    Device device() const { return Device{"mtp-fs:" + root, "MTP phone", ConnectionType::mtp}; }

    QString root, waypoint, kmzPath, previewPath;
};

// The iOS transport over the fake afcclient in the tools folder (its rules set by the test).
std::unique_ptr<IosAfcTransport> afcTransport(FakeTools &tools, SendRig &rig)
{
    using namespace std::chrono_literals;
    IosAfcOptions options;
    options.platform.windows = false;
    options.platform.executableDir = tools.folder();
    options.platform.currentDir = tools.folder();
    options.platform.environment = QProcessEnvironment::systemEnvironment();
    options.platform.environment.insert("PATH", tools.folder());
    options.appSupportFolder = rig.fx.supportFile(QString());
    options.tempFolder = rig.fx.paths.path(QStringLiteral("tmp"));
    options.usbSysfsRoot = rig.fx.paths.path(QStringLiteral("sysfs"));
    options.afcTimeout = 5s;
    IosAfcTransport::resetToolStateForTests();
    return std::make_unique<IosAfcTransport>("idevice_id", "idevicename", "afcclient", "com.dji.golite", options);
}

// A rule for the fake afcclient that records the run and hands it to this program's own
// client, which reaches the device stand-in at this address.
QJsonObject ownClientRule(const QString &socketAddress)
{
#ifdef QUORVIX_AFCCLIENT_PROGRAM
    const QString program = QStringLiteral(QUORVIX_AFCCLIENT_PROGRAM);
#else
    const QString program;
#endif
    return QJsonObject{{"mode", "exec"},
                       {"modeArgs", QJsonObject{{"program", program},
                                                {"env", QJsonObject{{"USBMUXD_SOCKET_ADDRESS", socketAddress}}}}}};
}

bool ownClientBuilt()
{
#ifdef QUORVIX_AFCCLIENT_PROGRAM
    return true;
#else
    return false;
#endif
}

// Renders the tiny preview once the test lets it.
class HeldRenderer final : public PreviewRenderer {
public:
    struct Gate {
        HeldRenderer *renderer;
        bool await_ready() const noexcept { return renderer->m_released; }
        void await_suspend(std::coroutine_handle<> handle) const { renderer->m_waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    QCoro::Task<std::optional<QByteArray>> renderPreview(QByteArray, std::optional<QByteArray>, QString) override
    {
        co_await Gate{this};
        co_return TinyPreviewRenderer::png();
    }
    QCoro::Task<QByteArray> backgroundPng() override { co_return TinyPreviewRenderer::png(); }
    int waiting() const { return int(m_waiters.size()); }
    void release()
    {
        m_released = true;
        for (auto handle : std::exchange(m_waiters, {}))
            handle.resume();
    }

private:
    bool m_released = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// Starts the send without waiting; ended is set when it has ended.
void startSend(HomePageState &state, const LocalMission &local, bool &ended)
{
    startDetached(
        [](HomePageState &s, LocalMission mission, bool &done) -> QCoro::Task<> {
            co_await s.sendLocalMissionToSelectedDevice(mission);
            done = true;
        }(state, local, ended),
        QStringLiteral("send"));
}

} // namespace

class HomeTransferEndToEndTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { MissionService::resetForTests(); }

    void overAdb()
    {
        AdbFixture adbFx;
        FakeTools tools;
        QTemporaryDir phone;
        adbFx.useFakeAdbFolder(tools, phone.path(), kAdb.id);
        const QString root = phone.path() + kV5Lower;
        const QString uuid = kUuidC;
        writeTestFile(QStringLiteral("%1/%2/%2.kmz").arg(root, uuid), kmzWithWaypoints(3), at(1700000000));
        writeTestFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(root, uuid), "OLD PNG");
        writeTestFile(root + "/map_preview/temp/temp.jpg", "TMP");

        SendRig rig(ConnectionType::adb);
        AdbTransport transport;
        selectFirstMission(rig, ConnectionType::adb, transport, kAdb);
        // Uploads that ended runs left beside the mission and its preview go with this send.
        writeTestFile(QStringLiteral("%1/%2/.quorvix-upload-2147483647-1.kmz").arg(root, uuid), "CUT");
        writeTestFile(QStringLiteral("%1/map_preview/%2/.quorvix-upload-2147483647-2.png").arg(root, uuid), "CUT");
        rig.sendAndWait();

        QCOMPARE(rig.fx.usage.eventNames(), (QStringList{"import_start", "import_ok"}));
        const QString kmzRel = QStringLiteral("sdcard/Android/data/dji.go.v5/files/waypoint/%1/%1.kmz").arg(uuid);
        const QString jpgRel = QStringLiteral("sdcard/Android/data/dji.go.v5/files/waypoint/map_preview/%1/%1.jpg").arg(uuid);
        QCOMPARE(tree(phone.path()), (QStringList{kmzRel, jpgRel}));
        QCOMPARE(readFile(phone.filePath(kmzRel)), rig.newKmz);
        QVERIFY(readFile(phone.filePath(jpgRel)).startsWith("\xff\xd8\xff"));
        QVERIFY(QFileInfo(phone.filePath(kmzRel)).lastModified() > at(1700000000));
        QVERIFY(rig.stagingLeftovers().isEmpty());
        QCOMPARE(rig.fx.snacks.texts(), QStringList{"Mission sent to device"});
    }

    // The real exit path while the overwrite holds the device: the close is refused and the
    // window stays; the held push times out and the device mission is written back (on
    // mounted MTP, whose copy runs on the UI thread, the send is held between its device
    // steps instead and then succeeds, and the program exits). A send that failed calls the
    // exit off, so that its failure stays on screen: the next close exits. The adb server is
    // stopped after the last adb command.
    void closeDuringAHeldTransfer_data()
    {
        QTest::addColumn<int>("kindValue");
        QTest::addColumn<bool>("overClient"); // iOS: this program's client against the device stand-in
        QTest::newRow("ADB") << int(ConnectionType::adb) << false;
        QTest::newRow("mounted MTP") << int(ConnectionType::mtp) << false;
        QTest::newRow("iOS") << int(ConnectionType::iosAfc) << false;
        if (ownClientBuilt())
            QTest::newRow("iOS over the AFC client") << int(ConnectionType::iosAfc) << true;
    }
    void closeDuringAHeldTransfer()
    {
        using namespace std::chrono_literals;
        QFETCH(int, kindValue);
        QFETCH(bool, overClient);
        const auto kind = ConnectionType(kindValue);
        FakeClock clock;
        ScopedClock scoped(&clock);
        AdbFixture adbFx;
        FakeTools tools;
        QTemporaryDir phone;
        const QString uuid = kUuidC;
        const QByteArray oldKmz = kmzWithWaypoints(3);
        // What the state reaches outlives it.
        HeldRenderer heldRenderer;
        AdbTransport adbTransport;
        AdbTransportControl adbControl(adbTransport);
        std::unique_ptr<DeviceTransport> transport;
        SendRig rig(kind);
        QString deviceKmz;
        QString heldTool;
        IosDeviceStandIn standIn(phone.path());

        if (kind == ConnectionType::adb) {
            adbFx.useFakeAdbFolder(tools, phone.path(), kAdb.id);
            heldTool = QStringLiteral("platform-tools/adb");
            // The first push of a KMZ hangs; the write-back after its time-out goes through.
            QJsonObject scenario = adbFolderScenario(phone.path(), kAdb.id);
            scenario.insert("rules", QJsonArray{QJsonObject{
                                         {"matchRegex", "^-s " + kAdb.id + " push \\S+\\.kmz "}, {"times", 1}, {"hang", true}}});
            tools.setScenario(heldTool, scenario);
            const QString root = phone.path() + kV5Lower;
            deviceKmz = QStringLiteral("%1/%2/%2.kmz").arg(root, uuid);
            writeTestFile(deviceKmz, oldKmz, at(1700000000));
            writeTestFile(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(root, uuid), "OLD JPG");
            rig.state->services.adb = &adbControl;
            selectFirstMission(rig, kind, adbTransport, kAdb);
        } else if (kind == ConnectionType::iosAfc) {
            const QString udid = QStringLiteral("00008110-000A1B2C3D4E5F60");
            heldTool = QStringLiteral("afcclient");
            tools.install(heldTool);
            QJsonObject client{{"mode", "afcclient-folder"}, {"modeArgs", QJsonObject{{"root", phone.path()}}}};
            if (overClient) {
                standIn.start(QJsonObject{{"udid", udid}});
                client = ownClientRule(standIn.socketAddress());
            }
            tools.setRules(heldTool,
                           {QJsonObject{{"matchRegex", "-- put -rf \\S+\\.kmz "}, {"times", 1}, {"hang", true}}, client});
            const QString root = phone.filePath("Documents/wayline_mission");
            deviceKmz = QStringLiteral("%1/%2/%2.kmz").arg(root, uuid);
            writeTestFile(deviceKmz, oldKmz);
            writeTestFile(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(root, uuid), "OLD JPG");
            transport = afcTransport(tools, rig);
            selectFirstMission(rig, kind, *transport, Device{"ios-afc:" + udid, "iPhone", ConnectionType::iosAfc});
        } else {
            MtpTransport::resetForTests();
            PlatformContext platform;
            platform.environment.insert("QUORVIX_MTP_MOUNT_ROOTS", phone.filePath("none"));
            MtpTransport::setPlatformForTests(platform);
            const QString waypoint = phone.filePath("Internal shared storage/Android/data/dji.go.v5/files/waypoint");
            deviceKmz = QStringLiteral("%1/%2/%2.kmz").arg(waypoint, uuid);
            writeTestFile(deviceKmz, oldKmz, at(1700000000));
            writeTestFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(waypoint, uuid), "OLD PNG");
            transport = std::make_unique<MtpTransport>();
            rig.state->services.renderer = &heldRenderer;
            selectFirstMission(rig, kind, *transport, Device{"mtp-fs:" + phone.path(), "MTP phone", ConnectionType::mtp});
        }
        auto restoreMtp = qScopeGuard([] { MtpTransport::setPlatformForTests(std::nullopt); });

        // Started for real, with no transport to scan: the send is the only device work.
        HomePageState &state = *rig.state;
        state.services.transports.clear();
        StartedInWindow started(state);
        QWindow &window = started.window;
        const int &quits = started.quits;
        QVERIFY(spinUntil([&] { return state.startupDone; }));

        bool ended = false;
        startSend(state, rig.local, ended);
        const auto pushesHeld = [&] {
            // The mount's copies run on this thread: the send waits on a render in its device steps.
            if (kind == ConnectionType::mtp)
                return state.transfersRunning == 1 && heldRenderer.waiting() >= 1;
            const QList<QStringList> runs = tools.argvs(heldTool);
            return std::any_of(runs.begin(), runs.end(), [](const QStringList &argv) {
                return argv.contains("push") || argv.contains("put");
            });
        };
        QVERIFY(spinUntil(pushesHeld, 20000));
        spinUntil([] { return false; }, 100);

        QVERIFY(!window.close());
        QVERIFY(window.isVisible());
        QCOMPARE(rig.fx.snacks.texts(),
                 QStringList{"A transfer is running. Quorvix will close when it has finished."});
        spinUntil([] { return false; }, 100);
        QCOMPARE(quits, 0);
        QVERIFY(!ended);
        QVERIFY(!tools.argvs(QStringLiteral("platform-tools/adb")).contains(QStringList{"kill-server"}));
        QVERIFY(!rig.fx.adb.calls.contains(QStringLiteral("shutdownServerIfRunning")));

        if (kind == ConnectionType::mtp) {
            heldRenderer.release();
        } else {
            const auto limit = kind == ConnectionType::adb ? adb_timing::commandTimeout : 5000ms;
            clock.advance(limit);
            spinUntil([] { return false; }, 100);
            clock.advance(1000ms); // the kill after an ignored terminate
        }
        if (kind != ConnectionType::mtp) {
            QVERIFY(spinUntil([&] { return ended; }, 30000));
            spinUntil([] { return false; }, 100);
            QCOMPARE(quits, 0);
            QVERIFY(window.isVisible());
            QVERIFY(!window.close());
        }
        QVERIFY(spinUntil([&] { return quits == 1; }, 30000));
        QVERIFY(ended);
        QCOMPARE(rig.fx.snacks.shown.size(), 2);
        if (kind == ConnectionType::mtp) {
            QCOMPARE(rig.fx.snacks.texts().last(), QStringLiteral("Mission sent to device"));
            QCOMPARE(readFile(deviceKmz), rig.newKmz);
        } else {
            QVERIFY2(rig.fx.snacks.texts().last().startsWith("Failed to send to device: "),
                     qPrintable(rig.fx.snacks.texts().last()));
            QCOMPARE(readFile(deviceKmz), oldKmz);
        }
        if (kind != ConnectionType::mtp) {
            // The timed-out upload and its write-back.
            const QList<QStringList> runs = tools.argvs(heldTool);
            const auto kmzUploads = std::count_if(runs.begin(), runs.end(), [](const QStringList &argv) {
                return (argv.contains("push") || argv.contains("put")) && argv.last().endsWith(".kmz");
            });
            QCOMPARE(kmzUploads, 2);
        }
        if (kind == ConnectionType::adb) {
            // The server is stopped once, after the write-back's last command.
            const QList<QStringList> runs = tools.argvs(heldTool);
            QCOMPARE(runs.count(QStringList{"kill-server"}), 1);
            QCOMPARE(runs.last(), QStringList{"kill-server"});
        } else {
            QCOMPARE(rig.fx.adb.calls.count(QStringLiteral("shutdownServerIfRunning")), 1);
        }
        state.dispose();
        // The waypoint filler resumed after the send waits on the clock: let it see the end.
        for (int i = 0; i < 100 && state.lifetime.tokensInUse() > 0; ++i) {
            clock.advance(300ms);
            spinUntil([] { return false; }, 10);
        }
    }

    // A send ended at any step, by its device going away (the link dropped, the client
    // killed with the program) and every later command failing, leaves the device's mission
    // and preview old and whole or new and whole, never absent or cut.
    void sendEndedAtAnyStepLeavesWholeFiles_data()
    {
        QTest::addColumn<int>("kindValue");
        QTest::addColumn<QString>("step");   // the command that the end meets (arguments joined by blanks)
        QTest::addColumn<QJsonObject>("end"); // the device's behaviour in it; empty: it never reaches the device
        QTest::addColumn<bool>("overClient"); // iOS: this program's client against the device stand-in
        const int adbKind = int(ConnectionType::adb);
        const int ios = int(ConnectionType::iosAfc);
        const QString adbKmz = QStringLiteral("^-s \\S+ push .*\\.kmz$");
        const QString adbJpg = QStringLiteral("^-s \\S+ push .*\\.jpg$");
        const QString iosKmz = QStringLiteral(" -- put -rf .*\\.kmz$");
        const QString iosJpg = QStringLiteral(" -- put -rf .*\\.jpg$");
        QTest::newRow("ADB, link dropped before the first byte") << adbKind << adbKmz << QJsonObject{{"failTransferAfterBytes", 0}} << false;
        QTest::newRow("ADB, link dropped half-way") << adbKind << adbKmz << QJsonObject{{"failTransferAfterBytes", 200}} << false;
        QTest::newRow("ADB, client killed half-way") << adbKind << adbKmz << QJsonObject{{"killTransferAfterBytes", 200}} << false;
        QTest::newRow("ADB, link dropped after the upload")
            << adbKind << QStringLiteral("^-s \\S+ shell .*quorvix-upload-size.*\\.kmz'") << QJsonObject{} << false;
        QTest::newRow("ADB, link dropped during the preview") << adbKind << adbJpg << QJsonObject{{"failTransferAfterBytes", 100}} << false;
        QTest::newRow("ADB, client killed during the preview") << adbKind << adbJpg << QJsonObject{{"killTransferAfterBytes", 100}} << false;
        QTest::newRow("iOS, unplugged before the first byte")
            << ios << iosKmz << QJsonObject{{"unplugDuring", "put"}, {"unplugAfterBytes", 0}} << false;
        QTest::newRow("iOS, unplugged half-way") << ios << iosKmz << QJsonObject{{"unplugDuring", "put"}, {"unplugAfterBytes", 200}} << false;
        QTest::newRow("iOS, client killed half-way") << ios << iosKmz << QJsonObject{{"killAfterBytes", 200}} << false;
        QTest::newRow("iOS, unplugged after the upload") << ios << QStringLiteral(" -- (info|mv) .*\\.kmz$") << QJsonObject{} << false;
        QTest::newRow("iOS, unplugged during the preview")
            << ios << iosJpg << QJsonObject{{"unplugDuring", "put"}, {"unplugAfterBytes", 100}} << false;
        QTest::newRow("iOS, client killed during the preview") << ios << iosJpg << QJsonObject{{"killAfterBytes", 100}} << false;
        if (ownClientBuilt()) {
            QTest::newRow("iOS over the AFC client, cable pulled half-way")
                << ios << iosKmz << QJsonObject{{"dropAfterBytes", 200}} << true;
            QTest::newRow("iOS over the AFC client, storage full at the preview")
                << ios << iosJpg << QJsonObject{{"storageBytes", 100}} << true;
        }
    }
    void sendEndedAtAnyStepLeavesWholeFiles()
    {
        QFETCH(int, kindValue);
        QFETCH(QString, step);
        QFETCH(QJsonObject, end);
        QFETCH(bool, overClient);
        const auto kind = ConnectionType(kindValue);
        AdbFixture adbFx;
        FakeTools tools;
        QTemporaryDir phone;
        const QString uuid = kUuidC;
        const QByteArray oldKmz = kmzWithWaypoints(3);
        const QByteArray oldJpg("OLD JPG");
        SendRig rig(kind);
        AdbTransport adbTransport;
        std::unique_ptr<DeviceTransport> iosTransport;

        const QString root = kind == ConnectionType::adb ? phone.path() + kV5Lower : phone.filePath("Documents/wayline_mission");
        const QString kmzPath = QStringLiteral("%1/%2/%2.kmz").arg(root, uuid);
        const QString jpgPath = QStringLiteral("%1/map_preview/%2/%2.jpg").arg(root, uuid);
        writeTestFile(kmzPath, oldKmz, at(1700000000));
        writeTestFile(jpgPath, oldJpg);
        // Once the end came, the device answers nothing any more.
        const QString tool = kind == ConnectionType::adb ? QStringLiteral("platform-tools/adb") : QStringLiteral("afcclient");
        QJsonObject device{{"mode", kind == ConnectionType::adb ? "adb-folder" : "afcclient-folder"}};
        QJsonObject gone{{"ifFlag", "gone"}, {"exit", 1}};
        QJsonObject modeArgs{{"root", phone.path()}};
        if (kind == ConnectionType::adb) {
            adbFx.useFakeAdbFolder(tools, phone.path(), kAdb.id);
            modeArgs.insert("serial", kAdb.id);
            gone.insert("stderr", "adb: error: device '" + kAdb.id + "' not found\n");
        } else {
            tools.install(tool);
            gone.insert("stderr", "ERROR: Device 00008110-000A1B2C3D4E5F60 not found!\n");
        }
        device.insert("modeArgs", modeArgs);
        QJsonObject ending = end.isEmpty() ? gone : device;
        ending.remove("ifFlag");
        if (!end.isEmpty()) {
            QJsonObject faulty = modeArgs;
            for (auto it = end.begin(); it != end.end(); ++it)
                faulty.insert(it.key(), it.value());
            ending.insert("modeArgs", faulty);
        }
        // Over the real client the end is a second device on the same container, with the fault.
        IosDeviceStandIn healthy(phone.path());
        IosDeviceStandIn faulty(phone.path());
        if (overClient) {
            const QString udid = QStringLiteral("00008110-000A1B2C3D4E5F60");
            healthy.start(QJsonObject{{"udid", udid}});
            QJsonObject settings = end;
            settings.insert("udid", udid);
            faulty.start(settings);
            device = ownClientRule(healthy.socketAddress());
            ending = ownClientRule(faulty.socketAddress());
        }
        ending.insert("matchRegex", step);
        ending.insert("times", 1);
        ending.insert("setsFlag", "gone");

        tools.setRules(tool, {device});
        if (kind == ConnectionType::adb) {
            selectFirstMission(rig, kind, adbTransport, kAdb);
        } else {
            iosTransport = afcTransport(tools, rig);
            selectFirstMission(rig, kind, *iosTransport,
                               Device{"ios-afc:00008110-000A1B2C3D4E5F60", "iPhone", ConnectionType::iosAfc});
        }
        tools.setRules(tool, {gone, ending, device});
        rig.sendAndWait();

        QVERIFY2(QFileInfo::exists(QDir(tools.folder()).filePath(tool + ".flag.gone")), "the send never met its end");
        QCOMPARE(rig.fx.usage.eventNames().filter("import"), (QStringList{"import_start", "import_fail"}));
        const QByteArray kmz = readFile(kmzPath);
        QVERIFY2(kmz == oldKmz || kmz == rig.newKmz, kmz.left(60).toHex().constData());
        const QByteArray jpg = readFile(jpgPath);
        QVERIFY2(jpg == oldJpg || (jpg.startsWith("\xff\xd8\xff") && jpg.endsWith("\xff\xd9")), jpg.left(60).toHex().constData());
    }

    void overMountedMtp()
    {
        QTemporaryDir dir;
        const MountedPhone phone(dir.path(), kmzWithWaypoints(3));
        const QString phoneRoot = phone.root;
        const QString waypoint = phone.waypoint;
        const QString uuid = kUuidC;
        writeTestFile(waypoint + "/map_preview/temp/temp.jpg", "TMP");

        SendRig rig(ConnectionType::mtp);
        MtpTransport transport;
        selectFirstMission(rig, ConnectionType::mtp, transport, phone.device());
        const QStringList before = tree(phoneRoot);
        // Partial copies that killed runs left (no process has id 2147483647), and one of a
        // write that still runs.
        const QStringList ended{QStringLiteral("%1/%2/.quorvix-part-2147483647-3-%2.kmz").arg(waypoint, uuid),
                                QStringLiteral("%1/map_preview/%2/.quorvix-part-2147483647-1-%2.png").arg(waypoint, uuid)};
        const QString running =
            QStringLiteral("%1/%2/.quorvix-part-%3-1-%2.kmz").arg(waypoint, uuid).arg(QCoreApplication::applicationPid());
        for (const QString &path : ended + QStringList{running})
            writeTestFile(path, "PART");
        rig.sendAndWait();

        QCOMPARE(rig.fx.usage.eventNames(), (QStringList{"import_start", "import_ok"}));
        QVERIFY(QFileInfo::exists(running));
        QFile::remove(running);
        QCOMPARE(tree(phoneRoot), before);
        QCOMPARE(readFile(QStringLiteral("%1/%2/%2.kmz").arg(waypoint, uuid)), rig.newKmz);
        QVERIFY(readFile(QStringLiteral("%1/map_preview/%2/%2.png").arg(waypoint, uuid)).startsWith("\x89PNG"));
        QCOMPARE(readFile(waypoint + "/map_preview/temp/temp.jpg"), QByteArray("TMP"));
        QVERIFY(rig.stagingLeftovers().isEmpty());
    }

    // A mount that keeps dropping the end of what is written while reporting success: the
    // short copy is found before it takes the mission's name, so the mission is never
    // touched, and the write-back (short as well) is not needed to keep it.
    void overMountedMtpThatDropsBytes()
    {
        QTemporaryDir dir;
        const QByteArray oldKmz = kmzWithWaypoints(3);
        const MountedPhone phone(dir.path(), oldKmz);
        const QString kmzPath = phone.kmzPath;
        const QDateTime oldTime = QFileInfo(kmzPath).lastModified();

        SendRig rig(ConnectionType::mtp);
        MtpTransport transport;
        selectFirstMission(rig, ConnectionType::mtp, transport, phone.device());
        std::atomic<int> dropped{0};
        local_files::setWrittenFilterForTests([&dropped, kmzPath](const QString &written, const QString &destination) {
            if (destination == kmzPath) {
                ++dropped;
                QFile(written).resize(QFileInfo(written).size() / 2);
            }
        });
        auto restoreFilter = qScopeGuard([] { local_files::setWrittenFilterForTests({}); });
        rig.sendAndWait();

        QCOMPARE(dropped.load(), 2); // the cut upload, then the cut write-back
        QCOMPARE(rig.fx.usage.eventNames().filter("import"), (QStringList{"import_start", "import_fail"}));
        QCOMPARE(readFile(kmzPath), oldKmz);
        QCOMPARE(QFileInfo(kmzPath).lastModified(), oldTime);
        QCOMPARE(readFile(phone.previewPath), QByteArray("OLD PNG"));
        const QString snack = rig.fx.snacks.texts().last();
        QVERIFY2(snack.startsWith("Failed to send to device: "), qPrintable(snack));
        QVERIFY2(snack.contains("Upload check failed"), qPrintable(snack));
        QCOMPARE(QDir(QFileInfo(kmzPath).path()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(kmzPath).fileName()});
    }

    // A mount that dies in the middle of the new KMZ's copy: the copy fails once no byte has
    // moved for the stall bound, the write-back cannot reach the dead mount either, so the
    // backup is kept and named; a close asked for meanwhile is not refused past that end.
    void closeDuringASendToAMountThatHangs()
    {
        using namespace std::chrono_literals;
        FakeClock clock;
        ScopedClock scoped(&clock);
        QTemporaryDir dir;
        const QByteArray oldKmz = kmzWithWaypoints(3);
        const MountedPhone phone(dir.path(), oldKmz);
        SendRig rig(ConnectionType::mtp);
        MtpTransport transport;
        selectFirstMission(rig, ConnectionType::mtp, transport, phone.device());
        HomePageState &state = *rig.state;
        state.services.transports.clear();
        StartedInWindow started(state);
        QVERIFY(spinUntil([&] { return state.startupDone; }));

        // The backup's read goes through; the upload stops after its first bytes.
        auto blocker = std::make_unique<MountBlocker>(phone.root, MountBlocker::From::midCopy, 1);
        bool ended = false;
        startSend(state, rig.local, ended);
        QVERIFY(spinUntil([&] { return blocker->held() == 1; }, 20000));
        QVERIFY(!started.window.close());
        spinUntil([] { return false; }, 50);
        QCOMPARE(started.quits, 0);

        clock.advance(29s);
        spinUntil([] { return false; }, 50);
        QVERIFY(!ended);
        clock.advance(2s);
        QVERIFY(spinUntil([&] { return ended; }, 20000));
        // Carried out, or called off so that the failure is seen: either way a close is not
        // refused now.
        if (started.quits == 0)
            started.window.close();
        QVERIFY(spinUntil([&] { return started.quits == 1; }, 20000));

        const QString snack = rig.fx.snacks.texts().last();
        QVERIFY2(snack.startsWith("Failed to send to device: "), qPrintable(snack));
        QVERIFY2(snack.contains("Mounted storage not answering: " + phone.root), qPrintable(snack));
        const QStringList kept = QDir(rig.fx.supportFile("overwrite_backups")).entryList({"*.kmz"}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        const QString backup = rig.fx.supportFile("overwrite_backups/" + kept.first());
        QVERIFY2(snack.contains("(backup: " + backup + ")"), qPrintable(snack));
        QCOMPARE(readFile(backup), oldKmz);
        QCOMPARE(rig.fx.usage.eventNames().filter("import"), (QStringList{"import_start", "import_fail"}));

        // The mount answers again: the abandoned copy stops before it replaces the mission.
        blocker.reset();
        QVERIFY(spinUntil([&] {
            return QDir(QFileInfo(phone.kmzPath).path()).entryList(QDir::Files | QDir::Hidden)
                == QStringList{kUuidC + ".kmz"};
        }));
        QCOMPARE(readFile(phone.kmzPath), oldKmz);
        state.dispose();
        for (int i = 0; i < 100 && state.lifetime.tokensInUse() > 0; ++i) {
            clock.advance(300ms);
            spinUntil([] { return false; }, 10);
        }
    }
};

QTEST_MAIN(HomeTransferEndToEndTest)
#include "tst_home_transfer_e2e.moc"
