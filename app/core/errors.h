#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

namespace quorvix {

// Base of every failure the transports raise. text() is the error's text form; it always
// contains the message, is what the home screen shows as {error}, and is what the iOS
// markers are searched in.
class QuorvixError : public std::exception {
public:
    explicit QuorvixError(QString message) : m_message(std::move(message)) {}
    const QString &message() const { return m_message; }
    virtual QString text() const = 0;
    const char *what() const noexcept override;

protected:
    QString m_message;

private:
    mutable QByteArray m_what;
};

// A child process failed, timed out or reported an error (ADB and iOS transports).
class ProcessError : public QuorvixError {
public:
    ProcessError(QString executable, QStringList arguments, QString message, int errorCode);
    const QString &executable() const { return m_executable; }
    const QStringList &arguments() const { return m_arguments; }
    int errorCode() const { return m_errorCode; }
    QString text() const override;

private:
    QString m_executable;
    QStringList m_arguments;
    int m_errorCode;
};

class DeviceStateError : public QuorvixError {
public:
    using QuorvixError::QuorvixError;
    QString text() const override;
};

class FileSystemError : public QuorvixError {
public:
    FileSystemError(QString message, QString path, std::optional<int> osErrorCode = std::nullopt,
                    QString osErrorText = {});
    const QString &path() const { return m_path; }
    std::optional<int> osErrorCode() const { return m_osErrorCode; }
    const QString &osErrorText() const { return m_osErrorText; }
    QString text() const override;

private:
    QString m_path;
    std::optional<int> m_osErrorCode;
    QString m_osErrorText;
};

class InvalidArgumentError : public QuorvixError {
public:
    using QuorvixError::QuorvixError;
    QString text() const override;
};

// A plain failure whose text form is "Exception: <message>".
class GenericError : public QuorvixError {
public:
    using QuorvixError::QuorvixError;
    QString text() const override;
};

// Raised into a coroutine that resumes after the object it belongs to was destroyed
// (see core/lifetime.h): the operation ends without touching its object.
class AbandonedError : public GenericError {
public:
    AbandonedError() : GenericError(QStringLiteral("Operation abandoned: its owner was destroyed")) {}
};

// Text form of whatever exception is being handled (a QuorvixError's text(), else what()).
QString currentErrorText();
QString errorText(const std::exception &error);

} // namespace quorvix
