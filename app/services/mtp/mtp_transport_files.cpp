// The ten file operations of MtpTransport, on portable devices (script and wpdrelay) and on
// mounted storage (plain files).

#include "services/mtp/mtp_transport.h"

#include "core/clock.h"
#include "services/missions/kmz_archive.h"
#include "services/missions/mission_put_back.h"
#include "services/mtp/mtp_transport_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <QDirIterator>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace quorvix {

namespace detail = mtp_detail;

namespace mtp_detail {
namespace {
// Atomic because it is read by every mount operation and written by tests, with no lock between
// them.
std::atomic<qint64> g_stallBoundMs{kMountStallBound.count()};
} // namespace

// Read fresh on each call, so a bound set by a test applies to the next piece of mount work.
std::chrono::milliseconds mountStallBound()
{
    return std::chrono::milliseconds(g_stallBoundMs.load());
}

// Absent puts back kMountStallBound.
void setMountStallBoundForTests(std::optional<std::chrono::milliseconds> bound)
{
    g_stallBoundMs = bound.value_or(kMountStallBound).count();
}
} // namespace mtp_detail

namespace {

// Device ids of mounted storage are this prefix followed by the local root path, which
// resolveFilesystemPath and onDeviceMount take from the id by cutting the prefix off.
const QString kFsPrefix = QStringLiteral("mtp-fs:");

QString leavesStorageMessage()
{
    return QStringLiteral("Remote path leaves the device storage");
}

// Device paths never climb above their storage: the script and wpdrelay resolve names one
// by one, so a ".." segment is refused before it reaches them.
void requireContainedRemotePath(const QString &remotePath)
{
    // Backslashes become slashes first, so "a\..\b" is refused just like "a/../b". Only a segment
    // that is exactly ".." counts; "..." or "a..b" pass.
    const QStringList segments = QString(remotePath).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        throw FileSystemError(leavesStorageMessage(), remotePath);
}

// Throws InvalidArgumentError for an id without the "mtp-fs:" prefix, and FileSystemError when
// mapMountRootPath refuses the path ("..", or a link resolving outside the root).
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
    // An id without the prefix is used whole as the worker key, so work is ordered by root string.
    const QString root = device.id.startsWith(kFsPrefix) ? device.id.mid(kFsPrefix.size()) : device.id;
    return detail::onMountWorker(root, detail::mountStallBound(), std::move(work));
}

QJsonObject wpdPayload(const Device &device, const QString &key, const QString &remotePath)
{
    // windowsWpdPath throws for a malformed id, so no script run starts for such a device.
    return QJsonObject{{QStringLiteral("devicePath"), MtpTransport::windowsWpdPath(device)}, {key, remotePath}};
}

// The device's copy must hold every byte sent: a mount may drop the end of a write and
// still report success. It is checked before it takes the device file's name, so a short
// copy never replaces the mission.
void checkMountCopy(const QString &localPath, const QString &written, const QString &remotePath)
{
    // Only the sizes are compared. `written` is the path the copy was written to, before it is
    // renamed to the target. Example: a 2048-byte local file against a 1024-byte device copy gives
    // "expected 2048 bytes, device has 1024 bytes".
    const QFileInfo local(localPath);
    const QFileInfo device(written);
    if (device.isFile() && device.size() == local.size())
        return;
    const QString found = device.isFile() ? QStringLiteral("%1 bytes").arg(device.size()) : QStringLiteral("no file");
    throw FileSystemError(QStringLiteral("Upload check failed for %1: expected %2 bytes, device has %3")
                              .arg(remotePath, QString::number(local.size()), found),
                          remotePath);
}

FileSystemError tooLargeError(const QString &path, qint64 size)
{
    // The message names both the size found and kKmzMaxFileBytes.
    return FileSystemError(QStringLiteral("File too large to read: %1 bytes, over the %2-byte limit")
                               .arg(QString::number(size), QString::number(kKmzMaxFileBytes)),
                           path);
}

