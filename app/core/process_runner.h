#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <optional>

namespace quorvix {

// The slowest link a run that moves a file's bytes is given time for, on top of its command
// bound: slow is not hung, and a run that stops moving still ends within the bound.
inline constexpr qint64 kSlowestLinkBytesPerSecond = 1024 * 1024;
// A size a device lists is only its word: past this (over an hour at the slowest link, far
// beyond any file the program moves) the bound grows no more, so it stays finite and positive.
inline constexpr qint64 kTransferBoundMaxBytes = 4ll * 1024 * 1024 * 1024;
constexpr std::chrono::milliseconds transferBound(std::chrono::milliseconds commandBound, qint64 bytes)
{
    const qint64 counted = std::clamp<qint64>(bytes, 0, kTransferBoundMaxBytes);
    return commandBound + std::chrono::milliseconds(counted * 1000 / kSlowestLinkBytesPerSecond);
}

// One child process to run. The program is started directly (never through a shell)
// with the argument vector as given.
struct ProcessRequest {
    QString program;
    QStringList arguments;
    // Zero means no time-out.
    std::chrono::milliseconds timeout{0};
    // After a time-out the child is asked to terminate and killed this much later.
    std::chrono::milliseconds killDelay{250};
    QString workingDirectory;
    // Absent: the child inherits this process's environment (PATH extended by pathPrefix).
    std::optional<QProcessEnvironment> environment;
    // Folders put in front of PATH (also used to find a program given by bare name).
    QStringList pathPrefix;
    // Written to the child's standard input, which is then closed.
    QByteArray stdinData;
    // Zero: no cap. A child whose standard output passes this many bytes is killed; the
    // result keeps the bytes up to the cap and says outputCapped.
    qint64 maxStdoutBytes = 0;
    // Zero: none. A child that writes no standard output for this long is stopped as on a
    // time-out (timedOut and stalled); it is checked at this interval, so the stop comes
    // after one to two of them.
    std::chrono::milliseconds progressTimeout{0};
};

struct ProcessResult {
    // False when the program could not be started; errorString says why.
    bool started = false;
    bool timedOut = false;
    // The time-out was the progress bound: no output came for progressTimeout.
    bool stalled = false;
    // Standard output passed maxStdoutBytes and the child was killed.
    bool outputCapped = false;
    // True when the child ended by a signal or crashed (exitCode is then meaningless).
    bool crashed = false;
    int exitCode = -1;
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
    QString errorString;

    // Strict UTF-8 decoding: absent when the bytes are not valid UTF-8.
    std::optional<QString> stdoutText() const;
    std::optional<QString> stderrText() const;
    // Lenient decoding (invalid sequences replaced), for logs.
    QString stderrLossy() const;
};

// Strict UTF-8 decoding of bytes; absent on any invalid sequence.
std::optional<QString> decodeUtf8Strict(const QByteArray &bytes);

// Resolves a bare program name against PATH with the given prefix folders first;
// a name that contains a directory separator is returned unchanged. Returns the bare
// name when nothing is found, so that the start fails with the system's error.
QString resolveProgram(const QString &program, const QStringList &pathPrefix,
                       const QProcessEnvironment &environment);

// Runs a child process to its end without blocking the event loop. The child is started and
// watched on the one process thread; the time-out runs on the caller's clock, and the task
// completes on the caller's thread, which needs a running event loop. When the application ends
// first, the child is killed and the task throws AbandonedError, as it does once the application
// has ended.
QCoro::Task<ProcessResult> runProcess(ProcessRequest request);

} // namespace quorvix
