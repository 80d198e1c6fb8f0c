/*
 * Builds a HomePageState wired to recording fakes and tears it down so that coroutines driven by
 * the fake clock finish. The constructor maps each requested kind to its transport, fills in the
 * other services, then creates one mission service per transport through the state's own factory,
 * with logging going into the state. spin and advance drive the event loop and the fake clock, and
 * takeNewLogLines reads the UI log incrementally.
 */
#include "support/workflow_fixture.h"

#include "services/mission_service.h"

#include <QCoreApplication>

namespace quorvix::test {

WorkflowFixture::WorkflowFixture(QList<ConnectionType> kinds)
{
    MissionService::resetForTests();
    HomeServices services;
    for (const ConnectionType kind : kinds) {
        // Any kind other than adb or mtp gets the iOS transport.
        DeviceTransport *transport = kind == ConnectionType::adb   ? static_cast<DeviceTransport *>(&adb)
                                     : kind == ConnectionType::mtp ? &mtp
                                                                   : &ios;
        services.transports[kind] = transport;
    }
    services.adb = &adbControl;
    services.dialogs = &dialogs;
    services.snackBar = &snacks;
    services.debugLog = [this](const QString &line) { debugLines << line; };
    state = std::make_unique<HomePageState>(std::move(services));
    // Reads transports and the factory from state->services, since the local services object was
    // moved into the state.
    for (const auto &[kind, transport] : state->services.transports)
        state->missionServices[kind] = state->services.missionServiceFactory(
            kind, *transport, [s = state.get()](const QString &line) { s->log(line); });
}

WorkflowFixture::~WorkflowFixture()
{
    state.reset();
    // Coroutines of the state that wait on the clock resume, find their owner gone and end,
    // instead of staying suspended (and leaked) with the clock. A periodic timer may re-arm
    // for ever, hence the bound.
    for (int i = 0; i < 1000 && clock.pendingTimers() > 0; ++i) {
        // Advancing by at least 1 ms keeps the loop moving when a timer is already due and the
        // wait is 0.
        clock.advance(std::chrono::milliseconds(std::max<qint64>(1, clock.msUntilNextTimer())));
        spin();
    }
    spin();
    MissionService::resetForTests();
}

QStringList WorkflowFixture::logLines() const
{
    return uiLogLines(*state);
}

QStringList WorkflowFixture::takeNewLogLines()
{
    const QStringList all = logLines();
    // With 5 lines seen and 8 logged, returns the last 3; if the log has shrunk below the count
    // seen, mid returns an empty list.
    const QStringList fresh = all.mid(m_seenLogLines);
    m_seenLogLines = all.size();
    return fresh;
}

void WorkflowFixture::spin()
{
    // A fixed 20 passes, not a check that the queue is empty, so work that keeps posting more
    // events can be left over.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

void WorkflowFixture::advance(std::chrono::milliseconds by, std::chrono::milliseconds step)
{
    spin();
    while (by.count() > 0) {
        // The last step may be shorter: advancing 25 ms in 10 ms steps gives 10, 10 and 5.
        const auto now = std::min(by, step);
        clock.advance(now);
        by -= now;
        spin();
    }
}

} // namespace quorvix::test
