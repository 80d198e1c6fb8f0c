/*
 * Implements the Device interface over a host directory, where every operation can be forced to
 * fail or return chosen values by a parsed fault manifest. Object ids map to relative paths
 * (idFor, relativePath), and relative paths map to host paths (hostPath). Each call looks up that
 * path's ObjectFaults before touching the disk, so an injected status or override wins over the
 * real file. Enumeration, reads and writes hand out small objects that keep references to the
 * device and to those faults, so the device must outlive them. open() must succeed before
 * content() and properties(), but the other calls do not check it; reads, writes, creates, deletes
 * and commits append a line to the trace file when one is set.
 */
#include "folder_device.h"

#include "wpd_relay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

namespace quorvix::wpd {

namespace fs = std::filesystem;

namespace {

// Number of 100-nanosecond FILETIME ticks from 1601 to the Unix epoch; it is added to Unix-based
// times to turn them into FILETIME values.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;
constexpr HResult kAccessDenied = HResult(0x80070005u);
constexpr HResult kDirNotEmpty = HResult(0x80070091u);
constexpr HResult kAlreadyExists = HResult(0x800700B7u);
constexpr HResult kPathNotFound = HResult(0x80070003u);

// Reads a status written in hex, such as "1f" giving 0x1F. Empty text or any character left over
// fails and leaves value untouched.
bool parseHex(const std::string &text, HResult &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0')
        return false;
    value = HResult(std::uint32_t(parsed));
    return true;
}

// Decimal counterpart of parseHex, except that value is overwritten even when trailing text makes
// it fail.
bool parseNumber(const std::string &text, long long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0';
}

// "<number>:<hex>"
bool parseAt(const std::string &text, long long &offset, HResult &hr)
{
    // Splits at the first colon, so "4096:1f" gives offset 4096 and status 0x1F. Text without a
    // colon, or with an empty side, fails because both parsers reject empty text.
    const auto colon = text.find(':');
    return colon != std::string::npos && parseNumber(text.substr(0, colon), offset)
        && parseHex(text.substr(colon + 1), hr);
}

// Splits on every tab and keeps empty fields, so "a\t\tb" gives three fields and a trailing tab
// adds an empty last one. The result always has at least one field, which the manifest parser
// relies on when it reads fields[0].
std::vector<std::string> splitTabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Applies one object setting to o and reports whether it was understood. hasValue says whether the
// field had an '=', so the flag settings must be bare: "noName" sets the flag, while "noName="
// matches nothing and falls through to false. Settings carrying a status, offset or number are
// rejected when their value does not parse.
bool applyObjectSetting(ObjectFaults &o, const std::string &key, const std::string &value, bool hasValue)
{
    long long n = 0;
    if (key == "originalName" && hasValue) {
        o.originalName = utf8ToUtf16(value);
        return true;
    }
    if (key == "name" && hasValue) {
        o.objectName = utf8ToUtf16(value);
        return true;
    }
    // The assignment's result is true, so a bare flag both sets its field and reports success.
    if (key == "noOriginalName" && !hasValue)
        return o.noOriginalName = true;
    if (key == "noName" && !hasValue)
        return o.noName = true;
    if (key == "propertiesFail")
        return parseHex(value, o.propertiesFail);
    // The words map onto ContentType. "unreadable" instead sets a flag that makes readContentType
    // report the type as missing, and any other word is rejected.
    if (key == "contentType") {
        if (value == "unreadable")
            return o.contentTypeUnreadable = true;
        if (value == "folder")
            o.contentType = ContentType::folder;
        else if (value == "functional")
            o.contentType = ContentType::functionalObject;
        else if (value == "file")
            o.contentType = ContentType::genericFile;
        else if (value == "other")
            o.contentType = ContentType::other;
        else
            return false;
        return true;
    }
    // date starts default-constructed. "other" stores it as is, "none" marks the date missing, and
    // the two prefixed forms store a tick count or an automation date; for example "filetime:132"
    // gives kind fileTime with 132 ticks.
    if (key == "modified") {
        DateValue date;
        if (value == "none")
            return o.modifiedMissing = true;
        if (value == "other") {
            o.modified = date;
            return true;
        }
        // rfind with position 0 only tests for a prefix. The date is stored before the
        // trailing-text check, but a false return makes parseFaultManifest stop with an error.
        if (value.rfind("filetime:", 0) == 0) {
            char *end = nullptr;
            date.kind = DateValue::Kind::fileTime;
            date.fileTime = std::strtoull(value.c_str() + 9, &end, 10);
            o.modified = date;
            return *end == '\0';
        }
        if (value.rfind("date:", 0) == 0) {
            char *end = nullptr;
            date.kind = DateValue::Kind::oleDate;
            date.oleDate = std::strtod(value.c_str() + 5, &end);
            o.modified = date;
            return *end == '\0';
        }
        return false;
    }
    if (key == "enumFail")
        return parseHex(value, o.enumFail);
    // "2:1f" makes next() fail with 0x1F once two children have been handed out, since the index
    // is compared with the enumerator's position.
    if (key == "nextFail") {
        long long index = 0;
        const bool ok = parseAt(value, index, o.nextFail);
        o.nextFailIndex = long(index);
        return ok;
    }
    if (key == "openReadFail")
        return parseHex(value, o.openReadFail);
    // A number that does not parse falls through the remaining checks to the final false.
    if (key == "optimalRead" && parseNumber(value, n)) {
        o.optimalRead = std::uint32_t(n);
        return true;
    }
    if (key == "readFail")
        return parseAt(value, o.readFailOffset, o.readFail);
    if (key == "deleteFail")
        return parseHex(value, o.deleteFail);
    if (key == "createFail")
        return parseHex(value, o.createFail);
    if (key == "optimalWrite" && parseNumber(value, n)) {
        o.optimalWrite = std::uint32_t(n);
        return true;
    }
    if (key == "writeFail")
        return parseAt(value, o.writeFailOffset, o.writeFail);
    // shortWrite takes only an offset: writes are clipped so that the buffered data ends there.
    if (key == "shortWrite")
        return parseNumber(value, o.shortWriteOffset);
    if (key == "commitFail")
        return parseHex(value, o.commitFail);
    return false;
}

// Hands out a fixed list of child ids, one per call, and fails at a chosen position. Once the
// position equals m_failIndex every call returns m_fail, because the position no longer advances;
// the default index -1 never matches. At the end it returns kOk with got false, unless m_failIndex
// equals the list size, in which case the caller gets the failure instead of that end.
class FolderEnumerator : public ChildEnumerator {
public:
    FolderEnumerator(std::vector<std::u16string> ids, long failIndex, HResult fail)
        : m_ids(std::move(ids)), m_failIndex(failIndex), m_fail(fail)
    {
    }
    HResult next(std::u16string &id, bool &got) override
    {
        if (long(m_position) == m_failIndex)
            return m_fail;
        got = m_position < m_ids.size();
        if (got)
            id = m_ids[m_position++];
        return kOk;
    }

private:
    std::vector<std::u16string> m_ids;
    std::size_t m_position = 0;
    long m_failIndex;
    HResult m_fail;
};

// Reads a host file for openRead and counts the bytes handed out, so an injected read failure can
// be tied to an offset. It keeps references to the device, for tracing, and to the object's
// faults, so neither may be destroyed while the stream is in use.
class FolderReadStream : public ReadStream {
public:
    FolderReadStream(const FolderDevice &device, std::string label, const fs::path &path, const ObjectFaults &faults)
        : m_device(device), m_label(std::move(label)), m_file(path, std::ios::binary), m_faults(faults)
    {
    }
    HResult read(void *buffer, std::uint32_t size, std::uint32_t &got) override
    {
        m_device.trace("read " + m_label + " " + std::to_string(size));
        // The request is traced before this check, so failed reads appear in the trace too. A read
        // fails once the bytes already returned reach readFailOffset. With offset 100 and 64-byte
        // reads, the reads at 0 and 64 succeed (the second ends at 128) and the third fails.
        if (m_faults.readFailOffset >= 0 && m_position >= m_faults.readFailOffset)
            return m_faults.readFail;
        m_file.read(static_cast<char *>(buffer), size);
        got = std::uint32_t(m_file.gcount());
        m_position += got;
        // A short read at end of file sets got to what arrived and returns kFalse; later reads
        // then get 0 bytes and kFalse.
        return got < size ? kFalse : kOk;
    }

private:
    const FolderDevice &m_device;
    std::string m_label;
    std::ifstream m_file;
    const ObjectFaults &m_faults;
    long long m_position = 0;
};

// Collects written bytes in memory and writes the file only in commit, so a transfer that never
// commits leaves nothing on disk. Like the read stream, it keeps references to the device and the
// faults.
class FolderWriteStream : public WriteStream {
public:
    FolderWriteStream(const FolderDevice &device, std::string label, fs::path path, std::uint64_t size,
                      const ObjectFaults &faults)
        : m_device(device), m_label(std::move(label)), m_path(std::move(path)), m_size(size), m_faults(faults)
    {
    }
    HResult write(const void *data, std::uint32_t size, std::uint32_t &written) override
    {
        m_device.trace("write " + m_label + " " + std::to_string(size));
        // end is the buffered size once this write is taken. A writeFail rule rejects, whole and
        // with nothing buffered, the first write that would pass its offset: with offset 100, one
        // 64-byte write succeeds and the second (end 128) fails. This check comes first, so it
        // wins over shortWrite.
        const long long end = (long long)m_data.size() + size;
        if (m_faults.writeFailOffset >= 0 && end > m_faults.writeFailOffset)
            return m_faults.writeFail;
        written = size;
        // A shortWrite rule accepts only the bytes up to its offset yet still returns kOk. With
        // offset 100 and 64 bytes buffered, a 64-byte write takes 36, and every later write takes
        // 0.
        if (m_faults.shortWriteOffset >= 0 && end > m_faults.shortWriteOffset)
            written = std::uint32_t(std::max<long long>(0, m_faults.shortWriteOffset - (long long)m_data.size()));
        const auto *bytes = static_cast<const char *>(data);
        m_data.insert(m_data.end(), bytes, bytes + written);
        return kOk;
    }
    HResult commit() override
    {
        m_device.trace("commit " + m_label);
        // An injected commit status wins over the size check. Data short of or beyond the declared
        // size, as after a short write, fails with kFail and creates no file.
        if (m_faults.commitFail)
            return m_faults.commitFail;
        // A device refuses an object whose data does not match its declared size.
        if (m_data.size() != m_size)
            return kFail;
        // The file is created or truncated only here; the stream state after close tells whether
        // opening, writing and closing all succeeded.
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(m_data.data(), std::streamsize(m_data.size()));
        out.close();
        return out ? kOk : kFail;
    }

private:
    const FolderDevice &m_device;
    std::string m_label;
    fs::path m_path;
    std::uint64_t m_size;
    const ObjectFaults &m_faults;
    std::vector<char> m_data;
};

// Builds a child's relative path with '/' separators: "" and "DCIM" give "DCIM", and "DCIM" and
// "a.jpg" give "DCIM/a.jpg".
std::u16string joinRelative(const std::u16string &parent, const std::u16string &name)
{
    return parent.empty() ? name : parent + u"/" + name;
}

// Inverse of FolderDevice::relativePath: the empty path becomes the device object's id, and
// "DCIM/a.jpg" becomes "o:DCIM/a.jpg".
std::u16string idFor(const std::u16string &relative)
{
    return relative.empty() ? std::u16string(kDeviceObjectId) : u"o:" + relative;
}

} // namespace

// Reads the manifest line by line into faults and stops at the first line it cannot read, with
// error naming that line's number. Lines are counted before blank and "#" lines are skipped, so
// numbers match the file. A trailing CR is dropped so that CRLF files parse. Later lines add to
// earlier ones, and several lines may name the same object.
bool parseFaultManifest(const std::string &text, DeviceFaults &faults, std::string &error)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto fields = splitTabs(line);
        std::size_t first = 1;
        ObjectFaults *object = nullptr;
        // An object line needs a path field, which may be empty for the device object; a lone
        // "object" falls to the else branch and is rejected. operator[] creates the map entry, so
        // an object line with no settings still gets default faults.
        if (fields[0] == "object" && fields.size() >= 2) {
            object = &faults.objects[normalizeRemotePath(utf8ToUtf16(fields[1]))];
            first = 2;
        } else if (fields[0] != "device") {
            error = "line " + std::to_string(number) + ": expected device or object";
            return false;
        }
        for (std::size_t i = first; i < fields.size(); ++i) {
            // A field without '=' is a bare flag: the whole field is the key and hasValue is
            // false. A device line accepts only its four keys. Each needs a parsable status except
            // expectPath, which may be bare or empty and then expects an empty path.
            const auto eq = fields[i].find('=');
            const std::string key = fields[i].substr(0, eq);
            const std::string value = eq == std::string::npos ? std::string() : fields[i].substr(eq + 1);
            bool ok = false;
            if (object) {
                ok = applyObjectSetting(*object, key, value, eq != std::string::npos);
            } else if (key == "openFail") {
                ok = parseHex(value, faults.openFail);
            } else if (key == "contentFail") {
                ok = parseHex(value, faults.contentFail);
            } else if (key == "propertiesFail") {
                ok = parseHex(value, faults.propertiesFail);
            } else if (key == "expectPath") {
                faults.expectPath = utf8ToUtf16(value);
                ok = true;
            }
            if (!ok) {
                error = "line " + std::to_string(number) + ": cannot read \"" + fields[i] + "\"";
                return false;
            }
        }
    }
    return true;
}

