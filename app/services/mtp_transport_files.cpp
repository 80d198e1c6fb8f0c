// The ten file operations of MtpTransport, on portable devices (script and wpdrelay) and on
// mounted storage (plain files).

#include "services/mtp_transport.h"

#include "core/clock.h"
#include "core/paths.h"
#include "services/mtp_transport_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>

#include <atomic>
#include <filesystem>
#include <system_error>

namespace quorvix {

namespace detail = mtp_detail;

namespace {

const QString kFsPrefix = QStringLiteral("mtp-fs:");

QString leavesStorageMessage()
{
    return QStringLiteral("Remote path leaves the device storage");
}

// Device paths never climb above their storage: the script and wpdrelay resolve names one
// by one, so a ".." segment is refused before it reaches them.
void requireContainedRemotePath(const QString &remotePath)
{
    const QStringList segments = QString(remotePath).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        throw FileSystemError(leavesStorageMessage(), remotePath);
}

QString resolveFilesystemPath(const Device &device, const QString &remotePath, bool windows)
{
    if (!device.id.startsWith(kFsPrefix))
        throw InvalidArgumentError(QStringLiteral("Not a filesystem MTP device: ") + device.id);
    const auto mapped = mapMountRootPath(windows, device.id.mid(kFsPrefix.size()), remotePath);
    if (!mapped)
        throw FileSystemError(leavesStorageMessage(), remotePath);
    return *mapped;
}

QJsonObject wpdPayload(const Device &device, const QString &key, const QString &remotePath)
{
    return QJsonObject{{QStringLiteral("devicePath"), MtpTransport::windowsWpdPath(device)}, {key, remotePath}};
}

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Local file helpers

namespace mtp_detail {

FolderCleanup::~FolderCleanup()
{
    if (!path.isEmpty())
        QDir(path).removeRecursively();
}

QString createStagingFolder(const QString &prefix)
{
    static std::atomic<quint64> counter{0};
    const auto base = privateTempFolder();
    if (!base)
        throw FileSystemError(QStringLiteral("No private temporary folder"), QDir::tempPath());
    const QDir dir(*base);
    for (int tries = 0; tries < 1000; ++tries) {
        const QString name =
            QStringLiteral("%1%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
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
    QSaveFile file(path);
    // Some mounted device file systems refuse the temporary file beside the target.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot write file: ") + file.errorString(), path);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw FileSystemError(QStringLiteral("Cannot write file: ") + file.errorString(), path);
}

namespace {
template<typename Output>
void copyInto(QFile &in, Output &out, const QString &source, const QString &destination)
{
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), source);
        if (out.write(chunk) != chunk.size())
            throw FileSystemError(QStringLiteral("Cannot write file: ") + out.errorString(), destination);
    }
}
} // namespace

void copyFileReplacing(const QString &source, const QString &destination)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), source);
    {
        QSaveFile out(destination);
        out.setDirectWriteFallback(true);
        if (!out.open(QIODevice::WriteOnly))
            throw FileSystemError(QStringLiteral("Cannot write file: ") + out.errorString(), destination);
        copyInto(in, out, source, destination);
        if (out.commit())
            return;
    }
    // Some mounted device file systems refuse to rename over an existing file; the target is
    // still intact here, and is written in place instead.
    if (!in.seek(0))
        throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), source);
    QFile out(destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write file: ") + out.errorString(), destination);
    copyInto(in, out, source, destination);
    if (!out.flush())
        throw FileSystemError(QStringLiteral("Cannot write file: ") + out.errorString(), destination);
}

void moveFileReplacing(const QString &source, const QString &destination)
{
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(source.toStdU16String()),
                            std::filesystem::path(destination.toStdU16String()), error);
    if (!error)
        return;
    copyFileReplacing(source, destination);
    QFile::remove(source);
}

} // namespace mtp_detail

// ---------------------------------------------------------------------------------------------
// Path mapping on mounted storage

QString stripRemotePrefix(QString remotePath)
{
    remotePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QStringList prefixes{QStringLiteral("/sdcard/"),     QStringLiteral("sdcard/"),
                                      QStringLiteral("/storage/emulated/0/"), QStringLiteral("storage/emulated/0/"),
                                      QStringLiteral("/mnt/sdcard/"), QStringLiteral("mnt/sdcard/"),
                                      QStringLiteral("/")};
    for (const QString &prefix : prefixes)
        if (remotePath.startsWith(prefix))
            return remotePath.mid(prefix.size());
    return remotePath;
}

