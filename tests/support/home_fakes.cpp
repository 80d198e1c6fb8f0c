/*
 * Supports home screen tests: helpers write awkward files, fakes record adb control, usage and
 * paths, and HomeFixture wires them into HomeServices for a HomePageState. HomeFixture resets
 * startup diagnostics and the mission service around each test. makeRecordingState installs the
 * fake clock and mission catalogues. spin() and advance() drive the thread pool, the event loop
 * and that clock, and log helpers strip timestamps so lines compare as text.
 */
#include "support/home_fakes.h"

#include "core/errors.h"
#include "services/missions/mission_service.h"
#include "services/startup_diagnostics.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>

namespace quorvix::test {

namespace {

// Always suspends and parks the coroutine in the shared list, which releaseShutdown() empties.
struct ShutdownGate {
    std::vector<std::coroutine_handle<>> *waiters;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { waiters->push_back(handle); }
    void await_resume() const noexcept {}
};

} // namespace

void writeTestFile(const QString &path, const QByteArray &content, std::optional<QDateTime> modified)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("cannot write the test file");
    // Buffered bytes are flushed before dating the file, so a later flush cannot move the time.
    if (modified && (!file.flush() || !file.setFileTime(*modified, QFileDevice::FileModificationTime)))
        throw std::runtime_error("cannot date the test file");
}

void writeSparseFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // resize() extends the file without writing data, so a large size costs little disk where the
    // filesystem allows sparse files.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        throw std::runtime_error("cannot write the sparse test file");
}

qint64 peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux, hence the factor of 1024.
    return qint64(usage.ru_maxrss) * 1024;
}

// "fifo" makes an empty named pipe; "sparse" writes the word, then extends the file to 1 GiB; any
// other kind appends 5000 spaces, so the word "x" gives 5001 bytes.
void writeHostileSettingFile(const QString &path, const QString &kind, const QByteArray &word)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (kind == QLatin1String("fifo")) {
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            throw std::runtime_error("cannot make the FIFO");
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(word) != word.size())
        throw std::runtime_error("cannot write the test file");
    const bool made = kind == QLatin1String("sparse") ? file.resize(qint64(1) << 30)
                                                      : file.write(QByteArray(5000, ' ')) == 5000;
    if (!made)
        throw std::runtime_error("cannot grow the test file");
}

const QString kSelectionCall = QStringLiteral("setSelectedDeviceUsesAdb ");

void FakeAdbControl::setSelectedDeviceUsesAdb(bool uses)
{
    // The call is recorded before any refusal, so a failed selection still shows up in calls.
    calls.append(kSelectionCall + (uses ? QStringLiteral("true") : QStringLiteral("false")));
    if (failSelection)
        throw GenericError(QStringLiteral("selection refused"));
}

QList<bool> FakeAdbControl::selectedUsesAdb() const
{
    QList<bool> uses;
    for (const QString &call : calls)
        if (call.startsWith(kSelectionCall))
            uses.append(call.endsWith(QLatin1String("true")));
    return uses;
}

QCoro::Task<> FakeAdbControl::shutdownServerIfRunning()
{
    calls.append(QStringLiteral("shutdownServerIfRunning"));
    if (hangShutdown) {
        ShutdownGate gate{&m_shutdownWaiters};
        co_await gate;
    }
}

void FakeAdbControl::releaseShutdown()
{
    hangShutdown = false;
    // Each parked shutdown is resumed from a zero-delay timer, so it continues on a later event
    // loop turn, not inside this call; clearing hangShutdown lets later shutdowns return at once.
    for (auto handle : std::exchange(m_shutdownWaiters, {}))
        QTimer::singleShot(0, [handle] { handle.resume(); });
}

QCoro::Task<> FakeAdbControl::shutdownServerIfIdle()
{
    calls.append(QStringLiteral("shutdownServerIfIdle"));
    co_return;
}

QStringList RecordingUsageTracker::eventNames() const
{
    QStringList names;
    for (const UsageEvent &event : events)
        names.append(event.event);
    return names;
}

QString FakeHomePaths::folder(const QString &name)
{
    if (failing.contains(name))
        throw std::runtime_error(("no " + name + " folder").toStdString());
    return path(name);
}

HomeFixture::HomeFixture() : paths(dir.path())
{
    // Startup logs go to "logs" inside the fixture folder, which startupLog() reads back.
    StartupDiagnostics::resetForTests(QStringList{dir.filePath(QStringLiteral("logs"))});
    MissionService::resetForTests();
    // The system's temporary folder is always there; the other platform folders only where a
    // test makes them.
    QDir().mkpath(paths.path(QStringLiteral("tmp")));
}

HomeFixture::~HomeFixture()
{
    // The state goes first; the clock is then drained only if makeRecordingState installed it.
    state.reset();
    if (m_scopedClock) {
        // Coroutines of the state that wait on the clock resume, find their owner gone and end,
        // instead of staying suspended (and leaked) with the clock. A periodic timer may re-arm
        // for ever, hence the bound.
        for (int i = 0; i < 1000 && clock.pendingTimers() > 0; ++i) {
            // Each step is at least 1 ms, so a timer reporting zero or negative time left still
            // moves the clock; at most 1000 steps.
            clock.advance(std::chrono::milliseconds(std::max<qint64>(1, clock.msUntilNextTimer())));
            spin();
        }
        spin();
    }
    adb.releaseShutdown();
    MissionService::resetForTests();
    StartupDiagnostics::resetForTests();
}