// No file the program reads whole is larger than a KMZ may be: a bigger one (or one that
// grows past that while it is read) is refused instead of filling the memory.
QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
    // The first check uses the reported size, before any byte is read.
    if (file.size() > kKmzMaxFileBytes)
        throw tooLargeError(path, file.size());
    // In pieces: a slow mount is told from a stuck one by the bytes that arrive.
    QByteArray bytes;
    while (!file.atEnd()) {
        // 1 << 20 is 1,048,576 bytes a read; a shorter last piece is normal.
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
        // The limit is checked before appending, so memory never holds more than kKmzMaxFileBytes
        // even when the file grows while it is read.
        if (bytes.size() + chunk.size() > kKmzMaxFileBytes)
            throw tooLargeError(path, bytes.size() + chunk.size());
        bytes += chunk;
        // Every piece that arrives is reported as progress, which is what separates a slow mount
        // from a stalled one.
        detail::noteProgress(chunk.size());
    }
    return bytes;
}

// --- the mission walk on mounted storage: one call answers as much as it can ---------------

// What a listing or a look tells of an entry without asking the storage again.
enum class EntryKind { folder, file, link, unknown, other };

// One entry of a folder listing, with the kind the listing reported.
struct MountEntry {
    QString name;
    EntryKind kind = EntryKind::unknown;
};

// The entries of a folder in name order, from one listing; absent when it cannot be listed.
// Where the file system does not tell the kinds (FUSE mounts such as gvfs), they are unknown.
std::optional<QList<MountEntry>> listEntries(const QString &folder)
{
    // On Windows the kinds come from QFileInfo; elsewhere they come from readdir's d_type, with no
    // extra look at each entry.
    QList<MountEntry> entries;
#ifdef Q_OS_WIN
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const EntryKind kind = info.isSymLink() ? EntryKind::link
                               : info.isDir()   ? EntryKind::folder
                               : info.isFile()  ? EntryKind::file
                                                : EntryKind::other;
        entries << MountEntry{info.fileName(), kind};
    }
#else
    // A folder that cannot be opened (missing, a file, no permission) gives absent rather than an
    // empty list.
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return std::nullopt;
    while (const dirent *entry = ::readdir(dir)) {
        // readdir returns "." and "..", which the Windows branch drops through
        // QDir::NoDotAndDotDot.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        EntryKind kind = EntryKind::other;
        switch (entry->d_type) {
        case DT_DIR: kind = EntryKind::folder; break;
        case DT_REG: kind = EntryKind::file; break;
        case DT_LNK: kind = EntryKind::link; break;
        // DT_UNKNOWN is what FUSE mounts report; callers then treat the entry as possibly a folder
        // or do a separate lookAt. FIFOs, sockets and devices fall to the default and stay
        // `other`.
        case DT_UNKNOWN: kind = EntryKind::unknown; break;
        default: break;
        }
        entries << MountEntry{QFile::decodeName(entry->d_name), kind};
    }
    ::closedir(dir);
#endif
    // QString's operator< compares UTF-16 code units and is case-sensitive, so "B" sorts before
    // "a".
    std::sort(entries.begin(), entries.end(), [](const MountEntry &a, const MountEntry &b) { return a.name < b.name; });
    return entries;
}

// The default kind `other` is what value_or(Look{}) gives for a path that vanished, and that is
// neither a file nor a link.
struct Look {
    EntryKind kind = EntryKind::other;
    QDateTime modified;
};

// One look at a path, a link not followed; absent when nothing is there.
std::optional<Look> lookAt(const QString &path)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    // exists() follows links, so a dangling link would seem absent; isSymLink keeps it, reported
    // as a link.
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    const EntryKind kind = info.isSymLink() ? EntryKind::link
                           : info.isDir()   ? EntryKind::folder
                           : info.isFile()  ? EntryKind::file
                                            : EntryKind::other;
    return Look{kind, info.lastModified()};
#else
    struct stat st {};
    // lstat does not follow links, so a link is reported as a link whatever it points to.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    const EntryKind kind = S_ISREG(st.st_mode)   ? EntryKind::file
                           : S_ISDIR(st.st_mode) ? EntryKind::folder
                           : S_ISLNK(st.st_mode) ? EntryKind::link
                                                 : EntryKind::other;
    // Milliseconds from seconds and nanoseconds, e.g. tv_sec 10 and tv_nsec 999,999,999 give
    // 10,999 ms.
    return Look{kind, QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000)};
