#pragma once

// Helpers shared by the two halves of MtpTransport (discovery/runner and file operations).

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "services/local_files.h"

namespace quorvix::mtp_detail {

// Writes "[MTP/WPD] <message>" to the startup log.
void log(const QString &message);

// The text form of a JSON value as the transport shows it (a string as it is).
QString jsonText(const QJsonValue &value);
// True only for the JSON value true.
inline bool isTrue(const QJsonValue &value) { return value.isBool() && value.toBool(); }

// The local file helpers (staging folders, replacing writes).
using namespace local_files;

// Mounted storage answers at the pace of its link (on gvfs every stat is a USB round trip)
// and may hang outright: a phone that locked or lost its link, a share that stopped
// answering. Its file work runs on workers of its own, never on the UI thread, one piece
// at a time per root, so a hung root holds at most one worker; the pool is never
// destroyed, so a worker stuck in a dead mount cannot hold up the exit.
QThreadPool &mountWorkers();

// One root's check in a device scan.
inline constexpr std::chrono::milliseconds kMountScanBound{10000};
// A file step that moves no byte for this long has stopped.
inline constexpr std::chrono::milliseconds kMountStallBound{30000};
// kMountStallBound, or what a test set in its place.
std::chrono::milliseconds mountStallBound();
// Tests: a shorter stall bound for the file steps; absent restores kMountStallBound.
void setMountStallBoundForTests(std::optional<std::chrono::milliseconds> bound);

// "Mounted storage not answering: <root>".
QString notAnsweringMessage(const QString &root);

// Runs body on a mount worker once every earlier piece of work on root has returned.
// Completes when body returned; fails with the DeviceStateError of notAnsweringMessage when
// body moved no byte (local_files::noteProgress) for bound, and at once while an earlier
// piece of work on root is in that state. The root is logged once when it stops answering
// and answers again when the stuck work returns; until then body runs on, and when it next
// tells of progress it is stopped, its result dropped.
QCoro::Task<> runOnMountRoot(QString root, std::chrono::milliseconds bound, std::function<void()> body);

// Tests: called on the worker as a piece of work on root starts (bytes -1) and whenever it
// tells of progress; the hook may block, as a hung mount does.
using MountWorkHook = std::function<void(const QString &root, qint64 bytes)>;
void setMountWorkHookForTests(MountWorkHook hook);
// Tests: forgets every root (call only while no mount work is under way).
void resetMountRootsForTests();

template<typename T>
struct MountWorkOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<T> mountWorkResult(QCoro::Task<> running, std::shared_ptr<MountWorkOutcome<T>> outcome)
{
    co_await std::move(running);
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}

// work's result (or its failure rethrown) on the event loop, run as runOnMountRoot runs
// body. work must touch no state of the event loop's thread. (Not a coroutine itself: the
// work is handed on before anything is awaited.) Name the task before awaiting it: GCC 12
// may destroy a closure that is a temporary of the awaited expression twice.
template<typename Work>
auto onMountWorker(QString root, std::chrono::milliseconds bound, Work work)
    -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using T = std::invoke_result_t<Work &>;
    auto outcome = std::make_shared<MountWorkOutcome<T>>();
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
    return mountWorkResult<T>(runOnMountRoot(std::move(root), bound, std::move(body)), std::move(outcome));
}

} // namespace quorvix::mtp_detail
