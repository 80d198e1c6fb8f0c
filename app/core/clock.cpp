/*
 * Implements the process-wide clock as a real clock backed by Qt timers and a manual clock for
 * tests. Both hand out TimerHandles that share one State with their timer. The State's cancelled
 * and fired flags decide which path wins: whichever is set first, the other path sees it and does
 * nothing. sleep() suspends the coroutine and resumes it from a timer of this clock, so under a
 * FakeClock sleepers resume only inside advance().
 */
#include "core/clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <coroutine>

namespace quorvix {

void TimerHandle::cancel()
{
    // A default-constructed handle has no state, and a timer that already fired or was cancelled
    // is left as it is.
    if (!m_state || m_state->cancelled || m_state->fired)
        return;
    // cancelled is set before onCancel runs, so a re-entrant cancel() returns early. Moving the
    // callback out leaves the state holding none afterwards.
    m_state->cancelled = true;
    if (m_state->onCancel) {
        auto onCancel = std::move(m_state->onCancel);
        m_state->onCancel = nullptr;
        onCancel();
    }
}

namespace {
SystemClock &systemClock()
{
    static SystemClock clock;
    return clock;
}
// Null means the system clock is used; the pointer is not owned.
Clock *g_clock = nullptr;

struct TimerAwaiter {
    Clock *clock;
    std::chrono::milliseconds delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The coroutine resumes inside the timer callback: on the event loop for SystemClock, or
        // inside FakeClock::advance(). The returned handle is discarded, so a sleep cannot be
        // cancelled.
        clock->startTimer(delay, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};
} // namespace

Clock &Clock::instance()
{
    return g_clock ? *g_clock : systemClock();
}

void Clock::setInstance(Clock *clock)
{
    g_clock = clock;
}

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay)
{
    TimerAwaiter awaiter{this, delay};
    co_await awaiter;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

qint64 SystemClock::monotonicMs() const
{
    // Started on the first call, so readings count from that moment.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

TimerHandle SystemClock::startTimer(std::chrono::milliseconds delay, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    // The timer has no parent and deletes itself, by deleteLater either on timeout or in onCancel.
    // The QPointer lets onCancel see whether it is already gone.
    auto *timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QPointer<QTimer> guard(timer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, fn = std::move(fn)] {
        timer->deleteLater();
        // When a cancel comes before the queued timeout is delivered, the flag wins and fn is not
        // called.
        if (state->cancelled || state->fired)
            return;
        state->fired = true;
        state->onCancel = nullptr;
        fn();
    });
    state->onCancel = [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
    // Negative delays clamp to zero, e.g. -5 ms starts a 0 ms timer that still fires later from
    // the event loop.
    timer->start(std::max<qint64>(0, delay.count()));
    return TimerHandle(state);
}

FakeClock::FakeClock(QDateTime start) : m_start(std::move(start)) {}

QDateTime FakeClock::now() const
{
    return m_start.addMSecs(m_elapsedMs);
}

TimerHandle FakeClock::startTimer(std::chrono::milliseconds delay, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    // dueMs is absolute fake time. order breaks ties, so timers with equal due times fire in the
    // order they were started.
    m_pending.push_back(Pending{m_elapsedMs + std::max<qint64>(0, delay.count()), m_nextOrder++, state, std::move(fn)});
    return TimerHandle(state);
}

void FakeClock::advance(std::chrono::milliseconds by)
{
    const qint64 target = m_elapsedMs + by.count();
    for (;;) {
        auto due = m_pending.end();
        // Each pass rescans for the earliest due timer that is not cancelled, so timers that fn
        // starts during this advance are found on a later pass.
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->state->cancelled || it->dueMs > target)
                continue;
            if (due == m_pending.end() || it->dueMs < due->dueMs
                || (it->dueMs == due->dueMs && it->order < due->order))
                due = it;
        }
        if (due == m_pending.end())
            break;
        // Moved out and erased before fn runs, because fn may start timers, and push_back would
        // invalidate the iterator.
        Pending fired = std::move(*due);
        m_pending.erase(due);
        // now() inside fn reads the timer's own due time. E.g. advancing 100 from 0 with timers at
        // 30 and 70, fn sees 30, then 70, and afterwards time is 100.
        m_elapsedMs = std::max(m_elapsedMs, fired.dueMs);
        fired.state->fired = true;
        fired.fn();
    }
    // Cancelled timers never fire; they are dropped here.
    std::erase_if(m_pending, [](const Pending &p) { return p.state->cancelled; });
    m_elapsedMs = target;
}

int FakeClock::pendingTimers() const
{
    return int(std::count_if(m_pending.begin(), m_pending.end(),
                             [](const Pending &p) { return !p.state->cancelled && !p.state->fired; }));
}

qint64 FakeClock::msUntilNextTimer() const
{
    qint64 best = -1;
    for (const auto &p : m_pending) {
        if (p.state->cancelled)
            continue;
        const qint64 left = p.dueMs - m_elapsedMs;
        if (best < 0 || left < best)
            best = left;
    }
    return best;
}

} // namespace quorvix
