#pragma once

#include <QString>

#include <functional>

namespace quorvix {

// The debug output: one line on the process's standard output, flushed at once so that
// it interleaves with the output of child processes and of Qt.
void writeDebugLine(const QString &line);

// Tests: the lines go to sink instead; an empty function restores standard output.
void setDebugOutputForTests(std::function<void(const QString &line)> sink);

} // namespace quorvix