#endif
}

// Where the walk finds a mission's preview folder.
struct PreviewSource {
    // none: no preview entry for the mission. listed: map_preview was listed and holds an entry of
    // that name. byPath: map_preview is a link, so each candidate is resolved through the checked
    // path.
    enum class Way { none, listed, byPath } way = Way::none;
    EntryKind kind = EntryKind::unknown; // listed: the folder's kind in "map_preview"
};

// exists is false when the root could not be listed; local is the root's mapped local path.
struct RootLook {
    bool exists = false;
    QString local;
    QStringList folders; // names that may be folders, in name order
    bool previewsByPath = false;
    QHash<QString, EntryKind> previewFolders;
};

// The ways of the plain file operations, for what a link makes of a path: resolved, and
// refused when it leads out of the storage.
QFileInfo resolvedInfo(const Device &device, const QString &remotePath, bool windows)
{
    // Through resolveFilesystemPath, so a path whose links resolve outside the storage throws
    // FileSystemError instead of giving a QFileInfo.
    return QFileInfo(resolveFilesystemPath(device, remotePath, windows));
}

// The root's one listing, and the one of its "map_preview".
RootLook lookAtRoot(const Device &device, const QString &root, bool windows)
{
    RootLook look;
    // Throws FileSystemError when the root itself maps outside the storage.
    look.local = resolveFilesystemPath(device, root, windows);
    const std::optional<QList<MountEntry>> entries = listEntries(look.local);
    if (!entries)
        return look;
    look.exists = true;
    std::optional<EntryKind> previews;
    for (const MountEntry &entry : *entries) {
        // A map_preview that is a folder also goes into `folders`; the caller's name filter
        // decides whether it is a mission.
        if (entry.name == QLatin1String("map_preview"))
            previews = entry.kind;
        // Folders that are links are not mission folders.
        if (entry.kind == EntryKind::folder || entry.kind == EntryKind::unknown)
            look.folders << entry.name;
    }
    // A map_preview link is never listed; each mission's preview is then checked by resolved path.
    // A map_preview that is a plain file or something else gives no previews at all.
    if (previews == EntryKind::link) {
        look.previewsByPath = true;
    } else if (previews == EntryKind::folder || previews == EntryKind::unknown) {
        // A second listing only for a real or unknown-kind folder. If it fails, previewFolders
        // stays empty and every mission gets Way::none.
        if (const auto listed = listEntries(look.local + QStringLiteral("/map_preview")))
            for (const MountEntry &entry : *listed)
                look.previewFolders.insert(entry.name, entry.kind);
    }
    return look;
}