FolderDevice::FolderDevice(fs::path root, DeviceFaults faults, fs::path traceFile)
    : m_root(std::move(root)), m_faults(std::move(faults)), m_traceFile(std::move(traceFile))
{
}

// Opens, appends and closes the file for every line, so each line is flushed before trace returns.
// With no trace file set it does nothing, and a file that cannot be opened is ignored.
void FolderDevice::trace(const std::string &line) const
{
    if (m_traceFile.empty())
        return;
    std::ofstream out(m_traceFile, std::ios::app);
    out << line << '\n';
}

// Only the device object's id and ids of the form "o:<path>" are accepted. "o:" alone is rejected,
// so an empty relative path always means the device object.
std::optional<std::u16string> FolderDevice::relativePath(const std::u16string &id) const
{
    if (id == kDeviceObjectId)
        return std::u16string();
    if (id.rfind(u"o:", 0) == 0 && id.size() > 2)
        return id.substr(2);
    return std::nullopt;
}

// Each '/' in the relative path becomes a directory level under m_root; for example "DCIM/a.jpg"
// maps to m_root/DCIM/a.jpg.
fs::path FolderDevice::hostPath(const std::u16string &relative) const
{
    return relative.empty() ? m_root : m_root / fs::path(wideToUtf8(relative));
}

