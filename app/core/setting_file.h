#pragma once

#include <QString>
#include <QCoro/QCoroTask>

#include <optional>

namespace quorvix {

// The small text files that hold one setting or counter each.

// The file's UTF-8 text as stored; absent when it is missing or cannot be read.
QCoro::Task<std::optional<QString>> readSettingText(QString path);

// Replaces the file's content atomically, creating its parent folders. Writes to one
// file run one after the other in the order asked, so the file ends holding the last
// text. False when the write failed.
QCoro::Task<bool> writeSettingText(QString path, QString text);

} // namespace quorvix
