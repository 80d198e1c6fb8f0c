/*
 * Drives PeriodicTimer by re-arming a one-shot Clock timer on each fire; the shared State holds
 * the cancelled flag, the tick and the pending handle.
 */
#include "core/periodic_timer.h"

namespace quorvix {

PeriodicTimer PeriodicTimer::start(std::chrono::milliseconds interval, std::function<void()> tick)
{
    PeriodicTimer timer;
    timer.m_state = std::make_shared<State>();
    timer.m_state->interval = interval;
    timer.m_state->tick = std::move(tick);
    arm(timer.m_state);
    return timer;
}

void PeriodicTimer::arm(const std::shared_ptr<State> &state)
{
    // The callback keeps its own reference to the state, so the timer keeps running after every
    // handle is dropped, until a fire finds it cancelled.
    state->pending = Clock::instance().startTimer(state->interval, [locked = state] {
        if (locked->cancelled)
            return;
        arm(locked);
        // The tick may cancel the timer and drop the last other handle.
        const auto tick = locked->tick;
        tick();
    });
}

void PeriodicTimer::cancel()
{
    if (!m_state || m_state->cancelled)
        return;
    m_state->cancelled = true;
    m_state->pending.cancel();
    m_state->tick = nullptr;
}

} // namespace quorvix
