/*
 * Counts a gate's seconds down to zero on a one-second periodic timer, emitting changed on start,
 * stop and each tick.
 */
#include "ui/dialogs/gate_countdown.h"

#include <QPointer>

#include <algorithm>

namespace quorvix {

GateCountdown::GateCountdown(int seconds, QObject *parent) : QObject(parent), m_remaining(std::max(0, seconds)) {}

GateCountdown::~GateCountdown()
{
    m_timer.cancel();
}

void GateCountdown::start()
{
    if (m_started || m_stopped || m_remaining <= 0)
        return;
    m_started = true;
    // A tick arriving after destruction finds the pointer null and does nothing.
    QPointer<GateCountdown> self(this);
    m_timer = PeriodicTimer::start(std::chrono::seconds(1), [self] {
        if (self)
            self->tick();
    });
    Q_EMIT changed();
}

void GateCountdown::stop()
{
    m_stopped = true;
    if (!m_timer.isActive())
        return;
    m_timer.cancel();
    Q_EMIT changed();
}

void GateCountdown::tick()
{
    // Starting from 3, ticks give 2, 1, then 0, which also cancels the timer.
    if (m_remaining > 1) {
        --m_remaining;
    } else {
        m_timer.cancel();
        m_remaining = 0;
    }
    Q_EMIT changed();
}

} // namespace quorvix
