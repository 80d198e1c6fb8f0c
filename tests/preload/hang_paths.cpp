// Preloaded into a program under test: file calls on the paths named in
// QUORVIX_TEST_HANG_PATHS (absolute, ":"-separated; a path and everything below it) block, as they do
// on a mount whose phone locked or on a share that stopped answering; for the paths in
// QUORVIX_TEST_HANG_LISTINGS only listing a folder blocks, for those in
// QUORVIX_TEST_HANG_FILE_STARTS only reading a file's first block (hangFileStart). They block once the
// file QUORVIX_TEST_HANG_FROM exists (from the start when it is not set), or once
// QUORVIX_TEST_HANG_AFTER_CALLS calls on those paths went through, and go through again once
// QUORVIX_TEST_HANG_UNTIL exists (never when it is not set).
//
// Slow storage: file calls on the paths of QUORVIX_TEST_SLOW_PATHS each take
// QUORVIX_TEST_SLOW_MS longer ("50-200": a time drawn from that range; "20": always 20), as
// on a phone where every call is a round trip over USB; with QUORVIX_TEST_SLOW_FIRST_ONLY=1
// only the first call on each path is slow (a device that caches what it was asked once).
//
// Counting: every file call on the paths of QUORVIX_TEST_COUNT_PATHS appends a line
// "<call> <path>" to the file QUORVIX_TEST_CALL_LOG.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

bool markerExists(const char *variable)
{
    const char *path = std::getenv(variable);
    if (!path || !*path)
        return false;
    // Straight to the kernel: the wrappers below must not see their own checks.
    return syscall(SYS_faccessat, AT_FDCWD, path, F_OK) == 0;
}

