#pragma once

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace quorvix {

// The small text files that hold one setting, counter or choice each (preferences, the
// transfer counters, the local folder, the language override).

// The most of a setting file that is read; a longer file holds no setting.
inline constexpr qint64 kSettingFileLimit = 4 * 1024;

// The file's bytes; absent unless it is a regular file (a FIFO, device or folder is never
// opened for reading) that can be read and holds at most kSettingFileLimit bytes. Reads at
// most one byte beyond the limit, so it is quick whatever lies at the path.
std::optional<QByteArray> readSettingFile(const QString &path);

// readSettingFile's bytes as UTF-8 text, read on a worker thread.
QCoro::Task<std::optional<QString>> readSettingText(QString path);

// Replaces the file's content atomically, creating its parent folders. All setting writes
// run on one worker thread in the order asked, so a file ends holding the last text.
// Completes with "" when written, else with the reason it was not.
QCoro::Task<QString> writeSettingText(QString path, QString text);

// Waits (blocking, without the event loop) until every setting write asked so far has
// ended, at most `limit`. False when some were still running. For the exit.
bool flushSettingWrites(std::chrono::milliseconds limit);

} // namespace quorvix
