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
#include "services/storage_work.h"

namespace quorvix::mtp_detail {

// Writes "[MTP/WPD] <message>" to the startup log.
void log(const QString &message);

// The text form of a JSON value as the transport shows it (a string as it is).
QString jsonText(const QJsonValue &value);
// True only for the JSON value true.
inline bool isTrue(const QJsonValue &value) { return value.isBool() && value.toBool(); }

// The local file helpers (staging folders, replacing writes).
using namespace local_files;

// One root's check in a device scan.
inline constexpr std::chrono::milliseconds kMountScanBound{10000};
// A file step that moves no byte for this long has stopped.
inline constexpr std::chrono::milliseconds kMountStallBound{30000};
// kMountStallBound, or what a test set in its place.
std::chrono::milliseconds mountStallBound();
// Tests: a shorter stall bound for the file steps; absent restores kMountStallBound.
void setMountStallBoundForTests(std::optional<std::chrono::milliseconds> bound);

// work's result on the event loop, run on the root's turn and bounded by its progress
// (storage_work::onWorker).
template<typename Work>
auto onMountWorker(QString root, std::chrono::milliseconds bound, Work work)
{
    return storage_work::onWorker(storage_work::Storage::mounted, std::move(root), bound, std::move(work));
}

inline void setMountWorkHookForTests(storage_work::WorkHook hook)
{
    storage_work::setWorkHookForTests(std::move(hook));
}
inline void resetMountRootsForTests()
{
    storage_work::resetRootsForTests(storage_work::Storage::mounted);
}

} // namespace quorvix::mtp_detail
