#include "services/local_files.h"

#include "core/paths.h"
#include "core/platform.h"
#include "services/device_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>

namespace quorvix::local_files {

namespace {

std::atomic<quint64> g_counter{0};

FileSystemError writeError(const QString &what, const QString &path)
{
    return FileSystemError(QStringLiteral("Cannot write file: ") + what, path);
}

void copyStream(QFile &in, QFile &out, const QString &source)
{
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), source);
        if (out.write(chunk) != chunk.size())
            throw writeError(out.errorString(), out.fileName());
    }
}

bool renameOver(const QString &source, const QString &destination)
{
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(source.toStdU16String()),
                            std::filesystem::path(destination.toStdU16String()), error);
    return !error;
}

// The partial files named below that runs which ended in the middle of a write (killed,
// unplugged) left in a folder: a new name each time, so they would pile up.
void removePartialFilesOfEndedRuns(const QDir &folder)
{
    static const QRegularExpression partial(QStringLiteral("^\\..+\\.(\\d{1,10})_\\d+\\.part$"));
    const QStringList names = folder.entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = partial.match(name);
        if (match.hasMatch() && !processIsRunning(match.captured(1).toLongLong()))
            QFile::remove(folder.filePath(name));
    }
}

// produce writes the whole new content into the open file it is given.
void replaceWith(const QString &destination, const std::function<void(QFile &)> &produce)
{
    const QFileInfo target(destination);
    const QDir folder = target.absoluteDir();
    removePartialFilesOfEndedRuns(folder);
    QFile temp;
    for (int tries = 0;; ++tries) {
        temp.setFileName(folder.filePath(QStringLiteral(".%1.%2_%3.part")
                                             .arg(target.fileName(), QString::number(QCoreApplication::applicationPid()),
                                                  QString::number(++g_counter))));
        if (temp.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (tries >= 100 || !QFileInfo::exists(temp.fileName()))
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
    if (renameOver(tempPath, destination))
        return;
    if (!QFileInfo::exists(destination) || QFileInfo(destination).isDir()) {
        QFile::remove(tempPath);
        throw writeError(QStringLiteral("cannot rename the new file into place"), destination);
    }
    // The file system refuses to rename over an existing file; the complete copy beside the
    // target is written into it, and kept should that fail.
    QFile in(tempPath);
    QFile out(destination);
    try {
        if (!in.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), tempPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw writeError(out.errorString(), destination);
        copyStream(in, out, tempPath);
        if (!out.flush())
            throw writeError(out.errorString(), destination);
    } catch (const FileSystemError &error) {
        throw FileSystemError(error.message() + QStringLiteral("; the complete new file is kept at ") + tempPath,
                              destination);
    }
    in.close();
    QFile::remove(tempPath);
}

} // namespace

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

void moveFileReplacing(const QString &source, const QString &destination)
{
    if (renameOver(source, destination))
        return;
    copyFileReplacing(source, destination);
    QFile::remove(source);
}

} // namespace quorvix::local_files
