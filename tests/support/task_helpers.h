#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace quorvix::test {

// Runs the event loop until the task ends and returns its result, rethrowing its
// exception. Gives up (throws) after the real-time limit so a hung task fails the test
// instead of the whole run. QCoro::waitFor is not used: it hangs on a throwing task.
// onTurn, when given, runs after every turn of the loop (e.g. to drive a FakeClock).
template<typename T>
T await(QCoro::Task<T> task, int limitMs = 60000, const std::function<void()> &onTurn = {})
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> t, std::optional<T> &v, std::exception_ptr &e, bool &d) -> QCoro::Task<> {
        try {
            T result = co_await std::move(t);
            v.emplace(std::move(result));
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    };
    auto running = wrapper(std::move(task), value, error, done);
    QElapsedTimer timer;
    timer.start();
    while (!done) {
        if (timer.elapsed() > limitMs)
            throw std::runtime_error("task did not finish in time");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        if (onTurn && !done)
            onTurn();
    }
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

namespace detail {
inline QCoro::Task<bool> completed(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}
} // namespace detail

inline void await(QCoro::Task<> task, int limitMs = 60000, const std::function<void()> &onTurn = {})
{
    await(detail::completed(std::move(task)), limitMs, onTurn);
}

// Spins the event loop until pred() holds or the limit passes; returns pred().
template<typename Pred>
bool spinUntil(Pred pred, int limitMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return pred();
}

} // namespace quorvix::test
