/*
 * Implements the command-line relay on top of the abstract Device. parseCommand picks one of four
 * commands from the arguments, and each command opens the device and resolves slash-separated
 * remote paths by matching child names without regard to ASCII case. The commands then report
 * existence, stream a file to stdout, replace a file from a local one, or scan for mission folders
 * and print a JSON array. Path resolution starts at the device root and falls back to each
 * folder-like storage. Text helpers convert between UTF-8 and UTF-16 and escape JSON, results go
 * to stdout, and diagnostics and the storage list go to stderr.
 */
#include "wpd_relay.h"

#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#endif

namespace quorvix::wpd {

namespace {

// File time of the Unix epoch in the 100 ns units of DateValue::fileTime; it is subtracted before
// dividing by 10,000,000 to get whole seconds.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;
// Buffer size used when a stream suggests no usable optimal size.
constexpr std::uint32_t kDefaultChunk = 65536;
// Upper bound on a device-suggested read size; anything above it falls back to kDefaultChunk.
constexpr std::uint32_t kMaxReadChunk = 1048575;

bool startsWith(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Only A to Z are folded, so non-ASCII letters must match exactly.
bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    return toLowerWide(a) == toLowerWide(b);
}

void writeStderr(const std::string &text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Written by length rather than as a C string, then flushed immediately.
void writeStdout(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// On Windows this switches stdout to binary so file bytes pass through without newline
// translation. Flushing first sends any pending text in the old mode; other platforms need no
// change.
void setStdoutBinary()
{
#ifdef _WIN32
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// Opened for reading without denying other processes read or write access.
std::FILE *openLocalFile(const std::u16string &path, std::uint64_t &size)
{
#ifdef _WIN32
    std::FILE *file = _wfsopen(reinterpret_cast<const wchar_t *>(path.c_str()), L"rb", _SH_DENYNO);
    if (!file)
        return nullptr;
    // The size comes from the open handle, so it describes the same file that will be read.
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0) {
        std::fclose(file);
        return nullptr;
    }
#else
    std::FILE *file = std::fopen(wideToUtf8(path).c_str(), "rb");
    if (!file)
        return nullptr;
    struct stat info;
    // A folder opens here but not on Windows: treat it alike.
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
#endif
    // Both branches leave info describing the opened file; createObjectFromFile later compares
    // this size with the bytes actually read.
    size = std::uint64_t(info.st_size);
    return file;
}

// Lets unique_ptr close the local file on every return path of commandOverwrite.
struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// Cuts the path down to its device part before opening, then acquires content; properties() is
// left to the callers that need it.
HResult openDevice(Device &device, const std::u16string &devicePath)
{
    HResult hr = device.open(cutDevicePath(devicePath));
    if (failed(hr))
        return hr;
    return device.content();
}

// Creates the object with the local file's size, copies the file in chunks and commits only when
// every byte arrived. Example: a 100000-byte file with chunk 65536 is read as 65536 and then 34464
// bytes; the short read ends the loop, total equals size, and commit runs. An empty file commits
// after one zero-byte read, and any early return drops the uncommitted stream.
HResult createObjectFromFile(Device &device, const std::u16string &parentId, const std::u16string &name,
                             std::FILE *file, std::uint64_t size)
{
    std::uint32_t optimal = 0;
    std::unique_ptr<WriteStream> stream;
    HResult hr = device.createFile(parentId, name, size, optimal, stream);
    if (failed(hr))
        return hr;
    const std::uint32_t chunk = optimal == 0 ? kDefaultChunk : optimal;
    std::vector<unsigned char> buffer;
    // Allocation failure is reported as kOutOfMemory instead of propagating, since chunk comes
    // from the driver.
    try {
        buffer.resize(chunk);
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, chunk, file);
        if (got > 0) {
            std::uint32_t written = 0;
            hr = stream->write(buffer.data(), std::uint32_t(got), written);
            if (failed(hr))
                return hr;
            // A stream that accepts fewer bytes than offered counts as failure; the remainder is
            // not retried.
            if (written < got)
                return kFail;
            total += got;
        }
        // A read shorter than the buffer means end of file or an error, and ferror below tells
        // them apart. A file that is an exact multiple of chunk ends on a following zero-byte
        // read.
        if (got < chunk)
            break;
    }
    // A local read error or a file that shrank meanwhile must not commit a short object.
    if (std::ferror(file) || total != size)
        return kFail;
    return stream->commit();
}

} // namespace

// Decodes UTF-8 to UTF-16, replacing each malformed byte with U+FFFD and resuming at the next
// byte. Example: C3 A9 gives len 2, then (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
std::u16string utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
            len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
            // The lead byte keeps 5, 4 or 3 payload bits for len 2, 3 or 4.
            std::uint32_t value = c & (0x3F >> (len - 1));
            // A sequence cut off by the end of the text fails here, before any byte past the end
            // is read.
            bool ok = i + len <= text.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                const unsigned char cc = static_cast<unsigned char>(text[i + k]);
                ok = (cc >> 6) == 0x2;
                value = (value << 6) | (cc & 0x3F);
            }
            const std::uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            // Overlong forms, surrogate values and values above U+10FFFF are rejected. Then only
            // the lead byte is consumed, so a valid character right after a broken one is still
            // decoded.
            if (ok && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF))
                cp = value;
            else
                len = 1;
        }
        // Above the BMP a surrogate pair is emitted: U+1F600 minus 0x10000 is 0xF600, giving
        // 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

