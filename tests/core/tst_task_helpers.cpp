#include "core/clock.h"
#include "support/task_helpers.h"

#include <QtTest>

#include <time.h>

using namespace quorvix;
using namespace quorvix::test;
using namespace std::chrono_literals;

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

} // namespace

class TaskHelpersTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A waiting test must leave the CPU to its children: the loop sleeps between events.
    void waitsSleepInsteadOfSpinning_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("await") << "await";
        QTest::newRow("await with a turn hook") << "onTurn";
        QTest::newRow("spinUntil") << "spinUntil";
    }
    void waitsSleepInsteadOfSpinning()
    {
        QFETCH(QString, how);
        const double before = threadCpuMs();
        QElapsedTimer wall;
        wall.start();
        if (how == QLatin1String("spinUntil")) {
            QVERIFY(!spinUntil([] { return false; }, 400));
        } else {
            int turns = 0;
            await(Clock::instance().sleep(400ms), 10000,
                  how == QLatin1String("onTurn") ? std::function<void()>([&] { ++turns; }) : std::function<void()>());
        }
        const double cpu = threadCpuMs() - before;
        QVERIFY(wall.elapsed() >= 390);
        QVERIFY2(cpu < 80, qPrintable(QString::number(cpu)));
    }

    // With nothing else happening, the turn hook still runs, so a fake clock driven from it moves.
    void turnHookDrivesAFakeClockWithoutEvents()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        await(clock.sleep(60s), 5000, [&] { clock.advance(1s); });
        QCOMPARE(clock.monotonicMs() >= 60000, true);
    }

    // A task past its limit fails the test; ending later must not touch the finished wait.
    void limitEndsAHungTaskThatEndsLater()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(clock.sleep(1s), 100));
        clock.advance(1s);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(clock.sleep(1s), 100, [] {}));
        clock.advance(1s);
    }
};

QTEST_GUILESS_MAIN(TaskHelpersTest)
#include "tst_task_helpers.moc"
