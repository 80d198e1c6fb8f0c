#include "core/process_runner.h"

#include "core/clock.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvix {

std::optional<QString> decodeUtf8Strict(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> ProcessResult::stdoutText() const
{
    return decodeUtf8Strict(stdoutBytes);
}

std::optional<QString> ProcessResult::stderrText() const
{
    return decodeUtf8Strict(stderrBytes);
}

QString ProcessResult::stderrLossy() const
{
    return QString::fromUtf8(stderrBytes);
}

QString resolveProgram(const QString &program, const QStringList &pathPrefix,
                       const QProcessEnvironment &environment)
{
    if (program.isEmpty() || program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')))
        return program;
    QStringList folders = pathPrefix;
    folders += environment.value(QStringLiteral("PATH")).split(QDir::listSeparator(), Qt::SkipEmptyParts);
    const QString found = QStandardPaths::findExecutable(program, folders);
    return found.isEmpty() ? program : found;
}

namespace {

// Caller-thread side of one run; touched only on the caller's thread.
// Counts what a child wrote, for the progress bound; written on the worker, read on the caller.
struct Progress {
    std::atomic<qint64> stdoutBytes{0};
};

struct RunState {
    ProcessResult result;
    bool done = false;
    bool timedOut = false;
    bool stalled = false;
    qint64 bytesAtLastCheck = -1;
    // The child went with the process thread before it reported: the run ends with an error.
    bool abandoned = false;
    // The abandonment arrived as a call to replyTo, which can then only be deleted later.
    bool abandonedByReply = false;
    std::coroutine_handle<> waiter;
    TimerHandle timeoutTimer;
    TimerHandle killTimer;
    TimerHandle progressTimer;
    QThread *callerThread = QThread::currentThread();
    // Receives the result on the caller's thread.
    QObject *replyTo = nullptr;

    void complete(ProcessResult finished);
    void abandon(bool byReply)
    {
        if (done)
            return;
        abandoned = true;
        abandonedByReply = byReply;
        complete({});
    }
};

struct DoneAwaiter {
    std::shared_ptr<RunState> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    void await_resume() const noexcept {}
};

// The one exception to running everything on the event loop's thread: every QProcess lives on
// one long-lived worker thread. Qt starts a child with vfork, which suspends the starting thread
// until the child reaches exec; on a loaded machine each child waits for a CPU first, so a burst
// of starts on the UI thread froze it for tens of milliseconds. Only the QProcess objects live
// there: the request is prepared and the time-outs are decided on the caller's thread (the
// clock's timers fire there), terminate and kill are posted to the worker, and the result comes
// back by a queued call so that the coroutine resumes on the caller's thread.
class ProcessThread {
public:
    // Runs fn on the worker thread, starting the thread on first use; it ends with the application
    // object. False once it has ended.
    static bool post(std::function<void()> fn)
    {
        std::lock_guard lock(s_mutex);
        return postLocked(std::move(fn));
    }

    // As post, for a run whose coroutine waits for its child: should the thread end before the
    // run reports, the run is ended with an error.
    static bool start(const std::shared_ptr<RunState> &state, std::function<void()> fn)
    {
        std::lock_guard lock(s_mutex);
        if (!postLocked(std::move(fn)))
            return false;
        s_waiting.push_back(state);
        return true;
    }

    static void finished(const RunState *state)
    {
        std::lock_guard lock(s_mutex);
        std::erase_if(s_waiting, [state](const std::weak_ptr<RunState> &waiting) {
            const auto locked = waiting.lock();
            return !locked || locked.get() == state;
        });
    }

    // The worker's context object, parent of every QProcess; called on the worker thread.
    static QObject *context()
    {
        std::lock_guard lock(s_mutex);
        return s_context;
    }

private:
    static bool postLocked(std::function<void()> fn)
    {
        if (s_ended)
            return false;
        if (!s_context) {
            s_thread = new QThread();
            s_thread->setObjectName(QStringLiteral("quorvix-processes"));
            s_context = new QObject();
            s_context->moveToThread(s_thread);
            // Children still running when the application ends are killed with their QProcess.
            QObject::connect(s_thread, &QThread::finished, s_context, &QObject::deleteLater);
            s_thread->start();
            qAddPostRoutine(stop);
        }
        QMetaObject::invokeMethod(s_context, std::move(fn), Qt::QueuedConnection);
        return true;
    }

    static void stop()
    {
        QThread *thread = nullptr;
        {
            std::lock_guard lock(s_mutex);
            thread = std::exchange(s_thread, nullptr);
            s_context = nullptr;
            s_ended = true;
        }
        if (thread) {
            thread->quit();
            thread->wait();
            delete thread;
        }
        // Their children went with the thread and will never report: the coroutines still waiting
        // end with an error instead of staying suspended for ever.
        std::vector<std::weak_ptr<RunState>> waiting;
        {
            std::lock_guard lock(s_mutex);
            waiting.swap(s_waiting);
        }
        for (const auto &weak : waiting) {
            const auto state = weak.lock();
            if (!state)
                continue;
            if (state->callerThread == QThread::currentThread())
                state->abandon(false);
            else
                QMetaObject::invokeMethod(state->replyTo, [state] { state->abandon(true); }, Qt::QueuedConnection);
        }
    }

    static inline std::mutex s_mutex;
    static inline QThread *s_thread = nullptr;
    static inline QObject *s_context = nullptr;
    static inline bool s_ended = false;
    static inline std::vector<std::weak_ptr<RunState>> s_waiting;
};

void RunState::complete(ProcessResult finished)
{
    if (done)
        return;
    done = true;
    ProcessThread::finished(this);
    timeoutTimer.cancel();
    killTimer.cancel();
    progressTimer.cancel();
    result = std::move(finished);
    result.timedOut = timedOut;
    result.stalled = stalled;
    // Already inside a queued call on this thread, never inside a QProcess signal.
    if (waiter)
        std::exchange(waiter, nullptr).resume();
}

// What the worker needs to start the child.
struct Launch {
    QString program;
    QStringList arguments;
    QString workingDirectory;
    // Absent: the child inherits this process's environment.
    std::optional<QProcessEnvironment> environment;
    QByteArray stdinData;
    qint64 maxStdoutBytes = 0;
};

// Worker-thread side of one run; touched only on the worker thread.
struct Job {
    QPointer<QProcess> process;
    ProcessResult result;
    bool reported = false;
};

// Hands the result to the caller's thread once, and lets the QProcess go.
void report(const std::shared_ptr<Job> &job, QObject *replyTo, const std::shared_ptr<RunState> &state)
{
    if (job->reported)
        return;
    job->reported = true;
    QMetaObject::invokeMethod(
        replyTo, [state, result = std::move(job->result)]() mutable { state->complete(std::move(result)); },
        Qt::QueuedConnection);
    if (QProcess *process = job->process) {
        if (process->state() != QProcess::NotRunning) {
            // Only reached when the start failed half-way; make sure nothing is left running.
            process->kill();
            process->waitForFinished(1000);
        }
        process->disconnect();
        process->deleteLater();
    }
    job->process = nullptr;
}

// Output beyond the cap is dropped as it comes, and the child is killed at once.
void takeStdout(Job &job, QProcess *process, const QByteArray &chunk, qint64 cap, Progress &progress)
{
    progress.stdoutBytes.fetch_add(chunk.size(), std::memory_order_relaxed);
    if (job.result.outputCapped)
        return;
    if (cap > 0 && job.result.stdoutBytes.size() + chunk.size() > cap) {
        job.result.stdoutBytes += chunk.left(cap - job.result.stdoutBytes.size());
        job.result.outputCapped = true;
        process->kill();
        return;
    }
    job.result.stdoutBytes += chunk;
}

void startOnWorker(Launch launch, const std::shared_ptr<Job> &job, QObject *replyTo,
                   const std::shared_ptr<RunState> &state, const std::shared_ptr<Progress> &progress)
{
    auto *process = new QProcess(ProcessThread::context());
    job->process = process;
    process->setProgram(launch.program);
    process->setArguments(launch.arguments);
    if (launch.environment)
        process->setProcessEnvironment(*launch.environment);
    if (!launch.workingDirectory.isEmpty())
        process->setWorkingDirectory(launch.workingDirectory);

    // Everything is connected before the start.
    const qint64 cap = launch.maxStdoutBytes;
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, job, cap, progress] {
        takeStdout(*job, process, process->readAllStandardOutput(), cap, *progress);
    });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [process, job] { job->result.stderrBytes += process->readAllStandardError(); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, job, replyTo, state](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart)
                             return;
                         job->result.started = false;
                         job->result.errorString = process->errorString();
                         report(job, replyTo, state);
                     });
    QObject::connect(process, &QProcess::started, process, [job] { job->result.started = true; });
    QObject::connect(process, &QProcess::finished, process,
                     [process, job, replyTo, state, cap, progress](int exitCode, QProcess::ExitStatus status) {
                         takeStdout(*job, process, process->readAllStandardOutput(), cap, *progress);
                         job->result.stderrBytes += process->readAllStandardError();
                         job->result.started = true;
                         job->result.crashed = status == QProcess::CrashExit;
                         job->result.exitCode = exitCode;
                         report(job, replyTo, state);
                     });

    process->start(QIODevice::ReadWrite);
    if (!job->reported && process->state() != QProcess::NotRunning) {
        if (!launch.stdinData.isEmpty())
            process->write(launch.stdinData);
        process->closeWriteChannel();
    }
}

