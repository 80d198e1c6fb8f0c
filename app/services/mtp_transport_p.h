#pragma once

// Helpers shared by the two halves of MtpTransport (discovery/runner and file operations).

#include <QByteArray>
#include <QJsonValue>
#include <QString>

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

} // namespace quorvix::mtp_detail
