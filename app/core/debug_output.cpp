/*
 * Sends each debug line to the test sink when one is set; otherwise it writes the line as UTF-8
 * plus a newline to standard output and flushes at once.
 */
#include "core/debug_output.h"

#include <cstdio>

namespace quorvix {

namespace {
std::function<void(const QString &)> &testSink()
{
    static std::function<void(const QString &)> sink;
    return sink;
}
} // namespace

void setDebugOutputForTests(std::function<void(const QString &line)> sink)
{
    testSink() = std::move(sink);
}

void writeDebugLine(const QString &line)
{
    if (const auto &sink = testSink()) {
        sink(line);
        return;
    }
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace quorvix
