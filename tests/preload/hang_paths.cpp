// Preloaded into a program under test: file calls on the paths named in
// QUORVIX_TEST_HANG_PATHS (":"-separated; a path and everything below it) block, as they do
// on a mount whose phone locked or on a share that stopped answering; for the paths in
// QUORVIX_TEST_HANG_LISTINGS only listing a folder blocks. They block once the
// file QUORVIX_TEST_HANG_FROM exists (from the start when it is not set) and go through
// again once QUORVIX_TEST_HANG_UNTIL exists (never when it is not set).

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
        const size_t colon = rest.find(':');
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

void hangOn(const char *path, bool listing = false)
{
    static const std::vector<std::string> hung = pathsIn("QUORVIX_TEST_HANG_PATHS");
    static const std::vector<std::string> hungListings = pathsIn("QUORVIX_TEST_HANG_LISTINGS");
    if (!isBelow(path, hung) && !(listing && isBelow(path, hungListings)))
        return;
    if (std::getenv("QUORVIX_TEST_HANG_FROM") && !markerExists("QUORVIX_TEST_HANG_FROM"))
        return;
    const timespec pause{0, 20 * 1000 * 1000};
    while (!markerExists("QUORVIX_TEST_HANG_UNTIL"))
        nanosleep(&pause, nullptr);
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
    hangOn(path);
    static auto next = real<int (*)(const char *, int, ...)>("open");
    return next(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    hangOn(path);
    static auto next = real<int (*)(const char *, int, ...)>("open64");
    return next(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    hangOn(path);
    static auto next = real<int (*)(int, const char *, int, ...)>("openat");
    return next(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    hangOn(path);
    static auto next = real<int (*)(int, const char *, int, ...)>("openat64");
    return next(dir, path, flags, mode);
}

DIR *opendir(const char *path)
{
    hangOn(path, true);
    static auto next = real<DIR *(*)(const char *)>("opendir");
    return next(path);
}

#define QUORVIX_HANG_STAT(name, buffer)                                                                               \
    int name(const char *path, struct buffer *out) noexcept                                                          \
    {                                                                                                                \
        hangOn(path);                                                                                                \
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
    hangOn(path);
    static auto next = real<int (*)(int, const char *, struct stat *, int)>("fstatat");
    return next(dir, path, out, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *out, int flags) noexcept
{
    hangOn(path);
    static auto next = real<int (*)(int, const char *, struct stat64 *, int)>("fstatat64");
    return next(dir, path, out, flags);
}

int statx(int dir, const char *path, int flags, unsigned int mask, struct statx *out) noexcept
{
    hangOn(path);
    static auto next = real<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx");
    return next(dir, path, flags, mask, out);
}

int access(const char *path, int mode) noexcept
{
    hangOn(path);
    static auto next = real<int (*)(const char *, int)>("access");
    return next(path, mode);
}

int faccessat(int dir, const char *path, int mode, int flags) noexcept
{
    hangOn(path);
    static auto next = real<int (*)(int, const char *, int, int)>("faccessat");
    return next(dir, path, mode, flags);
}

} // extern "C"
