#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvix::test {

// The sanitizer build runs several times slower, and CI shares its machines. A bound that a
// test sets on real time (how long it waits for a child, a task, a state) is the test's own
// and is multiplied by kTimeFactor; a bound of the program's that a test runs into on purpose
// is not. Heavy table rows that repeat what lighter ones cover run in the plain build only.
#ifdef QUORVIX_TEST_SANITIZED
inline constexpr bool kSanitizedBuild = true;
inline constexpr int kTimeFactor = 5;
#else
inline constexpr bool kSanitizedBuild = false;
inline constexpr int kTimeFactor = 1;
#endif

constexpr int scaledMs(int ms)
{
    return ms * kTimeFactor;
}
template<typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound)
{
    return bound * kTimeFactor;
}

namespace detail {
// Runs an event loop until finished() holds or limitMs passes, sleeping while nothing happens
// (processEvents with a time limit never sleeps, and a test that spins starves its children).
// turn runs whenever the loop is about to wait and, when pollMs > 0, every pollMs meanwhile;
// after it, finished() is checked. quitter, when given, receives the loop so that the code
// that makes finished() true can end it at once.
inline bool runLoopUntil(const std::function<bool()> &finished, int limitMs, const std::function<void()> &turn,
                         int pollMs, QEventLoop **quitter = nullptr)
{
    if (finished())
        return true;
    QEventLoop loop;
    const auto check = [&] {
        if (turn && !finished())
            turn();
        if (finished())
            loop.quit();
    };
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(limitMs);
    QTimer poll;
    if (pollMs > 0) {
        QObject::connect(&poll, &QTimer::timeout, &loop, check);
        poll.start(pollMs);
    }
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, check);
    if (quitter)
        *quitter = &loop;
    loop.exec();
    if (quitter)
        *quitter = nullptr;
    return finished();
}
} // namespace detail

// Runs the event loop until the task ends and returns its result, rethrowing its
// exception. Gives up (throws) after the real-time limit so a hung task fails the test
// instead of the whole run. QCoro::waitFor is not used: it hangs on a throwing task.
// onTurn, when given, runs whenever the loop goes idle and at least every 10 ms (e.g. to
// drive a FakeClock, whose timers no event would otherwise wake).
template<typename T>
T await(QCoro::Task<T> task, int limitMs = scaledMs(60000), const std::function<void()> &onTurn = {})
{
    // Shared with the wrapper: a task that ends after the limit has passed writes here, not
    // into a finished frame.
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        QEventLoop *loop = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    auto wrapper = [](QCoro::Task<T> t, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
        try {
            T result = co_await std::move(t);
            out->value.emplace(std::move(result));
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
        if (out->loop)
            out->loop->quit();
    };
    auto running = wrapper(std::move(task), outcome);
    if (!detail::runLoopUntil([&] { return outcome->done; }, limitMs, onTurn, onTurn ? 10 : 0, &outcome->loop))
        throw std::runtime_error("task did not finish in time");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
}

namespace detail {
inline QCoro::Task<bool> completed(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}
} // namespace detail

inline void await(QCoro::Task<> task, int limitMs = scaledMs(60000), const std::function<void()> &onTurn = {})
{
    await(detail::completed(std::move(task)), limitMs, onTurn);
}

// Runs the event loop until pred() holds or the limit passes; returns pred(). pred() is
// checked whenever the loop goes idle and every 10 ms, since it may watch what a child does.
template<typename Pred>
bool spinUntil(Pred pred, int limitMs = scaledMs(10000))
{
    return detail::runLoopUntil([&] { return bool(pred()); }, limitMs, {}, 10);
}

} // namespace quorvix::test
