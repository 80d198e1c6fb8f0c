/*
 * Queues snack-bar texts and shows them one at a time. showSnackBar appends and starts showing
 * when nothing is visible. showNext either makes the front item current and starts its timer, or
 * clears the current text when the queue is empty. Timer expiry, dismissCurrent and shutdown all
 * advance through showNext.
 */
#include "ui/dialogs/snack_bar_queue.h"

#include <QPointer>

namespace quorvix {

SnackBarQueue::SnackBarQueue(QObject *parent) : QObject(parent) {}

SnackBarQueue::~SnackBarQueue()
{
    m_timer.cancel();
}

void SnackBarQueue::showSnackBar(QString text, SnackDuration duration)
{
    if (m_shutdown)
        return;
    m_queue.push_back(Item{std::move(text), snackDurationMs(duration)});
    if (!m_visible)
        showNext();
}

void SnackBarQueue::showNext()
{
    // Cancelled first, so the timer of a bar dismissed early cannot advance the queue a second
    // time.
    m_timer.cancel();
    if (m_queue.empty()) {
        m_visible = false;
        m_current.clear();
        m_currentMs = 0;
        Q_EMIT currentChanged();
        return;
    }
    Item item = std::move(m_queue.front());
    m_queue.pop_front();
    m_current = item.text;
    m_currentMs = item.ms;
    m_visible = true;
    Q_EMIT currentChanged();
    // The timer callback holds a guarded pointer, so a timer that fires after destruction does
    // nothing.
    QPointer<SnackBarQueue> self(this);
    m_timer = Clock::instance().startTimer(std::chrono::milliseconds(item.ms), [self] {
        if (self)
            self->showNext();
    });
}

void SnackBarQueue::dismissCurrent()
{
    if (m_visible)
        showNext();
}

void SnackBarQueue::shutdown()
{
    m_shutdown = true;
    m_queue.clear();
    if (m_visible)
        showNext();
}

} // namespace quorvix
