#include "services/local_files.h"

#include "core/paths.h"
#include "core/platform.h"
#include "services/device_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

namespace quorvix::local_files {

namespace {

std::atomic<quint64> g_counter{0};
thread_local ProgressSink t_progress;

FileSystemError writeError(const QString &what, const QString &path)
{
    return FileSystemError(QStringLiteral("Cannot write file: ") + what, path);
}

// With the system's reason for a failed rename.
FileSystemError writeError(const QString &what, const QString &path, const std::error_code &reason)
{
    return FileSystemError(QStringLiteral("Cannot write file: ") + what, path, reason.value(),
                           QString::fromLocal8Bit(reason.message().c_str()));
}

void copyStream(QFile &in, QFile &out, const QString &source)
{
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), source);
        if (out.write(chunk) != chunk.size())
            throw writeError(out.errorString(), out.fileName());
        noteProgress(chunk.size());
    }
}

QMutex g_renameFilterLock;
RenameFilter g_renameFilter;

bool renameFilterAllows(const QString &source, const QString &destination)
{
    RenameFilter filter;
    {
        QMutexLocker lock(&g_renameFilterLock);
        filter = g_renameFilter;
    }
    return !filter || filter(source, destination);
}

// reason, when given, receives why the rename failed.
bool renameOver(const QString &source, const QString &destination, std::error_code *reason = nullptr)
{
    std::error_code error;
    if (!renameFilterAllows(source, destination))
        error = std::make_error_code(std::errc::operation_not_permitted);
    else
        std::filesystem::rename(std::filesystem::path(source.toStdU16String()),
                                std::filesystem::path(destination.toStdU16String()), error);
    if (reason)
        *reason = error;
    return !error;
}

