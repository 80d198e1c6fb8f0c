/*
 * Builds the PlatformContext of the running process and answers path, executable-name and
 * process-liveness questions; join, executableName and locatorCommand depend only on the windows
 * flag.
 */
#include "core/platform.h"

#include <QCoreApplication>
#include <QDir>

#include <climits>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

namespace quorvix {

// Skips empty parts and puts exactly one separator between neighbours; for example {"a/", "",
// "/b", "c"} off Windows gives "a/b/c", while a leading separator on the first part is kept.
QString PlatformContext::join(const QStringList &parts) const
{
    const QChar sep = windows ? QLatin1Char('\\') : QLatin1Char('/');
    QString out;
    for (const QString &part : parts) {
        if (part.isEmpty())
            continue;
        if (out.isEmpty()) {
            out = part;
            continue;
        }
        if (!out.endsWith(sep))
            out += sep;
        out += part.startsWith(sep) ? part.mid(1) : part;
    }
    return out;
}

QString PlatformContext::executableName(const QString &base) const
{
    return windows ? base + QStringLiteral(".exe") : base;
}

QString PlatformContext::locatorCommand() const
{
    return windows ? QStringLiteral("where") : QStringLiteral("which");
}

PlatformContext currentPlatform()
{
    PlatformContext ctx;
#ifdef Q_OS_WIN
    ctx.windows = true;
#endif
    ctx.executableDir = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    ctx.currentDir = QDir::toNativeSeparators(QDir::currentPath());
    ctx.environment = QProcessEnvironment::systemEnvironment();
    return ctx;
}

bool processIsRunning(qint64 pid)
{
    // Ids outside 1..INT_MAX are refused because narrowing to pid_t or DWORD would change them,
    // and on POSIX zero or negative ids would address process groups.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (pid == QCoreApplication::applicationPid())
        return true;
#ifdef Q_OS_WIN
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    // Access denied means a process with this id exists but cannot be opened, so it counts as
    // running.
    if (!process)
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
#else
    // Signal 0 only checks; EPERM means the process exists under another user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#endif
}

} // namespace quorvix