std::vector<std::string> pathsIn(const char *variable)
{
    std::vector<std::string> out;
    const char *listed = std::getenv(variable);
    std::string rest = listed ? listed : "";
    while (!rest.empty()) {
        // Absolute paths: only a ":" before a "/" parts two of them (gvfs names hold ":").
        const size_t colon = rest.find(":/");
        std::string piece = rest.substr(0, colon);
        while (piece.size() > 1 && piece.back() == '/')
            piece.pop_back();
        if (!piece.empty())
            out.push_back(piece);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    return out;
}

bool isBelow(const char *path, const std::vector<std::string> &paths)
{
    if (!path)
        return false;
    for (const std::string &hung : paths) {
        if (std::strncmp(path, hung.c_str(), hung.size()) == 0 && (path[hung.size()] == '\0' || path[hung.size()] == '/'))
            return true;
    }
    return false;
}

std::atomic<long> g_hangCalls{0};

void blockWhileHung()
{
    if (std::getenv("QUORVIX_TEST_HANG_FROM") && !markerExists("QUORVIX_TEST_HANG_FROM"))
        return;
    const timespec pause{0, 20 * 1000 * 1000};
    while (!markerExists("QUORVIX_TEST_HANG_UNTIL"))
        nanosleep(&pause, nullptr);
}

void hangOn(const char *path, bool listing)
{
    // Never destroyed: file calls still come in after the destructors ran (the leak check
    // reads the program file as the process ends).
    static const std::vector<std::string> &hung = *new std::vector<std::string>(pathsIn("QUORVIX_TEST_HANG_PATHS"));
    static const std::vector<std::string> &hungListings =
        *new std::vector<std::string>(pathsIn("QUORVIX_TEST_HANG_LISTINGS"));
    static const char *const after = std::getenv("QUORVIX_TEST_HANG_AFTER_CALLS");
    if (!isBelow(path, hung) && !(listing && isBelow(path, hungListings)))
        return;
    if (after && ++g_hangCalls <= std::atol(after))
        return;
    blockWhileHung();
}

struct SlowRange {
    long fromMs = 0;
    long toMs = 0;
};

SlowRange slowRange()
{
    SlowRange range;
    const char *text = std::getenv("QUORVIX_TEST_SLOW_MS");
    if (!text)
        return range;
    char *end = nullptr;
    range.fromMs = std::strtol(text, &end, 10);
    range.toMs = end && *end == '-' ? std::strtol(end + 1, nullptr, 10) : range.fromMs;
    if (range.toMs < range.fromMs)
        range.toMs = range.fromMs;
    return range;
}

void slowOn(const char *path)
{
    static const std::vector<std::string> &slow = *new std::vector<std::string>(pathsIn("QUORVIX_TEST_SLOW_PATHS"));
    static const SlowRange range = slowRange();
    static const bool firstOnly = std::getenv("QUORVIX_TEST_SLOW_FIRST_ONLY")
                                  && std::strcmp(std::getenv("QUORVIX_TEST_SLOW_FIRST_ONLY"), "1") == 0;
    static std::mutex &lock = *new std::mutex;
    static std::set<std::string> &seen = *new std::set<std::string>;
    static unsigned long draw = 0x2545F491;
    if (!isBelow(path, slow) || range.toMs <= 0)
        return;
    long ms = range.fromMs;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (firstOnly && !seen.insert(path).second)
            return;
        draw = draw * 6364136223846793005ul + 1442695040888963407ul;
        ms += long((draw >> 33) % unsigned(range.toMs - range.fromMs + 1));
    }
    const timespec pause{ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

void countOn(const char *call, const char *path)
{
    static const std::vector<std::string> &counted = *new std::vector<std::string>(pathsIn("QUORVIX_TEST_COUNT_PATHS"));
    static const int log = [] {
        const char *file = std::getenv("QUORVIX_TEST_CALL_LOG");
        // Straight to the kernel, as markerExists.
        return file && *file ? int(syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
                             : -1;
    }();
    if (log < 0 || !isBelow(path, counted))
        return;
    // One write per line: lines of calls on several threads never mix.
    const std::string line = std::string(call) + ' ' + path + '\n';
    syscall(SYS_write, log, line.data(), line.size());
}

// A read through stdio (as libzip reads) in the first block (4 KiB) of a file below
// QUORVIX_TEST_HANG_FILE_STARTS blocks as the calls above do; opening and looking at the
// file, and reading its end, where a ZIP archive keeps its directory, answer: a share that
// stops answering after a mission's directory was read. The read is counted before it
// blocks. The paths are matched with the open file's path, links resolved.
void hangFileStart(FILE *file)
{
    static const std::vector<std::string> &starts =
        *new std::vector<std::string>(pathsIn("QUORVIX_TEST_HANG_FILE_STARTS"));
    if (starts.empty() || ftello(file) >= 4096)
        return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
    char path[4096];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    if (!isBelow(path, starts))
        return;
    countOn("fread", path);
    blockWhileHung();
}

// Every wrapped call passes here before it goes on.
void fileCall(const char *call, const char *path, bool listing = false)
{
    hangOn(path, listing);
    slowOn(path);
    countOn(call, path);
}

template<typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    fileCall("open", path);
    static auto next = real<int (*)(const char *, int, ...)>("open");
    return next(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    fileCall("open64", path);
    static auto next = real<int (*)(const char *, int, ...)>("open64");
    return next(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    fileCall("openat", path);
    static auto next = real<int (*)(int, const char *, int, ...)>("openat");
    return next(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    fileCall("openat64", path);
    static auto next = real<int (*)(int, const char *, int, ...)>("openat64");
    return next(dir, path, flags, mode);
}

DIR *opendir(const char *path)
{
    fileCall("opendir", path, true);
    static auto next = real<DIR *(*)(const char *)>("opendir");
    return next(path);
}

size_t fread(void *buffer, size_t size, size_t count, FILE *file)
{
    hangFileStart(file);
    static auto next = real<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    return next(buffer, size, count, file);
}

#define QUORVIX_HANG_STAT(name, buffer)                                                                               \
    int name(const char *path, struct buffer *out) noexcept                                                          \
    {                                                                                                                \
        fileCall(#name, path);                                                                                       \
        static auto next = real<int (*)(const char *, struct buffer *)>(#name);                                      \
        return next(path, out);                                                                                      \
    }
QUORVIX_HANG_STAT(stat, stat)
QUORVIX_HANG_STAT(lstat, stat)
QUORVIX_HANG_STAT(stat64, stat64)
QUORVIX_HANG_STAT(lstat64, stat64)
#undef QUORVIX_HANG_STAT

int fstatat(int dir, const char *path, struct stat *out, int flags) noexcept
{
    fileCall("fstatat", path);
    static auto next = real<int (*)(int, const char *, struct stat *, int)>("fstatat");
    return next(dir, path, out, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *out, int flags) noexcept
{
    fileCall("fstatat64", path);
    static auto next = real<int (*)(int, const char *, struct stat64 *, int)>("fstatat64");
    return next(dir, path, out, flags);
}

int statx(int dir, const char *path, int flags, unsigned int mask, struct statx *out) noexcept
{
    fileCall("statx", path);
    static auto next = real<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx");
    return next(dir, path, flags, mask, out);
}

int access(const char *path, int mode) noexcept
{
    fileCall("access", path);
    static auto next = real<int (*)(const char *, int)>("access");
    return next(path, mode);
}

int faccessat(int dir, const char *path, int mode, int flags) noexcept
{
    fileCall("faccessat", path);
    static auto next = real<int (*)(int, const char *, int, int)>("faccessat");
    return next(dir, path, mode, flags);
}

} // extern "C"