// Paths without a rule share one default ObjectFaults, so callers can always take a reference.
// References stay valid for the device's lifetime because m_faults is not changed after
// construction.
const ObjectFaults &FolderDevice::faultsFor(const std::u16string &relative) const
{
    static const ObjectFaults none;
    const auto it = m_faults.objects.find(relative);
    return it == m_faults.objects.end() ? none : it->second;
}

// An unknown id gives kNotFound, and an object's propertiesFail is returned before relative is
// filled in. faults is set whenever the id is known, even when the status fails.
HResult FolderDevice::propertiesOf(const std::u16string &id, std::u16string &relative,
                                   const ObjectFaults *&faults) const
{
    const auto path = relativePath(id);
    if (!path)
        return kNotFound;
    faults = &faultsFor(*path);
    if (faults->propertiesFail)
        return faults->propertiesFail;
    relative = *path;
    return kOk;
}

// Checks run in order: an injected open status, then the expected device path, then that the root
// is a directory. Only success sets m_open.
HResult FolderDevice::open(const std::u16string &devicePath)
{
    if (m_faults.openFail)
        return m_faults.openFail;
    if (m_faults.expectPath && *m_faults.expectPath != devicePath)
        return kNotFound;
    std::error_code ec;
    if (!fs::is_directory(m_root, ec))
        return kPathNotFound;
    m_open = true;
    return kOk;
}

