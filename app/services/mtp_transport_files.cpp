// The ten file operations of MtpTransport, on portable devices (script and wpdrelay) and on
// mounted storage (plain files).

#include "services/mtp_transport.h"

#include "core/clock.h"
#include "services/mission_put_back.h"
#include "services/mtp_transport_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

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
    // Backslashes count as separators too, so "a\..\b" splits into "a", "..", "b" and is refused.
    // "." and empty segments pass through, because only an exact ".." segment is looked for.
    const QStringList segments = QString(remotePath).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        throw FileSystemError(leavesStorageMessage(), remotePath);
}

// Throws InvalidArgumentError for an id without kFsPrefix and FileSystemError when mapping refuses
// the path. Callers run it inside the mount work, so both errors reach the caller through
// onMountWorker's rethrow on the event loop.
QString resolveFilesystemPath(const Device &device, const QString &remotePath, bool windows)
{
    if (!device.id.startsWith(kFsPrefix))
        throw InvalidArgumentError(QStringLiteral("Not a filesystem MTP device: ") + device.id);
    const auto mapped = mapMountRootPath(windows, device.id.mid(kFsPrefix.size()), remotePath);
    if (!mapped)
        throw FileSystemError(leavesStorageMessage(), remotePath);
    return *mapped;
}

// File work on the device's mount root: after the root's earlier work, bounded by progress.
template<typename Work>
auto onDeviceMount(const Device &device, Work work)
{
    // An id without the prefix is used whole as the root key. The work still fails, because
    // resolveFilesystemPath throws for such a device inside it.
    const QString root = device.id.startsWith(kFsPrefix) ? device.id.mid(kFsPrefix.size()) : device.id;
    // The work queues behind earlier work on the same root. It fails with the not-answering error
    // once it reports no progress for kMountStallBound.
    return detail::onMountWorker(root, detail::kMountStallBound, std::move(work));
}

QJsonObject wpdPayload(const Device &device, const QString &key, const QString &remotePath)
{
    // The remote path goes under whichever key the action reads: "path" for most actions,
    // "remotePath" for pull.
    return QJsonObject{{QStringLiteral("devicePath"), MtpTransport::windowsWpdPath(device)}, {key, remotePath}};
}

// The device's copy must hold every byte sent: a mount may drop the end of a write and
// still report success. It is checked before it takes the device file's name, so a short
// copy never replaces the mission.
void checkMountCopy(const QString &localPath, const QString &written, const QString &remotePath)
{
    const QFileInfo local(localPath);
    const QFileInfo device(written);
    // Only the sizes are compared, and only an exact match passes. A missing copy or a longer one
    // fails too. For example, a local file of 1048576 bytes with a 524288-byte device copy gives
    // "expected 1048576 bytes, device has 524288 bytes".
    if (device.isFile() && device.size() == local.size())
        return;
    const QString found = device.isFile() ? QStringLiteral("%1 bytes").arg(device.size()) : QStringLiteral("no file");
    throw FileSystemError(QStringLiteral("Upload check failed for %1: expected %2 bytes, device has %3")
                              .arg(remotePath, QString::number(local.size()), found),
                          remotePath);
}

