#pragma once

#include "core/clock.h"

#include <chrono>
#include <functional>
#include <memory>

namespace quorvix {

// A repeating timer on Clock::instance(). Copies share the timer; cancel() from any copy
// stops it; dropping every handle does not. The next round is armed before the tick runs, so a tick may cancel it.
class PeriodicTimer {
public:
    PeriodicTimer() = default;

    static PeriodicTimer start(std::chrono::milliseconds interval, std::function<void()> tick);

    void cancel();
    bool isActive() const { return m_state && !m_state->cancelled; }
    std::chrono::milliseconds interval() const { return m_state ? m_state->interval : std::chrono::milliseconds(0); }

private:
    struct State {
        bool cancelled = false;
        std::chrono::milliseconds interval{0};
        std::function<void()> tick;
        TimerHandle pending;
    };
    static void arm(const std::shared_ptr<State> &state);

    std::shared_ptr<State> m_state;
};

} // namespace quorvix