// A hidden name beside the target that nothing uses yet: ".<name>.<pid>_<n><suffix>".
QString freeNameBeside(const QFileInfo &target, const QString &suffix)
{
    const QDir folder = target.absoluteDir();
    for (int tries = 0; tries < 100; ++tries) {
        const QString candidate =
            folder.filePath(QStringLiteral(".%1.%2_%3%4")
                                .arg(target.fileName(), QString::number(QCoreApplication::applicationPid()),
                                     QString::number(++g_counter), suffix));
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
    return QString();
}

// For file systems that refuse to rename over an existing file (some phone mounts): the
// old file moves aside, the complete new one takes its name, and only then does the old one
// go. The target is never written in place, so no end of this leaves it cut short; when the
// new file cannot take the name, the old one is put back.
void swapIn(const QString &newFile, const QString &destination)
{
    const QFileInfo target(destination);
    const QString aside = freeNameBeside(target, QStringLiteral(".old"));
    if (aside.isEmpty()) {
        QFile::remove(newFile);
        throw writeError(QStringLiteral("no free name to move the old file aside"), destination);
    }
    std::error_code reason;
    if (!renameOver(destination, aside, &reason)) {
        QFile::remove(newFile);
        throw writeError(QStringLiteral("cannot move the old file aside"), destination, reason);
    }
    if (renameOver(newFile, destination, &reason)) {
        QFile::remove(aside);
        return;
    }
    if (renameOver(aside, destination)) {
        QFile::remove(newFile);
        throw writeError(QStringLiteral("cannot rename the new file into place"), destination, reason);
    }
    throw writeError(QStringLiteral("cannot rename the new file into place, nor the old one back; the old file is "
                                    "kept at %1 and the new one at %2")
                         .arg(aside, newFile),
                     destination, reason);
}

// The partial files named above that runs which ended in the middle of a write (killed,
// unplugged) left in a folder: a new name each time, so they would pile up. An old file
// moved aside by such a run goes back under its name when nothing took that name since.
void removePartialFilesOfEndedRuns(const QDir &folder)
{
    static const QRegularExpression leftover(QStringLiteral("^\\.(.+)\\.(\\d{1,10})_\\d+\\.(part|old)$"));
    const QStringList names =
        folder.entryList({QStringLiteral(".*.part"), QStringLiteral(".*.old")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = leftover.match(name);
        if (!match.hasMatch() || processIsRunning(match.captured(2).toLongLong()))
            continue;
        const QString path = folder.filePath(name);
        const QString original = folder.filePath(match.captured(1));
        if (match.captured(3) == QLatin1String("old") && !QFileInfo::exists(original)
            && !QFileInfo(original).isSymLink() && renameOver(path, original))
            continue;
        QFile::remove(path);
    }
}

// produce writes the whole new content into the open file it is given.
void replaceWith(const QString &destination, const std::function<void(QFile &)> &produce)
{
    const QFileInfo target(destination);
    removePartialFilesOfEndedRuns(target.absoluteDir());
    QFile temp;
    for (int tries = 0;; ++tries) {
        const QString candidate = freeNameBeside(target, QStringLiteral(".part"));
        temp.setFileName(candidate);
        if (!candidate.isEmpty() && temp.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (tries >= 100 || candidate.isEmpty() || !QFileInfo::exists(candidate))
            throw writeError(temp.errorString(), destination);
    }
    const QString tempPath = temp.fileName();
    try {
        produce(temp);
        if (!temp.flush())
            throw writeError(temp.errorString(), destination);
        temp.close();
        if (temp.error() != QFileDevice::NoError)
            throw writeError(temp.errorString(), destination);
    } catch (...) {
        temp.close();
        QFile::remove(tempPath);
        throw;
    }
    try {
        noteProgress(0);
    } catch (...) {
        QFile::remove(tempPath);
        throw;
    }
    std::error_code reason;
    if (renameOver(tempPath, destination, &reason))
        return;
    if (!QFileInfo::exists(destination) || QFileInfo(destination).isDir()) {
        QFile::remove(tempPath);
        throw writeError(QStringLiteral("cannot rename the new file into place"), destination, reason);
    }
    swapIn(tempPath, destination);
}

} // namespace

ProgressScope::ProgressScope(ProgressSink sink) : m_previous(std::exchange(t_progress, std::move(sink))) {}

ProgressScope::~ProgressScope()
{
    t_progress = std::move(m_previous);
}

void noteProgress(qint64 bytes)
{
    if (t_progress)
        t_progress(bytes);
}

FolderCleanup::~FolderCleanup()
{
    if (!path.isEmpty())
        QDir(path).removeRecursively();
}

QString createStagingFolder(const QString &prefix)
{
    const auto base = privateTempFolder();
    if (!base)
        throw FileSystemError(QStringLiteral("No private temporary folder"), QDir::tempPath());
    const QDir dir(*base);
    for (int tries = 0; tries < 1000; ++tries) {
        const QString name = prefix + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_')
                             + QString::number(++g_counter);
        if (dir.mkdir(name))
            return dir.filePath(name);
    }
    throw FileSystemError(QStringLiteral("Cannot create a temporary folder"), *base);
}

void createParentFolders(const QString &filePath)
{
    const QString parent = QFileInfo(filePath).absolutePath();
    if (!QDir().mkpath(parent))
        throw FileSystemError(QStringLiteral("Cannot create folder"), parent);
}

void writeFileReplacing(const QString &path, const QByteArray &bytes)
{
    replaceWith(path, [&](QFile &out) {
        if (out.write(bytes) != bytes.size())
            throw writeError(out.errorString(), path);
    });
}

void copyFileReplacing(const QString &source, const QString &destination)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), source);
    replaceWith(destination, [&](QFile &out) { copyStream(in, out, source); });
}

void setRenameFilterForTests(RenameFilter filter)
{
    QMutexLocker lock(&g_renameFilterLock);
    g_renameFilter = std::move(filter);
}

void moveFileReplacing(const QString &source, const QString &destination)
{
    if (renameOver(source, destination))
        return;
    copyFileReplacing(source, destination);
    QFile::remove(source);
}

} // namespace quorvix::local_files
