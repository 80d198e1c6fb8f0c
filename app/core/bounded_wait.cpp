/*
 * Races a task against a timer. The task runs detached, and whichever ends first, the task or the
 * timer, resumes the waiter and fixes the result. Both sides share the Race, which stays alive for
 * a task that outlives the wait.
 */
#include "core/bounded_wait.h"

#include "core/clock.h"
#include "core/detached_task.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>

namespace quorvix {

namespace {

struct Race {
    bool done = false;
    bool inTime = false;
    std::coroutine_handle<> waiter;

    // Only the first call counts; the loser's later call does nothing.
    void finish(bool ended)
    {
        if (done)
            return;
        done = true;
        inTime = ended;
        if (auto handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

struct RaceAwaiter {
    std::shared_ptr<Race> race;
    bool await_ready() const noexcept { return race->done; }
    // Not reached when the race ended before the await, because await_ready is then true.
    void await_suspend(std::coroutine_handle<> handle) noexcept { race->waiter = handle; }
    void await_resume() const noexcept {}
};

QCoro::Task<> runThenFinish(QCoro::Task<> task, std::shared_ptr<Race> race)
{
    // A failure ends the race too; it is passed on to the detached task's log.
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    race->finish(true);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

QCoro::Task<bool> waitAtMost(QCoro::Task<> task, std::chrono::milliseconds limit, QString what)
{
    auto race = std::make_shared<Race>();
    TimerHandle timer = Clock::instance().startTimer(limit, [race] { race->finish(false); });
    startDetached(runThenFinish(std::move(task), race), what);
    RaceAwaiter awaiter{race};
    co_await awaiter;
    // After a timeout the task keeps running detached, and its later finish finds done set.
    timer.cancel();
    // True when the task ended before the limit, even by failing.
    co_return race->inTime;
}

} // namespace quorvix