// Encodes UTF-16 as UTF-8; a valid surrogate pair becomes one four-byte sequence, and any unpaired
// surrogate becomes U+FFFD.
std::string wideToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string jsonEscape(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() * 2 + 8);
    for (const char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                // Raw control bytes would make the whole line invalid JSON.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
                out += escaped;
            } else {
                out.push_back(ch);
            }
        }
    }
    return out;
}

std::u16string toLowerWide(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t &c : out)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return out;
}

std::u16string cutDevicePath(const std::u16string &devicePath)
{
    const auto pos = devicePath.find(u"\\\\?\\");
    return pos == std::u16string::npos ? devicePath : devicePath.substr(pos);
}

// Turns backslashes into slashes, then strips at most one known storage prefix, matching
// case-sensitively. Longer prefixes are listed before the bare slash, so /sdcard/DCIM becomes DCIM
// rather than sdcard/DCIM.
std::u16string normalizeRemotePath(std::u16string_view path)
{
    std::u16string out(path);
    for (char16_t &c : out)
        if (c == u'\\')
            c = u'/';
    static const std::u16string_view prefixes[] = {u"/sdcard/", u"sdcard/", u"/storage/emulated/0/",
                                                   u"storage/emulated/0/", u"/mnt/sdcard/", u"mnt/sdcard/", u"/"};
    for (const auto prefix : prefixes) {
        if (startsWith(out, prefix)) {
            out.erase(0, prefix.size());
            break;
        }
    }
    return out;
}

