/*
 * Hands a dialog's answer to its awaiting coroutine once, resuming it later from the event loop.
 */
#include "ui/dialogs/dialog_host.h"

#include <QCoreApplication>
#include <QTimer>

namespace quorvix {

void PendingAnswer::finish(QVariant value)
{
    if (m_state->done)
        return;
    m_state->done = true;
    m_state->value = std::move(value);
    if (auto waiter = std::exchange(m_state->waiter, {})) {
        // The captured state keeps the answer alive until the resumed coroutine reads it.
        QTimer::singleShot(0, QCoreApplication::instance(), [state = m_state, waiter] {
            (void)state;
            waiter.resume();
        });
    }
}

QCoro::Task<QVariant> PendingAnswer::waitOn(std::shared_ptr<State> state)
{
    Awaiter awaiter{state};
    co_await awaiter;
    QVariant value = state->value;
    co_return value;
}

} // namespace quorvix