HResult FolderDevice::content()
{
    // Returns kFail until open succeeds, then any injected device-level status, otherwise kOk;
    // properties() follows the same order.
    if (!m_open)
        return kFail;
    return m_faults.contentFail ? m_faults.contentFail : kOk;
}

HResult FolderDevice::properties()
{
    if (!m_open)
        return kFail;
    return m_faults.propertiesFail ? m_faults.propertiesFail : kOk;
}

// The parent's enumFail is returned before the path is checked, so it applies even to paths that
// do not exist. An existing file has no children and yields an empty enumerator.
HResult FolderDevice::enumChildren(const std::u16string &parentId, std::unique_ptr<ChildEnumerator> &children)
{
    const auto relative = relativePath(parentId);
    if (!relative)
        return kNotFound;
    const ObjectFaults &faults = faultsFor(*relative);
    if (faults.enumFail)
        return faults.enumFail;
    std::error_code ec;
    const fs::path path = hostPath(*relative);
    if (!fs::exists(path, ec))
        return kNotFound;
    std::vector<std::string> names;
    if (fs::is_directory(path, ec)) {
        for (const auto &entry : fs::directory_iterator(path, ec))
            names.push_back(entry.path().filename().string());
    }
    // Sorting std::string names orders them by byte value, so "A", "a" and "b" come out in that
    // order whatever the directory listing gives.
    std::sort(names.begin(), names.end());
    std::vector<std::u16string> ids;
    for (const auto &name : names)
        ids.push_back(idFor(joinRelative(*relative, utf8ToUtf16(name))));
    // Children of the device object get ids such as "o:DCIM", and deeper ones ids such as
    // "o:DCIM/Camera". The enumerator carries the parent's nextFail rule, not the children's.
    children = std::make_unique<FolderEnumerator>(std::move(ids), faults.nextFailIndex, faults.nextFail);
    return kOk;
}