QByteArray readWholeFile(const QString &path)
{
    // Serves both mounted device paths and staged local copies. An open failure throws with Qt's
    // error text and the path.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
    // In pieces: a slow mount is told from a stuck one by the bytes that arrive.
    QByteArray bytes;
    while (!file.atEnd()) {
        // Reads in 1 MiB pieces, and each piece reports its size as progress, so the stall bound
        // measures time without bytes. A 3.5 MiB file gives four progress notes.
        const QByteArray chunk = file.read(1 << 20);
        // An empty chunk is only a failure when QFile reports an error. Otherwise the loop ends by
        // atEnd.
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
        bytes += chunk;
        detail::noteProgress(chunk.size());
    }
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Path mapping on mounted storage

QString stripRemotePrefix(QString remotePath)
{
    // Separators are made forward slashes first, so Windows-style input matches the same prefixes.
    remotePath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Order matters: the bare "/" comes last, or it would strip "/sdcard/DCIM/a.jpg" only to
    // "sdcard/DCIM/a.jpg". With this order that path becomes "DCIM/a.jpg", "/data/x" becomes
    // "data/x", and "DCIM" stays as it is.
    static const QStringList prefixes{QStringLiteral("/sdcard/"),     QStringLiteral("sdcard/"),
                                      QStringLiteral("/storage/emulated/0/"), QStringLiteral("storage/emulated/0/"),
                                      QStringLiteral("/mnt/sdcard/"), QStringLiteral("mnt/sdcard/"),
                                      QStringLiteral("/")};
    // Only the first matching prefix is removed, and only once.
    for (const QString &prefix : prefixes)
        if (remotePath.startsWith(prefix))
            return remotePath.mid(prefix.size());
    return remotePath;
}

namespace {
// Links inside a storage may lead anywhere: the file that an operation would really touch,
// links resolved, must lie below the root. A link that leads nowhere cannot be checked.
bool resolvesInsideRoot(bool windows, const QString &root, const QString &path)
{
    // The root is compared in canonical form too, so links inside the root's own path do not make
    // contained paths look outside.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return true; // no storage there: every operation finds nothing
    QString existing = QDir::fromNativeSeparators(path);
    QString tail;
    // Walks up to the nearest existing ancestor and collects the missing part in tail, so a path
    // about to be created is judged by the folder that will hold it. For example, with root /m and
    // only /m/a existing, "/m/a/new/f.txt" gives existing "/m/a" and tail "/new/f.txt".
    while (!QFileInfo::exists(existing)) {
        // exists() follows links, so a dangling link fails it. isSymLink still sees the link, and
        // it is refused because its target cannot be resolved.
        if (QFileInfo(existing).isSymLink())
            return false;
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        // No ancestor is left: a relative name without a slash gives -1, and "/x" gives 0. Both
        // are refused.
        if (slash <= 0)
            return false;
        tail = existing.mid(slash) + tail;
        existing = existing.left(slash);
    }
    const QString resolved = QFileInfo(existing).canonicalFilePath() + tail;
    const Qt::CaseSensitivity cs = windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // The trailing slash keeps root "/m/phone" from accepting "/m/phone2/f".
    const QString base = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
    // Accepts the root itself or anything below it, ignoring case on Windows.
    return resolved.compare(canonicalRoot, cs) == 0 || resolved.startsWith(base, cs);
}
} // namespace

// Resolves segments lexically: "." is dropped and ".." removes the last kept segment.
// "/sdcard/DCIM/../Music/./a.mp3" keeps "Music" and "a.mp3", while "../x" is refused because
// nothing is kept yet.
std::optional<QString> mapMountRootPath(bool windows, const QString &root, const QString &remotePath)
{
    QStringList kept;
    // SkipEmptyParts absorbs doubled, leading and trailing slashes.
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
    // Avoids a doubled separator when the root already ends in one.
    const QString rootWithSep = root.endsWith(sep) ? root : root + sep;
    QString result = rootWithSep + rest;
    // When the path starts with "Android" but the root has no such folder, the root is taken to
    // hold storage folders, and the first folder by name that has an "Android" folder becomes the
    // base. For example, root /m with "Card" and "Phone", where only "Phone/Android" exists, maps
    // "Android/x" to "/m/Phone/Android/x".
    if (!kept.isEmpty() && kept.first() == QLatin1String("Android")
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
    // For an empty path this drops the separator added to the root, turning "/m/" into "/m". The
    // size check keeps a bare "/".
    if (result.size() > 1 && result.endsWith(sep))
        result.chop(1);
    // The check runs after the Android redirection, so the path checked is the one returned.
    if (!resolvesInsideRoot(windows, root, result))
        return std::nullopt;
    return result;
}

// ---------------------------------------------------------------------------------------------
// The operations

QCoro::Task<QStringList> MtpTransport::listDirectories(Device device, QString remoteDir)
{
    // The token is taken before the first await and checked after each one, so the rest of the
    // method runs only while the token allows.
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        // WPD paths get only the ".." check, with no prefix stripping or mapping; the action
        // receives them as given.
        requireContainedRemotePath(remoteDir);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("list-dirs"), wpdPayload(device, QStringLiteral("path"), remoteDir));
            life.check();
        QStringList names;
        // Values whose text is empty are dropped.
        for (const QJsonValue &value : data.value(QStringLiteral("values")).toArray()) {
            const QString name = detail::jsonText(value);
            if (!name.isEmpty())
                names << name;
        }
        co_return names;
    }
    // The platform is read here and captured by value, because the work runs on a mount worker and
    // must not touch event-loop state.
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remoteDir, windows] {
        const QString folder = resolveFilesystemPath(device, remoteDir, windows);
        // Hidden and system folders are listed, linked folders are not, and names are sorted.
        return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                                      QDir::Name);
    });
    // The task is named before it is awaited, as onMountWorker requires.
    QStringList names = co_await std::move(working);
    life.check();
    co_return names;
}

