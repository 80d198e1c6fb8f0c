#pragma once

#include <QDateTime>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvix {

// A pending one-shot timer. Copies share the timer; cancel() from any copy stops it.
// Dropping every handle does not cancel the timer.
class TimerHandle {
public:
    struct State {
        bool cancelled = false;
        bool fired = false;
        std::function<void()> onCancel;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void cancel();
    bool isActive() const { return m_state && !m_state->cancelled && !m_state->fired; }

private:
    std::shared_ptr<State> m_state;
};

// Every wait and every "now" of the application goes through this clock, so that
// tests can drive timers without sleeping. The instance is process-wide.
class Clock {
public:
    virtual ~Clock() = default;

    // Local wall-clock time.
    virtual QDateTime now() const = 0;
    // Monotonic milliseconds, for measuring durations.
    virtual qint64 monotonicMs() const = 0;
    // Runs fn once on the event loop after delay, unless cancelled first.
    virtual TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    // Completes after delay.
    QCoro::Task<> sleep(std::chrono::milliseconds delay);

    static Clock &instance();
    // Replaces the process-wide clock; nullptr restores the system clock. The caller keeps ownership.
    static void setInstance(Clock *clock);
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    qint64 monotonicMs() const override;
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> fn) override;
};

// A manual clock for tests: time only moves through advance(), which fires the due timers
// in time order (timers started by a firing timer fire too when they fall due).
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 1, 2), QTime(9, 5, 3)));

    QDateTime now() const override;
    qint64 monotonicMs() const override { return m_elapsedMs; }
    TimerHandle startTimer(std::chrono::milliseconds delay, std::function<void()> fn) override;

    void advance(std::chrono::milliseconds by);
    // Number of timers neither fired nor cancelled.
    int pendingTimers() const;
    // Delay until the next pending timer, or -1 when there is none.
    qint64 msUntilNextTimer() const;

private:
    struct Pending {
        qint64 dueMs;
        quint64 order;
        std::shared_ptr<TimerHandle::State> state;
        std::function<void()> fn;
    };
    QDateTime m_start;
    qint64 m_elapsedMs = 0;
    quint64 m_nextOrder = 0;
    std::vector<Pending> m_pending;
};

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock *clock) { Clock::setInstance(clock); }
    ~ScopedClock() { Clock::setInstance(nullptr); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;
};

} // namespace quorvix