std::optional<QString> previewOf(const Device &device, bool windows, const QString &root, const QString &local,
                                 const QString &uuid, PreviewSource source)
{
    // Tried in this order; the first extension found is the one returned.
    static const QStringList extensions{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png")};
    // The returned preview is a remote path built on root, not on local. Example: root
    // "DJI/wayline", uuid "abc" gives the stem "DJI/wayline/map_preview/abc/abc.".
    const QString stem = QStringLiteral("%1/map_preview/%2/%2.").arg(root, uuid);
    const auto isFileByPath = [&](const QString &extension) {
        return resolvedInfo(device, stem + extension, windows).isFile();
    };
    if (source.way == PreviewSource::Way::none)
        return std::nullopt;
    // With no listing to trust, up to three resolved look-ups, one for each extension.
    if (source.way == PreviewSource::Way::byPath || source.kind == EntryKind::link) {
        for (const QString &extension : extensions)
            if (isFileByPath(extension))
                return stem + extension;
        return std::nullopt;
    }
    // Otherwise a single listing of the mission's preview folder answers all three extensions.
    const QString folder = QStringLiteral("%1/map_preview/%2").arg(local, uuid);
    const std::optional<QList<MountEntry>> entries = listEntries(folder);
    if (!entries)
        return std::nullopt;
    for (const QString &extension : extensions) {
        // Names are matched exactly and case-sensitively, so "abc.JPG" is not found for uuid
        // "abc".
        const QString name = uuid + QLatin1Char('.') + extension;
        const auto entry = std::find_if(entries->cbegin(), entries->cend(),
                                        [&](const MountEntry &e) { return e.name == name; });
        if (entry == entries->cend())
            continue;
        EntryKind kind = entry->kind;
        // Only the matching name gets its own lstat when the listing did not report a kind.
        if (kind == EntryKind::unknown)
            kind = lookAt(folder + QLatin1Char('/') + name).value_or(Look{}).kind;
        // A link counts only when it resolves, inside the storage, to a file.
        if (kind == EntryKind::file || (kind == EntryKind::link && isFileByPath(extension)))
            return stem + extension;
    }
    return std::nullopt;
}

// One mission folder: a look at its KMZ and a listing of its preview folder. Absent when
// the folder holds no KMZ file.
std::optional<MountMissionWalker::Folder> lookAtMission(const Device &device, bool windows, const QString &root,
                                                        const QString &local, const QString &uuid,
                                                        PreviewSource preview)
{
    // Relative to the root: "<uuid>/<uuid>.kmz".
    const QString kmz = QStringLiteral("%1/%2.kmz").arg(uuid, uuid);
    std::optional<Look> look = lookAt(local + QLatin1Char('/') + kmz);
    bool putBack = false;
    // No KMZ entry at all; a look that finds something of another kind skips this repair.
    if (!look) {
        // A write that ended between its renames may have left the mission moved aside.
        const QString missionFolder = local + QLatin1Char('/') + uuid;
        // Names only: on gvfs a listing filtered by kind costs a look at every entry.
        QStringList names;
        for (const MountEntry &entry : listEntries(missionFolder).value_or(QList<MountEntry>{}))
            names << entry.name;
        // repairListedFolder gets the names from one listing, and the KMZ is looked at again only
        // if it reports having put back "<uuid>.kmz".
        putBack = mission_put_back::repairListedFolder(missionFolder, names).putBack.contains(uuid + QStringLiteral(".kmz"));
        if (putBack)
            look = lookAt(local + QLatin1Char('/') + kmz);
        if (!look)
            return std::nullopt;
    }
    // The modified time is the entry's own; for a link it is replaced by the target's time below.
    MountMissionWalker::Folder folder{
        .uuid = uuid, .modified = look->modified, .previewPath = {}, .failure = {}, .putBack = putBack};
    if (look->kind == EntryKind::link) {
        // A linked KMZ is resolved through the checked remote path, so a link leading out of the
        // storage throws FileSystemError, which the walk records as that mission's failure.
        const QFileInfo info = resolvedInfo(device, root + QLatin1Char('/') + kmz, windows);
        if (!info.isFile())
            return std::nullopt;
        folder.modified = info.lastModified();
    } else if (look->kind != EntryKind::file) {
        return std::nullopt;
    }
    folder.previewPath = previewOf(device, windows, root, local, uuid, preview);
    return folder;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Path mapping on mounted storage

QString stripRemotePrefix(QString remotePath)
{
    // Backslashes become slashes, then the first matching prefix is cut. "/" is last, so
    // "/sdcard/DJI" loses "/sdcard/" rather than only its slash. Example:
    // "\storage\emulated\0\DJI" gives "DJI"; "/sdcard" without a trailing slash only loses "/",
    // giving "sdcard".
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

namespace {
// Links inside a storage may lead anywhere: the file that an operation would really touch,
// links resolved, must lie below the root. A link that leads nowhere cannot be checked.
bool resolvesInsideRoot(bool windows, const QString &root, const QString &path)
{
    // canonicalFilePath is empty when the root does not exist.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return true; // no storage there: every operation finds nothing
    QString existing = QDir::fromNativeSeparators(path);
    QString tail;
    // Climbs to the nearest ancestor that exists and keeps the missing part in `tail`. Example:
    // "/media/u/P/DJI/new.kmz" with only DJI present gives existing "/media/u/P/DJI" and tail
    // "/new.kmz".
    while (!QFileInfo::exists(existing)) {
        // exists() follows links, so this is a dangling link whose target cannot be checked.
        if (QFileInfo(existing).isSymLink())
            return false;
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        // No ancestor left to try, so the path cannot be placed below the root.
        if (slash <= 0)
            return false;
        tail = existing.mid(slash) + tail;
        existing = existing.left(slash);
    }
    // Only the existing part is canonicalised; the tail is appended unchanged (mapMountRootPath
    // has already removed "." and "..").
    const QString resolved = QFileInfo(existing).canonicalFilePath() + tail;
    const Qt::CaseSensitivity cs = windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // The trailing separator makes root "/media/u/P" reject "/media/u/P2/x" while accepting
    // "/media/u/P/x".
    const QString base = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
    return resolved.compare(canonicalRoot, cs) == 0 || resolved.startsWith(base, cs);
}
} // namespace

std::optional<QString> mapMountRootPath(bool windows, const QString &root, const QString &remotePath)
{
    // Normalises the segments. A ".." with nothing kept to remove means the path climbs above the
    // root, e.g. "a/../../b" removes "a" and then fails.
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
    // The native separator, since the result is used as a local path.
    const QChar sep = windows ? QLatin1Char('\\') : QLatin1Char('/');
    const QString rest = kept.join(sep);
    const QString rootWithSep = root.endsWith(sep) ? root : root + sep;
    QString result = rootWithSep + rest;
    // Only when the first kept segment is "Android" and the root has no Android folder: the first
    // child in name order that has one is used. Example: root "E:\" with "Internal shared
    // storage\Android" maps "Android/data" to "E:\Internal shared storage\Android\data".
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
    // A trailing separator is removed, except from a one-character result such as "/".
    if (result.size() > 1 && result.endsWith(sep))
        result.chop(1);
    // The final containment check runs on the mapped path, so the Android fallback is checked too.
    if (!resolvesInsideRoot(windows, root, result))
        return std::nullopt;
    return result;
}

// ---------------------------------------------------------------------------------------------
// The operations

QCoro::Task<QStringList> MtpTransport::listDirectories(Device device, QString remoteDir)
{
    // The token is taken before the first suspension; each life.check() after a co_await is where
    // the coroutine tests that this transport is still alive.
    const LifetimeToken life = m_lifetime.token();
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remoteDir);
        const QJsonObject data =
            co_await runWindowsWpdAction(QStringLiteral("list-dirs"), wpdPayload(device, QStringLiteral("path"), remoteDir));
            life.check();
        QStringList names;
        for (const QJsonValue &value : data.value(QStringLiteral("values")).toArray()) {
            // Values that give empty text are dropped.
            const QString name = detail::jsonText(value);
            if (!name.isEmpty())
                names << name;
        }
        co_return names;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remoteDir, windows] {
        const QString folder = resolveFilesystemPath(device, remoteDir, windows);
        // NoSymLinks leaves out linked folders, matching the walk, which does not treat links as
        // mission folders. A folder that cannot be listed gives an empty list, not an error.
        return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                                      QDir::Name);
    });
    QStringList names = co_await std::move(working);
    life.check();
    co_return names;
}

