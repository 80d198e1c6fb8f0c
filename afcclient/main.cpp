// afcclient: the AFC command-line client the iOS transport runs, over the system's
// libimobiledevice. One command per run, with the command words, options, output lines and
// exit codes of libimobiledevice's own afcclient (1.4.0), which Debian 12 does not ship:
//   afcclient [-u UDID] [-n] [--documents APPID] [--] COMMAND ARGS...
// Command errors are "Error: ..." lines on standard output (exit code 0, as the original);
// a device, lockdown or document-sharing failure goes to standard error with exit code 1.
// Unlike the original, an upload truncates the device file, a failed or short transfer is
// always reported, and a download that fails removes what it wrote. A device's names are
// outside input: a recursive get refuses a name that is not one path element, and "ls -l"
// reports an entry it could not describe; both exit with kIncomplete after their "Error:"
// line, so an answer that lacks something never reads as whole. A listed name that is not
// one path element or holds a line feed (which would read as two names) is left out of a
// listing with a note on standard error.

#include "error_names.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUORVIX_AFCCLIENT_VERSION
// Fallback used when the build defines no version; "-v" prints it after the program name.
#define QUORVIX_AFCCLIENT_VERSION "0.0.0"
#endif

namespace {

using afcclient::afcErrorName;

// Transfer unit of 65536 bytes. It is the most one afc_file_read request or one fread of an upload
// asks for, and each transfer allocates a single buffer of this size.
constexpr uint32_t kChunk = 0x10000;
// The exit code of a command that printed an "Error:" line for part of its work.
constexpr int kIncomplete = 3;
// The status main returns after a command has run and stdout has flushed. Most "Error:" lines
// leave it at 0. Only printEntry and the recursive get set it to kIncomplete.
int g_exitCode = 0;
// Process umask, filled in by main before any command runs. getSingleFile applies it by hand to
// the temporary file it creates.
mode_t g_umask = 022;

// No error check per line. main turns a failed final flush of stdout into exit code 1.
void line(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

std::string quoted(const std::string &path)
{
    return "'" + path + "'";
}

// Yields the text plus the library's numeric code, as "Not found (N)". The number keeps codes
// apart that share the "Unknown Error" text.
std::string reason(afc_error_t error)
{
    return std::string(afcErrorName(error)) + " (" + std::to_string(int(error)) + ")";
}

// Prefixes a slash to a relative device path: "DCIM" becomes "/DCIM", and an empty path becomes
// "/". Nothing else is normalized, so ".." and doubled slashes reach the device unchanged.
std::string absolute(const std::string &path)
{
    return !path.empty() && path.front() == '/' ? path : "/" + path;
}

// Joins without doubling the root's slash: ("/", "a") gives "/a" and ("/x", "a") gives "/x/a".
// cmdGet also uses it for local paths.
std::string childPath(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Returns the text after the last slash, or the whole path when there is none: "/a/b.txt" gives
// "b.txt". A path ending in "/" gives an empty string, so callers strip one trailing slash first.
std::string baseName(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name the device sent stands for one entry of its folder, and nothing else.
bool isOneElement(const std::string &name)
{
    // Rejects the names that, joined to a folder path, would point anywhere but one child of it:
    // empty, ".", "..", any slash and any NUL.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

// Every folder listing holds these two of its own.
bool isDotEntry(const char *name)
{
    // Both listing loops test this before isOneElement, so a folder's own "." and ".." never
    // trigger the refusal or the stderr note.
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A device name as a readable, one-line text.
std::string shownName(const std::string &name)
{
    std::string out;
    for (const unsigned char c : name) {
        // Control bytes, DEL and the backslash itself become \xNN, so every backslash in the
        // output starts an escape. A line feed inside a name prints as \x0a and a backslash as
        // \x5c. Bytes 0x80 and above pass through unchanged, so UTF-8 names stay readable.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[8];
            // Eight bytes hold the four characters of \xNN plus the terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Drops one trailing slash and keeps the root: "docs/" becomes "docs", "/" stays "/", and "a//"
// becomes "a/".
std::string withoutTrailingSlash(std::string path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool localIsDirectory(const std::string &path)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as not a directory, even one that
    // points to a folder. get then treats such a link as a file path and never descends into it.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool localExists(const std::string &path)
{
    struct stat st {};
    // Also lstat: a dangling link counts as existing, so get asks for -f before it replaces the
    // link.
    return ::lstat(path.c_str(), &st) == 0;
}

// The device's answer for one path: key/value pairs in the order the device sent them.
struct RemoteInfo {
    // Stays unknown until remoteInfo stores the library's answer.
    afc_error_t error = AFC_E_UNKNOWN_ERROR;
    // A vector rather than a map, so infoJson can print the pairs in the device's order.
    std::vector<std::pair<std::string, std::string>> fields;

    bool ok() const { return error == AFC_E_SUCCESS; }
    // Linear search that returns the first match. A missing key gives an empty string, which
    // number() turns into 0 and isDirectory() into false.
    std::string value(const char *key) const
    {
        for (const auto &[k, v] : fields)
            if (k == key)
                return v;
        return {};
    }
    bool isDirectory() const { return value("st_ifmt") == "S_IFDIR"; }
    // Base-10 strtoull: a missing or non-numeric value gives 0. For example, a file whose st_size
    // is absent is downloaded as if it were empty, so any bytes the device returns show up as more
    // than listed.
    unsigned long long number(const char *key) const { return std::strtoull(value(key).c_str(), nullptr, 10); }
};

RemoteInfo remoteInfo(afc_client_t afc, const std::string &path)
{
    RemoteInfo info;
    char **list = nullptr;
    // The answer is a NULL-terminated flat array of alternating key and value strings.
    info.error = afc_get_file_info(afc, path.c_str(), &list);
    // Success without an array is turned into AFC_E_NOT_ENOUGH_DATA, so an empty answer is never
    // mistaken for a file with no fields.
    if (info.ok() && !list)
        info.error = AFC_E_NOT_ENOUGH_DATA;
    // Steps two at a time. The p[1] test ends the loop at a key that has no value, and that key is
    // dropped.
    for (char **p = list; p && p[0] && p[1]; p += 2)
        info.fields.emplace_back(p[0], p[1]);
    // Freed with the library's own call once every string has been copied into fields.
    if (list)
        afc_dictionary_free(list);
    return info;
}

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool isUnsigned(const std::string &text)
{
    // Twenty digits is the length of 18446744073709551615, the largest 64-bit unsigned value, so
    // longer digit runs are quoted. An empty value is quoted too.
    if (text.empty() || text.size() > 20)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The device's numbers stay numbers, so nanosecond times arrive exact.
std::string infoJson(const RemoteInfo &info)
{
    // For fields st_size "12" and st_ifmt "S_IFREG" this yields {, then "st_size": 12, then
    // "st_ifmt": "S_IFREG", then }, each on its own line with pairs indented two spaces. No fields
    // gives "{" and "}" on two lines.
    std::string out = "{";
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        const auto &[key, value] = info.fields[i];
        out += (i ? ",\n  " : "\n  ") + jsonString(key) + ": " + (isUnsigned(value) ? value : jsonString(value));
    }
    return out + "\n}";
}

std::string modeText(const std::string &ifmt)
{
    if (ifmt == "S_IFDIR")
        return "drwxr-xr-x";
    if (ifmt == "S_IFLNK")
        return "lrwxrwxrwx";
    // The device reports st_ifmt as a type name, not as mode bits, so the permissions are fixed
    // per type. "S_IFREG" and any unrecognized name give "-rw-r--r--".
    const char kind = ifmt == "S_IFIFO" ? 'f' : ifmt == "S_IFBLK" ? 'b' : ifmt == "S_IFCHR" ? 'c' : ifmt == "S_IFSOCK" ? 's' : '-';
    return std::string(1, kind) + "rw-r--r--";
}

void printEntry(afc_client_t afc, const std::string &path, bool longForm)
{
    // The short form needs no request and prints only the last path element.
    if (!longForm) {
        line(baseName(path));
        return;
    }
    // The long form costs one info request per entry, so listing n entries with -l makes n extra
    // round trips.
    const RemoteInfo info = remoteInfo(afc, path);
    // A vanished entry is skipped silently. Any other failure prints an Error line and sets
    // kIncomplete, but the listing goes on.
    if (info.error == AFC_E_OBJECT_NOT_FOUND)
        return; // removed since it was listed
    if (!info.ok()) {
        line("Error: Failed to get file info for " + path + ": " + reason(info.error));
        g_exitCode = kIncomplete;
        return;
    }
    // st_mtime arrives in nanoseconds: 1700000000123456789 becomes 1700000000 seconds. A missing
    // value gives 0, the epoch.
    const std::time_t when = std::time_t(info.number("st_mtime") / 1000000000ULL);
    // Kept as printed when localtime fails.
    char time[64] = "01 Jan 1970 00:00:00";
    if (const std::tm *local = std::localtime(&when))
        std::strftime(time, sizeof time, "%d %b %Y %H:%M:%S", local);
    char text[128];
    // The name is appended after snprintf, so its length never reaches the 128-byte buffer. The
    // fixed fields (mode, link count, size and time) fit well inside it.
    std::snprintf(text, sizeof text, "%s %4u mobile mobile %10llu %s ", modeText(info.value("st_ifmt")).c_str(),
                  unsigned(info.number("st_nlink")), info.number("st_size"), time);
    line(text + baseName(path));
}

void cmdList(afc_client_t afc, const std::vector<std::string> &args)
{
    bool longForm = false;
    std::string path = "/";
    // A leading "-l" is honoured, and with it a path is taken only when exactly one argument
    // follows; otherwise "/" is listed. Without -l only the first argument counts.
    if (!args.empty() && args[0] == "-l") {
        longForm = true;
        if (args.size() == 2)
            path = args[1];
    } else if (!args.empty()) {
        path = args[0];
    }
    const std::string abs = absolute(path);
    char **entries = nullptr;
    const afc_error_t error = afc_read_directory(afc, abs.c_str(), &entries);
    if (error == AFC_E_READ_ERROR) {
        // The path is a file: the original lists that file.
        printEntry(afc, abs, longForm);
        return;
    }
    // Any other failure prints one Error line and leaves the exit code at 0, like the other plain
    // command errors.
    if (error != AFC_E_SUCCESS) {
        line("Error: Failed to list " + quoted(path) + ": " + reason(error));
        return;
    }
    // entries belongs to the library and is freed after the loop. A null array from the library
    // simply lists nothing.
    for (char **p = entries; p && *p; ++p) {
        if (isDotEntry(*p))
            continue;
        // Skipping a name here writes only to stderr and does not change the exit code, so stdout
        // keeps exactly one name per line.
        if (!isOneElement(*p) || std::strchr(*p, '\n')) {
            std::fprintf(stderr, "Skipped a listed name that is not one line and one path element: %s\n",
                         shownName(*p).c_str());
            continue;
        }
        printEntry(afc, childPath(abs, *p), longForm);
    }
    if (entries)
        afc_dictionary_free(entries);
}

void cmdInfo(afc_client_t afc, const std::vector<std::string> &args)
{
    // Only the first argument is used. Error lines quote it as given, not in its absolute form.
    if (args.empty()) {
        line("Error: Missing PATH.");
        return;
    }
    const RemoteInfo info = remoteInfo(afc, absolute(args[0]));
    if (!info.ok()) {
        line("Error: Failed to get file info for " + args[0] + ": " + reason(info.error));
        return;
    }
    line(infoJson(info));
}

struct TransferArgs {
    bool force = false;
    bool recursive = false;
    std::vector<std::string> paths;
};

// Flags are read until the first other word or until "--". "-r -f a b" sets both flags and leaves
// the paths a and b. In "a -r" the "-r" stays a path, and "--" lets a path start with a dash.
// Spellings such as "-rff" end flag parsing and become paths.
TransferArgs transferArgs(const std::vector<std::string> &args)
{
    TransferArgs t;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-r")
            t.recursive = true;
        else if (a == "-f")
            t.force = true;
        else if (a == "-rf" || a == "-fr")
            t.recursive = t.force = true;
        else
            break;
    }
    t.paths.assign(args.begin() + std::ptrdiff_t(i), args.end());
    return t;
}

// "[-rf] SOURCE [TARGET]" of get and put.
bool sourceAndTarget(const std::vector<std::string> &args, TransferArgs &t)
{
    t = transferArgs(args);
    // get and put take one source and at most one target; zero or more than two paths print the
    // error.
    if (t.paths.empty() || t.paths.size() > 2) {
        line("Error: Invalid number of arguments");
        return false;
    }
    return true;
}

// Copies one device file into a local file. The copy goes to a fresh file beside it, which
// replaces the destination only when it is whole: a failed download leaves no fragment and
// removes only the file it created, and a link at the destination is replaced, not followed.
bool getSingleFile(afc_client_t afc, const std::string &src, const std::string &dst, unsigned long long size,
                   bool force)
{
    uint64_t handle = 0;
    // The device file is opened before the local existence check, so a missing source reports the
    // open error even when the destination exists. Every later return closes this handle.
    afc_error_t error = afc_file_open(afc, src.c_str(), AFC_FOPEN_RDONLY, &handle);
    if (error != AFC_E_SUCCESS) {
        line("Error: Failed to open file " + quoted(src) + ": " + reason(error));
        return false;
    }
    if (localExists(dst) && !force) {
        afc_file_close(afc, handle);
        line("Error: Failed to overwrite existing file without '-f' option: " + dst);
        return false;
    }
    const auto slash = dst.rfind('/');
    // The temporary file sits in the destination's folder, so the final rename stays on one file
    // system. "out/a.txt" gives "out/.afcclient-get-XXXXXX" and "a.txt" gives
    // "./.afcclient-get-XXXXXX". For "/a.txt", slash 0 is raised to 1, giving
    // "//.afcclient-get-XXXXXX".
    std::string temp = (slash == std::string::npos ? std::string(".") : dst.substr(0, std::max<std::size_t>(slash, 1)))
        + "/.afcclient-get-XXXXXX";
    // mkstemp fills in the six X characters in place and creates a new file with mode 0600. The
    // fchmod below widens that to 0666 minus the umask, for example 0644 under 022.
    const int fd = ::mkstemp(temp.data());
    FILE *out = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!out) {
        // errno is saved before close and unlink can overwrite it. It comes from mkstemp when fd
        // is negative, otherwise from fdopen.
        const int failure = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
        }
        afc_file_close(afc, handle);
        line("Error: Failed to open local file " + quoted(dst) + ": " + std::strerror(failure));
        return false;
    }
    ::fchmod(fd, 0666 & ~g_umask);
    std::vector<char> buffer(kChunk);
    unsigned long long total = 0;
    bool ok = true;
    // At most one byte past the listed size is read: a device that streams on past it fills
    // no local disk.
    while (total <= size) {
        // Whole chunks are read while at least 65536 bytes remain, then the remainder plus one.
        // For size 10 the first request is 11 bytes. A device that returns 10 and then 0 ends with
        // total 10; one that returns 11 ends with total 11, which is more than listed. Size 0 asks
        // for 1 byte.
        const uint32_t want = size - total >= kChunk ? kChunk : uint32_t(size - total + 1);
        uint32_t got = 0;
        error = afc_file_read(afc, handle, buffer.data(), want, &got);
        if (error != AFC_E_SUCCESS) {
            line("Error: Failed to read from file " + quoted(src) + ": " + reason(error));
            ok = false;
            break;
        }
        // An early end of data leaves total below size, which the check after the loop reports.
        if (got == 0)
            break;
        if (std::fwrite(buffer.data(), 1, got, out) != got) {
            line("Error: Failed to write to local file " + quoted(dst) + ": " + std::strerror(errno));
            ok = false;
            break;
        }
        total += got;
    }
    // Distinguishes the two mismatches: "more than the 10 bytes listed" versus "7 of 10 bytes".
    if (ok && total != size) {
        line("Error: Failed to read from file " + quoted(src) + ": " + reason(AFC_E_NOT_ENOUGH_DATA) + ", "
             + (total > size ? "more than the " + std::to_string(size) + " bytes listed"
                             : std::to_string(total) + " of " + std::to_string(size) + " bytes"));
        ok = false;
    }
    // fclose flushes buffered data, so a full disk may show only here. "&& ok" keeps the first
    // error's line while still closing the stream.
    if (std::fclose(out) != 0 && ok) {
        line("Error: Failed to write to local file " + quoted(dst) + ": " + std::strerror(errno));
        ok = false;
    }
    afc_file_close(afc, handle);
    // Reached only when every read, write and close succeeded, so dst is never touched by a
    // partial copy.
    if (ok && ::rename(temp.c_str(), dst.c_str()) != 0) {
        line("Error: Failed to write to local file " + quoted(dst) + ": " + std::strerror(errno));
        ok = false;
    }
    // Every failure path that created the temporary file ends here, leaving dst as it was.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool getFile(afc_client_t afc, const std::string &src, const std::string &dst, bool force, bool recursive)
{
    // Files go through getSingleFile with the size this answer lists. Directories need -r.
    const RemoteInfo info = remoteInfo(afc, src);
    if (!info.ok()) {
        line("Error: Failed to read from file " + quoted(src) + ": " + reason(info.error));
        return false;
    }
    if (!info.isDirectory())
        return getSingleFile(afc, src, dst, info.number("st_size"), force);
    if (!recursive) {
        line("Error: Failed to get a directory without '-r' option: " + src);
        return false;
    }
    char **entries = nullptr;
    const afc_error_t error = afc_read_directory(afc, src.c_str(), &entries);
    if (error != AFC_E_SUCCESS) {
        line("Error: Failed to list " + quoted(src) + ": " + reason(error));
        return false;
    }
    bool ok = true;
    // Reusing an existing local folder needs -f. Otherwise the folder is created with 0755 minus
    // the umask. A symbolic link here is not a directory, so mkdir fails on it and the copy stops.
    if (localIsDirectory(dst)) {
        if (!force) {
            line("Error: Failed to write into existing directory without '-f': " + dst);
            ok = false;
        }
    } else if (::mkdir(dst.c_str(), 0755) != 0) {
        line("Error: Failed to create directory " + quoted(dst) + ": " + std::strerror(errno));
        ok = false;
    }
    // ok in the condition stops the walk at the first failing child, and the files already copied
    // stay in place. When the folder step failed, no child is visited, but entries is still freed.
    for (char **p = entries; ok && p && *p; ++p) {
        if (isDotEntry(*p))
            continue;
        if (!isOneElement(*p)) {
            line("Error: Refused the device's name " + quoted(shownName(*p)) + " in " + quoted(src)
                 + ": not one path element");
            g_exitCode = kIncomplete;
            ok = false;
            break;
        }
        // The name passed isOneElement above, so the local child path can never leave dst.
        // Recursion depth follows the device's folder tree.
        ok = getFile(afc, childPath(src, *p), dst + "/" + *p, force, recursive);
    }
    if (entries)
        afc_dictionary_free(entries);
    return ok;
}

void cmdGet(afc_client_t afc, const std::vector<std::string> &args)
{
    TransferArgs t;
    if (!sourceAndTarget(args, t))
        return;
    // The source is made absolute after trimming. The default target is the source's last element
    // in the current folder.
    const std::string src = absolute(withoutTrailingSlash(t.paths[0]));
    std::string dst = t.paths.size() == 2 ? withoutTrailingSlash(t.paths[1]) : baseName(src);
    // An existing local folder receives the file under its own name: "get /DCIM/a.jpg out" writes
    // out/a.jpg when out is a folder. The result is not checked here, because every failure has
    // already printed its line.
    if (localIsDirectory(dst))
        dst = childPath(dst, baseName(src));
    getFile(afc, src, dst, t.force, t.recursive);
}

// Writes one local file over a device file, which is truncated first.
bool putSingleFile(afc_client_t afc, const std::string &src, const std::string &dst, bool force)
{
    // Any successful info on dst, whether a file or a folder, counts as existing and needs -f.
    if (remoteInfo(afc, dst).ok() && !force) {
        line("Error: Failed to write into existing file without '-f' option: " + dst);
        return false;
    }
    FILE *in = std::fopen(src.c_str(), "rb");
    if (!in) {
        line("Error: Failed to open local file " + quoted(src) + ": " + std::strerror(errno));
        return false;
    }
    // This size is taken once, before copying, and the written total is compared with it after
    // close. A local file that changes size meanwhile is reported.
    struct stat st {};
    ::fstat(::fileno(in), &st);
    uint64_t handle = 0;
    afc_error_t error = afc_file_open(afc, dst.c_str(), AFC_FOPEN_WRONLY, &handle);
    if (error != AFC_E_SUCCESS) {
        std::fclose(in);
        line("Error: Failed to open device file " + quoted(dst) + ": " + reason(error));
        return false;
    }
    std::vector<char> buffer(kChunk);
    unsigned long long total = 0;
    bool ok = true;
    // The outer loop reads up to 65536 bytes per pass. The inner loop resends the unsent tail
    // until the device has taken the whole chunk, since one write may accept fewer bytes than
    // asked.
    while (ok) {
        const std::size_t got = std::fread(buffer.data(), 1, kChunk, in);
        if (got == 0) {
            if (std::ferror(in)) {
                line("Error: Failed to read from local file " + quoted(src) + ": " + std::strerror(errno));
                ok = false;
            }
            break;
        }
        uint32_t done = 0;
        while (done < got) {
            uint32_t written = 0;
            error = afc_file_write(afc, handle, buffer.data() + done, uint32_t(got) - done, &written);
            // A successful write of zero bytes would make the inner loop spin forever, so it is
            // turned into an error.
            if (error == AFC_E_SUCCESS && written == 0)
                error = AFC_E_NOT_ENOUGH_DATA;
            if (error != AFC_E_SUCCESS) {
                line("Error: Failed to write to device file " + quoted(dst) + ": " + reason(error));
                ok = false;
                break;
            }
            done += written;
        }
        total += done;
    }
    std::fclose(in);
    // The handle is always closed. Its error counts only when the copy itself succeeded, so the
    // first failure's line is the one printed.
    error = afc_file_close(afc, handle);
    if (ok && error != AFC_E_SUCCESS) {
        line("Error: Failed to write to device file " + quoted(dst) + ": " + reason(error));
        ok = false;
    }
    if (ok && total != (unsigned long long)st.st_size) {
        line("Error: Failed to write to device file " + quoted(dst) + ": " + reason(AFC_E_NOT_ENOUGH_DATA) + ", "
             + std::to_string(total) + " of " + std::to_string((long long)st.st_size) + " bytes");
        ok = false;
    }
    return ok;
}

bool putFile(afc_client_t afc, const std::string &src, const std::string &dst, bool force, bool recursive)
{
    // A local non-directory goes as one file, a symbolic link included, since fopen follows it. A
    // folder needs -r.
    if (!localIsDirectory(src))
        return putSingleFile(afc, src, dst, force);
    if (!recursive) {
        line("Error: Failed to put directory without '-r' option: " + src);
        return false;
    }
    const RemoteInfo info = remoteInfo(afc, dst);
    // The device folder is created when absent. An unreadable answer or a file at that path is
    // refused, and an existing folder is reused only with -f.
    if (info.error == AFC_E_OBJECT_NOT_FOUND) {
        const afc_error_t error = afc_make_directory(afc, dst.c_str());
        if (error != AFC_E_SUCCESS) {
            line("Error: Failed to create directory " + quoted(dst) + ": " + reason(error));
            return false;
        }
    } else if (!info.ok() || !info.isDirectory()) {
        line("Error: Failed to create or access directory: " + quoted(dst));
        return false;
    } else if (!force) {
        line("Error: Failed to put existing directory without '-f' option: " + dst);
        return false;
    }
    DIR *dir = ::opendir(src.c_str());
    if (!dir) {
        line("Error: Failed to visit directory: " + quoted(src) + ": " + std::strerror(errno));
        return false;
    }
    bool ok = true;
    // readdir is called only while ok holds, so one failed child ends the walk, and closedir
    // always runs. Children go in readdir's order.
    while (const dirent *entry = ok ? ::readdir(dir) : nullptr) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        ok = putFile(afc, src + "/" + entry->d_name, childPath(dst, entry->d_name), force, recursive);
    }
    ::closedir(dir);
    return ok;
}

void cmdPut(afc_client_t afc, const std::vector<std::string> &args)
{
    TransferArgs t;
    if (!sourceAndTarget(args, t))
        return;
    const std::string src = withoutTrailingSlash(t.paths[0]);
    std::string dst = absolute(t.paths.size() == 2 ? withoutTrailingSlash(t.paths[1]) : baseName(src));
    const RemoteInfo info = remoteInfo(afc, dst);
    // An existing device folder receives the source under its own name: "put a.txt /Documents"
    // writes /Documents/a.txt when that folder exists, and /Documents itself otherwise.
    if (info.ok() && info.isDirectory())
        dst = childPath(dst, baseName(src));
    putFile(afc, src, dst, t.force, t.recursive);
}

void cmdRename(afc_client_t afc, const std::vector<std::string> &args)
{
    if (args.size() != 2) {
        line("Error: Invalid number of arguments");
        return;
    }
    // Both paths are made absolute. The command takes exactly two arguments.
    const afc_error_t error = afc_rename_path(afc, absolute(args[0]).c_str(), absolute(args[1]).c_str());
    if (error != AFC_E_SUCCESS)
        line("Error: Failed to rename " + quoted(args[0]) + " -> " + quoted(args[1]) + ": " + reason(error));
}

void cmdRemove(afc_client_t afc, const std::vector<std::string> &args)
{
    const TransferArgs t = transferArgs(args);
    for (const std::string &path : t.paths) {
        const std::string abs = absolute(path);
        // Each path is tried on its own, so one failure prints a line and the others still run.
        // "-r" picks the call that removes contents too, while "-f" is parsed but picks nothing.
        // No paths means nothing happens.
        const afc_error_t error = t.recursive ? afc_remove_path_and_contents(afc, abs.c_str())
                                              : afc_remove_path(afc, abs.c_str());
        if (error != AFC_E_SUCCESS)
            line("Error: Failed to remove " + quoted(path) + ": " + reason(error));
    }
}

void cmdMkdir(afc_client_t afc, const std::vector<std::string> &args)
{
    // Each argument is created independently, and every failure prints its own line.
    for (const std::string &path : args) {
        const afc_error_t error = afc_make_directory(afc, absolute(path).c_str());
        if (error != AFC_E_SUCCESS)
            line("Error: Failed to create directory " + quoted(path) + ": " + reason(error));
    }
}

void runCommand(afc_client_t afc, const std::vector<std::string> &argv)
{
    // main guarantees at least one word. The command names have aliases, and an unknown command
    // prints on stdout and keeps exit code 0.
    const std::string &command = argv.front();
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (command == "ls" || command == "list")
        cmdList(afc, args);
    else if (command == "info")
        cmdInfo(afc, args);
    else if (command == "get")
        cmdGet(afc, args);
    else if (command == "put")
        cmdPut(afc, args);
    else if (command == "mv" || command == "rename")
        cmdRename(afc, args);
    else if (command == "rm" || command == "remove")
        cmdRemove(afc, args);
    else if (command == "mkdir")
        cmdMkdir(afc, args);
    else
        line("Unknown command '" + command + "'. Type 'help' to get a list of available commands.");
}

void usage(FILE *to)
{
    std::fputs("Usage: afcclient [OPTIONS] [--] COMMAND [ARGS...]\n"
               "\n"
               "Interact with the AFC/HouseArrest service on a connected device.\n"
               "\n"
               "OPTIONS:\n"
               "  -u, --udid UDID       target specific device by UDID\n"
               "  -n, --network         connect to network device\n"
               "  --documents <appid>   Access Documents directory of given app\n"
               "  -h, --help            prints usage information\n"
               "  -d, --debug           enable communication debugging\n"
               "  -v, --version         prints version information\n"
               "\n"
               "COMMANDS: info PATH, ls [-l] PATH, mv OLD NEW, mkdir PATH, rm PATH,\n"
               "  get [-rf] PATH [LOCALPATH], put [-rf] LOCALPATH [PATH]\n",
               to);
}

// The connection to the app's Documents folder (or the media folder without an app id).
class Connection {
public:
    // Frees in reverse order of creation, and each handle only if set, so an open that failed
    // partway is unwound. The AFC client goes before the house_arrest client it may be built from.
    ~Connection()
    {
        if (m_afc)
            afc_client_free(m_afc);
        if (m_houseArrest)
            house_arrest_client_free(m_houseArrest);
        if (m_service)
            lockdownd_service_descriptor_free(m_service);
        if (m_lockdown)
            lockdownd_client_free(m_lockdown);
        if (m_device)
            idevice_free(m_device);
    }

    // 0 when connected, else the exit code, with the reason on standard error.
    int open(const char *udid, bool network, const char *appId)
    {
        // Without a UDID, devices of the requested kind are counted first, so an empty list gets a
        // specific message. The list is only counted; idevice_new_with_options below chooses the
        // device itself.
        if (!udid) {
            idevice_info_t *devices = nullptr;
            int count = 0;
            idevice_get_device_list_extended(&devices, &count);
            int usable = 0;
            // The comparison counts USB devices only without -n and network devices only with -n.
            for (int i = 0; i < count; ++i)
                if ((devices[i]->conn_type == CONNECTION_NETWORK) == network)
                    ++usable;
            if (devices)
                idevice_device_list_extended_free(devices);
            if (usable == 0) {
                std::fputs("No device found. Plug in a device or pass UDID with -u to wait for device to be "
                           "available.\n",
                           stderr);
                return 1;
            }
        }
        // The lookup flag keeps the connection to the kind of device requested by -n.
        if (idevice_new_with_options(&m_device, udid, network ? IDEVICE_LOOKUP_NETWORK : IDEVICE_LOOKUP_USBMUX)
            != IDEVICE_E_SUCCESS) {
            if (udid)
                std::fprintf(stderr, "ERROR: Device %s not found!\n", udid);
            else
                std::fputs("ERROR: No device found!\n", stderr);
            return 1;
        }
        lockdownd_error_t lockdown = lockdownd_client_new_with_handshake(m_device, &m_lockdown, "afcclient");
        // Handshake failures print the code's name, and advice for the pairing-related ones.
        if (lockdown != LOCKDOWN_E_SUCCESS) {
            std::fprintf(stderr, "ERROR: Could not connect to lockdownd: %s (%d)\n",
                         afcclient::lockdownErrorName(lockdown), int(lockdown));
            if (const char *advice = afcclient::lockdownAdvice(lockdown))
                std::fprintf(stderr, "%s\n", advice);
            return 1;
        }
        const char *serviceName = appId ? HOUSE_ARREST_SERVICE_NAME : AFC_SERVICE_NAME;
        lockdown = lockdownd_start_service(m_lockdown, serviceName, &m_service);
        if (lockdown != LOCKDOWN_E_SUCCESS) {
            std::fprintf(stderr, "ERROR: Failed to start service %s: %s (%d)\n", serviceName,
                         afcclient::lockdownErrorName(lockdown), int(lockdown));
            return 1;
        }
        // The service runs on its own connection; a device drops an idle lockdown session.
        lockdownd_client_free(m_lockdown);
        // Cleared so the destructor does not free the lockdown client a second time.
        m_lockdown = nullptr;
        if (!appId) {
            const afc_error_t error = afc_client_new(m_device, m_service, &m_afc);
            if (error != AFC_E_SUCCESS) {
                std::fprintf(stderr, "ERROR: Could not connect to the AFC service: %s (%d)\n", afcErrorName(error),
                             int(error));
                return 1;
            }
            return 0;
        }
        // Both the return code and the pointer are checked before the pointer is used.
        if (house_arrest_client_new(m_device, m_service, &m_houseArrest) != HOUSE_ARREST_E_SUCCESS || !m_houseArrest) {
            std::fputs("Could not start document sharing service!\n", stderr);
            return 1;
        }
        // The command is sent with the app id from --documents; the answer is read and checked for
        // an Error key below.
        if (house_arrest_send_command(m_houseArrest, "VendDocuments", appId) != HOUSE_ARREST_E_SUCCESS) {
            std::fputs("Could not send house_arrest command!\n", stderr);
            return 1;
        }
        plist_t result = nullptr;
        // result is freed on this failure path as well.
        if (house_arrest_get_result(m_houseArrest, &result) != HOUSE_ARREST_E_SUCCESS || !result) {
            plist_free(result);
            std::fputs("Could not get result from document sharing service!\n", stderr);
            return 1;
        }
        // Non-zero means the service answered with an Error key; the exit code is then 1.
        const int refused = reportRefusal(result, appId);
        plist_free(result);
        if (refused)
            return refused;
        // The AFC client runs over the house_arrest connection, so m_houseArrest must outlive
        // m_afc, which the destructor's order ensures.
        const afc_error_t error = afc_client_new_from_house_arrest_client(m_houseArrest, &m_afc);
        if (error != AFC_E_SUCCESS) {
            std::fprintf(stderr, "ERROR: Could not open the app's Documents folder: %s (%d)\n", afcErrorName(error),
                         int(error));
            return 1;
        }
        return 0;
    }

    afc_client_t afc() const { return m_afc; }

private:
    static int reportRefusal(plist_t result, const char *appId)
    {
        // Any Error key counts as a refusal, whatever the type of its value.
        const plist_t node = plist_dict_get_item(result, "Error");
        if (!node)
            return 0;
        char *text = nullptr;
        // A non-string value leaves text null and prints "(unknown)".
        if (plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &text);
        std::fprintf(stderr, "ERROR: %s\n", text ? text : "(unknown)");
        // Only this one error name gets the extra explanation with the app id.
        if (text && std::strcmp(text, "InstallationLookupFailed") == 0)
            std::fprintf(stderr,
                         "The App '%s' is either not present on the device, or the 'UIFileSharingEnabled' key is not "
                         "set in its Info.plist. Starting with iOS 8.3 this key is mandatory to allow access to an "
                         "app's Documents folder.\n",
                         appId);
        // text comes from plist_get_string_val and is released with free.
        std::free(text);
        return 1;
    }

    // Each handle stays null until open sets it, since open can stop after any step.
    idevice_t m_device = nullptr;
    lockdownd_client_t m_lockdown = nullptr;
    lockdownd_service_descriptor_t m_service = nullptr;
    house_arrest_client_t m_houseArrest = nullptr;
    afc_client_t m_afc = nullptr;
};

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build checks this program's own memory, not the system libraries' caches.
extern "C" const char *__lsan_default_suppressions()
{
    // One leak pattern per line, each matched against the library in the allocating stack.
    return "leak:libimobiledevice\nleak:libplist\nleak:libusbmuxd\n";
}
#endif

int main(int argc, char **argv)
{
    // A reader that closes stdout early then makes writes fail with EPIPE instead of killing the
    // process. The failure reaches the final flush and gives exit code 1.
    std::signal(SIGPIPE, SIG_IGN);
    // umask can only be read by setting it, so the old value is restored on the next line.
    g_umask = ::umask(0);
    ::umask(g_umask);
    const char *udid = nullptr;
    const char *appId = nullptr;
    bool network = false;
    // A value no short option uses, so getopt_long returns it only for --documents.
    enum { optDocuments = 1 };
    const option longOptions[] = {
        {"udid", required_argument, nullptr, 'u'},     {"network", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},           {"debug", no_argument, nullptr, 'd'},
        {"version", no_argument, nullptr, 'v'},        {"documents", required_argument, nullptr, optDocuments},
        {nullptr, 0, nullptr, 0},
    };
    int c = 0;
    // "+": options end at the command, so the command's own "-l" or "-rf" is never taken.
    while ((c = getopt_long(argc, argv, "+du:nhv", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'd':
            idevice_set_debug_level(1);
            break;
        case 'u':
            // Usage errors exit with 2, keeping them apart from the connection failures' 1.
            if (!*optarg) {
                std::fputs("ERROR: UDID must not be empty!\n", stderr);
                usage(stderr);
                return 2;
            }
            udid = optarg;
            break;
        case 'n':
            network = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'v':
            std::printf("quorvix-afcclient %s\n", QUORVIX_AFCCLIENT_VERSION);
            return 0;
        case optDocuments:
            if (!*optarg) {
                std::fputs("ERROR: '--documents' requires a non-empty app ID!\n", stderr);
                usage(stderr);
                return 2;
            }
            appId = optarg;
            break;
        // An unknown option or a missing option argument gives usage and exit code 2.
        default:
            usage(stderr);
            return 2;
        }
    }
    // Everything after the options is the command and its arguments.
    std::vector<std::string> command(argv + optind, argv + argc);
    if (command.empty()) {
        usage(stderr);
        return 2;
    }
    // The destructor frees the handles on every return below.
    Connection connection;
    if (const int failed = connection.open(udid, network, appId))
        return failed;
    runCommand(connection.afc(), command);
    // Returns 0 or kIncomplete from the command, or 1 when stdout could not be flushed.
    return std::fflush(stdout) == 0 ? g_exitCode : 1;
}