HResult FolderDevice::readName(const std::u16string &id, NameProperty which, std::u16string &name)
{
    std::u16string relative;
    const ObjectFaults *faultsPointer = nullptr;
    if (const HResult hr = propertiesOf(id, relative, faultsPointer); failed(hr))
        return hr;
    const ObjectFaults &faults = *faultsPointer;
    std::error_code ec;
    // A symlink whose target is missing still counts as present, so a dangling link still has a
    // name.
    if (!fs::exists(hostPath(relative), ec) && !fs::is_symlink(hostPath(relative), ec))
        return kNotFound;
    // Precedence is the no-name flag, then the overriding name, then the default. The device
    // object never has an original file name, even with an originalName rule, because that test
    // comes first; its object name defaults to "Folder device".
    if (which == NameProperty::originalFileName) {
        if (faults.noOriginalName || relative.empty())
            return kNotFound;
        if (faults.originalName) {
            name = *faults.originalName;
            return kOk;
        }
    } else {
        if (faults.noName)
            return kNotFound;
        if (faults.objectName) {
            name = *faults.objectName;
            return kOk;
        }
        if (relative.empty()) {
            name = u"Folder device";
            return kOk;
        }
    }
    // Otherwise the name is the last path component; for example "DCIM/a.jpg" gives "a.jpg".
    const auto slash = relative.rfind(u'/');
    name = slash == std::u16string::npos ? relative : relative.substr(slash + 1);
    return kOk;
}

