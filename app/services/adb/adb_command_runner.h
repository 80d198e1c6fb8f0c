#pragma once

#include "core/platform.h"
#include "core/process_runner.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <optional>

namespace quorvix {

// What one adb command gave. Commands that cannot run, time out or find no adb come back
// as results (exit code 127 or 124), never as errors.
struct AdbCommandResult {
    int exitCode = 0;
    // Standard output as text; empty when binary output was asked for.
    QString stdoutText;
    // Standard output as bytes; only filled when binary output was asked for.
    QByteArray stdoutBytes;
    QString stderrText;
    // The run was stopped because no output came for its progress bound (exit code 124).
    bool stalled = false;
};

// The bounds of one adb run: its output may not pass maxBytes; it fails when no byte comes
// for progressTimeout, or when it lasts past timeout (each zero: not bounded so).
struct AdbByteReadBounds {
    qint64 maxBytes = 0;
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds progressTimeout{0};
};

namespace adb_timing {
using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds commandTimeout = 12s;
inline constexpr std::chrono::milliseconds killDelay = 300ms;
inline constexpr std::chrono::milliseconds daemonRetryDelay = 900ms;
inline constexpr std::chrono::milliseconds idleShutdown = 20s;
inline constexpr std::chrono::milliseconds idleShutdownAdbSelected = 120s;
// kill-server and the where/which lookup: a hung tool must not block the exit or the first refresh.
inline constexpr std::chrono::milliseconds auxiliaryTimeout = 5s;
// How long a shutdown waits for running commands to end before it gives up and leaves the
// server running; shorter than the exit's own bound, so the kill-server still fits in.
inline constexpr std::chrono::milliseconds shutdownDrainLimit = 4s;
inline constexpr qint64 minBytesPerSecond = kSlowestLinkBytesPerSecond;
constexpr std::chrono::milliseconds transferTimeout(qint64 bytes)
{
    return transferBound(commandTimeout, bytes);
}
} // namespace adb_timing

// The places adb is looked for before the system's where/which lookup, in order. Candidates
// built from an environment variable are left out when it is unset or empty.
QStringList adbLocatorCandidates(const PlatformContext &platform);

// True when a failed command looks like it met an adb daemon that is still starting.
bool shouldRetryAfterDaemonWake(const AdbCommandResult &result);

// The one runner of adb commands and the adb server's shutdown. Its state is per process.
//
// The server is never stopped under a running command: a shutdown waits for the commands in
// flight (at most shutdownDrainLimit, then it leaves the server alone), commands started
// meanwhile wait until the stop is over, and overlapping shutdowns share one stop.
class AdbCommandRunner {
public:
    static QCoro::Task<AdbCommandResult> runAdb(QStringList arguments, bool binaryStdout = false);
    // A run with binary output within the bounds. Its output so far is kept when it fails
    // (time-out, no progress, cap passed: exit code 124, 124 and 125).
    static QCoro::Task<AdbCommandResult> runAdbBytes(QStringList arguments, AdbByteReadBounds bounds);
    // A run with text output within the bounds; when it fails so, its output so far is kept
    // as bytes.
    static QCoro::Task<AdbCommandResult> runAdbWithin(QStringList arguments, AdbByteReadBounds bounds);
    // Raises a ProcessError for a non-zero exit code: the trimmed standard error (or
    // "ADB command failed"), then the hint on its own line when one is given.
    // The bytes of a byte read are never part of the message: it names the command and how
    // many bytes came.
    static void throwIfFailed(const AdbCommandResult &result, const QStringList &arguments,
                              const QString &mtpHint = {});
    // The message throwIfFailed gives a failed result, without the hint.
    static QString failureText(const AdbCommandResult &result, const QStringList &arguments);

    static void setSelectedDeviceUsesAdb(bool flag);
    static QCoro::Task<> shutdownServerIfRunning();
    static QCoro::Task<> shutdownServerIfIdle();

    // Introspection and hooks for tests.
    static int activeCommandCount();
    static bool selectedDeviceUsesAdb();
    static std::optional<QString> resolvedAdbExecutable();
    static std::optional<QString> lastAdbCandidate();
    static bool idleShutdownPending();
    // A stop of the server is under way (waiting for commands or running kill-server).
    static bool shutdownInProgress();
    // Forgets every piece of state and cancels the idle timer; the platform override is kept
    // until it is replaced (absent: the running process's platform).
    static void resetForTests();
    static void setPlatformForTests(std::optional<PlatformContext> platform);

private:
    static QCoro::Task<AdbCommandResult> runAdbCounted(QStringList arguments, bool binaryStdout,
                                                       std::optional<AdbByteReadBounds> bounds);
};

} // namespace quorvix
