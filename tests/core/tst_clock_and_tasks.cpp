#include "core/clock.h"
#include "core/detached_task.h"
#include "services/device_transport.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorvix;
using namespace std::chrono_literals;

class ClockAndTasksTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fakeClockFiresInTimeOrderAndHonoursCancel()
    {
        FakeClock clock;
        QStringList fired;
        clock.startTimer(300ms, [&] { fired << "300"; });
        auto cancelled = clock.startTimer(100ms, [&] { fired << "cancelled"; });
        clock.startTimer(100ms, [&] {
            fired << "100";
            // A timer started by a firing timer fires within the same advance when due.
            clock.startTimer(50ms, [&] { fired << "150"; });
        });
        cancelled.cancel();
        QVERIFY(!cancelled.isActive());
        clock.advance(299ms);
        QCOMPARE(fired, (QStringList{"100", "150"}));
        QCOMPARE(clock.msUntilNextTimer(), 1);
        clock.advance(1ms);
        QCOMPARE(fired, (QStringList{"100", "150", "300"}));
        QCOMPARE(clock.pendingTimers(), 0);
        QCOMPARE(clock.monotonicMs(), 300);
    }

    void sleepWaitsForTheFakeClock()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        bool done = false;
        auto task = [](bool &d) -> QCoro::Task<> {
            co_await Clock::instance().sleep(900ms);
            d = true;
        }(done);
        clock.advance(899ms);
        QVERIFY(!done);
        clock.advance(1ms);
        QVERIFY(done);
    }

    void systemClockTimerCancel()
    {
        bool fired = false;
        auto handle = Clock::instance().startTimer(20ms, [&] { fired = true; });
        handle.cancel();
        QTest::qWait(60);
        QVERIFY(!fired);
        auto second = Clock::instance().startTimer(10ms, [&] { fired = true; });
        QVERIFY(test::spinUntil([&] { return fired; }));
        QVERIFY(!second.isActive());
    }

    void detachedTaskFailureIsLogged()
    {
        QTemporaryDir dir;
        StartupDiagnostics::resetForTests(QStringList{dir.path()});
        startDetached([]() -> QCoro::Task<> {
            co_await Clock::instance().sleep(1ms);
            throw DeviceStateError(QStringLiteral("wpd gone"));
        }(), QStringLiteral("[UI] background refresh failed"));
        const auto logText = [&] {
            QFile log(dir.filePath(QStringLiteral("startup.log")));
            return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
        };
        QVERIFY(test::spinUntil([&] { return logText().contains("wpd gone"); }));
        QVERIFY(logText().contains("] [UI] background refresh failed: StateError: wpd gone"));
        StartupDiagnostics::resetForTests();
    }

    void errorTextsCarryMessageAndMarkers()
    {
        const ProcessError process(QStringLiteral("adb"), {"shell", "ls"}, QStringLiteral("device offline"), 1);
        QVERIFY(process.text().contains("device offline"));
        QCOMPARE(QString::fromUtf8(process.what()), process.text());
        QVERIFY(FileSystemError(QStringLiteral("copy failed"), QStringLiteral("D:/x")).text().contains("copy failed"));
        QCOMPARE(connectionTypeText(ConnectionType::mtp), QStringLiteral("ConnectionType.mtp"));
        const DeviceStateError marker(iosAppleSupportMissingMessage());
        QVERIFY(hasIosAppleSupportMissingMarker(QStringLiteral("refresh error: ") + marker.text() + " (more)"));
        QVERIFY(!hasIosToolsMissingMarker(marker.text()));
        const Device device{QStringLiteral(" R5CN "), QStringLiteral("Phone"), ConnectionType::adb};
        QCOMPARE(device.key(), QStringLiteral("ConnectionType.adb: R5CN "));
        QCOMPARE(device.withName(QStringLiteral("Other")).stableIdentity(), QStringLiteral("adb|R5CN"));
    }
};

QTEST_GUILESS_MAIN(ClockAndTasksTest)
#include "tst_clock_and_tasks.moc"