QCoro::Task<bool> MtpTransport::fileExists(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const bool found = co_await pathExists(device, remotePath, QStringLiteral("file"));
    life.check();
    co_return found;
}

QCoro::Task<bool> MtpTransport::directoryExists(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const bool found = co_await pathExists(device, remotePath, QStringLiteral("dir"));
    life.check();
    co_return found;
}

// kind goes unchanged to the native helper and to the script. On mounts only "dir" checks for a
// folder, and any other value checks for a regular file.
QCoro::Task<bool> MtpTransport::pathExists(Device device, QString remotePath, QString kind)
{
    const bool wantDir = kind == QLatin1String("dir");
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QString devicePath = windowsWpdPath(device);
        // An empty optional means the helper had no answer, and the script's "exists" action
        // decides.
        const std::optional<bool> native = co_await windowsNativePathExists(devicePath, remotePath, kind);
        if (native)
            co_return *native;
        QJsonObject payload = wpdPayload(device, QStringLiteral("path"), remotePath);
        payload.insert(QStringLiteral("type"), kind);
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("exists"), payload);
        // Anything but JSON true counts as absent.
        co_return detail::isTrue(data.value(QStringLiteral("exists")));
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows, wantDir] {
        const QFileInfo info(resolveFilesystemPath(device, remotePath, windows));
        return wantDir ? info.isDir() : info.isFile();
    });
    const bool found = co_await std::move(working);
    co_return found;
}

QCoro::Task<> MtpTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QString devicePath = windowsWpdPath(device);
        // When the helper yields bytes, they replace the local file directly and the script is not
        // run.
        const std::optional<QByteArray> bytes = co_await readWindowsFileBytesWithHelper(devicePath, remotePath);
        life.check();
        if (bytes) {
            detail::createParentFolders(localPath);
            detail::writeFileReplacing(localPath, *bytes);
            co_return;
        }
        // The script deletes its destination before copying: it copies into a private folder
        // of its own, and the result replaces the caller's file only once it is complete.
        detail::FolderCleanup staging{detail::createStagingFolder(QStringLiteral("mtp"))};
        // The staged copy keeps the local file's name inside the private folder.
        const QString staged = QDir(staging.path).filePath(QFileInfo(localPath).fileName());
        QJsonObject payload = wpdPayload(device, QStringLiteral("remotePath"), remotePath);
        payload.insert(QStringLiteral("localPath"), QDir::toNativeSeparators(staged));
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("pull"), payload);
        life.check();
        // Both a true "ok" and a staged file are required. On failure the caller's file is
        // untouched, and FolderCleanup removes the staging folder as the coroutine leaves.
        if (!detail::isTrue(data.value(QStringLiteral("ok"))) || !QFileInfo(staged).isFile())
            throw FileSystemError(QStringLiteral("MTP pull failed"), remotePath);
        detail::createParentFolders(localPath);
        detail::moveFileReplacing(staged, localPath);
        co_return;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, localPath, remotePath, windows] {
        const QString source = resolveFilesystemPath(device, remotePath, windows);
        // A folder or a missing path both give "Remote file not found".
        if (!QFileInfo(source).isFile())
            throw FileSystemError(QStringLiteral("Remote file not found"), remotePath);
        detail::createParentFolders(localPath);
        detail::copyFileReplacing(source, localPath);
    });
    co_await std::move(working);
    life.check();
}

