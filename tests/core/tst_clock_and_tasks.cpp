/*
 * Tests the clock and the task helpers. Most tests install a FakeClock with ScopedClock, so sleeps
 * and timers through Clock::instance() move only when the test calls advance and run in a known
 * order. Tasks are driven by test::await, which can advance the fake clock on each spin. Only
 * systemClockTimerCancel runs on the real clock. The other tests check diagnostics logging of a
 * failed detached task, the texts of error and device types, SharedFuture, and LifetimeGuard.
 */
#include "core/clock.h"
#include "core/detached_task.h"
#include "core/lifetime.h"
#include "core/shared_future.h"
#include "core/with_timeout.h"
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
        // Three live timers at 100 ms and 300 ms plus one at 100 ms that is cancelled; the 100 ms
        // timer adds one at 150 ms.
        clock.startTimer(300ms, [&] { fired << "300"; });
        auto cancelled = clock.startTimer(100ms, [&] { fired << "cancelled"; });
        clock.startTimer(100ms, [&] {
            fired << "100";
            // A timer started by a firing timer fires within the same advance when due.
            clock.startTimer(50ms, [&] { fired << "150"; });
        });
        cancelled.cancel();
        QVERIFY(!cancelled.isActive());
        // At 299 ms the timers at 100 ms and 150 ms (the one added while firing) have run, but not
        // the one at 300 ms, which is 1 ms away.
        clock.advance(299ms);
        QCOMPARE(fired, (QStringList{"100", "150"}));
        QCOMPARE(clock.msUntilNextTimer(), 1);
        clock.advance(1ms);
        QCOMPARE(fired, (QStringList{"100", "150", "300"}));
        QCOMPARE(clock.pendingTimers(), 0);
        // The monotonic time is the sum of the advances, 299 + 1.
        QCOMPARE(clock.monotonicMs(), 300);
    }

    void sleepWaitsForTheFakeClock()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        bool done = false;
        // The task runs up to its sleep at once; keeping it in task holds it while the clock is
        // advanced.
        auto task = [](bool &d) -> QCoro::Task<> {
            co_await Clock::instance().sleep(900ms);
            d = true;
        }(done);
        clock.advance(899ms);
        QVERIFY(!done);
        clock.advance(1ms);
        QVERIFY(done);
    }

    // A wait bounded by progress: work that keeps telling of progress is waited for past the
    // limit; the limit then counts from the last note.
    void progressKeepsABoundedWaitGoing()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        auto mark = std::make_shared<ProgressMark>();
        bool release = false;
        // Six 30 s steps, each noting progress, then a 1 s loop until stop is set.
        auto work = [](std::shared_ptr<ProgressMark> progress, bool &stop) -> QCoro::Task<int> {
            for (int step = 0; step < 6 && !stop; ++step) {
                co_await Clock::instance().sleep(30s);
                progress->note();
            }
            while (!stop)
                co_await Clock::instance().sleep(1s);
            co_return 7;
        }(mark, release);
        auto waiting = waitWhileProgressing(std::move(work), 45s, mark);
        // The last note falls at 180 s, so the 45 s limit ends at 225 s: not at 224 s, but at 225
        // s.
        clock.advance(180s); // six steps of 30 s, each one noted
        QVERIFY(!waiting.isReady());
        clock.advance(44s);
        QVERIFY(!waiting.isReady());
        clock.advance(1s); // 45 s after the last note
        QVERIFY(waiting.isReady());
        // An empty result means the limit ended the wait, not the work.
        QVERIFY(!test::await(std::move(waiting)).has_value());
        // Sets the flag, then advances one more second so the work's 1 s loop can see it.
        release = true;
        clock.advance(1s);

        // Without a mark the limit counts from the start.
        auto quick = [](bool &stop) -> QCoro::Task<int> {
            while (!stop)
                co_await Clock::instance().sleep(1s);
            co_return 1;
        };
        bool never = false;
        // With no mark, the 45 s limit counts from the start and ends the wait at 45 s.
        auto flat = waitWhileProgressing(quick(never), 45s, nullptr);
        clock.advance(45s);
        QVERIFY(flat.isReady());
        QVERIFY(!test::await(std::move(flat)).has_value());
        never = true;
        clock.advance(1s);
    }

    void systemClockTimerCancel()
    {
        // Real clock: the timer is cancelled well before its 20 ms, and 60 ms of waiting shows it
        // never fires.
        bool fired = false;
        auto handle = Clock::instance().startTimer(20ms, [&] { fired = true; });
        handle.cancel();
        QTest::qWait(60);
        QVERIFY(!fired);
        auto second = Clock::instance().startTimer(10ms, [&] { fired = true; });
        QVERIFY(test::spinUntil([&] { return fired; }));
        // A timer that has fired is no longer active.
        QVERIFY(!second.isActive());
    }

    void detachedTaskFailureIsLogged()
    {
        QTemporaryDir dir;
        // Sends the diagnostics log to the temporary folder; the reset at the end restores the
        // default.
        StartupDiagnostics::resetForTests(QStringList{dir.path()});
        startDetached([]() -> QCoro::Task<> {
            co_await Clock::instance().sleep(1ms);
            // The throw comes after a suspension, so it happens inside the running detached task,
            // not in the call to startDetached.
            throw DeviceStateError(QStringLiteral("wpd gone"));
        }(), QStringLiteral("[UI] background refresh failed"));
        const auto logText = [&] {
            QFile log(dir.filePath(QStringLiteral("startup.log")));
            return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
        };
        QVERIFY(test::spinUntil([&] { return logText().contains("wpd gone"); }));
        // The log line holds the given label, ": ", the error kind and the message.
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
        // The marker is found inside surrounding text.
        QVERIFY(hasIosAppleSupportMissingMarker(QStringLiteral("refresh error: ") + marker.text() + " (more)"));
        QVERIFY(!hasIosToolsMissingMarker(marker.text()));
        const Device device{QStringLiteral(" R5CN "), QStringLiteral("Phone"), ConnectionType::adb};
        // key keeps the serial's spaces. stableIdentity trims them (" R5CN " becomes "R5CN") and
        // is not changed by a new name.
        QCOMPARE(device.key(), QStringLiteral("ConnectionType.adb: R5CN "));
        QCOMPARE(device.withName(QStringLiteral("Other")).stableIdentity(), QStringLiteral("adb|R5CN"));
    }
    void errorTextsKeepPercentSequencesOfTheirValues()
    {
        // Percent sequences in the message, arguments, path and reason must come out literally,
        // not as placeholders.
        const ProcessError process(QStringLiteral("adb"), {"pull", "/sdcard/Download/50%1 off.kmz"},
                                   QStringLiteral("A%2B failed"), 3);
        QCOMPARE(process.text(), QStringLiteral("ProcessException: A%2B failed\n"
                                                "  Command: adb pull /sdcard/Download/50%1 off.kmz\n"
                                                "  ErrorCode: 3"));
        const FileSystemError fs(QStringLiteral("copy %1 failed"), QStringLiteral("D:/%2B"), 5, QStringLiteral("%1%2"));
        QCOMPARE(fs.text(), QStringLiteral("FileSystemException: copy %1 failed, path = 'D:/%2B' (OS Error: %1%2, errno = 5)"));
    }

    void fileSystemErrorKeepsTheReason_data()
    {
        QTest::addColumn<int>("code"); // -1: none
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("tail");
        // With a code both code and reason appear; without one only the reason; a blank reason
        // with no code adds nothing.
        QTest::newRow("code and reason") << 30 << "Read-only file system"
                                         << " (OS Error: Read-only file system, errno = 30)";
        QTest::newRow("reason without code") << -1 << "Read-only file system"
                                             << " (OS Error: Read-only file system)";
        QTest::newRow("nothing known") << -1 << "  " << "";
    }

    // A download folder that cannot be made says why (QTemporaryDir gives a reason, no code).
    void fileSystemErrorKeepsTheReason()
    {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(QString, tail);
        const FileSystemError error(QStringLiteral("Cannot create a download folder"), QStringLiteral("/media/ro"),
                                    code < 0 ? std::nullopt : std::optional<int>(code), reason);
        QCOMPARE(error.text(),
                 QStringLiteral("FileSystemException: Cannot create a download folder, path = '/media/ro'") + tail);
    }

    void sharedFutureGivesEveryWaiterTheResult()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        int runs = 0;
        auto work = [&runs]() -> QCoro::Task<QString> {
            ++runs;
            co_await Clock::instance().sleep(10ms);
            co_return QStringLiteral("bytes");
        };
        // start runs the work once; copies of the future share its result.
        auto future = SharedFuture<QString>::start(work());
        QVERIFY(!future.isDone());
        auto both = [](SharedFuture<QString> f) -> QCoro::Task<QString> {
            auto firstWait = f.wait();
            const QString first = co_await firstWait;
            auto secondWait = f.wait();
            const QString second = co_await secondWait;
            co_return first + QLatin1Char('+') + second;
        };
        auto copy = future;
        // Each spin advances the fake clock 5 ms. Both waits in sequence get the result, and the
        // copy's later wait gets it too.
        const QString a = test::await(both(future), 5000, [&] { clock.advance(5ms); });
        const QString late = test::await(copy.wait());
        QCOMPARE(a, QStringLiteral("bytes+bytes"));
        QCOMPARE(late, QStringLiteral("bytes"));
        // Three waits, but the work ran once.
        QCOMPARE(runs, 1);
        QCOMPARE(*future.peek(), QStringLiteral("bytes"));

        auto failing = SharedFuture<void>::start([]() -> QCoro::Task<> {
            co_await Clock::instance().sleep(1ms);
            throw DeviceStateError(QStringLiteral("gone"));
        }());
        // Every wait on the failed future rethrows, the second time as the first.
        for (int i = 0; i < 2; ++i) {
            bool threw = false;
            try {
                test::await(failing.wait(), 5000, [&] { clock.advance(1ms); });
            } catch (const DeviceStateError &) {
                threw = true;
            }
            QVERIFY(threw);
        }
        QVERIFY(failing.hasFailed());
    }

    void lifetimeTokenStopsAResumeAfterTheOwnerIsGone()
    {
        FakeClock clock;
        ScopedClock scoped(&clock);
        struct Owner {
            LifetimeGuard lifetime;
            int touched = 0;
            QCoro::Task<> work()
            {
                // The token is taken before the suspension and checked after it.
                const LifetimeToken life = lifetime.token();
                co_await Clock::instance().sleep(10ms);
                life.check();
                ++touched;
            }
        };
        auto owner = std::make_unique<Owner>();
        auto task = owner->work();
        // The owner is destroyed while the task is suspended in its sleep, so the check throws
        // AbandonedError and touched is never written.
        owner.reset();
        bool abandoned = false;
        try {
            test::await(std::move(task), 5000, [&] { clock.advance(5ms); });
        } catch (const AbandonedError &) {
            abandoned = true;
        }
        QVERIFY(abandoned);

        Owner alive;
        // With the owner alive the check passes and the work finishes.
        test::await(alive.work(), 5000, [&] { clock.advance(5ms); });
        QCOMPARE(alive.touched, 1);
    }
};

QTEST_GUILESS_MAIN(ClockAndTasksTest)
#include "tst_clock_and_tasks.moc"