// Asks the child to terminate, and kills it killDelay later.
void expire(const std::shared_ptr<Job> &job, const std::shared_ptr<RunState> &state,
            std::chrono::milliseconds killDelay)
{
    if (state->done || state->timedOut)
        return;
    state->timedOut = true;
    ProcessThread::post([job] {
        if (job->process)
            job->process->terminate();
    });
    state->killTimer = Clock::instance().startTimer(killDelay, [job, state] {
        if (state->done)
            return;
        ProcessThread::post([job] {
            if (job->process)
                job->process->kill();
        });
    });
}

// Looks every interval whether the child wrote anything since the last look.
void watchProgress(const std::shared_ptr<Job> &job, const std::shared_ptr<RunState> &state,
                   const std::shared_ptr<Progress> &progress, std::chrono::milliseconds interval,
                   std::chrono::milliseconds killDelay)
{
    state->progressTimer = Clock::instance().startTimer(interval, [job, state, progress, interval, killDelay] {
        if (state->done || state->timedOut)
            return;
        const qint64 seen = progress->stdoutBytes.load(std::memory_order_relaxed);
        if (seen == state->bytesAtLastCheck) {
            state->stalled = true;
            expire(job, state, killDelay);
            return;
        }
        state->bytesAtLastCheck = seen;
        watchProgress(job, state, progress, interval, killDelay);
    });
}

} // namespace

