// The mount workers: file work on mounted storage, one piece at a time per root, each
// bounded by its progress.

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "services/mtp_transport_p.h"

#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <deque>

namespace quorvix::mtp_detail {

namespace {

// How often a running piece of work is looked at.
constexpr std::chrono::milliseconds kWatchStep{1000};

// A piece of work waiting for its root's turn.
struct Waiter {
    std::coroutine_handle<> handle;
    qint64 sinceMs = 0;
    std::chrono::milliseconds bound{0};
};

// Event-loop side of one root.
struct RootState {
    bool busy = false;  // a piece of work is on a worker
    bool stuck = false; // ...and passed its bound without returning
    std::deque<Waiter> waiting;
};

struct Roots {
    quint64 generation = 0;
    QHash<QString, RootState> byRoot;
};
Roots &roots()
{
    static Roots r;
    return r;
}

QMutex g_hookLock;
MountWorkHook g_hook;
std::atomic<qint64> g_stallBoundMs{kMountStallBound.count()};

void callHook(const QString &root, qint64 bytes)
{
    MountWorkHook hook;
    {
        QMutexLocker lock(&g_hookLock);
        hook = g_hook;
    }
    if (hook)
        hook(root, bytes);
}

void resumeLater(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

// Shared by the worker and the event loop.
struct Job {
    std::atomic<qint64> moved{0};
    std::atomic<bool> abandoned{false};
    // Set on the worker: the event loop hears of the return a little later.
    std::atomic<bool> finished{false};
};

// The waiting side of one piece of work.
struct Wait {
    bool returned = false;
    bool stalled = false;
    std::coroutine_handle<> waiter;

    void wake()
    {
        if (auto handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

struct WaitAwaiter {
    std::shared_ptr<Wait> wait;
    bool await_ready() const noexcept { return wait->returned || wait->stalled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { wait->waiter = handle; }
    void await_resume() const noexcept {}
};

struct TurnAwaiter {
    QString root;
    std::chrono::milliseconds bound;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        roots().byRoot[root].waiting.push_back(Waiter{handle, Clock::instance().monotonicMs(), bound});
    }
    void await_resume() const noexcept {}
};

DeviceStateError notAnswering(const QString &root)
{
    return DeviceStateError(notAnsweringMessage(root));
}

void rootReturned(const QString &root, quint64 generation)
{
    Roots &all = roots();
    if (generation != all.generation)
        return;
    const auto it = all.byRoot.find(root);
    if (it == all.byRoot.end())
        return;
    it->busy = false;
    it->stuck = false;
    if (it->waiting.empty()) {
        all.byRoot.erase(it);
        return;
    }
    resumeLater(it->waiting.front().handle);
    it->waiting.pop_front();
}

void rootStopped(const QString &root, quint64 generation)
{
    Roots &all = roots();
    if (generation != all.generation)
        return;
    RootState &state = all.byRoot[root];
    if (!state.stuck)
        log(notAnsweringMessage(root));
    state.stuck = true;
    // Everything queued behind the stuck work fails now instead of joining it.
    for (const Waiter &waiter : std::exchange(state.waiting, {}))
        resumeLater(waiter.handle);
}

// Looks at the work every step: no progress for its bound, or for the bound of work that
// waits behind it (a scan's check waits no longer than its own bound), stops the root.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
    std::shared_ptr<Job> job;
    std::shared_ptr<Wait> wait;
    QString root;
    quint64 generation = 0;
    std::chrono::milliseconds bound{0};
    qint64 seen = 0;
    qint64 sinceMs = 0;
    TimerHandle timer;

    void arm()
    {
        const std::chrono::milliseconds step = std::min(bound, kWatchStep);
        timer = Clock::instance().startTimer(step, [self = shared_from_this()] { self->check(); });
    }

    void check()
    {
        if (wait->returned || job->finished)
            return;
        const qint64 now = Clock::instance().monotonicMs();
        const qint64 moved = job->moved.load();
        if (moved != seen) {
            seen = moved;
            sinceMs = now;
        } else if (now - sinceMs >= bound.count() || waiterPassedItsBound(now)) {
            job->abandoned = true;
            wait->stalled = true;
            rootStopped(root, generation);
            wait->wake();
            return;
        }
        arm();
    }

    bool waiterPassedItsBound(qint64 now) const
    {
        const auto it = roots().byRoot.constFind(root);
        if (generation != roots().generation || it == roots().byRoot.constEnd())
            return false;
        return std::any_of(it->waiting.cbegin(), it->waiting.cend(), [&](const Waiter &waiter) {
            return now - std::max(sinceMs, waiter.sinceMs) >= waiter.bound.count();
        });
    }
};

QCoro::Task<> watchReturn(QFuture<void> running, QString root, quint64 generation, std::shared_ptr<Wait> wait)
{
    co_await running;
    rootReturned(root, generation);
    if (wait->stalled)
        co_return;
    wait->returned = true;
    wait->wake();
}

} // namespace

QString notAnsweringMessage(const QString &root)
{
    return QStringLiteral("Mounted storage not answering: %1").arg(root);
}

QThreadPool &mountWorkers()
{
    static QThreadPool *const pool = [] {
        auto *workers = new QThreadPool;
        workers->setMaxThreadCount(8);
        return workers;
    }();
    return *pool;
}

QCoro::Task<> runOnMountRoot(QString root, std::chrono::milliseconds bound, std::function<void()> body)
{
    for (;;) {
        RootState &state = roots().byRoot[root];
        if (state.stuck)
            throw notAnswering(root);
        if (!state.busy) {
            state.busy = true;
            break;
        }
        TurnAwaiter turn{root, bound};
        co_await turn;
    }
    const quint64 generation = roots().generation;
    auto job = std::make_shared<Job>();
    auto wait = std::make_shared<Wait>();
    QFuture<void> running = QtConcurrent::run(&mountWorkers(), [job, root, body = std::move(body)]() mutable {
        // A piece of work that nobody waits for any more stops where it next tells of progress.
        local_files::ProgressScope scope([&job, &root](qint64 bytes) {
            job->moved += bytes;
            callHook(root, job->moved.load());
            if (job->abandoned)
                throw notAnswering(root);
        });
        callHook(root, -1);
        if (!job->abandoned)
            body();
        job->finished = true;
    });
    startDetached(watchReturn(std::move(running), root, generation, wait), QStringLiteral("Mount work"));

    auto watchdog = std::make_shared<Watchdog>();
    watchdog->job = job;
    watchdog->wait = wait;
    watchdog->root = root;
    watchdog->generation = generation;
    watchdog->bound = bound;
    watchdog->sinceMs = Clock::instance().monotonicMs();
    if (!wait->returned)
        watchdog->arm();
    WaitAwaiter waiting{wait};
    co_await waiting;
    watchdog->timer.cancel();
    if (wait->stalled)
        throw notAnswering(root);
}

std::chrono::milliseconds mountStallBound()
{
    return std::chrono::milliseconds(g_stallBoundMs.load());
}

void setMountStallBoundForTests(std::optional<std::chrono::milliseconds> bound)
{
    g_stallBoundMs = bound.value_or(kMountStallBound).count();
}

void setMountWorkHookForTests(MountWorkHook hook)
{
    QMutexLocker lock(&g_hookLock);
    g_hook = std::move(hook);
}

void resetMountRootsForTests()
{
    ++roots().generation;
    roots().byRoot.clear();
}

} // namespace quorvix::mtp_detail
