#pragma once

#include "ui/home/apple_driver_setup.h"

#include <QList>

#include <coroutine>

namespace quorvix::test {

// Plays its progress events, then answers its result; with `hold` set it waits after the
// events until release(). The last run's callback stays reachable for late events.
class FakeAppleDriverSetup final : public AppleDriverSetup {
public:
    QCoro::Task<AppleSupportSetupResult> ensureAppleDeviceSupportInstalled(
        AppleSupportProgressCallback progress) override;
    void release();
    bool waiting() const { return bool(m_waiter); }

    QList<AppleSupportProgress> events;
    AppleSupportSetupResult result{AppleSupportSetupState::alreadyInstalled, false,
                                   QStringLiteral("Apple device support already installed and running.")};
    bool hold = false;
    int runs = 0;
    AppleSupportProgressCallback lastProgress;

private:
    struct Gate {
        FakeAppleDriverSetup *owner;
        bool await_ready() const noexcept { return !owner->hold; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { owner->m_waiter = handle; }
        void await_resume() const noexcept {}
    };
    std::coroutine_handle<> m_waiter;
};

} // namespace quorvix::test
