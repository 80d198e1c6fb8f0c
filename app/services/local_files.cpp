/*
 * Replaces user files without ever writing the target in place: replaceWith fills a fresh hidden
 * scratch file beside the target, offers it to the test filter and an optional check, then renames
 * it over the target, falling back to swapIn when that rename fails while the target exists.
 * Scratch names carry a kind, the process id and a counter, so sweepPartialFiles can later remove
 * partial copies and put back moved-aside old files left by runs that ended. WriteInProgress keeps
 * a per-path count of live replaces that writeInProgress reads. On POSIX, removals go through open
 * folder handles with no-follow and owner tests; on Windows, through paths that skip links and
 * junctions. Byte counts go to a per-thread sink that ProgressScope installs.
 */
#include "services/local_files.h"

#include "core/paths.h"
#include "core/platform.h"
#include "services/device_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvix::local_files {

namespace {

// Shared by every thread and pre-incremented, so the first name gets 1 and no two names made in
// one process share a counter.
std::atomic<quint64> g_counter{0};
// One sink per thread, so a scope on one worker never hears about bytes copied on another.
thread_local ProgressSink t_progress;

// The sweep acts on these two kinds only; a scratch name of any other kind is left alone.
const QString kPartKind = QStringLiteral("part");
const QString kOldKind = QStringLiteral("old");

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

// Reads 1 << 20 = 1048576 bytes at a time. An empty chunk is an error only when the device reports
// one. Each chunk goes to the progress sink, which may throw; the exception then leaves through
// replaceWith's catch, which removes the scratch file.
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

// Absolute path to the number of replaces of it now running in this process.
QMutex g_writesLock;
QHash<QString, int> g_writesInProgress;

// Marks a replace of one path as under way for its whole run.
struct WriteInProgress {
    QString key;
    // The key is the absolute path, so a relative and an absolute spelling of one file meet in
    // writeInProgress.
    explicit WriteInProgress(const QString &destination) : key(QFileInfo(destination).absoluteFilePath())
    {
        QMutexLocker lock(&g_writesLock);
        ++g_writesInProgress[key];
    }
    ~WriteInProgress()
    {
        QMutexLocker lock(&g_writesLock);
        // A count is kept rather than a flag, so with two overlapping replaces of one path it
        // stays marked until both end; at zero the entry goes, keeping the map small.
        if (--g_writesInProgress[key] <= 0)
            g_writesInProgress.remove(key);
    }
    WriteInProgress(const WriteInProgress &) = delete;
    WriteInProgress &operator=(const WriteInProgress &) = delete;
};

QMutex g_renameFilterLock;
RenameFilter g_renameFilter;
WrittenFilter g_writtenFilter;

// The filter is copied under the lock and called outside it, so a filter that itself calls
// setWrittenFilterForTests does not block on the non-recursive mutex.
void offerWrittenFile(const QString &written, const QString &destination)
{
    WrittenFilter filter;
    {
        QMutexLocker lock(&g_renameFilterLock);
        filter = g_writtenFilter;
    }
    if (filter)
        filter(written, destination);
}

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
    // A refusal by the test filter is reported as operation_not_permitted, just like a file system
    // that will not rename. The non-throwing std::filesystem::rename replaces an existing
    // destination file; UTF-16 paths keep non-ASCII names intact.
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

#ifndef Q_OS_WIN
// Deeper than anything this program makes: a planted tree cannot exhaust the stack or the
// file handles.
constexpr int kMaxRemoveDepth = 16;

// Lists through a dup of the handle because closedir also closes the descriptor fdopendir took,
// and the caller still needs its own. Any failure yields an empty list, so the later folder
// removal fails on what is left.
QList<QByteArray> namesIn(int folder)
{
    QList<QByteArray> names;
    const int listing = ::dup(folder);
    if (listing < 0)
        return names;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QByteArray(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Removes the entry name of the open folder parent. Everything is reached through open
// handles, and a folder is opened with O_NOFOLLOW: an entry swapped for a link at any moment
// is at most unlinked itself, never followed.
bool removeAt(int parent, const QByteArray &name, const NameFilter &takes, bool folderOnly, int depth)
{
    struct stat st {};
    // An entry another user owns returns false, which keeps every folder above it.
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid())
        return false;
    if (!S_ISDIR(st.st_mode)) {
        // folderOnly is true only for the top call, so a path that names a file is never removed
        // by removeFolderTree; a file the filter rejects returns false and so keeps its folder.
        if (folderOnly || (takes && !takes(QFile::decodeName(name))))
            return false;
        return ::unlinkat(parent, name.constData(), 0) == 0;
    }
    // Depth counts from 0 at the top folder, so a folder at depth 16 is left unopened and its
    // parents stay.
    if (depth >= kMaxRemoveDepth)
        return false;
    const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    struct stat opened {};
    // The opened folder must be the very entry that fstatat saw (same device and inode); if the
    // name was swapped in between, nothing inside the handle is touched.
    bool emptied = ::fstat(folder, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    if (emptied) {
        for (const QByteArray &entry : namesIn(folder))
            emptied = removeAt(folder, entry, takes, false, depth + 1) && emptied;
    }
    ::close(folder);
    // AT_REMOVEDIR fails on a folder that still holds anything, which is how kept entries keep
    // their folder.
    return emptied && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
}

// Runs act on the open parent folder of path and the last part of its name.
bool atEntry(const QString &path, const std::function<bool(int, const QByteArray &)> &act)
{
    // A path whose last part is empty, "." or ".." is refused. Only that last part is handled
    // through a handle; the parent itself is opened by path.
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    const int parent = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return false;
    const bool done = act(parent, name);
    ::close(parent);
    return done;
}

// True only for a regular file, not a link, owned by the effective user.
bool isOwnFileAt(int parent, const QByteArray &name)
{
    struct stat st {};
    return ::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && st.st_uid == ::geteuid();
}

bool isOwnFile(const QString &path)
{
    return atEntry(path, isOwnFileAt);
}

bool removeOwnFile(const QString &path)
{
    return atEntry(path, [](int parent, const QByteArray &name) {
        return isOwnFileAt(parent, name) && ::unlinkat(parent, name.constData(), 0) == 0;
    });
}

// A rename that never replaces what has the destination's name, a dangling link included.
bool renameWithoutReplacing(const QString &source, const QString &destination)
{
    // With RENAME_NOREPLACE the kernel refuses any existing name. EINVAL or ENOSYS means this
    // kernel or file system lacks the flag, and the hard-link route follows: link fails with
    // EEXIST on any existing name, a dangling link included. If the unlink after it fails, both
    // names remain and false is returned.
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
#ifdef Q_OS_LINUX
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    if (::link(from.constData(), to.constData()) == 0)
        return ::unlink(from.constData()) == 0;
    if (errno == EEXIST)
        return false;
    // A file system without hard links (some phone mounts): checked, then renamed.
    struct stat st {};
    // Last route: the rename runs only when lstat fails with ENOENT, meaning not even a dangling
    // link holds the name.
    return ::lstat(to.constData(), &st) != 0 && errno == ENOENT && ::rename(from.constData(), to.constData()) == 0;
}
#else
// The plain form: Windows has no handle-relative removal in the API this program uses.
bool removeTreeAt(const QFileInfo &info, const NameFilter &takes, bool folderOnly, int depth)
{
    // Links and junctions are neither followed nor removed; returning false keeps the folders
    // above them.
    if (info.isSymLink() || info.isJunction())
        return false;
    if (!info.isDir()) {
        if (folderOnly || (takes && !takes(info.fileName())))
            return false;
        return QFile::remove(info.filePath());
    }
    if (depth >= 16)
        return false;
    bool emptied = true;
    // Hidden and system entries are listed too, otherwise the folder could never be emptied.
    const QFileInfoList entries =
        QDir(info.filePath()).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        emptied = removeTreeAt(entry, takes, false, depth + 1) && emptied;
    return emptied && QDir().rmdir(info.filePath());
}

bool isOwnFile(const QString &path)
{
    const QFileInfo info(path);
    // Windows has no owner test here: a regular file that is not a link or junction is enough.
    return info.isFile() && !info.isSymLink() && !info.isJunction();
}

bool removeOwnFile(const QString &path)
{
    return isOwnFile(path) && QFile::remove(path);
}

bool renameWithoutReplacing(const QString &source, const QString &destination)
{
    // MoveFileEx without MOVEFILE_REPLACE_EXISTING: never over an existing name.
    return ::MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(source).utf16()),
                         reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(destination).utf16()), 0);
}
#endif