HResult FolderDevice::readContentType(const std::u16string &id, ContentType &type)
{
    std::u16string relative;
    const ObjectFaults *faultsPointer = nullptr;
    if (const HResult hr = propertiesOf(id, relative, faultsPointer); failed(hr))
        return hr;
    const ObjectFaults &faults = *faultsPointer;
    // The injected type is checked before the disk, so it applies even when no host path exists.
    if (faults.contentTypeUnreadable)
        return kNotFound;
    if (faults.contentType) {
        type = *faults.contentType;
        return kOk;
    }
    std::error_code ec;
    const fs::path path = hostPath(relative);
    if (!fs::exists(path, ec))
        return kNotFound;
    // Files are generic files, the root and top-level directories are functional objects, and
    // deeper directories are folders. For example, "DCIM" is functional and "DCIM/Camera" is a
    // folder.
    if (!fs::is_directory(path, ec))
        type = ContentType::genericFile;
    else if (relative.empty() || relative.find(u'/') == std::u16string::npos)
        type = ContentType::functionalObject;
    else
        type = ContentType::folder;
    return kOk;
}

HResult FolderDevice::readDateModified(const std::u16string &id, DateValue &value)
{
    std::u16string relative;
    const ObjectFaults *faultsPointer = nullptr;
    if (const HResult hr = propertiesOf(id, relative, faultsPointer); failed(hr))
        return hr;
    const ObjectFaults &faults = *faultsPointer;
    if (faults.modifiedMissing)
        return kNotFound;
    // An injected date, like an injected content type, needs no host file.
    if (faults.modified) {
        value = *faults.modified;
        return kOk;
    }
    struct stat info;
    // st_mtim is the POSIX nanosecond modification time, and stat follows symlinks.
    if (::stat(hostPath(relative).c_str(), &info) != 0)
        return kNotFound;
    value.kind = DateValue::Kind::fileTime;
    // Seconds become 100-ns ticks, and nanoseconds are truncated to ticks before the epoch offset
    // is added: 1 s and 250 ns give 10,000,002 ticks plus kUnixEpochFileTime.
    value.fileTime = std::uint64_t(std::int64_t(info.st_mtim.tv_sec) * 10000000 + info.st_mtim.tv_nsec / 100
                                   + std::int64_t(kUnixEpochFileTime));
    return kOk;
}

HResult FolderDevice::localDateToFileTime(double oleDate, std::uint64_t &fileTime)
{
    // Automation dates count days from 1899-12-30; for dates before it the fraction
    // still counts forward from midnight.
    if (!std::isfinite(oleDate) || std::fabs(oleDate) > 3.0e6)
        return kInvalidArg;
    // Splitting off the whole days lets the fraction become seconds. 1.5 gives day 1 and 43200 s,
    // which is 1899-12-31 12:00; -1.25 gives day -1 and 21600 s, which is 1899-12-29 06:00.
    const double wholeDays = std::trunc(oleDate);
    const long long seconds = std::llround(std::fabs(oleDate - wholeDays) * 86400.0);
    std::tm local{};
    local.tm_year = 1899 - 1900;
    local.tm_mon = 11;
    // mktime normalizes out-of-range fields, so day 30 + n of December 1899 and up to 86400
    // seconds are carried into the right date and time. The earlier limit of 3.0e6 days keeps 30 +
    // n within int.
    local.tm_mday = 30 + int(wholeDays);
    local.tm_sec = int(seconds);
    // tm_isdst -1 lets mktime decide whether daylight saving applies, so the date is read as local
    // time and converted to UTC.
    local.tm_isdst = -1;
    const std::time_t utc = std::mktime(&local);
    // mktime reports failure as -1, and dates before 1601 give negative ticks; both end in kFail.
    if (utc == std::time_t(-1))
        return kFail;
    const long long ticks = (long long)utc * 10000000 + (long long)kUnixEpochFileTime;
    if (ticks < 0)
        return kFail;
    fileTime = std::uint64_t(ticks);
    return kOk;
}

