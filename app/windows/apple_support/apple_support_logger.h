#pragma once

#include <QString>

#include <memory>

namespace quorvix {

// One log file per set-up run: "[<local ISO time>][<level>][<stage>] <message>" lines,
// appended and flushed; a line that cannot be written is dropped.
class AppleSupportLogger {
public:
    // A new, empty log file in the folder (created when missing). Throws FileSystemError.
    static std::shared_ptr<AppleSupportLogger> create(const QString &logsFolder);

    void info(const QString &stage, const QString &message) { write(QStringLiteral("INFO"), stage, message); }
    void warn(const QString &stage, const QString &message) { write(QStringLiteral("WARN"), stage, message); }
    void error(const QString &errorText, const QString &stackTrace = {});
    const QString &logFilePath() const { return m_path; }

private:
    explicit AppleSupportLogger(QString path) : m_path(std::move(path)) {}
    void write(const QString &level, const QString &stage, const QString &message);
    QString m_path;
};

} // namespace quorvix