QCoro::Task<bool> MtpTransport::fileExists(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    // pathExists does no lifetime check of its own; these wrappers do it once it returns.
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

QCoro::Task<bool> MtpTransport::pathExists(Device device, QString remotePath, QString kind)
{
    // Any kind other than "dir" is looked up as a file.
    const bool wantDir = kind == QLatin1String("dir");
    if (isWindowsWpdDevice(device)) {
        requireContainedRemotePath(remotePath);
        const QString devicePath = windowsWpdPath(device);
        // The native helper answers first; only when it gives absent is the script's slower
        // "exists" action run.
        const std::optional<bool> native = co_await windowsNativePathExists(devicePath, remotePath, kind);
        if (native)
            co_return *native;
        QJsonObject payload = wpdPayload(device, QStringLiteral("path"), remotePath);
        payload.insert(QStringLiteral("type"), kind);
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("exists"), payload);
        co_return detail::isTrue(data.value(QStringLiteral("exists")));
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows, wantDir] {
        // isDir and isFile follow links, whose targets resolveFilesystemPath has already checked
        // against the root.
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
        // Absent means the helper could not answer, and the script's pull is used instead. Bytes
        // that come back are written directly over localPath.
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
        // The staged copy keeps the caller's file name inside the staging folder.
        const QString staged = QDir(staging.path).filePath(QFileInfo(localPath).fileName());
        QJsonObject payload = wpdPayload(device, QStringLiteral("remotePath"), remotePath);
        payload.insert(QStringLiteral("localPath"), QDir::toNativeSeparators(staged));
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("pull"), payload);
        life.check();
        // Both the script's ok flag and the staged file are required; either missing throws, and
        // localPath is left as it was.
        if (!detail::isTrue(data.value(QStringLiteral("ok"))) || !QFileInfo(staged).isFile())
            throw FileSystemError(QStringLiteral("MTP pull failed"), remotePath);
        detail::createParentFolders(localPath);
        detail::moveFileReplacing(staged, localPath);
        co_return;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, localPath, remotePath, windows] {
        const QString source = resolveFilesystemPath(device, remotePath, windows);
        // A missing file or a folder at the remote path throws before any local folder is created.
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
        // The retries and their policy are inside pushWindowsWpdFileWithRetry.
        co_await pushWindowsWpdFileWithRetry(device, localPath, remotePath);
        life.check();
        co_return;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, localPath, remotePath, windows] {
        const QString target = resolveFilesystemPath(device, remotePath, windows);
        // Checked after the target is resolved, so a path leaving the storage is reported before a
        // missing local file.
        if (!QFileInfo(localPath).isFile())
            throw FileSystemError(QStringLiteral("Local file not found"), localPath);
        detail::createParentFolders(target);
        // The size check runs on the written copy before it takes the target's name, so a short
        // copy never replaces the device file.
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
        const std::optional<QByteArray> native = co_await readWindowsFileBytesWithHelper(devicePath, remotePath);
        life.check();
        if (native) {
            // A zero-byte helper result is returned as absent, with no fallback to the script.
            if (native->isEmpty())
                co_return std::nullopt;
            co_return native;
        }
        detail::FolderCleanup staging{detail::createStagingFolder(QStringLiteral("mtp"))};
        // A fixed name, since only the bytes are kept.
        const QString target = QDir(staging.path).filePath(QStringLiteral("read.bin"));
        QJsonObject payload = wpdPayload(device, QStringLiteral("remotePath"), remotePath);
        payload.insert(QStringLiteral("localPath"), QDir::toNativeSeparators(target));
        const QJsonObject data = co_await runWindowsWpdAction(QStringLiteral("pull"), payload);
        life.check();
        // Here a failed pull gives absent, where pullFile throws.
        if (!detail::isTrue(data.value(QStringLiteral("ok"))) || !QFileInfo(target).isFile())
            co_return std::nullopt;
        // The same size limit as on mounted storage applies to the staged copy.
        co_return readWholeFile(target);
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows] {
        const QString path = resolveFilesystemPath(device, remotePath, windows);
        // A missing file gives absent; a file over the limit throws from readWholeFile.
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
        // Only the script's ok flag decides; anything else throws.
        if (!detail::isTrue(data.value(QStringLiteral("ok"))))
            throw FileSystemError(QStringLiteral("MTP delete file failed"), remotePath);
        co_return;
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows] {
        const QString path = resolveFilesystemPath(device, remotePath, windows);
        const QFileInfo info(path);
        // Nothing there, or a folder, is not an error. isSymLink lets a link be removed itself,
        // including one whose target is a folder or is missing.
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
        // mkpath also creates the missing parents and succeeds when the folder already exists.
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
        // Anything other than a JSON number, including a missing key, gives absent.
        const QJsonValue seconds = data.value(QStringLiteral("unixSeconds"));
        if (!seconds.isDouble())
            co_return std::nullopt;
        // The fraction of a second is cut off, and the UTC time is shown as local time.
        co_return QDateTime::fromSecsSinceEpoch(qint64(seconds.toDouble()), Qt::UTC).toLocalTime();
    }
    const bool windows = platform().windows;
    auto working = onDeviceMount(device, [device, remotePath, windows] {
        const QFileInfo info(resolveFilesystemPath(device, remotePath, windows));
        // Files and folders both give a time; anything else, or nothing there, gives absent.
        return (info.isFile() || info.isDir()) ? std::optional<QDateTime>(info.lastModified()) : std::nullopt;
    });
    std::optional<QDateTime> modified = co_await std::move(working);
    life.check();
    co_return modified;
}

