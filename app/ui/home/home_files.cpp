/*
 * Local file helpers for the home screen: path joining, fingerprints, atomic writes through
 * QSaveFile, size-bounded reads, moving to a free name, and failure reporting for its coroutines.
 * Reads and writes go in 1 MiB pieces, and each piece is reported through
 * local_files::noteProgress, which keeps a slow share from looking like a stuck one to the
 * worker's bound. File failures throw FileSystemError. reportingFailure turns any other
 * std::exception from awaited work into a log line and a snack bar, while AbandonedError passes
 * on.
 */
#include "ui/home/home_files.h"

#include "core/errors.h"
#include "services/missions/kmz_archive.h"
#include "services/local_files.h"
#include "services/storage_work.h"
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
    // Whole seconds and the byte count: 100 s and 2048 bytes give "100:2048". Two versions saved
    // within the same second with the same size share a fingerprint.
    return QStringLiteral("%1:%2").arg(modified.toSecsSinceEpoch()).arg(size);
}

namespace {

constexpr qsizetype kChunkBytes = 1024 * 1024;

void writeThroughSaveFile(const QString &path, const QByteArray &bytes, const std::optional<QDateTime> &modified)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot create file"), path, std::nullopt, file.errorString());
    // In pieces, each told to the worker's progress bound: a slow share is not a stuck one.
    for (qsizetype at = 0; at < bytes.size(); at += kChunkBytes) {
        const qsizetype piece = std::min<qsizetype>(kChunkBytes, bytes.size() - at);
        // A short write or a failed flush cancels the save file, so the existing file at path is
        // left as it was.
        if (file.write(bytes.constData() + at, piece) != piece || !file.flush()) {
            const QString reason = file.errorString();
            file.cancelWriting();
            throw FileSystemError(QStringLiteral("Cannot write file"), path, std::nullopt, reason);
        }
        local_files::noteProgress(piece);
    }
    // Also the only flush when bytes is empty, because the loop then never runs.
    if (!file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot write file"), path, std::nullopt, reason);
    }
    // The time is set before commit, so the file that replaces path already carries it.
    if (modified && !file.setFileTime(*modified, QFileDevice::FileModificationTime)) {
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot set the file's time"), path);
    }
    // commit renames the temporary file over path; until then path keeps its old content.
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
    // A file that already reports more than the limit is refused before any byte is read.
    if (maxBytes != kNoSizeLimit && file.size() > maxBytes)
        throw tooLarge(file.size());
    // Bounded even when the file grows while it is read; in pieces, each told to the
    // worker's progress bound.
    QByteArray bytes;
    for (;;) {
        // With a limit, at most maxBytes + 1 bytes are read, which is enough to notice growth past
        // the limit. Example: with a limit of 10, the first want is 11; if 11 bytes arrive, want
        // drops to 0, the loop ends, and 11 > 10 throws. Without a limit, the +1 would overflow,
        // so plain chunks are read.
        const qint64 want = maxBytes == kNoSizeLimit ? kChunkBytes : std::min<qint64>(kChunkBytes, maxBytes + 1 - bytes.size());
        if (want <= 0)
            break;
        const QByteArray piece = file.read(want);
        if (file.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Cannot read file"), path, std::nullopt, file.errorString());
        // An empty piece without an error is the end of the file.
        if (piece.isEmpty())
            break;
        bytes += piece;
        local_files::noteProgress(piece.size());
    }
    if (bytes.size() > maxBytes)
        throw tooLarge(bytes.size());
    return bytes;
}

QCoro::Task<QByteArray> readFileInBackground(QString path, qint64 maxBytes)
{
    auto reading = storage_work::onLocalWorker(storage_work::parentFolder(path),
                                               [path, maxBytes] { return readFileUpTo(path, maxBytes); });
    QByteArray bytes = co_await std::move(reading);
    co_return bytes;
}

} // namespace

QThreadPool &localFileWorkers()
{
    return storage_work::workers(storage_work::Storage::local);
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
    // n = 0 tries "<base><suffix>"; each later n tries "<base>-<n><suffix>", skipping names that
    // exist.
    for (int n = 0;; ++n) {
        const QString candidate = n == 0 ? base + suffix : QStringLiteral("%1-%2%3").arg(base, QString::number(n), suffix);
        if (QFileInfo::exists(candidate))
            continue;
        // rename() never replaces an existing file; a copy through a temporary file in the
        // target folder serves when the two folders lie on different file systems.
        if (QFile::rename(source, candidate))
            return candidate;
        // The fallback holds the whole source in memory and writes it to "<candidate>.part" before
        // renaming that into place.
        const QByteArray bytes = readWholeFile(source);
        const QString temporary = candidate + QStringLiteral(".part");
        writeFileAtomically(temporary, bytes);
        // When the final rename fails but the candidate now exists, another file took the name in
        // between, so the next n is tried; otherwise the move fails.
        if (!QFile::rename(temporary, candidate)) {
            QFile::remove(temporary);
            if (QFileInfo::exists(candidate))
                continue;
            throw FileSystemError(QStringLiteral("Cannot move file"), candidate);
        }
        // The source is removed only after the copy is in place under its new name.
        QFile::remove(source);
        return candidate;
    }
}

QString localStepRoot(const HomePageState &state, const QString &path)
{
    if (state.localFolderPath && !state.localFolderPath->isEmpty()) {
        const QString &folder = *state.localFolderPath;
        // The match must end at a separator. Folder "/m" covers "/m/a.kmz" but not "/mx/a.kmz"; a
        // folder ending in "/" covers every path that starts with it, and a path equal to the
        // folder falls back to its parent.
        if (path.startsWith(folder)
            && (folder.endsWith(QLatin1Char('/')) || (path.size() > folder.size() && path.at(folder.size()) == QLatin1Char('/'))))
            return folder;
    }
    return storage_work::parentFolder(path);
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

QCoro::Task<> reportingFailure(HomePageState *state, QCoro::Task<> work, QString logPrefix, QString snackKey)
{
    const LifetimeToken life = state->lifetime.token();
    QString failure;
    try {
        co_await std::move(work);
    } catch (const AbandonedError &) {
        throw;
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    // Checked again after the await, before reportFailure touches the state.
    life.check();
    if (!failure.isEmpty())
        reportFailure(*state, logPrefix, snackKey, failure);
}

} // namespace quorvix::homefiles
