#pragma once

#include "core/clock.h"
#include "services/net/usage_analytics.h"
#include "support/fake_dialog_host.h"
#include "support/recording_adb.h"
#include "support/recording_transport.h"
#include "ui/home/home_page_state.h"
#include "ui/home/home_services.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWindow>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvix::test {

// Writes a test file, creating its folders; with `modified`, the file's modification time.
void writeTestFile(const QString &path, const QByteArray &content, std::optional<QDateTime> modified = std::nullopt);
// Just over the largest KMZ the app reads (kKmzMaxFileBytes), for writeSparseFile.
inline constexpr qint64 kOversizedKmzBytes = 300ll * 1024 * 1024;
// A file of `size` bytes that is one hole, so it costs no disk; replaces what is there and
// creates its folders.
void writeSparseFile(const QString &path, qint64 size);
// The most memory this process has held so far: a file read whole shows in it.
qint64 peakResidentBytes();
// Puts what is no setting file at `path`: kind "fifo" (a named pipe nobody writes to),
// "sparse" (`word`, then a hole up to 1 GiB) or "long" (`word`, then blanks past 4 KiB).
void writeHostileSettingFile(const QString &path, const QString &kind, const QByteArray &word);

// The ADB transport's class-level controls, recorded in call order ("setSelectedDeviceUsesAdb
// false", "shutdownServerIfRunning", ...). setSelectedDeviceUsesAdb throws a GenericError
// (after recording) while failSelection is set; shutdownServerIfRunning can be made to
// hang until releaseShutdown().
class FakeAdbControl final : public AdbControl {
public:
    void setSelectedDeviceUsesAdb(bool uses) override;
    QCoro::Task<> shutdownServerIfRunning() override;
    QCoro::Task<> shutdownServerIfIdle() override;
    bool isDjiRcControllerSerial(const QString &serial) const override { return djiRcSerials.contains(serial); }

    void releaseShutdown();
    // The arguments of the setSelectedDeviceUsesAdb calls, in order.
    QList<bool> selectedUsesAdb() const;

    QStringList calls;
    bool hangShutdown = false;
    bool failSelection = false;
    QStringList djiRcSerials;

private:
    std::vector<std::coroutine_handle<>> m_shutdownWaiters;
};

// Keeps every usage event.
class RecordingUsageTracker final : public UsageTracker {
public:
    void logEvent(UsageEvent event) override { events.append(std::move(event)); }
    QStringList eventNames() const;
    QList<UsageEvent> events;
};

// Version metadata that fails the first `failures` reads.
class FakeVersionSource final : public AppVersionSource {
public:
    explicit FakeVersionSource(QString version = QStringLiteral("1.7.1"), QString build = QStringLiteral("260511"))
        : parts{std::move(version), std::move(build)}
    {
    }
    AppVersionParts read() override
    {
        ++reads;
        if (failures > 0) {
            --failures;
            throw std::runtime_error("metadata not readable");
        }
        return parts;
    }
    AppVersionParts parts;
    int failures = 0;
    int reads = 0;
};

// Folders below one temporary folder; a lookup listed in `failing` throws.
class FakeHomePaths final : public HomePaths {
public:
    explicit FakeHomePaths(QString root) : m_root(std::move(root)) {}
    QString appSupportFolder() override { return folder(QStringLiteral("support")); }
    QString temporaryFolder() override { return folder(QStringLiteral("tmp")); }
    QString downloadsFolder() override { return folder(QStringLiteral("downloads")); }
    QString documentsFolder() override { return folder(QStringLiteral("documents")); }
    QString homeFolder() override { return folder(QStringLiteral("home")); }
    QString path(const QString &name) const { return m_root + QLatin1Char('/') + name; }
    QStringList failing;

private:
    QString folder(const QString &name);
    QString m_root;
};