QCoro::Task<> MtpTransport::setFileModifiedNow(Device device, QString remotePath)
{
    // Portable devices are left as they are, with no error and no lifetime check.
    if (isWindowsWpdDevice(device))
        co_return;
    const LifetimeToken life = m_lifetime.token();
    const bool windows = platform().windows;
    // Taken before the work is queued, so the time written is when the change was asked for, even
    // if the mount is busy.
    const QDateTime now = Clock::instance().now();
    // Best effort: a wrong device, a folder, a missing file or a read-only medium change nothing.
    auto working = onDeviceMount(device, [device, remotePath, windows, now] {
        try {
            const QString path = resolveFilesystemPath(device, remotePath, windows);
            if (!QFileInfo(path).isFile())
                return;
            QFile file(path);
            // Append does not truncate the file, and setFileTime needs an open file; a failed open
            // is ignored like every other error here.
            if (file.open(QIODevice::Append))
                file.setFileTime(now, QFileDevice::FileModificationTime);
        } catch (...) {
        }
    });
    co_await std::move(working);
    life.check();
}

QCoro::Task<MountMissionWalker::RootWalk> MtpTransport::walkMissionRoot(Device device, QString root,
                                                                       NameFilter isMissionFolder,
                                                                       std::function<void()> progress)
{
    const LifetimeToken life = m_lifetime.token();
    const bool windows = platform().windows;
    // Reports progress only when a callback was given.
    const auto told = [&progress] {
        if (progress)
            progress();
    };
    RootWalk walk;
    // Each piece is its own turn on the mount, so other work on it is not held up for the
    // whole walk, and a stall costs only what was not looked at yet.
    std::optional<RootLook> look;
    // Only a stall (DeviceStateError) is caught here; it ends the walk with no folders.
    try {
        auto listing = onDeviceMount(device, [device, root, windows] { return lookAtRoot(device, root, windows); });
        RootLook listed = co_await std::move(listing);
        look = std::move(listed);
    } catch (const DeviceStateError &stalled) {
        walk.stopped = stalled.text();
    }
    life.check();
    if (walk.stopped)
        co_return walk;
    told();
    // For a root that could not be listed, `folders` is empty and the loop below does nothing.
    walk.exists = look->exists;
    QStringList names;
    // Filtered in name order, the order the missions are looked at and reported.
    for (const QString &name : std::as_const(look->folders))
        if (isMissionFolder(name))
            names << name;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString uuid = names.at(i);
        PreviewSource preview;
        // The map_preview found at the root decides each mission's preview source; a mission
        // missing from a listed map_preview gets Way::none.
        if (look->previewsByPath)
            preview.way = PreviewSource::Way::byPath;
        else if (const auto found = look->previewFolders.constFind(uuid); found != look->previewFolders.cend())
            preview = PreviewSource{PreviewSource::Way::listed, *found};
        std::optional<Folder> folder;
        std::optional<QString> failure;
        try {
            // Each mission is its own turn on the mount worker and captures its own copies, since
            // the coroutine may be suspended between turns.
            auto looking = onDeviceMount(device, [device, windows, root, local = look->local, uuid, preview] {
                return lookAtMission(device, windows, root, local, uuid, preview);
            });
            std::optional<Folder> looked = co_await std::move(looking);
            folder = std::move(looked);
        } catch (const FileSystemError &error) {
            failure = error.text();
        } catch (const DeviceStateError &stalled) {
            walk.stopped = stalled.text();
        }
        life.check();
        if (walk.stopped) {
            // The stalled mission counts as left out, e.g. a stall at index 2 of 5 leaves out 3.
            walk.leftOut = names.size() - i;
            co_return walk;
        }
        told();
        // A mission with a failure is reported with only its uuid and the failure; an absent
        // folder (no KMZ) is not reported.
        if (failure)
            walk.folders << Folder{.uuid = uuid, .modified = {}, .previewPath = {}, .failure = failure};
        else if (folder)
            walk.folders << *folder;
    }
    co_return walk;
}

} // namespace quorvix
