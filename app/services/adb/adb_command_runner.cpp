/*
 * Runs adb commands as coroutines and stops the adb server, with all state in one process-wide
 * RunnerState reached through state(). A command first waits out any stop under way and raises
 * activeCommandCount. It then resolves the executable (a cached path, else the candidate list,
 * else the system lookup), runs it within a time-out and optional byte bounds, and retries once
 * when the output looks like a daemon that is still starting. On finishing it lowers the count,
 * rearms the idle timer and wakes waiting stops. Stops come from the idle timer or the explicit
 * calls, share one SharedFuture, wait at most shutdownDrainLimit for commands to drain, and are
 * skipped while another instance runs. A stop then runs kill-server with every known adb path;
 * resetForTests bumps g_resets so stops that are still waiting return without acting.
 */
#include "services/adb/adb_command_runner.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/instance_lock.h"
#include "core/process_runner.h"
#include "core/shared_future.h"
#include "core/with_timeout.h"
#include "services/device_transport.h"
#include "services/startup_diagnostics.h"

#include <QDir>
#include <QFileInfo>

#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

namespace quorvix {

namespace {

// Used as the locator's argument, the last-resort candidate, the program name in ProcessError and
// the default command word in failureText.
const QString kAdbName = QStringLiteral("adb");

// The asset store of the app is the executable's folder (FolderAssetStore), so its tools
// are under asset/native_tools/<platform> beside the executable.
QString nativeToolsFolder(const PlatformContext &platform)
{
    // Every platform that is not Windows gets the "linux" folder.
    return platform.windows ? QStringLiteral("windows") : QStringLiteral("linux");
}

// Names the UI framework's SDK root (whose android-sdk copy holds an adb).
const QStringList kUiSdkRootVariables{QStringLiteral("QUORVIX_UI_SDK_ROOT")};

// Holds every piece of shared state; resetForTests replaces the whole struct except
// platformOverride.
struct RunnerState {
    // Set only by confirmCandidate; once set, every resolve returns it without checking the file
    // again.
    std::optional<QString> resolvedAdbExecutable;
    // The last candidate picked, or "adb" after a search found nothing; shutdownCandidates also
    // tries it.
    std::optional<QString> lastAdbCandidate;
    // Counts commands from the increment in runAdbCounted to commandFinished, which clamps it at
    // zero.
    int activeCommandCount = 0;
    // Selects the 120s idle delay instead of the 20s one.
    bool selectedDeviceUsesAdb = false;
    // Cancelled whenever a command starts or a stop begins, so an idle stop never fires under a
    // command.
    TimerHandle idleShutdownTimer;
    // When set, platform() returns it instead of currentPlatform().
    std::optional<PlatformContext> platformOverride;
    // The stop under way: every shutdown shares it, and commands that start meanwhile wait for it.
    SharedFuture<void> serverStop;
    // Stops waiting for the running commands to end.
    std::vector<std::coroutine_handle<>> drainWaiters;
};

// A function-local static, created on first use and shared by every coroutine in the process.
RunnerState &state()
{
    static RunnerState s;
    return s;
}

// Counts resetForTests calls: a stop that was waiting across one does nothing.
int g_resets = 0;

PlatformContext platform()
{
    return state().platformOverride ? *state().platformOverride : currentPlatform();
}

void adbLog(const QString &message)
{
    StartupDiagnostics::instance().log(message);
}

// A bare name counts as existing when a file of that name lies in the current directory.
// Elsewhere than on Windows a bare name would be looked up on PATH, so the file found in
// the current directory is named by its full path.
std::optional<QString> existingExecutable(const QString &candidate, const PlatformContext &ctx)
{
    // An empty candidate never counts as existing.
    if (candidate.isEmpty())
        return std::nullopt;
    // A name without either slash is bare; "adb" is bare, while "C:\sdk\adb.exe" and "./adb" are
    // not.
    const bool bare = !candidate.contains(QLatin1Char('/')) && !candidate.contains(QLatin1Char('\\'));
    if (bare) {
        const QFileInfo info(QDir(QDir::fromNativeSeparators(ctx.currentDir)).filePath(candidate));
        if (!info.isFile())
            return std::nullopt;
        // For example, with currentDir "/home/u" and candidate "adb", Windows gets "adb" back and
        // other platforms get "/home/u/adb".
        return ctx.windows ? candidate : info.absoluteFilePath();
    }
    // A path is checked with forward slashes but returned in its original form.
    if (!QFileInfo(QDir::fromNativeSeparators(candidate)).isFile())
        return std::nullopt;
    return candidate;
}

// Step 2 of the locator: the chosen candidate becomes the executable for good.
QString confirmCandidate(const QString &path)
{
    adbLog(QStringLiteral("[ADB] using direct Windows adb path (no managed copy): %1").arg(path));
    // From here on resolveAdbExecutable returns this path at once.
    state().resolvedAdbExecutable = path;
    return path;
}

// Runs the platform's locator command with "adb", bounded by auxiliaryTimeout, and returns the
// first listed line that is an existing file.
QCoro::Task<std::optional<QString>> locateWithSystemLookup(PlatformContext ctx)
{
    const QString locator = ctx.locatorCommand();
    adbLog(QStringLiteral("[ADB] run: %1 %2").arg(locator, kAdbName));
    try {
        ProcessRequest request{locator, {kAdbName}};
        request.timeout = adb_timing::auxiliaryTimeout;
        request.killDelay = adb_timing::killDelay;
        request.environment = ctx.environment;
        const ProcessResult result = co_await runProcess(request);
        // A failed start, time-out, crash or non-zero exit all mean not found.
        if (!result.started || result.timedOut || result.crashed || result.exitCode != 0)
            co_return std::nullopt;
        // The locator may list several matches, one per line; trimming also drops the '\r' of CRLF
        // output.
        const QStringList lines = QString::fromUtf8(result.stdoutBytes).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            const QString path = line.trimmed();
            if (!path.isEmpty() && QFileInfo(QDir::fromNativeSeparators(path)).isFile())
                co_return path;
        }
    } catch (...) {
        // The lookup is a convenience; the fallback below covers every failure.
    }
    co_return std::nullopt;
}

// Absent means "not found" for this one command.
QCoro::Task<std::optional<QString>> resolveAdbExecutable()
{
    // QCoro 0.8 moves from an lvalue given to co_return: return copies of the state.
    auto &s = state();
    // A copy is returned so the cached value survives QCoro's move.
    if (s.resolvedAdbExecutable)
        co_return QString(*s.resolvedAdbExecutable);
    const PlatformContext ctx = platform();
    // Reached only after a search that found nothing stored "adb". If "adb" now lies in the
    // current directory it is confirmed; otherwise the bare name is returned without a new search.
    if (s.lastAdbCandidate) {
        if (const auto existing = existingExecutable(*s.lastAdbCandidate, ctx))
            co_return confirmCandidate(*existing);
        co_return QString(*s.lastAdbCandidate);
    }
    // Candidates are tried in adbLocatorCandidates order, and the first existing one wins.
    for (const QString &candidate : adbLocatorCandidates(ctx)) {
        if (!existingExecutable(candidate, ctx))
            continue;
        s.lastAdbCandidate = candidate;
        adbLog(QStringLiteral("[ADB] resolved candidate: %1").arg(candidate));
        co_return confirmCandidate(candidate);
    }
    // Reached only when no candidate exists; the system lookup is the last search.
    const std::optional<QString> located = co_await locateWithSystemLookup(ctx);
    if (located) {
        state().lastAdbCandidate = *located;
        adbLog(QStringLiteral("[ADB] locator resolved: %1").arg(*located));
        co_return confirmCandidate(*located);
    }
    // Storing "adb" makes every later call take the branch above instead of searching again, so
    // only this command reports the executable as unresolved.
    state().lastAdbCandidate = kAdbName;
    adbLog(QStringLiteral("[ADB] fallback executable: %1").arg(kAdbName));
    co_return std::nullopt;
}

// Joins with spaces and no quoting; the result appears only in logs and messages.
QString commandLine(const QString &executable, const QStringList &arguments)
{
    return executable + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
}

// Exit code 127 with the reason as the standard error text.
AdbCommandResult failedToRun(const QString &why)
{
    StartupDiagnostics::instance().logError(QStringLiteral("[ADB] Process.run failed"), why);
    return AdbCommandResult{127, {}, {}, why};
}

// Truncates to whole seconds: 1500ms becomes "1".
QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Absent bounds: the flat command time-out, no cap.
QCoro::Task<AdbCommandResult> runProcessWithTimeout(QString executable, QStringList arguments, bool binaryStdout,
                                                    std::optional<AdbByteReadBounds> bounds = std::nullopt)
{
    ProcessRequest request{executable, arguments};
    // A bounded run uses its own time-out in place of the flat commandTimeout.
    request.timeout = bounds ? bounds->timeout : adb_timing::commandTimeout;
    request.killDelay = adb_timing::killDelay;
    request.environment = platform().environment;
    if (bounds) {
        request.maxStdoutBytes = bounds->maxBytes;
        request.progressTimeout = bounds->progressTimeout;
    }
    ProcessResult result = co_await runProcess(request);
    if (!result.started)
        co_return failedToRun(result.errorString);
    // What a bounded read got before it failed stays with the result: it may confirm files.
    QByteArray kept = bounds ? std::move(result.stdoutBytes) : QByteArray();
    if (result.timedOut) {
        // stalled tells the progress bound from the overall time-out; both give exit code 124.
        const QString what = result.stalled
                                 ? QStringLiteral("ADB command made no progress for %1s: %2")
                                       .arg(seconds(request.progressTimeout), commandLine(executable, arguments))
                                 : QStringLiteral("ADB command timed out after %1s: %2")
                                       .arg(seconds(request.timeout), commandLine(executable, arguments));
        adbLog(QStringLiteral("[ADB] timeout: %1").arg(what));
        const QString collected = result.stderrLossy().trimmed();
        // The standard error collected so far comes first; trimming leaves no stray space when it
        // is empty.
        co_return AdbCommandResult{124, {}, std::move(kept), (collected + QLatin1Char(' ') + what).trimmed(),
                                   result.stalled};
    }
    // Passing the byte cap gives exit code 125, with the partial output kept.
    if (result.outputCapped) {
        const QString what = QStringLiteral("ADB output passed %1 bytes: %2")
                                 .arg(QString::number(request.maxStdoutBytes), commandLine(executable, arguments));
        adbLog(QStringLiteral("[ADB] cap: %1").arg(what));
        co_return AdbCommandResult{125, {}, std::move(kept), what};
    }
    // Puts back the bytes moved out above so the success path still sees them.
    if (bounds)
        result.stdoutBytes = std::move(kept);
    // Standard error that is not valid UTF-8 turns even a successful run into a 127 result.
    const std::optional<QString> stderrText = result.stderrText();
    if (!stderrText)
        co_return failedToRun(QStringLiteral("adb standard error is not valid UTF-8"));
    AdbCommandResult out;
    // A child that died by a signal has no exit code; it must never read as success.
    out.exitCode = result.crashed && result.exitCode == 0 ? -1 : result.exitCode;
    out.stderrText = *stderrText;
    if (binaryStdout) {
        out.stdoutBytes = result.stdoutBytes;
    } else {
        const std::optional<QString> stdoutText = result.stdoutText();
        if (!stdoutText)
            co_return failedToRun(QStringLiteral("adb standard output is not valid UTF-8"));
        out.stdoutText = *stdoutText;
    }
    co_return out;
}

// Declared early because the idle timer below starts a stop.
QCoro::Task<> stopServer(QString reason);

// Does nothing while a command runs; otherwise it replaces any armed timer with a fresh one.
void scheduleIdleShutdownIfNeeded()
{
    auto &s = state();
    if (s.activeCommandCount >= 1)
        return;
    s.idleShutdownTimer.cancel();
    const auto delay = s.selectedDeviceUsesAdb ? adb_timing::idleShutdownAdbSelected : adb_timing::idleShutdown;
    s.idleShutdownTimer = Clock::instance().startTimer(delay, [] {
        // Checks the count again when the timer fires, since a command may have started; the stop
        // runs detached from the timer.
        if (state().activeCommandCount < 1)
            startDetached(stopServer(QStringLiteral("idle")), QStringLiteral("[ADB] idle shutdown failed"));
    });
}

// Collects the resolved path, the last candidate and executableDir/platform-tools/adb, skipping
// empty and duplicate entries, so a resolved path equal to the last candidate appears once.
QStringList shutdownCandidates(const PlatformContext &ctx)
{
    const auto &s = state();
    QStringList candidates;
    const auto add = [&candidates](const QString &path) {
        if (!path.isEmpty() && !candidates.contains(path))
            candidates << path;
    };
    if (s.resolvedAdbExecutable)
        add(*s.resolvedAdbExecutable);
    if (s.lastAdbCandidate)
        add(*s.lastAdbCandidate);
    add(ctx.join({ctx.executableDir, QStringLiteral("platform-tools"), ctx.executableName(kAdbName)}));
    return candidates;
}

// A failed start or a time-out throws GenericError; a non-zero exit of kill-server is only logged.
QCoro::Task<> killServerWith(QString reason, QString path, QString program, PlatformContext ctx)
{
    adbLog(QStringLiteral("[ADB] shutdown(%1): %2 kill-server").arg(reason, path));
    ProcessRequest request{program, {QStringLiteral("kill-server")}};
    request.timeout = adb_timing::auxiliaryTimeout;
    request.killDelay = adb_timing::killDelay;
    request.environment = ctx.environment;
    const ProcessResult result = co_await runProcess(request);
    if (!result.started)
        throw GenericError(result.errorString);
    if (result.timedOut)
        throw GenericError(QStringLiteral("kill-server timed out after %1s")
                               .arg(std::chrono::duration_cast<std::chrono::seconds>(adb_timing::auxiliaryTimeout).count()));
    adbLog(QStringLiteral("[ADB] shutdown(%1) exit=%2 stderr=%3")
               .arg(reason, QString::number(result.exitCode), result.stderrLossy().trimmed()));
}

// Sends kill-server through every existing candidate, not only the first; a failure with one path
// is logged and the next is tried.
QCoro::Task<> killServer(QString reason)
{
    const PlatformContext ctx = platform();
    const QStringList candidates = shutdownCandidates(ctx);
    for (const QString &path : candidates) {
        const std::optional<QString> program = existingExecutable(path, ctx);
        if (!program)
            continue;
        try {
            co_await killServerWith(reason, path, *program, ctx);
        } catch (...) {
            StartupDiagnostics::instance().logError(QStringLiteral("[ADB] shutdown failed for %1").arg(path),
                                                    currentErrorText());
        }
    }
}

// Resumes once no command runs.
struct NoCommandRuns {
    // Ready at once when no command runs, so the waiter never suspends.
    bool await_ready() const noexcept { return state().activeCommandCount < 1; }
    // The handle is resumed by wakeDrainWaiters or resetForTests.
    void await_suspend(std::coroutine_handle<> handle) { state().drainWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

// Wraps the wait in a task so waitAtMost can bound it; the caller reads an absent result as the
// limit passing.
QCoro::Task<bool> untilNoCommandRuns()
{
    co_await NoCommandRuns{};
    co_return true;
}

void wakeDrainWaiters()
{
    // A resumed waiter may register others: resume from a copy.
    const auto waiters = std::exchange(state().drainWaiters, {});
    for (auto handle : waiters)
        handle.resume();
}

QCoro::Task<> stopServerWhenNoCommandRuns(QString reason)
{
    // Snapshot of the reset count, compared again after the wait.
    const int resets = g_resets;
    if (state().activeCommandCount >= 1) {
        adbLog(QStringLiteral("[ADB] shutdown(%1) waiting for %2 running command(s)")
                   .arg(reason, QString::number(state().activeCommandCount)));
        const std::optional<bool> drained = co_await waitAtMost(untilNoCommandRuns(), adb_timing::shutdownDrainLimit);
        // A reset happened during the wait, so this stop returns without killing anything.
        if (resets != g_resets)
            co_return;
        if (!drained) {
            adbLog(QStringLiteral("[ADB] shutdown(%1) skipped: %2 command(s) still running")
                       .arg(reason, QString::number(state().activeCommandCount)));
            co_return;
        }
    }
    // The commands that just ended armed the idle stop: this one stands in for it.
    state().idleShutdownTimer.cancel();
    // The server is shared by every adb client of the user: another window's commands run on it.
    const std::optional<QList<qint64>> others = InstanceLock::otherRunningInstances();
    // An unknown instance list (absent) does not block the kill; only a non-empty list does.
    if (others && !others->isEmpty()) {
        QStringList pids;
        for (const qint64 pid : *others)
            pids << QString::number(pid);
        adbLog(QStringLiteral("[ADB] shutdown(%1) skipped: another instance uses the server (pid %2)")
                   .arg(reason, pids.join(QStringLiteral(", "))));
        co_return;
    }
    co_await killServer(reason);
}

QCoro::Task<> stopServer(QString reason)
{
    auto &s = state();
    // Joins a stop under way; a new one starts only when there is none or the last has finished,
    // and a joined stop keeps the first caller's reason.
    if (!s.serverStop.isValid() || s.serverStop.isDone())
        s.serverStop = SharedFuture<void>::start(stopServerWhenNoCommandRuns(reason));
    // Awaits a local copy, so replacing serverStop during the wait does not affect this waiter.
    const SharedFuture<void> stop = s.serverStop;
    co_await stop.wait();
}

// Resolves adb, runs the command and retries it once after daemonRetryDelay when
// shouldRetryAfterDaemonWake says so; the retry's result is returned whatever it is.
QCoro::Task<AdbCommandResult> runCounted(QStringList arguments, bool binaryStdout,
                                         std::optional<AdbByteReadBounds> bounds = std::nullopt)
{
    const std::optional<QString> executable = co_await resolveAdbExecutable();
    if (!executable) {
        adbLog(QStringLiteral("[ADB] skip run: executable unresolved"));
        // Exit code 127, as for a process that could not start.
        co_return AdbCommandResult{127, {}, {}, QStringLiteral("adb executable unresolved")};
    }
    adbLog(QStringLiteral("[ADB] run: %1").arg(commandLine(*executable, arguments)));
    AdbCommandResult result = co_await runProcessWithTimeout(*executable, arguments, binaryStdout, bounds);
    adbLog(QStringLiteral("[ADB] exit=%1 stderr=%2").arg(QString::number(result.exitCode), result.stderrText.trimmed()));
    if (!shouldRetryAfterDaemonWake(result))
        co_return result;
    adbLog(QStringLiteral("[ADB] retry after daemon wake: %1").arg(commandLine(*executable, arguments)));
    co_await Clock::instance().sleep(adb_timing::daemonRetryDelay);
    AdbCommandResult retried = co_await runProcessWithTimeout(*executable, arguments, binaryStdout, bounds);
    adbLog(QStringLiteral("[ADB] retry exit=%1 stderr=%2").arg(QString::number(retried.exitCode), retried.stderrText.trimmed()));
    co_return retried;
}

// Arms the idle timer before waking the drain waiters, so a stop that resumes can cancel it.
void commandFinished()
{
    auto &s = state();
    // The clamp keeps the count at zero or above if finishes ever outnumber starts.
    s.activeCommandCount = std::max(0, s.activeCommandCount - 1);
    scheduleIdleShutdownIfNeeded();
    if (s.activeCommandCount < 1)
        wakeDrainWaiters();
}

} // namespace

// Candidates come in this order: executableDir/platform-tools, asset/native_tools under
// executableDir and then currentDir, ANDROID_SDK_ROOT, ANDROID_HOME, then the user SDK folders,
// then the UI SDK copy. Duplicates are kept, since USERPROFILE and LOCALAPPDATA may name the same
// folder.
QStringList adbLocatorCandidates(const PlatformContext &ctx)
{
    const QString adb = ctx.executableName(kAdbName);
    const QString platformTools = QStringLiteral("platform-tools");
    const QString tools = nativeToolsFolder(ctx);
    QStringList out;
    const auto fromEnv = [&](const QString &variable, const QStringList &rest) {
        const QString root = ctx.env(variable);
        if (!root.isEmpty())
            out << ctx.join(QStringList{root} + rest);
    };
    out << ctx.join({ctx.executableDir, platformTools, adb});
    for (const QString &root : {ctx.executableDir, ctx.currentDir})
        out << ctx.join({root, QStringLiteral("asset"), QStringLiteral("native_tools"), tools, adb});
    fromEnv(QStringLiteral("ANDROID_SDK_ROOT"), {platformTools, adb});
    fromEnv(QStringLiteral("ANDROID_HOME"), {platformTools, adb});
    if (ctx.windows) {
        fromEnv(QStringLiteral("USERPROFILE"),
                {QStringLiteral("AppData"), QStringLiteral("Local"), QStringLiteral("Android"), QStringLiteral("Sdk"),
                 platformTools, adb});
        fromEnv(QStringLiteral("LOCALAPPDATA"), {QStringLiteral("Android"), QStringLiteral("Sdk"), platformTools, adb});
    } else {
        // Android Studio's default SDK folder; there is no local-application-data analogue.
        fromEnv(QStringLiteral("HOME"), {QStringLiteral("Android"), QStringLiteral("Sdk"), platformTools, adb});
    }
    // Only the first variable in kUiSdkRootVariables that is set contributes a candidate.
    for (const QString &variable : kUiSdkRootVariables) {
        if (ctx.env(variable).isEmpty())
            continue;
        fromEnv(variable, {QStringLiteral("bin"), QStringLiteral("cache"), QStringLiteral("artifacts"),
                           QStringLiteral("android-sdk"), platformTools, adb});
        break;
    }
    return out;
}

bool shouldRetryAfterDaemonWake(const AdbCommandResult &result)
{
    // A command that succeeded is never retried.
    if (result.exitCode == 0)
        return false;
    // Of a byte read only the end is looked at: it may be many megabytes of a file.
    const QString stdoutText =
        result.stdoutBytes.isEmpty() ? result.stdoutText : QString::fromUtf8(result.stdoutBytes.right(4096));
    // Lower-cased, so the phrases match in any case anywhere in standard output or standard error.
    const QString text = (stdoutText + QLatin1Char('\n') + result.stderrText).toLower();
    static const char *const phrases[] = {"daemon not running",          "starting it now",
                                          "cannot connect to daemon",    "failed to connect to daemon",
                                          "adb server didn't ack",       "cannot connect to daemon at"};
    for (const char *phrase : phrases)
        if (text.contains(QLatin1String(phrase)))
            return true;
    return false;
}

QCoro::Task<AdbCommandResult> AdbCommandRunner::runAdb(QStringList arguments, bool binaryStdout)
{
    // An unbounded run: the flat commandTimeout and no output cap.
    AdbCommandResult result = co_await runAdbCounted(std::move(arguments), binaryStdout, std::nullopt);
    co_return result;
}

QCoro::Task<AdbCommandResult> AdbCommandRunner::runAdbBytes(QStringList arguments, AdbByteReadBounds bounds)
{
    AdbCommandResult result = co_await runAdbCounted(std::move(arguments), true, bounds);
    co_return result;
}

QCoro::Task<AdbCommandResult> AdbCommandRunner::runAdbWithin(QStringList arguments, AdbByteReadBounds bounds)
{
    AdbCommandResult result = co_await runAdbCounted(std::move(arguments), false, bounds);
    co_return result;
}

// Every public run goes through this, which keeps the count and the stop logic in one place.
QCoro::Task<AdbCommandResult> AdbCommandRunner::runAdbCounted(QStringList arguments, bool binaryStdout,
                                                              std::optional<AdbByteReadBounds> bounds)
{
    // Not under a stopping server: wait until the stop is over; the command then starts a new one.
    while (state().serverStop.isValid() && !state().serverStop.isDone()) {
        const SharedFuture<void> stop = state().serverStop;
        co_await stop.wait();
    }
    state().idleShutdownTimer.cancel();
    // Counted before the first await in runCounted, so a stop that begins now waits for this
    // command.
    state().activeCommandCount += 1;
    try {
        AdbCommandResult result = co_await runCounted(arguments, binaryStdout, bounds);
        commandFinished();
        co_return result;
    } catch (...) {
        // The count also falls when the run throws; otherwise drain waiters would wait for the
        // full limit.
        commandFinished();
        throw;
    }
}

// Uses standard error first, then a byte count for a binary read, then the last 1000 characters of
// text output, then a generic text.
QString AdbCommandRunner::failureText(const AdbCommandResult &result, const QStringList &arguments)
{
    QString message = result.stderrText.trimmed();
    if (!message.isEmpty())
        return message;
    if (!result.stdoutBytes.isEmpty()) {
        // The command word follows "-s <serial>".
        const qsizetype word = arguments.value(0) == QLatin1String("-s") ? 2 : 0;
        return QStringLiteral("ADB %1 failed after %2 bytes of output")
            .arg(arguments.value(word, kAdbName), QString::number(result.stdoutBytes.size()));
    }
    // Debian's adb 29 prints its own errors ("adb: error: ...") on standard output.
    message = result.stdoutText.trimmed().right(1000);
    return message.isEmpty() ? QStringLiteral("ADB command failed") : message;
}

void AdbCommandRunner::throwIfFailed(const AdbCommandResult &result, const QStringList &arguments,
                                     const QString &mtpHint)
{
    // The 124, 125 and 127 results therefore throw like any other failure.
    if (result.exitCode == 0)
        return;
    QString message = failureText(result, arguments);
    if (!mtpHint.isEmpty())
        message += QLatin1Char('\n') + mtpHint;
    throw ProcessError(kAdbName, arguments, message, result.exitCode);
}

void AdbCommandRunner::setSelectedDeviceUsesAdb(bool flag)
{
    auto &s = state();
    // An unchanged flag does nothing; otherwise the timer is rearmed only when idle, so the new
    // delay applies right away.
    if (flag == s.selectedDeviceUsesAdb)
        return;
    s.selectedDeviceUsesAdb = flag;
    if (s.activeCommandCount < 1) {
        s.idleShutdownTimer.cancel();
        scheduleIdleShutdownIfNeeded();
    }
}

// Waits for running commands, up to shutdownDrainLimit, instead of returning.
QCoro::Task<> AdbCommandRunner::shutdownServerIfRunning()
{
    state().idleShutdownTimer.cancel();
    co_await stopServer(QStringLiteral("explicit"));
}

QCoro::Task<> AdbCommandRunner::shutdownServerIfIdle()
{
    // Returns at once when a command runs, so it neither waits nor stops.
    if (state().activeCommandCount >= 1)
        co_return;
    state().idleShutdownTimer.cancel();
    co_await stopServer(QStringLiteral("idle-immediate"));
}

int AdbCommandRunner::activeCommandCount()
{
    return state().activeCommandCount;
}

bool AdbCommandRunner::selectedDeviceUsesAdb()
{
    return state().selectedDeviceUsesAdb;
}

std::optional<QString> AdbCommandRunner::resolvedAdbExecutable()
{
    return state().resolvedAdbExecutable;
}

std::optional<QString> AdbCommandRunner::lastAdbCandidate()
{
    return state().lastAdbCandidate;
}

bool AdbCommandRunner::idleShutdownPending()
{
    return state().idleShutdownTimer.isActive();
}

bool AdbCommandRunner::shutdownInProgress()
{
    return state().serverStop.isValid() && !state().serverStop.isDone();
}

// The drain waiters are resumed only after g_resets is bumped and the state replaced, so their
// stops see the changed count and return.
void AdbCommandRunner::resetForTests()
{
    auto &s = state();
    s.idleShutdownTimer.cancel();
    auto keep = std::move(s.platformOverride);
    const auto waiters = std::exchange(s.drainWaiters, {});
    ++g_resets;
    s = RunnerState{};
    s.platformOverride = std::move(keep);
    // Waiting stops end without stopping anything.
    for (auto handle : waiters)
        handle.resume();
}

void AdbCommandRunner::setPlatformForTests(std::optional<PlatformContext> platform)
{
    state().platformOverride = std::move(platform);
}

} // namespace quorvix
