// The storage workers: file work on storage that may stop answering, one piece at a time
// per root, each bounded by its progress.

#include "services/storage_work.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "services/startup_diagnostics.h"

#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <deque>

namespace quorvix::storage_work {

namespace {

// How often a running piece of work is looked at.
constexpr std::chrono::milliseconds kWatchStep{1000};

// What a storage that stopped answering is reported as; isNotAnswering knows it by these.
const QString kMountedNotAnswering = QStringLiteral("Mounted storage not answering");
const QString kFolderNotAnswering = QStringLiteral("Folder not answering");

// A piece of work waiting for its root's turn.
struct Waiter {
    std::coroutine_handle<> handle;
    qint64 sinceMs = 0;
    std::chrono::milliseconds bound{0};
    // The root passed to it; otherwise it failed (its root stopped, or made no progress
    // for its bound).
    bool granted = false;
};

// Event-loop side of one root.
struct RootState {
    bool busy = false;  // a piece of work is on a worker, or the root was passed to a waiter
    bool stuck = false; // ...and passed its bound without returning
    std::deque<std::shared_ptr<Waiter>> waiting;
};

struct Roots {
    quint64 generation = 0;
    QHash<QString, RootState> byRoot;
};
Roots &roots(Storage storage)
{
    static Roots mounted;
    static Roots local;
    return storage == Storage::mounted ? mounted : local;
}

QMutex g_hookLock;
WorkHook g_hook;

void callHook(const QString &root, qint64 bytes)
{
    WorkHook hook;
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
    RootState *state;
    std::shared_ptr<Waiter> waiter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        waiter->handle = handle;
        state->waiting.push_back(waiter);
    }
    void await_resume() const noexcept {}
};

void logStopped(Storage storage, const QString &root)
{
    const QString tag = storage == Storage::mounted ? QStringLiteral("[MTP/WPD] ") : QStringLiteral("[LOCAL] ");
    const QString &message = storage == Storage::mounted ? kMountedNotAnswering : kFolderNotAnswering;
    StartupDiagnostics::instance().log(tag + message + QStringLiteral(": ") + root);
}

// The root passes straight to its first waiter, so work that asks again at once (the next
// piece of a walk) queues behind those already waiting.
void rootReturned(Storage storage, const QString &root, quint64 generation)
{
    Roots &all = roots(storage);
    if (generation != all.generation)
        return;
    const auto it = all.byRoot.find(root);
    if (it == all.byRoot.end())
        return;
    it->stuck = false;
    if (it->waiting.empty()) {
        all.byRoot.erase(it);
        return;
    }
    const std::shared_ptr<Waiter> next = it->waiting.front();
    it->waiting.pop_front();
    next->granted = true;
    resumeLater(next->handle);
}

void rootStopped(Storage storage, const QString &root, quint64 generation)
{
    Roots &all = roots(storage);
    if (generation != all.generation)
        return;
    RootState &state = all.byRoot[root];
    if (!state.stuck)
        logStopped(storage, root);
    state.stuck = true;
    // Everything queued behind the stuck work fails now instead of joining it.
    for (const std::shared_ptr<Waiter> &waiter : std::exchange(state.waiting, {}))
        resumeLater(waiter->handle);
}

// Looks at the work every step: no progress for its own bound stops the root. A waiter's
// bound counts only the time in which its root made no progress; one that passed it fails
// alone, and the work under way goes on.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
    std::shared_ptr<Job> job;
    std::shared_ptr<Wait> wait;
    Storage storage = Storage::mounted;
    QString root;
    quint64 generation = 0;
    std::chrono::milliseconds bound{0};
    qint64 seen = 0;
    qint64 sinceMs = 0;
    TimerHandle timer;

    RootState *state() const
    {
        Roots &all = roots(storage);
        const auto it = all.byRoot.find(root);
        return generation != all.generation || it == all.byRoot.end() ? nullptr : &*it;
    }