QCoro::Task<> MtpTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        co_await pushWindowsWpdFileWithRetry(device, localPath, remotePath);
        life.check();
        co_return;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, localPath, remotePath, windows] {
        const QString target = resolveFilesystemPath(device, remotePath, windows);
        // The remote path is mapped first, so a refused remote path is reported before a missing
        // local file.
        if (!QFileInfo(localPath).isFile())
            throw FileSystemError(QStringLiteral("Local file not found"), localPath);
        detail::createParentFolders(target);
        // copyFileReplacing hands the written copy to checkMountCopy, whose throw aborts the
        // replacement.
        detail::copyFileReplacing(localPath, target,
                                  [&](const QString &written) { checkMountCopy(localPath, written, remotePath); });
    });
    co_await std::move(working);
    life.check();
}

QCoro::Task<std::optional<QByteArray>> MtpTransport::readFileBytes(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QString devicePath = windowsWpdPath(device);
        // Empty bytes from the helper are reported as no file, and the script is not tried. An
        // empty optional falls through to the script.
        const std::optional<QByteArray> native = co_await readWindowsFileBytesWithHelper(devicePath, remotePath);
        life.check();
        if (native) {
            if (native->isEmpty())
                co_return std::nullopt;
            co_return native;
        }
        detail::FolderCleanup staging{detail::createStagingFolder(QStringLiteral("mtp"))};
        const QString target = QDir(staging.path).filePath(QStringLiteral("read.bin"));
        QJsonObject payload = wpdPayload(device, QStringLiteral("remotePath"), remotePath);
        payload.insert(QStringLiteral("localPath"), QDir::toNativeSeparators(target));
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("pull"), payload);
        life.check();
        // A failed pull yields an empty optional here, where pullFile throws.
        if (!detail::isTrue(data.value(QStringLiteral("ok"))) || !QFileInfo(target).isFile())
            co_return std::nullopt;
        co_return readWholeFile(target);
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows] {
        const QString path = resolveFilesystemPath(device, remotePath, windows);
        // Only regular files are read; a folder or a missing path gives an empty optional. Read
        // errors throw on the worker and are rethrown to the caller.
        return QFileInfo(path).isFile() ? std::optional<QByteArray>(readWholeFile(path)) : std::nullopt;
    });
    std::optional<QByteArray> bytes = co_await std::move(working);
    life.check();
    co_return bytes;
}

QCoro::Task<> MtpTransport::deleteFile(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("rm"), wpdPayload(device, QStringLiteral("path"), remotePath));
            life.check();
        // Anything but JSON true in "ok" throws.
        if (!detail::isTrue(data.value(QStringLiteral("ok"))))
            throw FileSystemError(QStringLiteral("MTP delete file failed"), remotePath);
        co_return;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows] {
        const QString path = resolveFilesystemPath(device, remotePath, windows);
        const QFileInfo info(path);
        // A link is removed itself, not its target. An absent path or a folder is left alone
        // without error, so deleting a missing file succeeds.
        if ((info.isFile() || info.isSymLink()) && !QFile::remove(path))
            throw FileSystemError(QStringLiteral("Cannot delete file"), path);
    });
    co_await std::move(working);
    life.check();
}

