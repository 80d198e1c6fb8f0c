#include "ui/home/home_files.h"

#include "core/errors.h"
#include "services/kmz_archive.h"
#include "ui/home/home_page_state.h"
#include "ui/home/home_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <limits>

namespace quorvix::homefiles {

QString joinPath(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

QString fileFingerprint(const QDateTime &modified, qint64 size)
{
    return QStringLiteral("%1:%2").arg(modified.toSecsSinceEpoch()).arg(size);
}

namespace {

void writeThroughSaveFile(const QString &path, const QByteArray &bytes, const std::optional<QDateTime> &modified)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot create file"), path, std::nullopt, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot write file"), path, std::nullopt, reason);
    }
    if (modified && !file.setFileTime(*modified, QFileDevice::FileModificationTime)) {
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot set the file's time"), path);
    }
    if (!file.commit())
        throw FileSystemError(QStringLiteral("Cannot replace file"), path, std::nullopt, file.errorString());
}

} // namespace

void writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    writeThroughSaveFile(path, bytes, std::nullopt);
}

void writeFileAtomically(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    writeThroughSaveFile(path, bytes, modified);
}

namespace {

constexpr qint64 kNoSizeLimit = std::numeric_limits<qint64>::max();

QByteArray readFileUpTo(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot open file"), path, std::nullopt, file.errorString());
    const auto tooLarge = [&path, maxBytes](qint64 size) {
        return FileSystemError(QStringLiteral("File is too large (%1 bytes, at most %2)")
                                   .arg(QString::number(size), QString::number(maxBytes)),
                               path);
    };
    if (maxBytes != kNoSizeLimit && file.size() > maxBytes)
        throw tooLarge(file.size());
    // Bounded even when the file grows while it is read.
    QByteArray bytes = maxBytes == kNoSizeLimit ? file.readAll() : file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(QStringLiteral("Cannot read file"), path, std::nullopt, file.errorString());
    if (bytes.size() > maxBytes)
        throw tooLarge(bytes.size());
    return bytes;
}

QCoro::Task<QByteArray> readFileInBackground(QString path, qint64 maxBytes)
{
    struct Outcome {
        QByteArray bytes;
        std::optional<FileSystemError> error;
    };
    // The failure travels back as a value: QFuture carries only QException subclasses.
    QFuture<Outcome> reading = QtConcurrent::run(&localFileWorkers(), [path, maxBytes]() {
        try {
            return Outcome{readFileUpTo(path, maxBytes), std::nullopt};
        } catch (const FileSystemError &error) {
            return Outcome{{}, error};
        }
    });
    Outcome outcome = co_await reading;
    if (outcome.error)
        throw *outcome.error;
    co_return outcome.bytes;
}

} // namespace

QThreadPool &localFileWorkers()
{
    static QThreadPool *const pool = [] {
        auto *workers = new QThreadPool;
        workers->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        return workers;
    }();
    return *pool;
}

QByteArray readWholeFile(const QString &path)
{
    return readFileUpTo(path, kNoSizeLimit);
}

QByteArray readKmzFile(const QString &path)
{
    return readFileUpTo(path, kKmzMaxFileBytes);
}

QCoro::Task<QByteArray> readKmzFileInBackground(QString path)
{
    return readFileInBackground(std::move(path), kKmzMaxFileBytes);
}

QString moveToFreeName(const QString &source, const QString &base, const QString &suffix)
{
    for (int n = 0;; ++n) {
        const QString candidate = n == 0 ? base + suffix : QStringLiteral("%1-%2%3").arg(base, QString::number(n), suffix);
        if (QFileInfo::exists(candidate))
            continue;
        // rename() never replaces an existing file; a copy through a temporary file in the
        // target folder serves when the two folders lie on different file systems.
        if (QFile::rename(source, candidate))
            return candidate;
        const QByteArray bytes = readWholeFile(source);
        const QString temporary = candidate + QStringLiteral(".part");
        writeFileAtomically(temporary, bytes);
        if (!QFile::rename(temporary, candidate)) {
            QFile::remove(temporary);
            if (QFileInfo::exists(candidate))
                continue;
            throw FileSystemError(QStringLiteral("Cannot move file"), candidate);
        }
        QFile::remove(source);
        return candidate;
    }
}

MissionService *catalogueOrLog(HomePageState &state, const Device &device)
{
    MissionService *service = state.missionServiceForDevice(device);
    if (!service)
        state.log(QStringLiteral("Mission service not configured for %1.").arg(connectionTypeLabel(device.connectionType)));
    return service;
}

void reportFailure(HomePageState &state, const QString &logPrefix, const QString &snackKey, const QString &error)
{
    state.log(logPrefix + error);
    state.showSnackBar(homeText(state.services, snackKey, {{QStringLiteral("error"), error}}), SnackDuration::failure);
}

} // namespace quorvix::homefiles
