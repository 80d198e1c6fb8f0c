#pragma once

#include "core/clock.h"
#include "support/fake_dialog_host.h"
#include "support/home_fakes.h"
#include "support/recording_adb.h"
#include "support/recording_transport.h"
#include "ui/home/home_page_state.h"

#include <QList>
#include <QStringList>

#include <chrono>
#include <memory>

namespace quorvix::test {

// A HomePageState with no window on a FakeClock: recording transports for the kinds
// asked for, the real mission catalogue over each, a recording ADB control, a scripted
// dialog host, a recording snack bar and the debug output collected. Nothing of the
// start-up runs; tests set the preconditions they need.
class WorkflowFixture {
public:
    explicit WorkflowFixture(QList<ConnectionType> kinds = {ConnectionType::adb, ConnectionType::mtp,
                                                        ConnectionType::iosAfc});
    ~WorkflowFixture();

    HomePageState &operator*() { return *state; }
    HomePageState *operator->() { return state.get(); }

    // The UI log without its time stamps.
    QStringList logLines() const;
    bool logged(const QString &line) const { return logLines().contains(line); }
    int timesLogged(const QString &line) const { return int(logLines().count(line)); }
    // Lines logged since the last call.
    QStringList takeNewLogLines();

    // Turns the event loop until nothing is pending.
    void spin();
    // Moves the clock on in steps, turning the event loop after each.
    void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = std::chrono::milliseconds(10));

    FakeClock clock;
    ScopedClock scopedClock{&clock};
    RecordingAdbTransport adb;
    RecordingTransport mtp;
    RecordingTransport ios;
    FakeAdbControl adbControl;
    FakeDialogHost dialogs;
    RecordingSnackBar snacks;
    QStringList debugLines;
    std::unique_ptr<HomePageState> state;

private:
    qsizetype m_seenLogLines = 0;
};

} // namespace quorvix::test
