#pragma once

#include "core/errors.h"

#include <memory>

namespace quorvix {

// A coroutine of an object may resume after the object is gone (a transport destroyed
// while a child process runs, a screen closed during a load). The object holds a
// LifetimeGuard; the coroutine takes a token before its first co_await and checks it
// after every one, so a late resume ends without touching `this`:
//
//     const LifetimeToken life = m_lifetime.token();
//     auto result = co_await runProcess(request);
//     life.check();            // throws AbandonedError once the owner is destroyed
//
// Everything here runs on one thread, so a plain flag is enough.
class LifetimeToken {
public:
    LifetimeToken() = default;
    explicit LifetimeToken(std::shared_ptr<const bool> alive) : m_alive(std::move(alive)) {}

    bool alive() const { return m_alive && *m_alive; }
    // Throws AbandonedError when the owner is gone.
    void check() const
    {
        if (!alive())
            throw AbandonedError();
    }

private:
    std::shared_ptr<const bool> m_alive;
};

class LifetimeGuard {
public:
    LifetimeGuard() : m_alive(std::make_shared<bool>(true)) {}
    ~LifetimeGuard() { *m_alive = false; }
    LifetimeGuard(const LifetimeGuard &) = delete;
    LifetimeGuard &operator=(const LifetimeGuard &) = delete;

    LifetimeToken token() const { return LifetimeToken(m_alive); }
    // Tokens held now: coroutines of the owner that have not ended yet.
    long tokensInUse() const { return m_alive.use_count() - 1; }

private:
    std::shared_ptr<bool> m_alive;
};

} // namespace quorvix