    void arm()
    {
        std::chrono::milliseconds step = std::min(bound, kWatchStep);
        if (const RootState *rootState = state())
            for (const std::shared_ptr<Waiter> &waiter : rootState->waiting)
                step = std::min(step, waiter->bound);
        timer = Clock::instance().startTimer(std::max(step, std::chrono::milliseconds(1)),
                                             [self = shared_from_this()] { self->check(); });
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
        } else if (now - sinceMs >= bound.count()) {
            job->abandoned = true;
            wait->stalled = true;
            rootStopped(storage, root, generation);
            wait->wake();
            return;
        }
        failWaitersPastTheirBound(now);
        arm();
    }

    void failWaitersPastTheirBound(qint64 now)
    {
        RootState *rootState = state();
        if (!rootState)
            return;
        auto &waiting = rootState->waiting;
        for (auto it = waiting.begin(); it != waiting.end();) {
            const Waiter &waiter = **it;
            // The piece under way is the root's progress: it started, or last moved bytes, at sinceMs.
            if (now - std::max(sinceMs, waiter.sinceMs) >= waiter.bound.count()) {
                resumeLater(waiter.handle);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
};

QCoro::Task<> watchReturn(QFuture<void> running, Storage storage, QString root, quint64 generation,
                          std::shared_ptr<Wait> wait)
{
    co_await running;
    rootReturned(storage, root, generation);
    if (wait->stalled)
        co_return;
    wait->returned = true;
    wait->wake();
}

} // namespace

std::exception_ptr notAnswering(Storage storage, const QString &root)
{
    if (storage == Storage::mounted)
        return std::make_exception_ptr(DeviceStateError(kMountedNotAnswering + QStringLiteral(": ") + root));
    return std::make_exception_ptr(FileSystemError(kFolderNotAnswering, root));
}

bool isNotAnswering(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DeviceStateError &stateError) {
        return stateError.message().startsWith(kMountedNotAnswering + QStringLiteral(": "));
    } catch (const FileSystemError &fileError) {
        return fileError.message() == kFolderNotAnswering;
    } catch (...) {
        return false;
    }
}

QThreadPool &workers(Storage storage)
{
    static QThreadPool *const mounted = [] {
        auto *pool = new QThreadPool;
        pool->setMaxThreadCount(8);
        return pool;
    }();
    // Room beside a few folders that stopped answering, each holding one worker.
    static QThreadPool *const local = [] {
        auto *pool = new QThreadPool;
        pool->setMaxThreadCount(std::max(8, QThread::idealThreadCount()));
        return pool;
    }();
    return storage == Storage::mounted ? *mounted : *local;
}

QCoro::Task<> runOnRoot(Storage storage, QString root, std::chrono::milliseconds bound, std::function<void()> body)
{
    {
        RootState &state = roots(storage).byRoot[root];
        if (state.stuck)
            std::rethrow_exception(notAnswering(storage, root));
        if (state.busy) {
            auto waiter = std::make_shared<Waiter>();
            waiter->sinceMs = Clock::instance().monotonicMs();
            waiter->bound = bound;
            TurnAwaiter turn{&state, waiter};
            co_await turn;
            if (!waiter->granted)
                std::rethrow_exception(notAnswering(storage, root));
        } else {
            state.busy = true;
        }
    }
    const quint64 generation = roots(storage).generation;
    auto job = std::make_shared<Job>();
    auto wait = std::make_shared<Wait>();
    QFuture<void> running = QtConcurrent::run(&workers(storage), [job, storage, root, body = std::move(body)]() mutable {
        // A piece of work that nobody waits for any more stops where it next tells of progress.
        local_files::ProgressScope scope([&job, storage, &root](qint64 bytes) {
            job->moved += bytes;
            callHook(root, job->moved.load());
            if (job->abandoned)
                std::rethrow_exception(notAnswering(storage, root));
        });
        callHook(root, -1);
        if (!job->abandoned)
            body();
        job->finished = true;
    });
    startDetached(watchReturn(std::move(running), storage, root, generation, wait), QStringLiteral("Storage work"));

    auto watchdog = std::make_shared<Watchdog>();
    watchdog->job = job;
    watchdog->wait = wait;
    watchdog->storage = storage;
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
        std::rethrow_exception(notAnswering(storage, root));
}

QString parentFolder(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QCoro::Task<> removeFolder(QString path)
{
    if (path.isEmpty())
        co_return;
    try {
        auto working = onLocalWorker(parentFolder(path), [path] { local_files::removeFolderTree(path); });
        co_await std::move(working);
    } catch (...) {
    }
}

void removeFolderLater(QString path)
{
    startDetached(removeFolder(std::move(path)), QStringLiteral("Folder removal"));
}

void setWorkHookForTests(WorkHook hook)
{
    QMutexLocker lock(&g_hookLock);
    g_hook = std::move(hook);
}

void resetRootsForTests(Storage storage)
{
    ++roots(storage).generation;
    roots(storage).byRoot.clear();
}

bool isIdleForTests(Storage storage)
{
    const Roots &all = roots(storage);
    return std::all_of(all.byRoot.cbegin(), all.byRoot.cend(),
                       [](const RootState &root) { return !root.busy && root.waiting.empty(); });
}

} // namespace quorvix::storage_work
