#pragma once

// Helpers shared by the two halves of MtpTransport (discovery/runner and file operations).

#include <QByteArray>
#include <QFuture>
#include <QJsonValue>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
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
// and may hang outright: its file work runs here, never on the UI thread. The pool is its
// own, so a hung mount never holds up the workers the rest of the program shares, and it
// is never destroyed, so a worker stuck in a dead mount cannot hold up the exit.
QThreadPool &mountWorkers();

template<typename T>
struct MountWorkOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<T> mountWorkResult(QFuture<MountWorkOutcome<T>> running)
{
    MountWorkOutcome<T> outcome = co_await running;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome.value);
}

// Runs work on a mount worker at once; the task resumes on the event loop with its result,
// or its failure rethrown. work must touch no state of the event loop's thread. (Not a
// coroutine itself: the work is handed to the worker before anything is awaited.) Name the
// task before awaiting it: GCC 12 may destroy a closure that is a temporary of the awaited
// expression twice.
template<typename Work>
auto onMountWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using T = std::invoke_result_t<Work &>;
    QFuture<MountWorkOutcome<T>> running = QtConcurrent::run(&mountWorkers(), [work = std::move(work)]() mutable {
        MountWorkOutcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>)
                work();
            else
                outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    return mountWorkResult<T>(std::move(running));
}

} // namespace quorvix::mtp_detail