QCoro::Task<ProcessResult> runProcess(ProcessRequest request)
{
    Launch launch{request.program, request.arguments, request.workingDirectory, std::move(request.environment),
                  request.stdinData, request.maxStdoutBytes};
    if (!request.pathPrefix.isEmpty()) {
        // The system environment is built only when the request brings none.
        if (!launch.environment)
            launch.environment = QProcessEnvironment::systemEnvironment();
        const QString path = launch.environment->value(QStringLiteral("PATH"));
        QString joined = request.pathPrefix.join(QDir::listSeparator());
        if (!path.isEmpty())
            joined += QDir::listSeparator() + path;
        launch.environment->insert(QStringLiteral("PATH"), joined);
    }
    if (launch.environment) {
        launch.program = resolveProgram(request.program, {}, *launch.environment);
        // QProcess would look a bare name up on this process's PATH, not on the child's.
        const bool bare = !launch.program.contains(QLatin1Char('/')) && !launch.program.contains(QLatin1Char('\\'));
        if (bare) {
            ProcessResult notFound;
            notFound.errorString = launch.program + QStringLiteral(": program not found on PATH");
            co_return notFound;
        }
    }

    auto state = std::make_shared<RunState>();
    auto job = std::make_shared<Job>();
    auto progress = std::make_shared<Progress>();
    // Receives the result on this thread. Deleted later, not here: the reply that resumes this
    // coroutine is still being delivered to it.
    auto *replyTo = new QObject();
    state->replyTo = replyTo;

    // The reply can only arrive once this coroutine is suspended, so the timer may start after.
    const bool started =
        ProcessThread::start(state, [launch = std::move(launch), job, replyTo, state, progress]() mutable {
            startOnWorker(std::move(launch), job, replyTo, state, progress);
        });
    if (!started) {
        // The application is ending: a caller that tries another command ends at once too.
        delete replyTo;
        throw AbandonedError();
    }

    const auto killDelay = request.killDelay;
    if (request.timeout.count() > 0)
        state->timeoutTimer =
            Clock::instance().startTimer(request.timeout, [job, state, killDelay] { expire(job, state, killDelay); });
    if (request.progressTimeout.count() > 0)
        watchProgress(job, state, progress, request.progressTimeout, killDelay);

    // Named awaiter: g++ 12 mis-handles temporaries with non-trivial members in co_await.
    DoneAwaiter awaiter{state};
    co_await awaiter;

    if (state->abandoned && !state->abandonedByReply)
        delete replyTo; // no event loop is left to delete it later
    else
        replyTo->deleteLater();
    if (state->abandoned)
        throw AbandonedError();
    ProcessResult result = std::move(state->result);
    co_return result;
}

} // namespace quorvix
