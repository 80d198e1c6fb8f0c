#pragma once

#include <QString>

namespace quorvix {

// The debug output: one line on the process's standard output, flushed at once so that
// it interleaves with the output of child processes and of Qt.
void writeDebugLine(const QString &line);

} // namespace quorvix
