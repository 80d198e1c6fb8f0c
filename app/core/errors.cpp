/*
 * Gives each error kind its text form and turns any caught exception into text. what() is rebuilt
 * from text() on every call.
 */
#include "core/errors.h"

namespace quorvix {

const char *QuorvixError::what() const noexcept
{
    // The bytes live in a mutable member, so the returned pointer stays valid until the next
    // what() call or until the error is destroyed.
    m_what = text().toUtf8();
    return m_what.constData();
}

ProcessError::ProcessError(QString executable, QStringList arguments, QString message, int errorCode)
    : QuorvixError(std::move(message)), m_executable(std::move(executable)), m_arguments(std::move(arguments)),
      m_errorCode(errorCode)
{
}

QString ProcessError::text() const
{
    return QStringLiteral("ProcessException: %1\n  Command: %2 %3\n  ErrorCode: %4")
        .arg(m_message, m_executable, m_arguments.join(QLatin1Char(' ')), QString::number(m_errorCode));
}

QString DeviceStateError::text() const
{
    return QStringLiteral("StateError: ") + m_message;
}

FileSystemError::FileSystemError(QString message, QString path, std::optional<int> osErrorCode, QString osErrorText)
    : QuorvixError(std::move(message)), m_path(std::move(path)), m_osErrorCode(osErrorCode),
      m_osErrorText(std::move(osErrorText))
{
}

QString FileSystemError::text() const
{
    // E.g. message "Not found", path "/x", code 2 and text "No such file" give
    // "FileSystemException: Not found, path = '/x' (OS Error: No such file, errno = 2)".
    QString out = QStringLiteral("FileSystemException: %1, path = '%2'").arg(m_message, m_path);
    // The system's reason is shown whenever it is known, with or without its code.
    if (m_osErrorCode)
        out += QStringLiteral(" (OS Error: %1, errno = %2)").arg(m_osErrorText, QString::number(*m_osErrorCode));
    else if (!m_osErrorText.trimmed().isEmpty())
        out += QStringLiteral(" (OS Error: %1)").arg(m_osErrorText);
    return out;
}

QString InvalidArgumentError::text() const
{
    return QStringLiteral("Invalid argument(s): ") + m_message;
}

QString GenericError::text() const
{
    return QStringLiteral("Exception: ") + m_message;
}

QString errorText(const std::exception &error)
{
    // Errors of this program use their text form. Other standard exceptions fall back to what(),
    // read as UTF-8.
    if (const auto *own = dynamic_cast<const QuorvixError *>(&error))
        return own->text();
    return QString::fromUtf8(error.what());
}

QString currentErrorText()
{
    try {
        // Rethrows the exception in flight, so this may only be called inside a catch handler.
        // Anything not derived from std::exception becomes "unknown error".
        throw;
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace quorvix
