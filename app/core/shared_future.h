#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvix {

// One in-flight result that any number of callers await. A QCoro task has a single
// consumer (awaiting it moves the result out); a SharedFuture runs its task once and
// hands every waiter a copy of the value, or rethrows the same exception to each.
// Single-threaded: start, wait and completion all happen on the thread that owns it.
template<typename T>
class SharedFuture {
    struct Unit {};
    using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;

        void finish()
        {
            done = true;
            // A resumed waiter may start or drop other futures; resume from a copy.
            const auto resumeList = std::exchange(waiters, {});
            for (auto handle : resumeList)
                handle.resume();
        }
    };

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

public:
    SharedFuture() = default;

    // Runs the task at once; its result is kept for every present and later waiter.
    static SharedFuture start(QCoro::Task<T> task)
    {
        SharedFuture future;
        future.m_state = std::make_shared<State>();
        drive(future.m_state, std::move(task));
        return future;
    }

    // A future completed later by fulfil(), so that a caller can publish it (e.g. in a map
    // of loads) before the work that completes it starts and may remove it again.
    static SharedFuture deferred()
    {
        SharedFuture future;
        future.m_state = std::make_shared<State>();
        return future;
    }

    // Completes a deferred future with the task's result; at most once per future.
    void fulfil(QCoro::Task<T> task) const { drive(m_state, std::move(task)); }

    // A future that is already complete with this value.
    template<typename U = T>
        requires(!std::is_void_v<U>)
    static SharedFuture ready(U value)
    {
        SharedFuture future;
        future.m_state = std::make_shared<State>();
        future.m_state->value.emplace(std::move(value));
        future.m_state->done = true;
        return future;
    }

    bool isValid() const { return m_state != nullptr; }
    bool isDone() const { return m_state && m_state->done; }
    bool hasFailed() const { return isDone() && m_state->error; }
    // Both are the same in-flight result (copies of one future).
    bool isSameAs(const SharedFuture &other) const { return m_state == other.m_state; }

    // Completes with a copy of the result (or rethrows its exception). The state is
    // held by the waiting coroutine, so dropping the future meanwhile is safe.
    QCoro::Task<T> wait() const { return waitOn(m_state); }

    // The value of a completed, successful future; nullptr otherwise.
    const Stored *peek() const
    {
        if (!isDone() || m_state->error || !m_state->value)
            return nullptr;
        return &*m_state->value;
    }

private:
    static QCoro::Task<> drive(std::shared_ptr<State> state, QCoro::Task<T> task)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value.emplace();
            } else {
                T result = co_await std::move(task);
                state->value.emplace(std::move(result));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finish();
    }

    static QCoro::Task<T> waitOn(std::shared_ptr<State> state)
    {
        Awaiter awaiter{state};
        co_await awaiter;
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) {
            T copy = *state->value;
            co_return copy;
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace quorvix
