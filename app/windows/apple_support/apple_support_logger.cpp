/*
 * Creates one log file per run under a unique name and appends lines to it, reopening the file for
 * each write.
 */
#include "windows/apple_support/apple_support_logger.h"

#include "core/clock.h"
#include "services/device_transport.h"

#include <QDir>
#include <QFile>

namespace quorvix {

std::shared_ptr<AppleSupportLogger> AppleSupportLogger::create(const QString &logsFolder)
{
    if (!QDir().mkpath(logsFolder))
        throw FileSystemError(QStringLiteral("Cannot create the log folder"), logsFolder);
    // Milliseconds in the name keep two runs in one second apart.
    const QString stamp =
        Clock::instance().now().toString(Qt::ISODateWithMs).replace(QLatin1Char(':'), QLatin1Char('-'));
    // The stamp has its colons turned into dashes, which Windows file names cannot hold. A name
    // that still clashes gets _1, _2 and so on.
    QString path = QDir(logsFolder).filePath(QStringLiteral("apple_support_%1.log").arg(stamp));
    for (int n = 1; QFile::exists(path); ++n)
        path = QDir(logsFolder).filePath(QStringLiteral("apple_support_%1_%2.log").arg(stamp, QString::number(n)));
    QFile file(path);
    // NewOnly makes the open fail if the file appeared after the existence check, so no existing
    // log is reused.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw FileSystemError(QStringLiteral("Cannot create the log file"), path, std::nullopt, file.errorString());
    return std::shared_ptr<AppleSupportLogger>(new AppleSupportLogger(path));
}

void AppleSupportLogger::error(const QString &errorText, const QString &stackTrace)
{
    // The trace goes on the line after the text. An empty trace leaves that line blank.
    write(QStringLiteral("ERROR"), QStringLiteral("manager"), errorText + QLatin1Char('\n') + stackTrace);
}

void AppleSupportLogger::write(const QString &level, const QString &stage, const QString &message)
{
    // No handle is held between writes; each line is appended and flushed on its own.
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString line = QStringLiteral("[%1][%2][%3] %4\n")
                             .arg(Clock::instance().now().toString(Qt::ISODateWithMs), level, stage, message);
    file.write(line.toUtf8());
    file.flush();
}

} // namespace quorvix
