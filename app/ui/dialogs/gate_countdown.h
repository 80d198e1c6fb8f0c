#pragma once

#include "core/periodic_timer.h"

#include <QObject>

namespace quorvix {

// The countdown of a transfer gate dialog: the proceed button is enabled once `remaining`
// is 0. The dialog calls start() when it is first shown; whoever closes it calls stop().
// Ticks come from Clock::instance(), one per second.
class GateCountdown : public QObject {
    Q_OBJECT
    Q_PROPERTY(int remaining READ remaining NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
public:
    explicit GateCountdown(int seconds, QObject *parent = nullptr);
    ~GateCountdown() override;

    int remaining() const { return m_remaining; }
    bool running() const { return m_timer.isActive(); }
    bool wasStarted() const { return m_started; }

    // Starts the timer once per countdown, and only while there is something to count.
    Q_INVOKABLE void start();
    // Stops the timer for good; the remaining seconds stay as they are.
    Q_INVOKABLE void stop();

Q_SIGNALS:
    void changed();

private:
    void tick();

    int m_remaining;
    bool m_started = false;
    bool m_stopped = false;
    PeriodicTimer m_timer;
};

} // namespace quorvix
