/*
 * Keeps one process-wide startup log file, chosen at first use from a list of candidate folders,
 * and passes every written message to registered listeners. A static initializer routes failures
 * of detached tasks into this log. initialize picks the first folder that can be created and whose
 * log file opens for append. log initializes on demand, and appendLine writes a timestamped line
 * and then calls the listeners. When no folder works, nothing is written and the listeners are not
 * called either.
 */
#include "services/startup_diagnostics.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace quorvix {

namespace {
// Failures of detached tasks belong in the startup log.
const bool detachedTasksLogged = [] {
    // Registered while this file's statics are initialised. The sink goes through instance(), so
    // the log file is opened only when a first failure arrives.
    setDetachedTaskLogSink([](const QString &what, const QString &error) {
        StartupDiagnostics::instance().logError(what, error);
    });
    return true;
}();
} // namespace

StartupDiagnostics &StartupDiagnostics::instance()
{
    static StartupDiagnostics diagnostics;
    return diagnostics;
}

void StartupDiagnostics::resetForTests(std::optional<QStringList> candidateFolders)
{
    auto &self = instance();
    // Clearing the flag lets the next log() choose a folder again. m_nextId is kept, so ids stay
    // unique across resets.
    self.m_initialized = false;
    self.m_logFile.reset();
    self.m_listeners.clear();
    self.m_candidateOverride = std::move(candidateFolders);
}

QString StartupDiagnostics::formatTimestamp(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QStringList StartupDiagnostics::candidateFolders() const
{
    // An override replaces the real folders, even when it is an empty list; an empty one leaves
    // the log without a file.
    if (m_candidateOverride)
        return *m_candidateOverride;
    QStringList folders;
    if (const auto support = appSupportFolder())
        folders << QDir(*support).filePath(QStringLiteral("logs"));
    if (const auto temp = privateTempFolder())
        folders << QDir(*temp).filePath(QStringLiteral("quorvix_logs"));
    return folders;
}

void StartupDiagnostics::initialize()
{
    if (m_initialized)
        return;
    // Set before any attempt, so a process whose folders all fail does not retry on every message.
    m_initialized = true;
    for (const QString &folder : candidateFolders()) {
        if (!QDir().mkpath(folder))
            continue;
        const QString path = QDir(folder).absoluteFilePath(QStringLiteral("startup.log"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            continue;
        // A folder counts only if its file opens for append and flushes. The file is then closed
        // and reopened for each line.
        if (!file.flush())
            continue;
        file.close();
        // Stored with native separators; appendLine converts them back before it opens the file.
        m_logFile = QDir::toNativeSeparators(path);
        appendLine(QStringLiteral("Logger initialized at %1").arg(*m_logFile));
        return;
    }
}

void StartupDiagnostics::log(const QString &message)
{
    initialize();
    appendLine(message);
}

void StartupDiagnostics::logError(const QString &source, const QString &error, const QString &stack)
{
    QString text = QStringLiteral("%1: %2").arg(source, error);
    const QString trimmed = stack.trimmed();
    if (!trimmed.isEmpty())
        text += QLatin1Char('\n') + trimmed;
    log(text);
}

StartupDiagnostics::ListenerId StartupDiagnostics::addListener(Listener listener)
{
    // Ids start at 1 and only grow, so a removed id is never handed out again.
    const ListenerId id = m_nextId++;
    m_listeners.push_back(Entry{id, std::move(listener)});
    return id;
}

void StartupDiagnostics::removeListener(ListenerId id)
{
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->id == id) {
            // Only the first matching entry is erased; an unknown id does nothing.
            m_listeners.erase(it);
            return;
        }
    }
}

void StartupDiagnostics::appendLine(const QString &message)
{
    if (!m_logFile)
        return;
    const QString line = QStringLiteral("[%1] %2\n").arg(formatTimestamp(Clock::instance().now()), message);
    QFile file(QDir::fromNativeSeparators(*m_logFile));
    // A line that cannot be written is dropped silently, and the listeners are still told about
    // it.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(line.toUtf8());
        file.flush();
    }
    const auto listeners = m_listeners; // a listener may add or remove listeners
    for (const auto &entry : listeners) {
        try {
            entry.fn(message);
        } catch (...) {
            // A failing listener must not stop the others.
        }
    }
}

} // namespace quorvix
