#pragma once

// How long the event loop stalls while work runs: the tests' loop probe (a 1 ms timer's
// largest gap, less the time the thread waited for a processor), with the gap still open
// when the work ends counted too.
#include "support/loop_probe.h"

#include <QElapsedTimer>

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
    test::LoopProbe probe;
    work();
    return ProbedRun{double(clock.nsecsElapsed()) / 1e6, double(probe.largestGapNs()) / 1e6};
}

} // namespace quorvix::bench
