#pragma once

#include "core/shared_future.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>

namespace quorvix::test {

// A preview load the test completes by hand.
struct ManualLoad {
    struct Shared {
        std::coroutine_handle<> waiter;
        std::optional<QByteArray> result;
    };
    // Awaiters may be copied on their way to the promise: the waiter goes to the shared part.
    struct Gate {
        Shared *shared;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const noexcept { shared->waiter = handle; }
        void await_resume() const noexcept {}
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    SharedFuture<std::optional<QByteArray>> future = SharedFuture<std::optional<QByteArray>>::start(run(shared));

    static QCoro::Task<std::optional<QByteArray>> run(std::shared_ptr<Shared> shared)
    {
        co_await Gate{shared.get()};
        std::optional<QByteArray> copy = shared->result;
        co_return copy;
    }
    void complete(std::optional<QByteArray> bytes)
    {
        shared->result = std::move(bytes);
        shared->waiter.resume();
    }
};

} // namespace quorvix::test