// Empty segments are dropped: /sdcard/DCIM//a/ gives DCIM and a. An empty path gives no
// components, and walkPath then stays at its start object.
std::vector<std::u16string> splitRemotePath(std::u16string_view path)
{
    const std::u16string normalized = normalizeRemotePath(path);
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    // The <= lets a final segment without a trailing slash be taken; start then moves past the end
    // and stops the loop.
    while (start <= normalized.size()) {
        std::size_t end = normalized.find(u'/', start);
        if (end == std::u16string::npos)
            end = normalized.size();
        if (end > start)
            parts.push_back(normalized.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Splits on semicolons and drops empty items, so a;;b; gives a and b.
std::vector<std::u16string> splitListArgument(std::u16string_view argument)
{
    std::vector<std::u16string> items;
    std::size_t start = 0;
    while (start <= argument.size()) {
        std::size_t end = argument.find(u';', start);
        if (end == std::u16string_view::npos)
            end = argument.size();
        if (end > start)
            items.emplace_back(argument.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Accepts exactly 36 characters in 8-4-4-4-12 hexadecimal groups of either case, with no braces.
bool isGuidName(std::u16string_view name)
{
    static const int groups[] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= name.size() || name[pos] != u'-')
                return false;
            ++pos;
        }
        for (int k = 0; k < groups[g]; ++k, ++pos) {
            if (pos >= name.size())
                return false;
            const char16_t c = name[pos];
            const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
            if (!hex)
                return false;
        }
    }
    return pos == name.size();
}

// Produces one diagnostic line such as read failed: 0x80004005, with the status shown as unsigned
// hexadecimal.
std::string failureLine(const char *what, HResult hr)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s failed: 0x%08x\n", what, unsigned(std::uint32_t(hr)));
    return text;
}

// Prefers the original file name and falls back to the object name. An empty value counts as
// missing, and false means neither property gave text.
bool readObjectName(Device &device, const std::u16string &id, std::u16string &name)
{
    for (const NameProperty which : {NameProperty::originalFileName, NameProperty::objectName}) {
        std::u16string value;
        if (!failed(device.readName(id, which, value)) && !value.empty()) {
            name = std::move(value);
            return true;
        }
    }
    return false;
}

// Functional objects count as folders too. A type that cannot be read counts as not a folder, so
// callers treat the object as a file.
bool isFolderLike(Device &device, const std::u16string &id)
{
    ContentType type = ContentType::other;
    if (failed(device.readContentType(id, type)))
        return false;
    return type == ContentType::folder || type == ContentType::functionalObject;
}

namespace {

// Enumerates the parent's children one identifier at a time until visit(id) returns
// true (kOk) or the list ends (kNotFound); a failure of the enumeration is returned.
template<typename Visit>
HResult visitChildren(Device &device, const std::u16string &parentId, Visit visit)
{
    std::unique_ptr<ChildEnumerator> children;
    HResult hr = device.enumChildren(parentId, children);
    if (failed(hr))
        return hr;
    // Properties are re-acquired on every walk, so the visitor's name and type reads use a fresh
    // properties reference; the enumeration itself needs only content.
    hr = device.properties();
    if (failed(hr))
        return hr;
    for (;;) {
        std::u16string id;
        bool got = false;
        hr = children->next(id, got);
        if (failed(hr))
            return hr;
        // Reaching the end without a match yields kNotFound, which callers such as commandExists
        // test for.
        if (!got)
            return kNotFound;
        if (visit(id))
            return kOk;
    }
}

} // namespace

// Compares names after folding ASCII case, so DCIM matches dcim. The first match in enumeration
// order wins, and later duplicates are never seen.
HResult findChildByName(Device &device, const std::u16string &parentId, const std::u16string &name,
                        std::u16string &childId)
{
    const std::u16string target = toLowerWide(name);
    return visitChildren(device, parentId, [&](const std::u16string &id) {
        std::u16string childName;
        if (!readObjectName(device, id, childName) || toLowerWide(childName) != target)
            return false;
        childId = id;
        return true;
    });
}

// Follows components one level at a time from startId. No components leaves id equal to startId,
// and id is untouched on failure.
HResult walkPath(Device &device, const std::u16string &startId, const std::vector<std::u16string> &components,
                 std::u16string &id)
{
    std::u16string current = startId;
    for (const auto &component : components) {
        std::u16string next;
        const HResult hr = findChildByName(device, current, component, next);
        if (failed(hr))
            return hr;
        current = std::move(next);
    }
    id = std::move(current);
    return kOk;
}

// Tries the path from the device root first, then from each folder-like child of the root in turn,
// so a path may omit its storage name. The first storage where the whole path resolves wins, and
// if none does the result is kNotFound.
HResult resolvePath(Device &device, const std::vector<std::u16string> &components, std::u16string &id)
{
    if (!failed(walkPath(device, kDeviceObjectId, components, id)))
        return kOk;
    return visitChildren(device, kDeviceObjectId, [&](const std::u16string &storageId) {
        return isFolderLike(device, storageId) && !failed(walkPath(device, storageId, components, id));
    });
}

// Collects the names of folder-like children other than . and .. The visitor always returns false
// so every child is seen, and reaching the end of the list counts as success.
HResult listChildFolders(Device &device, const std::u16string &parentId, std::vector<std::u16string> &names)
{
    const HResult hr = visitChildren(device, parentId, [&](const std::u16string &id) {
        std::u16string name;
        if (isFolderLike(device, id) && readObjectName(device, id, name) && name != u"." && name != u"..")
            names.push_back(std::move(name));
        return false;
    });
    return hr == kNotFound ? kOk : hr;
}

// Example: a fileTime of kUnixEpochFileTime + 25000000 gives 2 seconds, truncated. Times before
// 1970, and dates of neither known kind, fail with kFail.
HResult readModifiedUnixSeconds(Device &device, const std::u16string &id, std::int64_t &seconds)
{
    DateValue value;
    HResult hr = device.readDateModified(id, value);
    if (failed(hr))
        return hr;
    std::uint64_t fileTime = 0;
    if (value.kind == DateValue::Kind::fileTime) {
        fileTime = value.fileTime;
    } else if (value.kind == DateValue::Kind::oleDate) {
        hr = device.localDateToFileTime(value.oleDate, fileTime);
        if (failed(hr))
            return hr;
    } else {
        return kFail;
    }
    if (fileTime < kUnixEpochFileTime)
        return kFail;
    seconds = std::int64_t((fileTime - kUnixEpochFileTime) / 10000000ull);
    return kOk;
}

// An unrecognised kind counts as any. A kNotFound resolution reports exists as false with success,
// while other errors propagate.
HResult commandExists(Device &device, const std::u16string &devicePath, const std::u16string &remotePath,
                      const std::u16string &kind, bool &exists)
{
    HResult hr = openDevice(device, devicePath);
    if (failed(hr))
        return hr;
    std::u16string id;
    hr = resolvePath(device, splitRemotePath(remotePath), id);
    if (hr == kNotFound) {
        exists = false;
        return kOk;
    }
    if (failed(hr))
        return hr;
    const std::u16string lowered = toLowerWide(kind);
    if (lowered.empty() || lowered == u"any") {
        exists = true;
        return kOk;
    }
    // With an empty path resolvePath never enumerates, so properties may not have been acquired
    // yet; this call lets isFolderLike read the type.
    hr = device.properties();
    if (failed(hr))
        return hr;
    const bool folder = isFolderLike(device, id);
    if (lowered == u"dir" || lowered == u"folder")
        exists = folder;
    else if (lowered == u"file")
        exists = !folder;
    else
        exists = true;
    return kOk;
}

HResult commandRead(Device &device, const std::u16string &devicePath, const std::u16string &remotePath)
{
    HResult hr = openDevice(device, devicePath);
    if (failed(hr))
        return hr;
    std::u16string id;
    hr = resolvePath(device, splitRemotePath(remotePath), id);
    if (failed(hr))
        return hr;
    // Acquired here as well, because a path that resolves to the device root never reaches
    // visitChildren.
    hr = device.properties();
    if (failed(hr))
        return hr;
    // Folders cannot be streamed and are rejected with kInvalidArg before any output is written.
    if (isFolderLike(device, id))
        return kInvalidArg;
    std::uint32_t optimal = 0;
    std::unique_ptr<ReadStream> stream;
    hr = device.openRead(id, optimal, stream);
    if (failed(hr))
        return hr;
    setStdoutBinary();
    // A suggestion from 1 to kMaxReadChunk is used as is; zero or anything larger falls back to 64
    // KiB.
    const std::uint32_t chunk = (optimal >= 1 && optimal <= kMaxReadChunk) ? optimal : kDefaultChunk;
    std::vector<unsigned char> buffer(chunk);
    for (;;) {
        std::uint32_t got = 0;
        hr = stream->read(buffer.data(), chunk, got);
        if (failed(hr))
            return hr;
        // Zero bytes ends the data, while bytes that arrive with a success code other than S_OK
        // are still written.
        if (got == 0) {
            std::fflush(stdout);
            return kOk;
        }
        std::fwrite(buffer.data(), 1, got, stdout);
        if (std::ferror(stdout))
            return kFail;
    }
}

// Replaces remote_path with the local file: the last component becomes the new name, and the
// remaining components must resolve to its parent.
HResult commandOverwrite(Device &device, const std::u16string &devicePath, const std::u16string &remotePath,
                         const std::u16string &localPath)
{
    HResult hr = openDevice(device, devicePath);
    if (failed(hr))
        return hr;
    std::vector<std::u16string> components = splitRemotePath(remotePath);
    if (components.empty())
        return kInvalidArg;
    const std::u16string name = components.back();
    components.pop_back();
    std::u16string parentId;
    hr = resolvePath(device, components, parentId);
    if (failed(hr))
        return hr;
    std::uint64_t size = 0;
    // The local file is opened before anything is deleted, so a missing or unreadable local file
    // leaves the remote object as it was.
    std::unique_ptr<std::FILE, FileCloser> file(openLocalFile(localPath, size));
    if (!file)
        return kFileNotFound;
    std::u16string existingId;
    // A match in any ASCII case is deleted first, and the new object is then created under the
    // spelling given on the command line.
    if (!failed(findChildByName(device, parentId, name, existingId))) {
        hr = device.deleteObject(existingId);
        if (failed(hr))
            return hr;
    }
    return createObjectFromFile(device, parentId, name, file.get(), size);
}

namespace {

// One folder to search for missions: its normalized path, plus the storage it lies on when its
// first component names a storage.
struct ScanCandidate {
    std::u16string path;
    std::u16string storageRoot;
    // -1 means the path's first component matched no storage root.
    std::int32_t storageIndex = -1;
    std::u16string storageLabel;
};

// A folder-like child of the device root; index is its position in that enumeration and is printed
// in storageRoots and in the rows.
struct StorageRootEntry {
    std::u16string name;
    std::int32_t index = 0;
};

std::u16string firstPathComponent(std::u16string_view path)
{
    const std::u16string normalized = normalizeRemotePath(path);
    const auto slash = normalized.find(u'/');
    return slash == std::u16string::npos ? normalized : normalized.substr(0, slash);
}

// Case-sensitive guess of a label for paths outside the listed storages; an empty result means
// unknown.
std::u16string storageLabelForPath(std::u16string_view path)
{
    if (startsWith(path, u"disk/"))
        return u"SD";
    if (startsWith(path, u"Internal shared storage/") || startsWith(path, u"Internal storage/"))
        return u"Internal";
    return {};
}

// Adds the normalized path unless it is empty or already present in any ASCII case, so the first
// spelling is kept. A matching storage sets root, index and a label equal to the storage name.
void addScanCandidate(std::vector<ScanCandidate> &candidates, std::u16string_view path,
                      const std::vector<StorageRootEntry> &storages)
{
    ScanCandidate candidate;
    candidate.path = normalizeRemotePath(path);
    if (candidate.path.empty())
        return;
    for (const auto &existing : candidates)
        if (equalsIgnoringAsciiCase(existing.path, candidate.path))
            return;
    const std::u16string first = toLowerWide(firstPathComponent(candidate.path));
    for (const auto &storage : storages) {
        if (toLowerWide(storage.name) == first) {
            candidate.storageRoot = storage.name;
            candidate.storageIndex = storage.index;
            candidate.storageLabel = storage.name;
            break;
        }
    }
    if (candidate.storageIndex < 0)
        candidate.storageLabel = storageLabelForPath(candidate.path);
    candidates.push_back(std::move(candidate));
}

std::string jsonString(std::u16string_view text)
{
    std::string quoted(1, '"');
    quoted += jsonEscape(wideToUtf8(text));
    quoted += '"';
    return quoted;
}

} // namespace

// Returns 1 only when the device or its properties cannot be opened. Later lookup failures just
// skip a candidate, and the JSON array is printed even when empty, with exit code 0.
int commandScan(Device &device, const std::u16string &devicePath, const std::u16string &packages,
                const std::u16string &waypointFolders, const std::u16string &candidateRoots)
{
    if (failed(openDevice(device, devicePath)) || failed(device.properties()))
        return 1;

    // An error while listing storages is ignored and leaves no storages, so only the explicit
    // candidate roots are searched.
    std::vector<StorageRootEntry> storages;
    {
        std::vector<std::u16string> names;
        if (!failed(listChildFolders(device, kDeviceObjectId, names)))
            for (std::size_t i = 0; i < names.size(); ++i)
                storages.push_back({names[i], std::int32_t(i)});
    }
    std::string rootsLine = "storageRoots=";
    if (storages.empty())
        rootsLine += "(none)";
    for (std::size_t i = 0; i < storages.size(); ++i) {
        if (i > 0)
            rootsLine += "|";
        // Printed as index:name pairs separated by |, for example 0:Card|1:Phone.
        rootsLine += std::to_string(storages[i].index) + ":" + jsonEscape(wideToUtf8(storages[i].name));
    }
    writeStderr(rootsLine + "\n");

    std::vector<ScanCandidate> candidates;
    // Explicit roots come first, then every package, waypoint folder and storage combination,
    // shaped like S/Android/data/P/files/W.
    for (const auto &root : splitListArgument(candidateRoots))
        addScanCandidate(candidates, root, storages);
    for (const auto &package : splitListArgument(packages))
        for (const auto &folder : splitListArgument(waypointFolders))
            for (const auto &storage : storages)
                addScanCandidate(candidates, storage.name + u"/Android/data/" + package + u"/files/" + folder,
                                 storages);

    std::vector<std::u16string> reported;
    std::vector<std::string> rows;
    for (const auto &candidate : candidates) {
        std::u16string rootId;
        if (failed(resolvePath(device, splitRemotePath(candidate.path), rootId)))
            continue;
        std::vector<std::u16string> children;
        if (failed(listChildFolders(device, rootId, children)))
            continue;
        for (const auto &name : children) {
            // Only GUID-shaped folder names are treated as mission folders, and the name then
            // serves as the uuid.
            if (!isGuidName(name))
                continue;
            std::u16string folderId;
            // listChildFolders returns names only, so the folder id is looked up again by name.
            if (failed(findChildByName(device, rootId, name, folderId)))
                continue;
            std::u16string fileId;
            std::u16string fileName = u"mission.kmz";
            // mission.kmz is preferred; otherwise the file named after the folder, <uuid>.kmz, is
            // used.
            if (failed(findChildByName(device, folderId, fileName, fileId))) {
                fileName = name + u".kmz";
                if (failed(findChildByName(device, folderId, fileName, fileId)))
                    continue;
            }
            // The same file can be reached from two candidates, such as an explicit root and a
            // generated one, so each file id is reported only once.
            bool seen = false;
            for (const auto &id : reported)
                seen = seen || id == fileId;
            if (seen)
                continue;
            reported.push_back(fileId);

            // Paths that matched no storage and got no label are shown under /sdcard/: a candidate
            // given as /sdcard/Foo, normalized to Foo, is reported as /sdcard/Foo.
            const std::u16string waypointRoot =
                candidate.storageLabel.empty() ? u"/sdcard/" + candidate.path : candidate.path;
            const std::u16string missionPath = waypointRoot + u"/" + name + u"/" + fileName;

            std::u16string previewPath;
            std::u16string previewRootId;
            std::u16string previewFolderId;
            // A preview is looked for in map_preview/<uuid> beside the mission folders, trying
            // .jpg, .jpeg and .png in that order.
            if (!failed(findChildByName(device, rootId, u"map_preview", previewRootId))
                && !failed(findChildByName(device, previewRootId, name, previewFolderId))) {
                for (const char16_t *extension : {u".jpg", u".jpeg", u".png"}) {
                    std::u16string previewId;
                    const std::u16string previewName = name + extension;
                    if (!failed(findChildByName(device, previewFolderId, previewName, previewId))) {
                        previewPath = waypointRoot + u"/map_preview/" + name + u"/" + previewName;
                        break;
                    }
                }
            }

            std::int64_t seconds = 0;
            // The mission file's time is preferred, and the folder's time is used when the file
            // gives none.
            bool haveSeconds = !failed(readModifiedUnixSeconds(device, fileId, seconds))
                || !failed(readModifiedUnixSeconds(device, folderId, seconds));

            // Preview and time fields are JSON null when absent, and the storage fields below are
            // added only when known.
            std::string row = "{\"uuid\":" + jsonString(name) + ",\"missionPath\":" + jsonString(missionPath)
                + ",\"previewPath\":" + (previewPath.empty() ? std::string("null") : jsonString(previewPath))
                + ",\"previewAvailable\":" + (previewPath.empty() ? "false" : "true")
                + ",\"unixSeconds\":" + (haveSeconds ? std::to_string(seconds) : std::string("null"))
                + ",\"waypointRoot\":" + jsonString(waypointRoot);
            if (!candidate.storageLabel.empty())
                row += ",\"storageLabel\":" + jsonString(candidate.storageLabel);
            if (!candidate.storageRoot.empty())
                row += ",\"storageRoot\":" + jsonString(candidate.storageRoot);
            if (candidate.storageIndex >= 0)
                row += ",\"storageIndex\":" + std::to_string(candidate.storageIndex);
            row += "}";
            rows.push_back(std::move(row));
        }
    }

    std::string line = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            line += ",";
        line += rows[i];
    }
    line += "]\n";
    writeStdout(line);
    return 0;
}

// Picks a command from the argument count, with args[0] being the program. Four arguments mean
// read when args[1] is read in any ASCII case, and otherwise overwrite with args[1] as the device
// path. Five arguments require exists and six require scan; anything else prints usage.
Command parseCommand(const std::vector<std::u16string> &args)
{
    const std::u16string first = args.size() > 1 ? toLowerWide(args[1]) : std::u16string();
    switch (args.size()) {
    case 4: return first == u"read" ? Command::read : Command::overwrite;
    case 5: return first == u"exists" ? Command::exists : Command::usage;
    case 6: return first == u"scan" ? Command::scan : Command::usage;
    default: return Command::usage;
    }
}

void printUsage()
{
    writeStderr("usage:\n"
                "  wpdrelay exists <device_path> <remote_path> <file|dir|any>\n"
                "  wpdrelay <device_path> <remote_path> <local_path>\n"
                "  wpdrelay read <device_path> <remote_path>\n"
                "  wpdrelay scan <device_path> <packages> <waypoint_folders> <candidate_roots>\n");
}

// Exit codes are 2 for usage, 1 after a failure line on stderr, and 0 on success; scan returns its
// own code and prints no failure line.
int runCommand(Command command, const std::vector<std::u16string> &args, Device &device)
{
    HResult hr = kOk;
    const char *what = "";
    switch (command) {
    case Command::usage:
        printUsage();
        return 2;
    case Command::scan:
        return commandScan(device, args[2], args[3], args[4], args[5]);
    case Command::exists: {
        what = "exists";
        bool exists = false;
        hr = commandExists(device, args[2], args[3], args[4], exists);
        // The answer is printed as 1 or 0 only when the check succeeded.
        if (!failed(hr))
            writeStdout(exists ? "1\n" : "0\n");
        break;
    }
    case Command::read:
        what = "read";
        hr = commandRead(device, args[2], args[3]);
        break;
    case Command::overwrite:
        what = "overwrite";
        hr = commandOverwrite(device, args[1], args[2], args[3]);
        break;
    }
    if (failed(hr)) {
        writeStderr(failureLine(what, hr));
        return 1;
    }
    return 0;
}

} // namespace quorvix::wpd