HomeServices HomeFixture::services()
{
    HomeServices services;
    services.transports = transports;
    services.adb = &adb;
    services.dialogs = &dialogs;
    services.snackBar = &snacks;
    services.usage = &usage;
    services.paths = &paths;
    services.versionSource = &version;
    services.locale = &locale;
    services.appChannel = &channel;
    services.serviceBaseUrl = serviceBaseUrl;
    services.debugLog = [this](const QString &line) { debugLines << line; };
    return services;
}

std::unique_ptr<HomePageState> HomeFixture::makeState()
{
    auto state = std::make_unique<HomePageState>(services());
    // Gives "version+build", e.g. "2.1+57".
    state->appVersion = version.parts.version + QLatin1Char('+') + version.parts.build;
    return state;
}

HomePageState &HomeFixture::makeRecordingState(QList<ConnectionType> kinds)
{
    // Installed once per fixture and kept for its life; later calls reuse it.
    if (!m_scopedClock)
        m_scopedClock.emplace(&clock);
    for (const ConnectionType kind : kinds) {
        // Any kind other than adb or mtp maps to the iOS fake.
        DeviceTransport *transport = kind == ConnectionType::adb   ? static_cast<DeviceTransport *>(&adbTransport)
                                     : kind == ConnectionType::mtp ? &mtp
                                                                   : &ios;
        transports[kind] = transport;
    }
    // Replaces any earlier state, whose pointer is then gone.
    state = std::make_unique<HomePageState>(services());
    addMissionCatalogues(*state);
    return *state;
}

void addMissionCatalogues(HomePageState &state)
{
    // One catalogue per transport kind, each logging through the state it belongs to.
    for (const auto &[kind, transport] : state.services.transports)
        state.missionServices[kind] = state.services.missionServiceFactory(
            kind, *transport, [s = &state](const QString &line) { s->log(line); });
}

std::unique_ptr<HomePageState> homeStateOver(ConnectionType kind, DeviceTransport &transport)
{
    HomeServices services;
    services.transports = {{kind, &transport}};
    // Only the transports and a silent debug log are set; every other service is left at its
    // default.
    services.debugLog = [](const QString &) {};
    auto state = std::make_unique<HomePageState>(std::move(services));
    addMissionCatalogues(*state);
    return state;
}

StartedInWindow::StartedInWindow(HomePageState &state)
{
    window.resize(200, 100);
    window.show();
    state.attachWindow(&window);
    // The window is attached before initState(); the quit function then only counts quits, so the
    // test process keeps running.
    state.initState();
    state.lifecycleListener->setQuitFunction([this] { ++quits; });
}

QStringList uiLogLines(const HomePageState &state)
{
    QStringList lines;
    // Strips a leading "[hh:mm:ss] " stamp, e.g. "[09:15:02] Ready" becomes "Ready".
    static const QRegularExpression time(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    for (QString line : state.uiLogLines.lines())
        lines.append(line.remove(time));
    return lines;
}

QStringList HomeFixture::uiLog(const HomePageState &state) const
{
    return uiLogLines(state);
}

QStringList HomeFixture::logLines() const
{
    return uiLogLines(*state);
}

QStringList HomeFixture::takeNewLogLines()
{
    const QStringList all = logLines();
    // With 5 lines seen and 7 now, returns the last 2; after a shrink, mid() past the end returns
    // nothing.
    const QStringList fresh = all.mid(m_seenLogLines);
    m_seenLogLines = all.size();
    return fresh;
}

void HomeFixture::spin()
{
    // Work handed to the global workers (counts, parses, decodes) ends before each turn, so
    // that a turn sees what it posted back.
    for (int i = 0; i < 20; ++i) {
        // Each of the 20 rounds waits for the global pool, then handles events, so work posted
        // back by a finished task can start more pool work and still settle within one spin.
        QThreadPool::globalInstance()->waitForDone(scaledMs(10000));
        QCoreApplication::processEvents();
    }
}

void HomeFixture::advance(std::chrono::milliseconds by, std::chrono::milliseconds step)
{
    spin();
    while (by.count() > 0) {
        // Moves the clock in slices with a spin after each; 250 ms in 100 ms steps gives 100, 100,
        // 50.
        const auto now = std::min(by, step);
        clock.advance(now);
        by -= now;
        spin();
    }
}

QStringList HomeFixture::startupLog() const
{
    QStringList lines;
    QFile file(dir.filePath(QStringLiteral("logs/startup.log")));
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // Drops any bracketed prefix and skips blank lines; without a log file the list is empty.
    static const QRegularExpression stamp(QStringLiteral("^\\[[^\\]]*\\] "));
    for (const QByteArray &raw : file.readAll().split('\n')) {
        QString line = QString::fromUtf8(raw);
        if (!line.isEmpty())
            lines.append(line.remove(stamp));
    }
    return lines;
}

} // namespace quorvix::test