HResult FolderDevice::openRead(const std::u16string &id, std::uint32_t &optimalSize,
                               std::unique_ptr<ReadStream> &stream)
{
    const auto relative = relativePath(id);
    if (!relative)
        return kNotFound;
    const ObjectFaults &faults = faultsFor(*relative);
    if (faults.openReadFail)
        return faults.openReadFail;
    std::error_code ec;
    const fs::path path = hostPath(*relative);
    // Only regular files open for reading, so a directory or a missing path gives kAccessDenied
    // rather than kNotFound. The preferred chunk defaults to 262144 bytes unless optimalRead
    // overrides it.
    if (!fs::is_regular_file(path, ec))
        return kAccessDenied;
    optimalSize = faults.optimalRead.value_or(262144);
    // The trace label is the relative path in UTF-8, giving lines such as "read DCIM/a.jpg
    // 262144".
    stream = std::make_unique<FolderReadStream>(*this, wideToUtf8(*relative), path, faults);
    return kOk;
}

HResult FolderDevice::deleteObject(const std::u16string &id)
{
    const auto relative = relativePath(id);
    // The device object cannot be deleted. Requests for any other known object are traced before
    // the fault check, so failed deletes are recorded too.
    if (!relative || relative->empty())
        return kNotFound;
    trace("delete " + wideToUtf8(*relative));
    const ObjectFaults &faults = faultsFor(*relative);
    if (faults.deleteFail)
        return faults.deleteFail;
    std::error_code ec;
    const fs::path path = hostPath(*relative);
    // Only empty directories are removed. When remove removes nothing, as for a missing path, the
    // result is kNotFound.
    if (fs::is_directory(path, ec) && !fs::is_empty(path, ec))
        return kDirNotEmpty;
    return fs::remove(path, ec) ? kOk : kNotFound;
}

HResult FolderDevice::createFile(const std::u16string &parentId, const std::u16string &name, std::uint64_t size,
                                 std::uint32_t &optimalSize, std::unique_ptr<WriteStream> &stream)
{
    const auto parent = relativePath(parentId);
    if (!parent)
        return kNotFound;
    // The name must be exactly one path component, so the new object's relative path lies one
    // level below the parent.
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string::npos)
        return kInvalidArg;
    const std::u16string relative = joinRelative(*parent, name);
    trace("create " + wideToUtf8(relative) + " " + std::to_string(size));
    // Faults are looked up by the new file's own path, so a manifest names the file to be created,
    // for example an object line for "DCIM/new.jpg" with createFail.
    const ObjectFaults &faults = faultsFor(relative);
    if (faults.createFail)
        return faults.createFail;
    std::error_code ec;
    // The parent must be an existing directory and the name must be free. Nothing is created here,
    // because the file appears only at commit.
    if (!fs::is_directory(hostPath(*parent), ec))
        return kNotFound;
    const fs::path path = hostPath(relative);
    if (fs::exists(path, ec))
        return kAlreadyExists;
    // The preferred chunk defaults to 262144 bytes unless optimalWrite overrides it. The stream
    // keeps the declared size, which commit requires the written data to match.
    optimalSize = faults.optimalWrite.value_or(262144);
    stream = std::make_unique<FolderWriteStream>(*this, wideToUtf8(relative), path, size, faults);
    return kOk;
}

} // namespace quorvix::wpd
