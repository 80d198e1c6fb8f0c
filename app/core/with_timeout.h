#pragma once

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

namespace quorvix {

// When work last told of progress, on Clock::instance(); touched only on the event loop.
class ProgressMark {
public:
    ProgressMark() : m_lastMs(Clock::instance().monotonicMs()) {}
    void note() { m_lastMs = Clock::instance().monotonicMs(); }
    qint64 lastMs() const { return m_lastMs; }

private:
    qint64 m_lastMs;
};

namespace bounded_wait {

template<typename T>
struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    bool timedOut = false;
    std::coroutine_handle<> waiter;
    TimerHandle timer;

    void wake()
    {
        if (auto handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

// Each time the timer falls due it looks when progress was last told, and waits again for
// the rest of the limit from then.
template<typename T>
void arm(const std::shared_ptr<State<T>> &state, std::chrono::milliseconds in, std::chrono::milliseconds limit,
         std::shared_ptr<const ProgressMark> progress)
{
    std::weak_ptr<State<T>> weak = state;
    state->timer = Clock::instance().startTimer(in, [weak, limit, progress] {
        const std::shared_ptr<State<T>> s = weak.lock();
        if (!s || s->finished)
            return;
        const qint64 idle = progress ? Clock::instance().monotonicMs() - progress->lastMs() : limit.count();
        if (idle < limit.count()) {
            arm(s, std::chrono::milliseconds(limit.count() - idle), limit, progress);
            return;
        }
        s->timedOut = true;
        s->wake();
    });
}

} // namespace bounded_wait

// Waits for the task while it makes progress: absent when `limit` passed on
// Clock::instance() without a note on the mark (without a mark: `limit` after the start).
// The task is not cancelled: it runs on, and its late result (or failure) is dropped. A
// failure within the limit is rethrown.
template<typename T>
QCoro::Task<std::optional<T>> waitWhileProgressing(QCoro::Task<T> task, std::chrono::milliseconds limit,
                                                   std::shared_ptr<const ProgressMark> progress)
{
    using State = bounded_wait::State<T>;
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->finished || state->timedOut; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        void await_resume() const noexcept {}
    };
    auto state = std::make_shared<State>();
    auto drive = [](QCoro::Task<T> inner, std::shared_ptr<State> s) -> QCoro::Task<> {
        try {
            T result = co_await std::move(inner);
            s->value.emplace(std::move(result));
        } catch (...) {
            s->error = std::current_exception();
        }
        if (s->timedOut)
            co_return;
        s->finished = true;
        s->wake();
    };
    startDetached(drive(std::move(task), state), QStringLiteral("Bounded wait"));
    bounded_wait::arm(state, limit, limit, std::move(progress));
    Awaiter awaiter{state};
    co_await awaiter;
    state->timer.cancel();
    if (state->timedOut)
        co_return std::nullopt;
    if (state->error)
        std::rethrow_exception(state->error);
    std::optional<T> result = std::move(state->value);
    co_return result;
}

// Waits for the task at most `limit` on Clock::instance(). Absent: the time ran out. The
// task is not cancelled: it runs on, and its late result (or failure) is dropped. A
// failure within the limit is rethrown.
template<typename T>
QCoro::Task<std::optional<T>> waitAtMost(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    return waitWhileProgressing(std::move(task), limit, nullptr);
}

// The same for a task without a result: true when it ended in time. Its failure, in
// time or late, counts as ended and is logged under `what` as a detached task's.
inline QCoro::Task<bool> waitAtMost(QCoro::Task<> task, std::chrono::milliseconds limit, QString what)
{
    auto logged = [](QCoro::Task<> inner, QString label) -> QCoro::Task<bool> {
        try {
            co_await std::move(inner);
        } catch (...) {
            logDetachedFailure(label, currentErrorText());
        }
        co_return true;
    };
    auto bounded = waitAtMost(logged(std::move(task), std::move(what)), limit);
    const std::optional<bool> ended = co_await bounded;
    co_return ended.has_value();
}

} // namespace quorvix
