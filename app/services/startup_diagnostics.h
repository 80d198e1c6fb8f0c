#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quorvix {

// The startup log: "startup.log" in the application support folder's "logs", or in
// "quorvix_logs" of the private temporary folder when that cannot be used. One line per
// message, "[<local ISO-8601 time>] <message>", appended and flushed; never rotated.
class StartupDiagnostics {
public:
    using Listener = std::function<void(const QString &)>;
    using ListenerId = int;

    static StartupDiagnostics &instance();

    // Runs the initialisation once per process; later calls do nothing.
    void initialize();
    // Appends a line (after initialising) and then tells the listeners. Never fails.
    void log(const QString &message);
    // "<source>: <error>", with the trimmed stack on the following lines when it is not blank.
    void logError(const QString &source, const QString &error, const QString &stack = {});

    ListenerId addListener(Listener listener);
    void removeListener(ListenerId id);

    // The open log file's path, absent when no folder could be used.
    std::optional<QString> logFilePath() const { return m_logFile; }

    // Formats the time of a startup-log line: YYYY-MM-DDTHH:MM:SS.mmm, with three more
    // digits only when there are microseconds (never with Qt's millisecond clock).
    static QString formatTimestamp(const class QDateTime &time);

    // Tests: forget the log file and the listeners, and use these candidate folders
    // (absent: the real ones) at the next initialisation.
    static void resetForTests(std::optional<QStringList> candidateFolders = std::nullopt);

private:
    StartupDiagnostics() = default;
    QStringList candidateFolders() const;
    void appendLine(const QString &message);

    bool m_initialized = false;
    std::optional<QString> m_logFile;
    std::optional<QStringList> m_candidateOverride;
    struct Entry {
        ListenerId id;
        Listener fn;
    };
    std::vector<Entry> m_listeners;
    ListenerId m_nextId = 1;
};

} // namespace quorvix