std::optional<QString> mapMountRootPath(bool windows, const QString &root, const QString &remotePath)
{
    QStringList kept;
    for (const QString &segment : stripRemotePrefix(remotePath).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (kept.isEmpty())
                return std::nullopt;
            kept.removeLast();
            continue;
        }
        kept << segment;
    }
    const QChar sep = windows ? QLatin1Char('\\') : QLatin1Char('/');
    const QString rest = kept.join(sep);
    const QString rootWithSep = root.endsWith(sep) ? root : root + sep;
    QString result = rootWithSep + rest;
    if (!kept.isEmpty() && kept.first() == QLatin1String("Android") && kept.size() > 1
        && !QFileInfo(rootWithSep + QStringLiteral("Android")).isDir()) {
        const QStringList entries =
            QDir(rootWithSep).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString &entry : entries) {
            if (QFileInfo(rootWithSep + entry + sep + QStringLiteral("Android")).isDir()) {
                result = rootWithSep + entry + sep + rest;
                break;
            }
        }
    }
    if (result.size() > 1 && result.endsWith(sep))
        result.chop(1);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The operations

QCoro::Task<QStringList> MtpTransport::listDirectories(Device device, QString remoteDir)
{
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remoteDir);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("list-dirs"), wpdPayload(device, QStringLiteral("path"), remoteDir));
        QStringList names;
        for (const QJsonValue &value : data.value(QStringLiteral("values")).toArray()) {
            const QString name = detail::jsonText(value);
            if (!name.isEmpty())
                names << name;
        }
        co_return names;
    }
    const QString folder = resolveFilesystemPath(device, remoteDir, platform().windows);
    co_return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                                     QDir::Name);
}

QCoro::Task<bool> MtpTransport::fileExists(Device device, QString remotePath)
{
    const bool found = co_await pathExists(device, remotePath, QStringLiteral("file"));
    co_return found;
}

QCoro::Task<bool> MtpTransport::directoryExists(Device device, QString remotePath)
{
    const bool found = co_await pathExists(device, remotePath, QStringLiteral("dir"));
    co_return found;
}

QCoro::Task<bool> MtpTransport::pathExists(Device device, QString remotePath, QString kind)
{
    const bool wantDir = kind == QLatin1String("dir");
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QString devicePath = windowsWpdPath(device);
        const std::optional<bool> native = co_await windowsNativePathExists(devicePath, remotePath, kind);
        if (native)
            co_return *native;
        QJsonObject payload = wpdPayload(device, QStringLiteral("path"), remotePath);
        payload.insert(QStringLiteral("type"), kind);
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("exists"), payload);
        co_return detail::isTrue(data.value(QStringLiteral("exists")));
    }
    const QFileInfo info(resolveFilesystemPath(device, remotePath, platform().windows));
    co_return wantDir ? info.isDir() : info.isFile();
}

QCoro::Task<> MtpTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QString devicePath = windowsWpdPath(device);
        const std::optional<QByteArray> bytes = co_await readWindowsFileBytesWithHelper(devicePath, remotePath);
        if (bytes) {
            detail::createParentFolders(localPath);
            detail::writeFileReplacing(localPath, *bytes);
            co_return;
        }
        // The script deletes its destination before copying: it copies into a private folder
        // of its own, and the result replaces the caller's file only once it is complete.
        detail::FolderCleanup staging{detail::createStagingFolder(QStringLiteral("quorvix_mtp_"))};
        const QString staged = QDir(staging.path).filePath(QFileInfo(localPath).fileName());
        QJsonObject payload = wpdPayload(device, QStringLiteral("remotePath"), remotePath);
        payload.insert(QStringLiteral("localPath"), QDir::toNativeSeparators(staged));
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("pull"), payload);
        if (!detail::isTrue(data.value(QStringLiteral("ok"))) || !QFileInfo(staged).isFile())
            throw FileSystemError(QStringLiteral("MTP pull failed"), remotePath);
        detail::createParentFolders(localPath);
        detail::moveFileReplacing(staged, localPath);
        co_return;
    }
    const QString source = resolveFilesystemPath(device, remotePath, platform().windows);
    if (!QFileInfo(source).isFile())
        throw FileSystemError(QStringLiteral("Remote file not found"), remotePath);
    detail::createParentFolders(localPath);
    detail::copyFileReplacing(source, localPath);
}

