/*
 * Implements per-instance lock files: each process holds an exclusive lock on its own
 * instance-<pid>.lock, and others learn who runs by probing those locks. Every entry point
 * serialises on g_mutex over one LockState, which records the test folder and the single acquire
 * attempt. On POSIX the lock is an flock on a file renamed into place; on Windows it is an open
 * handle that denies write sharing. Probing a free lock also deletes its stale file. Where no lock
 * folder can be made, process lists from /proc or a Toolhelp snapshot are used instead.
 */
#include "core/instance_lock.h"

#include "core/paths.h"
#include "core/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <atomic>

#ifdef Q_OS_WIN
#include <windows.h>
#include <tlhelp32.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvix {

namespace {

// tried makes acquire() a one-shot call. own keeps the lock for the life of the process and is
// released only by setFolderForTests.
struct LockState {
    std::optional<QString> folderOverride;
    bool tried = false;
    std::unique_ptr<InstanceLock::Held> own;
};

QMutex g_mutex;
// Keeps temporary names unique within this process, so two takeLock calls never collide on O_EXCL.
std::atomic<quint64> g_counter{0};

LockState &state()
{
    static LockState s;
    return s;
}

qint64 ownPid()
{
    return QCoreApplication::applicationPid();
}

QString lockName(qint64 pid)
{
    return QStringLiteral("instance-%1.lock").arg(pid);
}

// Called with g_mutex held.
std::optional<QString> lockFolder()
{
    const LockState &s = state();
    // The test folder is created with plain mkpath, without the private-folder checks.
    if (s.folderOverride) {
        if (!QDir().mkpath(*s.folderOverride))
            return std::nullopt;
        return s.folderOverride;
    }
    // Without a private temporary folder this returns nothing, and callers fall back to process
    // lists.
    const std::optional<QString> base = privateTempFolder();
    if (!base)
        return std::nullopt;
    const QString folder = QDir(*base).filePath(QStringLiteral("instances"));
    if (!ensurePrivateFolder(folder))
        return std::nullopt;
    return folder;
}

enum class Probe { held, free };

#ifdef Q_OS_WIN
std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The holder keeps the file open without letting others write it; the system closes the
// handle of a process that ends.
std::unique_ptr<InstanceLock::Held> takeLock(const QString &folder, qint64 pid)
{
    const QString path = QDir(folder).filePath(lockName(pid));
    // With FILE_SHARE_READ only, any other open asking for write access fails with a sharing
    // violation while this handle is open; probeLock tests for exactly that. CREATE_ALWAYS
    // replaces a stale file of the same name.
    HANDLE handle = ::CreateFileW(nativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::make_unique<InstanceLock::Held>(reinterpret_cast<qintptr>(handle), path);
}

Probe probeLock(const QString &path)
{
    HANDLE handle = ::CreateFileW(nativePath(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a sharing violation means a holder is running; any other failure, such as a missing
    // file, counts as free.
    if (handle == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? Probe::held : Probe::free;
    ::CloseHandle(handle);
    ::DeleteFileW(nativePath(path).c_str());
    return Probe::free;
}
#else
// The lock is taken on a fresh file that only then gets its name, so a lock file that can be
// seen is always locked by its holder while it runs.
std::unique_ptr<InstanceLock::Held> takeLock(const QString &folder, qint64 pid)
{
    const QString path = QDir(folder).filePath(lockName(pid));
    const QByteArray temp = QFile::encodeName(
        QDir(folder).filePath(QStringLiteral(".instance-%1-%2.tmp").arg(pid).arg(++g_counter)));
    // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at the temporary name, and mode
    // 0600 limits the file to its owner.
    const int fd = ::open(temp.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    // The lock is taken before rename, which then replaces any stale file of this pid in one step.
    // On failure the temporary file is removed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temp.constData());
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<InstanceLock::Held>(fd, path);
}

// A free lock is stale: its file goes, unless a new holder has put its own in its place.
Probe probeLock(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps open from waiting when the name is a FIFO.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return Probe::free;
    // A non-blocking shared lock fails with EWOULDBLOCK while a holder keeps its exclusive lock;
    // other errors count as free.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? Probe::held : Probe::free;
    }
    struct stat opened {};
    struct stat named {};
    // The lock was free, so the file is stale. It is unlinked only if the name still refers to the
    // inode that was opened, since a new holder may have renamed its own file over it in the
    // meantime.
    if (::fstat(fd, &opened) == 0 && ::lstat(native.constData(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino)
        ::unlink(native.constData());
    ::close(fd);
    return Probe::free;
}
#endif

#ifdef Q_OS_WIN
std::optional<QList<qint64>> otherProcessesOfThisProgram()
{
    // Processes are matched by executable file name, ignoring case.
    const std::wstring own = QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdWString();
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return std::nullopt;
    QList<qint64> found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (bool more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        if (qint64(entry.th32ProcessID) != ownPid() && ::_wcsicmp(entry.szExeFile, own.c_str()) == 0)
            found << qint64(entry.th32ProcessID);
    ::CloseHandle(snapshot);
    return found;
}
#else
QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    // Reads at most 256 bytes and trims the trailing newline; an unreadable file gives an empty
    // result.
    return file.open(QIODevice::ReadOnly) ? file.read(256).trimmed() : QByteArray();
}

// A process is this program when it runs the same executable, or, where that cannot be
// read (another user's), has the same name.
std::optional<QList<qint64>> otherProcessesOfThisProgram()
{
    const QDir proc(QStringLiteral("/proc"));
    const QString ownExe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QByteArray ownName = readProcFile(QStringLiteral("/proc/self/comm"));
    // Without /proc, or when neither this process's executable nor its name can be read, nothing
    // can be compared.
    if (!proc.exists() || (ownExe.isEmpty() && ownName.isEmpty()))
        return std::nullopt;
    QList<qint64> found;
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ownPid())
            continue;
        const QString exe = QFile::symLinkTarget(proc.filePath(entry + QStringLiteral("/exe")));
        // When a process's exe link cannot be read, its name is compared instead. A readable link
        // that differs rules the process out even if the names match.
        const bool same = !exe.isEmpty() ? exe == ownExe
                                         : !ownName.isEmpty() && readProcFile(proc.filePath(entry + QStringLiteral("/comm"))) == ownName;
        if (same)
            found << pid;
    }
    return found;
}
#endif

} // namespace

// On POSIX the file is unlinked before it is closed, so the name is gone before the lock is
// released. On Windows the handle must close first, because it was opened without delete sharing.
InstanceLock::Held::~Held()
{
#ifdef Q_OS_WIN
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    ::DeleteFileW(nativePath(m_path).c_str());
#else
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(int(m_handle));
#endif
}

bool InstanceLock::acquire()
{
    QMutexLocker locker(&g_mutex);
    LockState &s = state();
    // Only the first call tries. A failure is remembered as well, so later calls return false
    // without retrying.
    if (!s.tried) {
        s.tried = true;
        if (const std::optional<QString> folder = lockFolder())
            s.own = takeLock(*folder, ownPid());
    }
    return s.own != nullptr;
}

std::optional<QList<qint64>> InstanceLock::otherRunningInstances()
{
    QMutexLocker locker(&g_mutex);
    const std::optional<QString> folder = lockFolder();
    // Without the locks no instance can be told from another: every process of this
    // program may be one.
    if (!folder)
        return otherProcessesOfThisProgram();
    // At most 10 digits, so toLongLong cannot overflow; \z anchors the very end of the name.
    static const QRegularExpression name(QStringLiteral("^instance-(\\d{1,10})\\.lock\\z"));
    QList<qint64> running;
    const QDir dir(*folder);
    // The glob is coarse: it also matches names such as "instance-abc.lock", which the pattern
    // then rejects.
    for (const QString &entry : dir.entryList({QStringLiteral("instance-*.lock")}, QDir::Files | QDir::System)) {
        const QRegularExpressionMatch match = name.match(entry);
        if (!match.hasMatch())
            continue;
        const qint64 pid = match.captured(1).toLongLong();
        // Probing deletes stale files, so each listing also cleans the folder.
        if (pid != ownPid() && probeLock(dir.filePath(entry)) == Probe::held)
            running << pid;
    }
    return running;
}

bool InstanceLock::isRunningInstance(qint64 pid)
{
    // This process counts as running without any lock or folder check.
    if (pid == ownPid())
        return true;
    QMutexLocker locker(&g_mutex);
    const std::optional<QString> folder = lockFolder();
    if (!folder)
        return processIsRunning(pid);
    return probeLock(QDir(*folder).filePath(lockName(pid))) == Probe::held;
}

void InstanceLock::setFolderForTests(std::optional<QString> folder)
{
    QMutexLocker locker(&g_mutex);
    LockState &s = state();
    // Releasing the held lock removes its file. Clearing tried lets the next acquire() take a lock
    // in the new folder.
    s.own.reset();
    s.tried = false;
    s.folderOverride = std::move(folder);
}

std::unique_ptr<InstanceLock::Held> InstanceLock::holdForTests(qint64 pid)
{
    QMutexLocker locker(&g_mutex);
    const std::optional<QString> folder = lockFolder();
    // Takes a lock under any pid, as that instance would hold it; the result is null when the
    // folder or the lock cannot be had.
    return folder ? takeLock(*folder, pid) : nullptr;
}

} // namespace quorvix
