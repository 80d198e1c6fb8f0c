/*
 * Detects whether the Apple mobile device support is present and running, and can start its
 * service. Each check runs the sc service tool through the process runner with the context's
 * environment and timeout; a tool that cannot start throws instead of reporting a missing service.
 * detect queries the service for existence and then for a running state, and looks for the support
 * folder; installed needs both. ensureServiceRunning starts the service only when it exists but is
 * stopped, then detects again.
 */
#include "windows/apple_support/apple_support_detector.h"

#include "core/errors.h"
#include "core/process_runner.h"

#include <QDir>
#include <QFileInfo>

namespace quorvix {

QCoro::Task<ProcessResult> AppleSupportDetector::sc(QStringList arguments)
{
    ProcessRequest request;
    request.program = QStringLiteral("sc");
    request.arguments = arguments;
    request.environment = m_context.environment;
    // A service query is not paced by the user: a hung one must not hold the set-up.
    request.timeout = m_context.serviceQueryTimeout;
    ProcessResult result = co_await runProcess(std::move(request));
    // A service manager that cannot even be run says nothing about the driver.
    if (!result.started)
        throw ProcessError(QStringLiteral("sc"), arguments, QStringLiteral("Cannot start sc: ") + result.errorString, 127);
    co_return result;
}

QStringList AppleSupportDetector::supportFolderCandidates() const
{
    const QString tail = QStringLiteral("Common Files/Apple/Mobile Device Support");
    QStringList folders;
    // The folders built from environment variables come first, followed by fixed C: paths as a
    // fallback when the variables are unset.
    for (const char *variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
        const QString base = m_context.environment.value(QLatin1String(variable));
        if (!base.isEmpty())
            folders << QDir(base).filePath(tail);
    }
    folders << QStringLiteral("C:/Program Files/") + tail << QStringLiteral("C:/Program Files (x86)/") + tail;
    return folders;
}

QCoro::Task<AppleSupportStatus> AppleSupportDetector::detect()
{
    const QStringList query{QStringLiteral("query"), QLatin1String(kAppleMobileDeviceService)};
    AppleSupportStatus status;
    const ProcessResult first = co_await sc(query);
    status.serviceExists = !first.timedOut && !first.crashed && first.exitCode == 0;
    if (status.serviceExists) {
        const ProcessResult second = co_await sc(query);
        const QString text =
            (QString::fromUtf8(second.stdoutBytes) + QLatin1Char('\n') + QString::fromUtf8(second.stderrBytes)).toUpper();
        status.serviceRunning = !second.timedOut && !second.crashed && second.exitCode == 0
            && text.contains(QLatin1String("STATE")) && text.contains(QLatin1String("RUNNING"));
    }
    for (const QString &folder : supportFolderCandidates()) {
        if (QFileInfo(folder).isDir()) {
            status.supportPathExists = true;
            break;
        }
    }
    status.installed = status.serviceExists && status.supportPathExists;
    co_return status;
}

QCoro::Task<bool> AppleSupportDetector::ensureServiceRunning()
{
    const AppleSupportStatus before = co_await detect();
    if (!before.serviceExists)
        co_return false;
    if (before.serviceRunning)
        co_return true;
    const QStringList start{QStringLiteral("start"), QLatin1String(kAppleMobileDeviceService)};
    const ProcessResult started = co_await sc(start);
    // A start that fails, times out or crashes returns false without detecting again; after a
    // successful start, the answer rests on the state that a fresh query reports.
    if (started.timedOut || started.crashed || started.exitCode != 0)
        co_return false;
    const AppleSupportStatus after = co_await detect();
    co_return after.serviceRunning;
}

} // namespace quorvix
