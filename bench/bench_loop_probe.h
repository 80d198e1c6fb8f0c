#pragma once

// How long the event loop stalls while work runs: a 1 ms timer records the largest gap
// between its ticks.
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace quorvix::bench {

struct ProbedRun {
    double ms = 0;
    double largestGapMs = 0;
};

inline ProbedRun probeLoop(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 largestGap = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        largestGap = std::max(largestGap, now - last);
        last = now;
    });
    tick.start();
    const qint64 started = clock.nsecsElapsed();
    last = started;
    work();
    const qint64 ended = clock.nsecsElapsed();
    tick.stop();
    return ProbedRun{double(ended - started) / 1e6, double(largestGap) / 1e6};
}

} // namespace quorvix::bench
