/*
 * A run counts itself, keeps the callback, plays every scripted event, waits on the gate while
 * `hold` is set, then answers.
 */
#include "support/fake_apple_driver_setup.h"

namespace quorvix::test {

QCoro::Task<AppleSupportSetupResult> FakeAppleDriverSetup::ensureAppleDeviceSupportInstalled(
    AppleSupportProgressCallback progress)
{
    ++runs;
    lastProgress = progress;
    for (const AppleSupportProgress &event : events)
        progress(event);
    Gate gate{this};
    co_await gate;
    // The result is read after the wait, so a change made while held is what the caller receives.
    AppleSupportSetupResult answer = result;
    co_return answer;
}

void FakeAppleDriverSetup::release()
{
    hold = false;
    if (auto waiter = std::exchange(m_waiter, {}))
        waiter.resume();
}

} // namespace quorvix::test