QCoro::Task<> MtpTransport::createDirectory(Device device, QString remoteDir)
{
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remoteDir);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("mkdirp"), wpdPayload(device, QStringLiteral("path"), remoteDir));
            life.check();
        if (!detail::isTrue(data.value(QStringLiteral("ok"))))
            throw FileSystemError(QStringLiteral("MTP create directory failed"), remoteDir);
        co_return;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remoteDir, windows] {
        const QString path = resolveFilesystemPath(device, remoteDir, windows);
        // mkpath creates missing parents and succeeds when the folder already exists.
        if (!QDir().mkpath(path))
            throw FileSystemError(QStringLiteral("Cannot create directory"), path);
    });
    co_await std::move(working);
    life.check();
}

QCoro::Task<std::optional<QDateTime>> MtpTransport::getLastModified(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("mtime"), wpdPayload(device, QStringLiteral("path"), remotePath));
            life.check();
        const QJsonValue seconds = data.value(QStringLiteral("unixSeconds"));
        // "unixSeconds" must be a JSON number, otherwise no time is returned. A fraction is cut
        // off, so 12.9 becomes 12 seconds, which is read as UTC and shown in local time.
        if (!seconds.isDouble())
            co_return std::nullopt;
        co_return QDateTime::fromSecsSinceEpoch(qint64(seconds.toDouble()), Qt::UTC).toLocalTime();
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows] {
        const QFileInfo info(resolveFilesystemPath(device, remotePath, windows));
        // Files and folders both report a time, and other paths report none.
        return (info.isFile() || info.isDir()) ? std::optional<QDateTime>(info.lastModified()) : std::nullopt;
    });
    std::optional<QDateTime> modified = co_await std::move(working);
    life.check();
    co_return modified;
}

QCoro::Task<QStringList> MtpTransport::putBackMissionFolder(Device device, QString remoteFolder)
{
    // WPD devices get an empty list, and no lifetime token is taken.
    if (isWindowsWpdDevice(device))
        co_return QStringList{};
    const LifetimeToken life = m_lifetime.token();
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remoteFolder, windows] {
        const QString folder = resolveFilesystemPath(device, remoteFolder, windows);
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        // Only the putBack names from the repair are returned to the event loop.
        return mission_put_back::repairListedFolder(folder, names).putBack;
    });
    const QStringList names = co_await std::move(working);
    life.check();
    QStringList paths;
    // Paths are built from the caller's remote folder with '/', not from the mapped mount path, so
    // the caller gets device paths in its own form.
    for (const QString &name : names)
        paths << remoteFolder + QLatin1Char('/') + name;
    co_return paths;
}

QCoro::Task<> MtpTransport::setFileModifiedNow(Device device, QString remotePath)
{
    if (isWindowsWpdDevice(device))
        co_return;
    const LifetimeToken life = m_lifetime.token();
    const bool windows = platform().windows;
    // The time is read on the event loop and only its value reaches the worker.
    const QDateTime now = Clock::instance().now();
    // Best effort: a wrong device, a folder, a missing file or a read-only medium change nothing.
    auto working = onDeviceMount(device, [device, remotePath, windows, now] {
        // Catches every failure, including a refused or foreign path from resolveFilesystemPath,
        // so the task itself never fails from the work.
        try {
            const QString path = resolveFilesystemPath(device, remotePath, windows);
            if (!QFileInfo(path).isFile())
                return;
            QFile file(path);
            // Append mode opens without truncating, and the file time is set through the open
            // handle. A read-only medium fails the open and nothing changes.
            if (file.open(QIODevice::Append))
                file.setFileTime(now, QFileDevice::FileModificationTime);
        } catch (...) {
        }
    });
    co_await std::move(working);
    life.check();
}

} // namespace quorvix
