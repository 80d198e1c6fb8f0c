#pragma once

// File work on storage that may stop answering (a mounted phone, a missions folder on a
// share): it runs on workers of its own, never on the UI thread, one piece at a time per
// root, so a hung root holds at most one worker, and each piece is bounded by its progress.

#include "services/local_files.h"

#include <QString>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvix::storage_work {

// Mounted device storage, or the user's own folders (the local missions folder, the
// staging and support folders). Each has its own workers and its own failure.
enum class Storage { mounted, local };

// The pools are never destroyed, so a worker stuck in a dead mount or share cannot hold up
// the exit.
QThreadPool &workers(Storage storage);

// Mounted: DeviceStateError "Mounted storage not answering: <root>"; local: FileSystemError
// "Folder not answering" with the root as its path.
std::exception_ptr notAnswering(Storage storage, const QString &root);
// Whether the failure is one notAnswering made (for either storage).
bool isNotAnswering(const std::exception_ptr &error);

// Runs body on a worker of storage on root's turn: first come, first served, so a root
// whose work returns passes straight to its first waiter, and work that asks again at once
// (the next piece of a walk) queues behind it. Completes when body returned; fails with
// notAnswering when body moved no byte (local_files::noteProgress) for bound, and at once
// while an earlier piece of work on root is in that state. While it waits, its bound counts
// only time in which the root makes no progress (no bytes moved, no piece returned); past
// it, it fails alone, and the work under way goes on within its own bound. The root is
// logged once when it stops answering and answers again when the stuck work returns; until
// then body runs on, and when it next tells of progress it is stopped, its result dropped.
QCoro::Task<> runOnRoot(Storage storage, QString root, std::chrono::milliseconds bound, std::function<void()> body);

// A step on the user's own folders that moves no byte for this long has stopped, as one on
// mounted storage does.
inline constexpr std::chrono::milliseconds kLocalStallBound{30000};

// "<path>" up to its last "/": the folder a local step on path is bounded on. No file call.
QString parentFolder(const QString &path);

// Removes a folder with its content (local_files::removeFolderTree) on a local-file worker,
// bounded on its parent; failures are ignored.
QCoro::Task<> removeFolder(QString path);
// The same, not waited for.
void removeFolderLater(QString path);
// A folder removed when the work in it ends: by removeNow(), awaited, or else (the work
// ended by a failure or the end of its owner) when the scope ends, not waited for.
class FolderCleanupLater {
public:
    explicit FolderCleanupLater(QString folder) : path(std::move(folder)) {}
    FolderCleanupLater(const FolderCleanupLater &) = delete;
    FolderCleanupLater &operator=(const FolderCleanupLater &) = delete;
    ~FolderCleanupLater()
    {
        if (!m_removed)
            removeFolderLater(path);
    }
    // Nothing to do when it was kept.
    QCoro::Task<> removeNow()
    {
        const bool kept = std::exchange(m_removed, true);
        return removeFolder(kept ? QString() : path);
    }
    // The folder stays.
    void keep() { m_removed = true; }

    const QString path;

private:
    bool m_removed = false;
};

// Awaits work() (a callable giving a QCoro::Task<>), then removes the folder whatever it gave;
// its failure passes on after the removal. folder must outlive the task.
template<typename Work>
QCoro::Task<> removingFolderAfter(FolderCleanupLater *folder, Work work)
{
    std::exception_ptr failure;
    try {
        auto running = work();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    auto removing = folder->removeNow();
    co_await std::move(removing);
    if (failure)
        std::rethrow_exception(failure);
}

// Tests: called on the worker as a piece of work on root starts (bytes -1) and whenever it
// tells of progress; the hook may block, as a hung mount does.
using WorkHook = std::function<void(const QString &root, qint64 bytes)>;
void setWorkHookForTests(WorkHook hook);
// Tests: forgets every root of storage (call only while no such work is under way).
void resetRootsForTests(Storage storage);
// Tests: whether no work of storage is on a worker or waiting for its root's turn, as the
// event loop knows it (a piece that returned counts once the loop has heard of it).
bool isIdleForTests(Storage storage);

template<typename T>
struct WorkOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<T> workResult(QCoro::Task<> running, std::shared_ptr<WorkOutcome<T>> outcome)
{
    co_await std::move(running);
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}

// work's result (or its failure rethrown) on the event loop, run as runOnRoot runs body.
// work must touch no state of the event loop's thread. (Not a coroutine itself: the work is
// handed on before anything is awaited.) Name the task before awaiting it: GCC 12 may
// destroy a closure that is a temporary of the awaited expression twice.
template<typename Work>
auto onWorker(Storage storage, QString root, std::chrono::milliseconds bound, Work work)
    -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using T = std::invoke_result_t<Work &>;
    auto outcome = std::make_shared<WorkOutcome<T>>();
    std::function<void()> body = [work = std::move(work), outcome]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                work();
            else
                outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    };
    return workResult<T>(runOnRoot(storage, std::move(root), bound, std::move(body)), std::move(outcome));
}

// work on a local-file worker, bounded by kLocalStallBound on root.
template<typename Work>
auto onLocalWorker(QString root, Work work)
{
    return onWorker(Storage::local, std::move(root), kLocalStallBound, std::move(work));
}

} // namespace quorvix::storage_work