QCoro::Task<> MtpTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        co_await pushWindowsWpdFileWithRetry(device, localPath, remotePath);
        co_return;
    }
    const QString target = resolveFilesystemPath(device, remotePath, platform().windows);
    if (!QFileInfo(localPath).isFile())
        throw FileSystemError(QStringLiteral("Local file not found"), localPath);
    detail::createParentFolders(target);
    detail::copyFileReplacing(localPath, target);
}

QCoro::Task<std::optional<QByteArray>> MtpTransport::readFileBytes(Device device, QString remotePath)
{
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QString devicePath = windowsWpdPath(device);
        const std::optional<QByteArray> native = co_await readWindowsFileBytesWithHelper(devicePath, remotePath);
        if (native) {
            if (native->isEmpty())
                co_return std::nullopt;
            co_return native;
        }
        detail::FolderCleanup staging{detail::createStagingFolder(QStringLiteral("quorvix_mtp_"))};
        const QString target = QDir(staging.path).filePath(QStringLiteral("read.bin"));
        QJsonObject payload = wpdPayload(device, QStringLiteral("remotePath"), remotePath);
        payload.insert(QStringLiteral("localPath"), QDir::toNativeSeparators(target));
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("pull"), payload);
        if (!detail::isTrue(data.value(QStringLiteral("ok"))) || !QFileInfo(target).isFile())
            co_return std::nullopt;
        co_return readWholeFile(target);
    }
    const QString path = resolveFilesystemPath(device, remotePath, platform().windows);
    if (!QFileInfo(path).isFile())
        co_return std::nullopt;
    co_return readWholeFile(path);
}

QCoro::Task<> MtpTransport::deleteFile(Device device, QString remotePath)
{
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("rm"), wpdPayload(device, QStringLiteral("path"), remotePath));
        if (!detail::isTrue(data.value(QStringLiteral("ok"))))
            throw FileSystemError(QStringLiteral("MTP delete file failed"), remotePath);
        co_return;
    }
    const QString path = resolveFilesystemPath(device, remotePath, platform().windows);
    const QFileInfo info(path);
    if ((info.isFile() || info.isSymLink()) && !QFile::remove(path))
        throw FileSystemError(QStringLiteral("Cannot delete file"), path);
}

QCoro::Task<> MtpTransport::createDirectory(Device device, QString remoteDir)
{
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remoteDir);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("mkdirp"), wpdPayload(device, QStringLiteral("path"), remoteDir));
        if (!detail::isTrue(data.value(QStringLiteral("ok"))))
            throw FileSystemError(QStringLiteral("MTP create directory failed"), remoteDir);
        co_return;
    }
    const QString path = resolveFilesystemPath(device, remoteDir, platform().windows);
    if (!QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("Cannot create directory"), path);
}

QCoro::Task<std::optional<QDateTime>> MtpTransport::getLastModified(Device device, QString remotePath)
{
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("mtime"), wpdPayload(device, QStringLiteral("path"), remotePath));
        const QJsonValue seconds = data.value(QStringLiteral("unixSeconds"));
        if (!seconds.isDouble())
            co_return std::nullopt;
        co_return QDateTime::fromSecsSinceEpoch(qint64(seconds.toDouble()), Qt::UTC).toLocalTime();
    }
    const QFileInfo info(resolveFilesystemPath(device, remotePath, platform().windows));
    if (info.isFile() || info.isDir())
        co_return info.lastModified();
    co_return std::nullopt;
}

QCoro::Task<> MtpTransport::setFileModifiedNow(Device device, QString remotePath)
{
    if (isWindowsWpdDevice(device))
        co_return;
    // Best effort: a wrong device, a folder, a missing file or a read-only medium change nothing.
    try {
        const QString path = resolveFilesystemPath(device, remotePath, platform().windows);
        if (!QFileInfo(path).isFile())
            co_return;
        QFile file(path);
        if (file.open(QIODevice::Append))
            file.setFileTime(Clock::instance().now(), QFileDevice::FileModificationTime);
    } catch (...) {
    }
}

} // namespace quorvix