// The screens follow the override, else `systemLocale`: English unless a test says otherwise,
// whatever the machine's own locale.
class FakeLocaleControl final : public LocaleControl {
public:
    QString screenLocale() const override { return code.value_or(systemLocale); }
    std::optional<QString> localeOverrideCode() const override { return code; }
    void setLocaleCode(std::optional<QString> newCode) override
    {
        code = std::move(newCode);
        calls.append(code.value_or(QStringLiteral("<system>")));
    }
    std::optional<QString> code;
    QString systemLocale = QStringLiteral("en");
    QStringList calls;
};

class FakeAppChannel final : public AppChannelEndpoint {
public:
    void setMethodCallHandler(AppChannelHandler newHandler) override { handler = std::move(newHandler); }
    AppChannelHandler handler;
};

// The state's UI log lines without their time stamps.
QStringList uiLogLines(const HomePageState &state);
// Gives the state the real mission catalogue over each of its transports, logging to the
// state's log, as its start-up does.
void addMissionCatalogues(HomePageState &state);
// A home screen state whose one transport is `transport`, with its real catalogue and no
// debug output, as the program runs it over a device.
std::unique_ptr<HomePageState> homeStateOver(ConnectionType kind, DeviceTransport &transport);

// The state started in a shown window whose close requests it answers; an exit it allows
// is counted instead of quitting the test.
struct StartedInWindow {
    explicit StartedInWindow(HomePageState &state);
    QWindow window;
    int quits = 0;
};

// A home screen state over fakes, in a temporary folder that also holds the startup log.
// The transports map is empty unless a test fills `transports` before makeState(), or asks
// for the recording transports with makeRecordingState(). Debug output is kept in
// `debugLines`; the catalogue's remembered roots start and end empty.
class HomeFixture {
public:
    HomeFixture();
    ~HomeFixture();

    HomeServices services();
    // A state whose version is resolved and whose folders are the fixture's; not started.
    std::unique_ptr<HomePageState> makeState();
    // Puts the recording transports of `kinds` in `transports`, runs time on `clock` and makes
    // the fixture's own `state` (reached as *fx and fx->), with the real mission catalogue over
    // each transport. Nothing of the start-up runs; tests set the preconditions they need.
    // When the fixture ends, the state goes first and the clock's pending timers are run out,
    // so that coroutines waiting on them find their owner gone and end.
    HomePageState &makeRecordingState(QList<ConnectionType> kinds = {ConnectionType::adb, ConnectionType::mtp,
                                                                     ConnectionType::iosAfc});
    HomePageState &operator*() { return *state; }
    HomePageState *operator->() { return state.get(); }

    QString supportFile(const QString &name) const { return paths.path(QStringLiteral("support/") + name); }
    QStringList uiLog(const HomePageState &state) const;
    QStringList startupLog() const;

    // The UI log of the fixture's own state, without its time stamps.
    QStringList logLines() const;
    bool logged(const QString &line) const { return logLines().contains(line); }
    int timesLogged(const QString &line) const { return int(logLines().count(line)); }
    // Lines logged since the last call.
    QStringList takeNewLogLines();

    // Turns the event loop until nothing is pending.
    void spin();
    // Moves the fake clock on in steps, turning the event loop after each.
    void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = std::chrono::milliseconds(10));

    QTemporaryDir dir;
    FakeAdbControl adb;
    FakeDialogHost dialogs;
    RecordingSnackBar snacks;
    RecordingUsageTracker usage;
    FakeVersionSource version;
    FakeHomePaths paths;
    FakeLocaleControl locale;
    FakeAppChannel channel;
    std::map<ConnectionType, DeviceTransport *> transports;
    QString serviceBaseUrl;
    QStringList debugLines;

    // The recording transports makeRecordingState() serves; the ADB one also answers the
    // DJI Fly package calls.
    RecordingAdbTransport adbTransport;
    RecordingTransport mtp;
    RecordingTransport ios;
    FakeClock clock;
    std::unique_ptr<HomePageState> state;

private:
    std::optional<ScopedClock> m_scopedClock;
    qsizetype m_seenLogLines = 0;
};

} // namespace quorvix::test
