#include "core/process_runner.h"

#include "core/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

#include <coroutine>
#include <memory>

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

struct RunState {
    ProcessResult result;
    bool done = false;
    std::coroutine_handle<> waiter;
    TimerHandle timeoutTimer;
    TimerHandle killTimer;

    void finish()
    {
        if (done)
            return;
        done = true;
        timeoutTimer.cancel();
        killTimer.cancel();
        if (waiter) {
            // Resume from the event loop, not from inside a QProcess signal.
            auto handle = std::exchange(waiter, nullptr);
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); },
                                      Qt::QueuedConnection);
        }
    }
};

struct DoneAwaiter {
    std::shared_ptr<RunState> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<ProcessResult> runProcess(ProcessRequest request)
{
    auto state = std::make_shared<RunState>();
    QProcessEnvironment environment = request.environment.value_or(QProcessEnvironment::systemEnvironment());
    if (!request.pathPrefix.isEmpty()) {
        const QString path = environment.value(QStringLiteral("PATH"));
        QString joined = request.pathPrefix.join(QDir::listSeparator());
        if (!path.isEmpty())
            joined += QDir::listSeparator() + path;
        environment.insert(QStringLiteral("PATH"), joined);
    }
    const QString program = resolveProgram(request.program, {}, environment);
    // QProcess would look a bare name up on this process's PATH, not on the child's.
    const bool bare = !program.contains(QLatin1Char('/')) && !program.contains(QLatin1Char('\\'));
    if (bare && (request.environment || !request.pathPrefix.isEmpty())) {
        ProcessResult notFound;
        notFound.errorString = QStringLiteral("%1: program not found on PATH").arg(program);
        co_return notFound;
    }

    auto *process = new QProcess();
    process->setProgram(program);
    process->setArguments(request.arguments);
    process->setProcessEnvironment(environment);
    if (!request.workingDirectory.isEmpty())
        process->setWorkingDirectory(request.workingDirectory);

    // Everything is connected before the start; the state outlives the process object.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [process, state] { state->result.stdoutBytes += process->readAllStandardOutput(); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [process, state] { state->result.stderrBytes += process->readAllStandardError(); });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, state](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            state->result.started = false;
            state->result.errorString = process->errorString();
            state->finish();
        }
    });
    QObject::connect(process, &QProcess::started, process, [state] { state->result.started = true; });
    QObject::connect(process, &QProcess::finished, process,
                     [process, state](int exitCode, QProcess::ExitStatus status) {
                         state->result.stdoutBytes += process->readAllStandardOutput();
                         state->result.stderrBytes += process->readAllStandardError();
                         state->result.started = true;
                         state->result.crashed = status == QProcess::CrashExit;
                         state->result.exitCode = exitCode;
                         state->finish();
                     });

    if (request.timeout.count() > 0) {
        QPointer<QProcess> guard(process);
        const auto killDelay = request.killDelay;
        state->timeoutTimer = Clock::instance().startTimer(request.timeout, [guard, state, killDelay] {
            if (!guard || state->done)
                return;
            state->result.timedOut = true;
            guard->terminate();
            state->killTimer = Clock::instance().startTimer(killDelay, [guard, state] {
                if (guard && !state->done)
                    guard->kill();
            });
        });
    }

    process->start(QIODevice::ReadWrite);
    if (!state->done && process->state() != QProcess::NotRunning) {
        if (!request.stdinData.isEmpty())
            process->write(request.stdinData);
        process->closeWriteChannel();
    }

    // Named awaiter: g++ 12 mis-handles temporaries with non-trivial members in co_await.
    DoneAwaiter awaiter{state};
    co_await awaiter;

    if (process->state() != QProcess::NotRunning) {
        // Only reached when the start failed half-way; make sure nothing is left running.
        process->kill();
        process->waitForFinished(1000);
    }
    process->disconnect();
    process->deleteLater();
    state->timeoutTimer.cancel();
    state->killTimer.cancel();
    co_return std::move(state->result);
}

} // namespace quorvix
