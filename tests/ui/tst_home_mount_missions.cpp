// The mission list of a mounted phone whose file calls are slow, stall, or meet one huge KMZ.
// Each load runs in a child process (this binary again, with "--load"), so that the preload
// library of tests/preload can slow, hold and count the file calls on the phone, and so that
// the peak memory is the load's own.
#include "core/debug_output.h"
#include "core/process_runner.h"
#include "services/missions/mission_service.h"
#include "services/mtp/mtp_transport.h"
#include "services/mtp/mtp_transport_p.h"
#include "support/home_fakes.h"
#include "support/mounted_phone.h"
#include "support/peak_memory.h"
#include "support/task_helpers.h"
#include "ui/home/home_page_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace quorvix;
using namespace quorvix::test;

namespace {

constexpr int kWaypoints = 7;
const QString kListedMarker = QStringLiteral("-- listed");

struct LoadResult {
    ProcessResult process;
    QJsonObject report;
    QStringList walkCalls;   // file calls on the phone until the list was shown
    QStringList fillerCalls; // ... and after

    QStringList log() const
    {
        QStringList lines;
        for (const QJsonValue &line : report.value(QStringLiteral("log")).toArray())
            lines << line.toString();
        return lines;
    }
    int value(const char *key) const { return report.value(QLatin1String(key)).toInt(-1); }
};

// Runs the child on the phone; env: the preload's settings.
LoadResult load(const MountedPhone &phone, const QStringList &env, int loadLimitMs, int stallBoundMs, int settleMs)
{
    LoadResult result;
    const QString callLog = phone.besides(QStringLiteral("calls.log"));
    ProcessRequest request;
    request.program = QCoreApplication::applicationFilePath();
    request.arguments = {QStringLiteral("--load"), phone.root(), QString::number(loadLimitMs),
                         QString::number(stallBoundMs), QString::number(settleMs), callLog};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUORVIX_HANG_PATHS_LIBRARY));
    // The sanitizers' runtime need not come first: the preload library holds no allocations.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    environment.insert(QStringLiteral("QUORVIX_TEST_COUNT_PATHS"), phone.root());
    environment.insert(QStringLiteral("QUORVIX_TEST_CALL_LOG"), callLog);
    for (const QString &entry : env)
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    request.environment = environment;
    request.timeout = std::chrono::milliseconds(scaledMs(120000));
    result.process = await(runProcess(request), scaledMs(150000));
    result.report = QJsonDocument::fromJson(result.process.stdoutBytes).object();
    QFile calls(callLog);
    if (calls.open(QIODevice::ReadOnly)) {
        const QStringList lines = QString::fromUtf8(calls.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype marker = lines.indexOf(kListedMarker);
        result.walkCalls = lines.mid(0, marker < 0 ? lines.size() : marker);
        if (marker >= 0)
            result.fillerCalls = lines.mid(marker + 1);
    }
    return result;
}

// Child: loads the phone's missions as the home screen does, lets the waypoint filler run
// until every mission is counted or failed (at most settleMs), and prints a JSON report.
int runLoad(const QStringList &args)
{
    const QString root = args.at(0);
    const int loadLimitMs = args.at(1).toInt();
    const int stallBoundMs = args.at(2).toInt();
    const int settleMs = args.at(3).toInt();
    const QString callLog = args.at(4);

    // Standard output carries the report only.
    setDebugOutputForTests([](const QString &) {});
    PlatformContext platform;
    platform.environment.insert(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"), root);
    MtpTransport::setPlatformForTests(platform);
    if (stallBoundMs > 0)
        mtp_detail::setMountStallBoundForTests(std::chrono::milliseconds(stallBoundMs));
    MtpTransport transport;
    const std::unique_ptr<HomePageState> home = homeStateOver(ConnectionType::mtp, transport);
    HomePageState &state = *home;
    state.mtpMissionLoadLimit = std::chrono::milliseconds(loadLimitMs);
    state.selectedDevice = Device{QStringLiteral("mtp-fs:") + root, QStringLiteral("MTP Google Pixel 7"), ConnectionType::mtp};

    // A device refresh while the walk runs: how long it took, and whether it kept the phone.
    if (const int refreshAtMs = qEnvironmentVariableIntValue("QUORVIX_TEST_REFRESH_AT_MS"); refreshAtMs > 0) {
        QCoro::Task<> loading = state.loadMissionsForSelectedDevice();
        spinUntil([] { return false; }, refreshAtMs);
        QElapsedTimer timer;
        timer.start();
        QCoro::Task<bool> refreshing = detail::completed(state.refreshDevices(false));
        const bool refreshed = spinUntil([&] { return refreshing.isReady(); }, scaledMs(20000));
        const QJsonObject report{
            {QStringLiteral("refreshed"), refreshed},
            {QStringLiteral("refreshMs"), int(timer.elapsed())},
            {QStringLiteral("loadRunning"), !loading.isReady()},
            {QStringLiteral("phoneListed"), std::any_of(state.devices.cbegin(), state.devices.cend(),
                                                        [&](const Device &d) { return d.id == QStringLiteral("mtp-fs:") + root; })},
            {QStringLiteral("listedDuringRefresh"), int(state.deviceMissions.size())},
        };
        std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }

    resetPeakMemory();
    const double startMiB = peakMemoryMiB();
    QElapsedTimer timer;
    timer.start();
    await(state.loadMissionsForSelectedDevice(), scaledMs(100000));
    const qint64 loadMs = timer.elapsed();
    const qsizetype listed = state.deviceMissions.size();
    const auto counted = [&state] {
        return std::count_if(state.deviceMissions.cbegin(), state.deviceMissions.cend(),
                             [](const Mission &mission) { return mission.waypointCount == kWaypoints; });
    };
    const qsizetype countedAtList = counted();
    {
        QFile marker(callLog);
        if (marker.open(QIODevice::WriteOnly | QIODevice::Append))
            marker.write((kListedMarker + QLatin1Char('\n')).toUtf8());
    }
    const auto failedCounts = [&state] {
        return uiLogLines(state).filter(QStringLiteral("Waypoint count load failed")).size();
    };
    spinUntil([&] { return counted() + failedCounts() >= listed; }, settleMs);

    QJsonArray log;
    for (const QString &line : uiLogLines(state))
        log << line;
    const QJsonObject report{
        {QStringLiteral("listed"), int(listed)},
        {QStringLiteral("countedAtList"), int(countedAtList)},
        {QStringLiteral("counted"), int(counted())},
        {QStringLiteral("loadMs"), int(loadMs)},
        {QStringLiteral("peakGrowthMiB"), int(peakMemoryMiB() - startMiB)},
        {QStringLiteral("log"), log},
    };
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fflush(stdout);
    // The workers may still sit in a held call: they are not waited for.
    std::_Exit(0);
}

} // namespace

class HomeMountMissionsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // 300 missions on a phone whose every call is slow: all listed, though the walk takes
    // longer than the whole load's bound, without a KMZ read, in at most 3 calls a mission;
    // the filler counts them after.
    void slowPhoneListsEveryMission_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<int>("loadLimitMs");
        QTest::newRow("no delay") << QStringList{} << 45000;
        // Scaled down from 50-200 ms: 300 missions stay within a test's time.
        // 665 calls of at least 3 ms outlast the bound even when the sanitizers stretch it fivefold.
        QTest::newRow("every call 3-9 ms, load bound 0.3 s")
            << QStringList{QStringLiteral("QUORVIX_TEST_SLOW_MS=3-9")} << 300;
        QTest::newRow("first call on each path 4-12 ms, load bound 0.3 s")
            << QStringList{QStringLiteral("QUORVIX_TEST_SLOW_MS=4-12"), QStringLiteral("QUORVIX_TEST_SLOW_FIRST_ONLY=1")}
            << 300;
    }
    void slowPhoneListsEveryMission()
    {
        QFETCH(QStringList, env);
        QFETCH(int, loadLimitMs);
        constexpr int kMissions = 300;
        const MountedPhone phone(kMissions, kWaypoints);
        env << QStringLiteral("QUORVIX_TEST_SLOW_PATHS=") + phone.root();
        const LoadResult run = load(phone, env, scaledMs(loadLimitMs), 0, scaledMs(60000));
        QVERIFY2(run.process.exitCode == 0, run.process.stderrBytes.constData());
        const QString log = run.log().join(QLatin1Char('\n'));
        QVERIFY2(run.value("listed") == kMissions, qPrintable(log));
        QCOMPARE(run.value("countedAtList"), 0);
        if (env.size() > 1)
            QVERIFY2(run.value("loadMs") > scaledMs(loadLimitMs), "the walk did not outlast the load's bound");
        qInfo("walk: %lld file calls for %d missions in %d ms", qlonglong(run.walkCalls.size()), kMissions,
              run.value("loadMs"));
        QVERIFY2(!run.walkCalls.isEmpty(), "no file call was counted");
        QVERIFY2(run.walkCalls.filter(QStringLiteral(".kmz")).filter(QRegularExpression("^open")).isEmpty(),
                 "the walk read a KMZ");
        QVERIFY2(run.walkCalls.size() <= 3 * kMissions,
                 qPrintable(QStringLiteral("%1 calls for %2 missions").arg(run.walkCalls.size()).arg(kMissions)));
        QCOMPARE(run.value("counted"), kMissions);
        QVERIFY(run.log().contains(QStringLiteral("Missions found: %1.").arg(kMissions)));
    }

    // A phone that stops answering, at the program's ratio of the bounds (the load's above
    // the mount's stall bound): in the middle of the walk, what was found is listed and the
    // log says how many folders were left out; before any mission was looked at, the load
    // fails; a mount that never returns a step times out at the load's bound.
    void stalledPhone_data()
    {
        QTest::addColumn<bool>("wholeMount");
        QTest::addColumn<int>("callsThrough");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("stops after 150 calls") << false << 150 << "partial";
        QTest::newRow("stops before any mission") << false << 0 << "error";
        QTest::newRow("dead from the start") << true << 0 << "timeout";
    }
    void stalledPhone()
    {
        QFETCH(bool, wholeMount);
        QFETCH(int, callsThrough);
        QFETCH(QString, outcome);
        constexpr int kMissions = 120;
        const MountedPhone phone(kMissions, kWaypoints);
        const QStringList env{QStringLiteral("QUORVIX_TEST_HANG_PATHS=") + (wholeMount ? phone.root() : phone.waypointRoot()),
                              QStringLiteral("QUORVIX_TEST_HANG_AFTER_CALLS=%1").arg(callsThrough)};
        const int loadLimitMs = outcome == "timeout" ? scaledMs(3000) : scaledMs(20000);
        const LoadResult run = load(phone, env, loadLimitMs, scaledMs(2000), 0);
        QVERIFY2(run.process.exitCode == 0, run.process.stderrBytes.constData());
        const QStringList log = run.log();
        const int listed = run.value("listed");
        const QStringList found = log.filter(QStringLiteral("Missions found: "));
        const QStringList failed = log.filter(QStringLiteral("Mission scan error: "));
        const QStringList timedOut = log.filter(QStringLiteral(
            "Mission scan timeout on Windows MTP (45s). Please refresh again or reconnect the device."));
        if (outcome != "partial") {
            QCOMPARE(listed, 0);
            QVERIFY2(found.isEmpty(), qPrintable(log.join('\n')));
            QCOMPARE(failed.size(), outcome == "error" ? 1 : 0);
            QCOMPARE(timedOut.size(), outcome == "timeout" ? 1 : 0);
            if (outcome == "error")
                QVERIFY2(failed.first().contains(QStringLiteral("Mounted storage not answering")), qPrintable(failed.first()));
            else
                QVERIFY2(run.value("loadMs") >= loadLimitMs, qPrintable(QString::number(run.value("loadMs"))));
            return;
        }
        QVERIFY2(listed > 0 && listed < kMissions, qPrintable(log.join('\n')));
        QVERIFY(log.contains(QStringLiteral("Missions found: %1.").arg(listed)));
        const QStringList stopped = log.filter(QStringLiteral("stopped answering during the mission scan"));
        QCOMPARE(stopped.size(), 1);
        QVERIFY2(stopped.first().contains(QStringLiteral("%1 missions listed, %2 mission folders left out")
                                              .arg(listed)
                                              .arg(kMissions - listed)),
                 qPrintable(stopped.first()));
    }

    // A device refresh during the walk of a phone whose every call takes 50-200 ms: its
    // check of the phone gets the mount's turn after the walk's piece under way, so the
    // refresh ends within its bound while the walk goes on, and the phone stays listed.
    void refreshDuringSlowWalkKeepsThePhone()
    {
        constexpr int kMissions = 300;
        const MountedPhone phone(kMissions, kWaypoints);
        const QStringList env{QStringLiteral("QUORVIX_TEST_SLOW_PATHS=") + phone.root(),
                              QStringLiteral("QUORVIX_TEST_SLOW_MS=50-200"),
                              QStringLiteral("QUORVIX_TEST_REFRESH_AT_MS=%1").arg(scaledMs(1500))};
        const LoadResult run = load(phone, env, 45000, 0, 0);
        QVERIFY2(run.process.exitCode == 0, run.process.stderrBytes.constData());
        const QByteArray report = QJsonDocument(run.report).toJson(QJsonDocument::Compact);
        QVERIFY2(run.report.value("refreshed").toBool(), report.constData());
        // The mount scan's check of a root is bounded at 10 s.
        QVERIFY2(run.report.value("refreshMs").toInt() < 10000, report.constData());
        QVERIFY2(run.report.value("loadRunning").toBool(), report.constData());
        QVERIFY2(run.report.value("phoneListed").toBool(), report.constData());
    }

    // One KMZ of 700 MB among 20: it costs its own count only, not the others' nor the memory.
    void hugeKmzCostsOnlyItsCount()
    {
        constexpr int kMissions = 20;
        const MountedPhone phone(kMissions, kWaypoints);
        const QString huge = phone.kmzOf(7);
        writeSparseFile(huge, 700ll * 1024 * 1024);
        const LoadResult run = load(phone, {}, 45000, 0, scaledMs(30000));
        QVERIFY2(run.process.exitCode == 0, run.process.stderrBytes.constData());
        const QStringList log = run.log();
        QCOMPARE(run.value("listed"), kMissions);
        QCOMPARE(run.value("counted"), kMissions - 1);
        const QStringList failed = log.filter(QStringLiteral("Waypoint count load failed for ") + MountedPhone::uuidOf(7));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().contains(QStringLiteral("over the 268435456-byte limit")), qPrintable(failed.first()));
        if (!kSanitizedBuild)
            QVERIFY2(run.value("peakGrowthMiB") < 100, qPrintable(QString::number(run.value("peakGrowthMiB"))));
    }
};

int main(int argc, char **argv)
{
    if (argc == 7 && qstrcmp(argv[1], "--load") == 0) {
        QCoreApplication app(argc, argv);
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return runLoad(args);
    }
    QCoreApplication app(argc, argv);
    HomeMountMissionsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_home_mount_missions.moc"