// A hidden name beside the target that nothing uses yet.
QString freeNameBeside(const QFileInfo &target, const QString &kind)
{
    // Each try calls scratchName and so draws a fresh counter. A dangling link has no existing
    // target, so isSymLink is checked as well. Example: target "/m/a.kmz" gives
    // "/m/.quorvix-part-<pid>-<n>-a.kmz". After 100 taken names the result is empty.
    const QDir folder = target.absoluteDir();
    for (int tries = 0; tries < 100; ++tries) {
        const QString candidate = folder.filePath(scratchName(ScratchPlace::besideUserFiles, kind, target.fileName()));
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
    // The aside name has the "old" kind, so if the run ends before this function does, the sweep
    // can put it back under the target's name.
    const QString aside = freeNameBeside(target, kOldKind);
    if (aside.isEmpty()) {
        QFile::remove(newFile);
        throw writeError(QStringLiteral("no free name to move the old file aside"), destination);
    }
    std::error_code reason;
    // Failing here leaves the target untouched; only the new file is removed.
    if (!renameOver(destination, aside, &reason)) {
        QFile::remove(newFile);
        throw writeError(QStringLiteral("cannot move the old file aside"), destination, reason);
    }
    // The error thrown after a failed move back reports this rename's reason, not the later one's.
    if (renameOver(newFile, destination, &reason)) {
        QFile::remove(aside);
        return;
    }
    // Moving the old file back restores the target; the new file is then removed and the failure
    // is still thrown.
    if (renameOver(aside, destination)) {
        QFile::remove(newFile);
        throw writeError(QStringLiteral("cannot rename the new file into place"), destination, reason);
    }
    // When neither rename works, both files stay where they are and the message names them.
    throw writeError(QStringLiteral("cannot rename the new file into place, nor the old one back; the old file is "
                                    "kept at %1 and the new one at %2")
                         .arg(aside, newFile),
                     destination, reason);
}

// produce writes the whole new content into the open file it is given; check, when given,
// judges the written file before it takes the destination's name.
void replaceWith(const QString &destination, const std::function<void(QFile &)> &produce,
                 const std::function<void(const QString &)> &check = {})
{
    const QFileInfo target(destination);
    // Held through swapIn as well, so writeInProgress is true for as long as scratch files for
    // this target may lie beside it.
    const WriteInProgress writing(destination);
    // Leftovers of ended runs in this folder are cleared before a new scratch file is added.
    sweepPartialFiles(target.absolutePath());
    QFile temp;
    for (int tries = 0;; ++tries) {
        const QString candidate = freeNameBeside(target, kPartKind);
        temp.setFileName(candidate);
        // NewOnly makes open fail if the name was taken after freeNameBeside checked it. Only that
        // case, where the candidate now exists, is retried; any other failure, or a 101st attempt,
        // throws.
        if (!candidate.isEmpty() && temp.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (tries >= 100 || candidate.isEmpty() || !QFileInfo::exists(candidate))
            throw writeError(temp.errorString(), destination);
    }
    const QString tempPath = temp.fileName();
    try {
        produce(temp);
        // The error is checked after close as well, since close can fail while flushing.
        if (!temp.flush())
            throw writeError(temp.errorString(), destination);
        temp.close();
        if (temp.error() != QFileDevice::NoError)
            throw writeError(temp.errorString(), destination);
        offerWrittenFile(tempPath, destination);
        if (check)
            check(tempPath);
        // The final zero reaches the sink before the rename; a sink that throws here still lands
        // in the catch, so the scratch file goes and the target keeps its content.
        noteProgress(0);
    } catch (...) {
        temp.close();
        QFile::remove(tempPath);
        throw;
    }
    std::error_code reason;
    if (renameOver(tempPath, destination, &reason))
        return;
    // With no file at the destination, or a folder there, moving something aside cannot help, so
    // the failure is final.
    if (!QFileInfo::exists(destination) || QFileInfo(destination).isDir()) {
        QFile::remove(tempPath);
        throw writeError(QStringLiteral("cannot rename the new file into place"), destination, reason);
    }
    swapIn(tempPath, destination);
}

} // namespace

bool removeFolderTree(const QString &path, const NameFilter &takes)
{
#ifdef Q_OS_WIN
    // folderOnly starts true, so a path naming a file is left alone.
    return removeTreeAt(QFileInfo(path), takes, true, 0);
#else
    return atEntry(path, [&takes](int parent, const QByteArray &name) {
        return removeAt(parent, name, takes, true, 0);
    });
#endif
}

// The new sink is installed and the old one kept; the destructor restores it, so scopes on one
// thread nest and must end in reverse order.
ProgressScope::ProgressScope(ProgressSink sink) : m_previous(std::exchange(t_progress, std::move(sink))) {}

ProgressScope::~ProgressScope()
{
    t_progress = std::move(m_previous);
}

void noteProgress(qint64 bytes)
{
    // With no scope on this thread, bytes are dropped.
    if (t_progress)
        t_progress(bytes);
}

FolderCleanup::~FolderCleanup()
{
    // An empty path means there is nothing to clean; the result is ignored.
    if (!path.isEmpty())
        removeFolderTree(path);
}

QString scratchName(ScratchPlace place, const QString &kind, const QString &original)
{
    // Example: besideUserFiles, kind "part", pid 4242, counter 7, original "a.kmz" gives
    // ".quorvix-part-4242-7-a.kmz"; privateFolder drops the leading dot, and an empty original
    // drops the last suffix.
    QString name = QStringLiteral("%1quorvix-%2-%3-%4")
                       .arg(place == ScratchPlace::besideUserFiles ? QStringLiteral(".") : QString(), kind,
                            QString::number(QCoreApplication::applicationPid()), QString::number(++g_counter));
    if (!original.isEmpty())
        name += QLatin1Char('-') + original;
    return name;
}

std::optional<ScratchName> parseScratchName(const QString &name, ScratchPlace place)
{
    // The last part is a counter; in the private folder it may be QTemporaryDir's letters.
    static const QRegularExpression beside(QStringLiteral("^\\.quorvix-([a-z]+)-(\\d{1,10})-\\d{1,20}(?:-(.+))?\\z"),
                                           QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression inPrivate(
        QStringLiteral("^quorvix-([a-z]+)-(\\d{1,10})-[0-9A-Za-z]{1,20}(?:-(.+))?\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    // Both patterns are anchored and end at \z; DotMatchesEverything lets an original name hold
    // any character. Example: ".quorvix-old-4242-7-a.kmz" gives kind "old", pid 4242, original
    // "a.kmz"; with no suffix the original is empty.
    const QRegularExpressionMatch match = (place == ScratchPlace::besideUserFiles ? beside : inPrivate).match(name);
    if (!match.hasMatch())
        return std::nullopt;
    return ScratchName{match.captured(1), match.captured(2).toLongLong(), match.captured(3)};
}

bool isOwnFileKind(const QString &name)
{
    // Case-insensitive, and at least one character must come before the dot: "a.KMZ" matches,
    // ".kmz" alone does not.
    static const QRegularExpression kinds(QStringLiteral("^.+\\.(kmz|jpg|jpeg|png|meta|pending)\\z"),
                                          QRegularExpression::CaseInsensitiveOption);
    return kinds.match(name).hasMatch();
}

void sweepPartialFiles(const QString &folder)
{
    // A run counts as ended when processIsRunning answers false for the pid in the name.
    const QStringList names =
        QDir(folder).entryList({QStringLiteral(".quorvix-*")}, QDir::Files | QDir::Hidden | QDir::System);
    sweepListedPartialFiles(folder, names,
                            [](const ScratchName &parsed) { return !processIsRunning(parsed.pid); });
}

SweptFiles sweepListedPartialFiles(const QString &folder, const QStringList &names, const EndedRun &ended)
{
    SweptFiles swept;
    const QDir dir(folder);
    for (const QString &name : names) {
        const std::optional<ScratchName> parsed = parseScratchName(name, ScratchPlace::besideUserFiles);
        // A scratch file is acted on only when it has one of the two kinds, its original name is a
        // kind this program writes, and its run has ended; anything else is skipped, never
        // removed.
        if (!parsed || (parsed->kind != kPartKind && parsed->kind != kOldKind) || !isOwnFileKind(parsed->original)
            || !ended(*parsed))
            continue;
        const QString path = dir.filePath(name);
        // Only what this program wrote: a regular file of this user's, never a link.
        if (!isOwnFile(path))
            continue;
        const QString original = dir.filePath(parsed->original);
        if (parsed->kind == kOldKind) {
            // A put back never replaces anything now holding the original name, and the test
            // rename filter can refuse it as well.
            if (renameFilterAllows(path, original) && renameWithoutReplacing(path, original)) {
                swept.putBack << parsed->original;
                continue;
            }
            // The only copy while its name is free: it stays for a later sweep.
            if (!QFileInfo(original).isFile())
                continue;
        }
        // A partial copy always goes; an old file goes only when a regular file has taken its name
        // since.
        if (removeOwnFile(path))
            swept.removed << name;
    }
    return swept;
}

bool removeOwnRegularFile(const QString &path)
{
    return removeOwnFile(path);
}

bool writeInProgress(const QString &path)
{
    QMutexLocker lock(&g_writesLock);
    // Uses the same absolute-path key as WriteInProgress, resolved against the current folder at
    // the time of the call.
    return g_writesInProgress.contains(QFileInfo(path).absoluteFilePath());
}

QString createScratchFolder(const QString &parent, ScratchPlace place, const QString &kind)
{
    const QDir dir(parent);
    for (int tries = 0; tries < 1000; ++tries) {
        const QString path = dir.filePath(scratchName(place, kind));
#ifdef Q_OS_WIN
        if (dir.mkdir(QFileInfo(path).fileName()))
            return path;
#else
        // Mode 0700 gives only the owner access. A taken name retries with a new counter; any
        // other error stops at once. On Windows every mkdir failure retries, up to 1000 tries.
        if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0)
            return path;
        if (errno != EEXIST)
            break;
#endif
    }
    throw FileSystemError(QStringLiteral("Cannot create a temporary folder"), parent);
}

QString createStagingFolder(const QString &kind)
{
    const auto base = privateTempFolder();
    if (!base)
        throw FileSystemError(QStringLiteral("No private temporary folder"), QDir::tempPath());
    // With no private temporary folder the error names QDir::tempPath().
    return createScratchFolder(*base, ScratchPlace::privateFolder, kind);
}

void createParentFolders(const QString &filePath)
{
    const QString parent = QFileInfo(filePath).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(parent))
        throw FileSystemError(QStringLiteral("Cannot create folder"), parent);
}

void writeFileReplacing(const QString &path, const QByteArray &bytes)
{
    replaceWith(path, [&](QFile &out) {
        // A short write throws from inside produce, so replaceWith removes the scratch file.
        if (out.write(bytes) != bytes.size())
            throw writeError(out.errorString(), path);
    });
}

void copyFileReplacing(const QString &source, const QString &destination,
                       const std::function<void(const QString &written)> &checkWritten)
{
    QFile in(source);
    // The source is opened before replaceWith, so an unreadable source fails before any sweep or
    // scratch file.
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file: ") + in.errorString(), source);
    replaceWith(destination, [&](QFile &out) { copyStream(in, out, source); }, checkWritten);
}

void setRenameFilterForTests(RenameFilter filter)
{
    QMutexLocker lock(&g_renameFilterLock);
    g_renameFilter = std::move(filter);
}

void setWrittenFilterForTests(WrittenFilter filter)
{
    QMutexLocker lock(&g_renameFilterLock);
    g_writtenFilter = std::move(filter);
}

void moveFileReplacing(const QString &source, const QString &destination)
{
    // A rename refused for any reason, the test filter included, falls back to copy then remove;
    // if the copy throws, the source stays.
    if (renameOver(source, destination))
        return;
    copyFileReplacing(source, destination);
    QFile::remove(source);
}

} // namespace quorvix::local_files
