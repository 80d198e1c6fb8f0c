// Mode "usbmuxd-device": a usbmuxd with one iPhone behind it, at the protocol level, so
// that the real libimobiledevice runs against it:
// - usbmuxd's plist protocol on a UNIX socket (16-byte little-endian header: length,
//   version 1, message 8, tag; an XML plist): ListDevices, Listen (one "Attached"),
//   ReadBUID, ReadPairRecord, Save/DeletePairRecord and Connect, after whose "Result" 0 the
//   socket carries the device port's bytes;
// - lockdown on port 62078 (plists behind a 4-byte big-endian length): QueryType, GetValue,
//   ValidatePair/Pair, StartSession without SSL, StopSession, StartService, Goodbye;
// - house_arrest on 49152: "VendDocuments" for the app that shares its files, then AFC on
//   the same connection; plain AFC ("com.apple.afc") on 49153;
// - AFC's packets: "CFA6LPAA", then entire length, this length, packet number and
//   operation as 64-bit little-endian numbers, the header data and the payload; answers
//   are STATUS (an error code), DATA or FILE_OPEN_RES. The container is a folder.
// Every connection is served by a child process; the folder is the only shared state.
//
// modeArgs: "socket" (path), "root" (the app's container folder), "udid", "name",
// "appId" (the app that shares its files; default "com.dji.golite"), "attached" (false:
// no device listed), "trusted" (false: the device no longer trusts this computer, whose pair
// record it has forgotten: the session is refused), "storageBytes" (a full device: a write that brings
// the bytes written by one connection beyond this fails with NO_SPACE_LEFT), "dropAfterBytes"
// (the cable is pulled once this many bytes of file data arrived: the connection ends and the
// device is no longer listed until the next start), "ownerPid" (the server ends when this
// process has ended).
// A slow or hung link: "bytesPerSecond" (file data read or written moves at this rate),
// "stallAfterBytes" (a connection stops answering, its socket open, once this many bytes of
// file data moved through it).
// A device that lies: "hostileFolder" {"path", "names", "content", "announcedBytes"} lists
// the device path as a folder holding those names (verbatim: "../", "/" and all), and every
// path below it as a file of "announcedBytes" bytes (default: the content's size) whose
// reads give the content; the names in "undescribed" are refused a stat (permission denied).

#include "fake_program.h"

#include <QJsonObject>

#include <plist/plist.h>

#include <QJsonArray>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The ports that lockdown's StartService hands out and that Connect accepts. A Connect to any
// other port gets Result 3.
constexpr uint16_t kLockdownPort = 62078;
constexpr uint16_t kHouseArrestPort = 49152;
constexpr uint16_t kAfcPort = 49153;
// The only device id there is. ListDevices and the Attached event report it, and a Connect naming
// any other DeviceID gets Result 2.
constexpr uint32_t kDeviceId = 7;

// The settings run parses before it forks, so each connection's child inherits its own copy. A
// negative limit means "none" and a bytesPerSecond of 0 means no pacing. Only files on disk, the
// container and the unplugged marker, carry anything from one connection to the next.
struct Device {
    std::string root;
    std::string udid;
    std::string name;
    std::string appId;
    bool attached = true;
    bool trusted = true;
    // The limit is compared with m_written of a single AfcServer, so every new AFC connection
    // starts again with the whole budget.
    long long storageBytes = -1;
    long long dropAfterBytes = -1;
    std::string unpluggedMarker; // a file that exists while the cable is pulled
    double bytesPerSecond = 0;
    long long stallAfterBytes = -1;
    std::string hostilePath;
    std::vector<std::string> hostileNames;
    std::string hostileContent;
    long long hostileAnnouncedBytes = -1;
    std::vector<std::string> hostileUndescribed;

    // The device is present only when it is configured attached and the marker file is missing;
    // access returns nonzero when the file does not exist. Once a dropped connection creates the
    // marker, ListDevices, Listen and Connect in every later child see no device, until run
    // unlinks the marker on its next start.
    bool listed() const { return attached && ::access(unpluggedMarker.c_str(), F_OK) != 0; }
};

// Loops because a socket read may return fewer bytes than asked. End of stream (0) or an error
// (-1) returns false with the buffer only partly filled, and every caller treats that as the end
// of the connection.
bool readExact(int fd, void *buffer, size_t size)
{
    auto *p = static_cast<char *>(buffer);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The write counterpart of readExact. The server ignores SIGPIPE, so writing to a peer that has
// closed returns -1 and yields false instead of killing the child.
bool writeExact(int fd, const void *buffer, size_t size)
{
    const auto *p = static_cast<const char *>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Builds the value byte by byte, so the result does not depend on the host's byte order. For
// example, the bytes 10 00 00 00 give 16.
uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Starts at the most significant byte (index 7) and shifts left once per byte; the bytes 28 00 00
// 00 00 00 00 00 give 40. Going through uint8_t stops a negative char from sign-extending into the
// upper bits.
uint64_t le64(const char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | uint8_t(p[i]);
    return v;
}

// Appends the low `bytes` bytes of value, least significant first, and drops any higher bits.
// putLe(out, 40, 8) appends 0x28 followed by seven zero bytes.
void putLe(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((value >> (8 * i)) & 0xff);
}

// Owns one plist node.
struct Plist {
    // The node may be null, which is how an empty request starts before a reader fills it in.
    // Copying is deleted, so two owners never free the same node.
    plist_t node = nullptr;
    explicit Plist(plist_t n = nullptr) : node(n) {}
    ~Plist() { plist_free(node); }
    Plist(const Plist &) = delete;
    Plist &operator=(const Plist &) = delete;
    // Returns an empty string when the node is null, the key is missing or the item is not a
    // string. A lockdown request without "Request" therefore reaches the InvalidRequest branch
    // instead of failing.
    std::string string(const char *key) const
    {
        const plist_t item = node ? plist_dict_get_item(node, key) : nullptr;
        if (!item || plist_get_node_type(item) != PLIST_STRING)
            return {};
        char *text = nullptr;
        plist_get_string_val(item, &text);
        std::string out = text ? text : "";
        free(text);
        return out;
    }
    // Returns 0 when the item is missing or is not an unsigned integer. In Connect, a missing
    // DeviceID therefore reads as 0, which is not kDeviceId, and the request is refused.
    uint64_t number(const char *key) const
    {
        const plist_t item = node ? plist_dict_get_item(node, key) : nullptr;
        uint64_t value = 0;
        if (item && plist_get_node_type(item) == PLIST_UINT)
            plist_get_uint_val(item, &value);
        return value;
    }
    // The plist_t overload hands the item to the dictionary, which owns it from then on and frees
    // it with the node. The string overload first wraps the text in a new string node.
    void set(const char *key, plist_t value) { plist_dict_set_item(node, key, value); }
    void set(const char *key, const std::string &value) { set(key, plist_new_string(value.c_str())); }
};

// Copies exactly `size` bytes of the XML text. If no text was produced, xml stays null and size
// stays 0, which gives an empty string.
std::string xmlOf(plist_t node)
{
    char *xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(node, &xml, &size);
    std::string out(xml ? xml : "", size);
    free(xml);
    return out;
}

// usbmuxd's framing.
bool readMuxMessage(int fd, uint32_t &tag, Plist &message)
{
    // The 16-byte header holds four little-endian words: total length (header included), version,
    // message type and tag. Only the length and the tag are read; the version and type at offsets
    // 4 and 8 are never checked.
    unsigned char header[16];
    if (!readExact(fd, header, sizeof header))
        return false;
    const uint32_t length = le32(header);
    tag = le32(header + 12);
    // The length counts the header itself, so anything under 16 is rejected, and the 1 MiB cap
    // keeps a garbled length from allocating a huge body. For example, a length of 300 leaves a
    // 284-byte body.
    if (length < 16 || length > (1u << 20))
        return false;
    std::string body(length - 16, '\0');
    if (!readExact(fd, body.data(), body.size()))
        return false;
    // A body that is not a plist leaves the node null, so the call returns false and serveClient
    // ends the connection.
    plist_from_memory(body.data(), uint32_t(body.size()), &message.node);
    return message.node != nullptr;
}

// Sends total length = 16 + XML size, version 1, message 8 and the caller's tag. Replies echo the
// request's tag so the client can pair them with its requests; the unsolicited Attached event
// after Listen uses tag 0.
bool sendMuxMessage(int fd, uint32_t tag, plist_t message)
{
    const std::string xml = xmlOf(message);
    std::string out;
    putLe(out, 16 + xml.size(), 4);
    putLe(out, 1, 4);
    putLe(out, 8, 4);
    putLe(out, tag, 4);
    out += xml;
    return writeExact(fd, out.data(), out.size());
}

// The Number values used in this file: 0 for success, 1 for an unknown message type, 2 for an
// unknown device or pair record, and 3 for a port nothing serves.
bool sendMuxResult(int fd, uint32_t tag, uint64_t number)
{
    Plist reply(plist_new_dict());
    reply.set("MessageType", "Result");
    reply.set("Number", plist_new_uint(number));
    return sendMuxMessage(fd, tag, reply.node);
}

// Returns a new dictionary that the caller must hand to a parent node. SerialNumber carries the
// configured udid, the same value that ReadPairRecord checks and that lockdown reports as
// UniqueDeviceID.
plist_t deviceProperties(const Device &device)
{
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
    plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
    plist_dict_set_item(props, "DeviceID", plist_new_uint(kDeviceId));
    plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000));
    plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
    plist_dict_set_item(props, "SerialNumber", plist_new_string(device.udid.c_str()));
    return props;
}

// Property list services: a 4-byte big-endian length, then the plist.
bool readServicePlist(int fd, Plist &message)
{
    unsigned char size[4];
    if (!readExact(fd, size, sizeof size))
        return false;
    // Assembled big-endian, unlike the mux header. A length of 0 is refused along with anything
    // over 1 MiB.
    const uint32_t length = uint32_t(size[0]) << 24 | uint32_t(size[1]) << 16 | uint32_t(size[2]) << 8 | size[3];
    if (length == 0 || length > (1u << 20))
        return false;
    std::string body(length, '\0');
    if (!readExact(fd, body.data(), body.size()))
        return false;
    plist_from_memory(body.data(), length, &message.node);
    return message.node != nullptr;
}

// Writes the 4-byte length and then the XML in two separate writes. Either write failing makes the
// result false.
bool sendServicePlist(int fd, plist_t message)
{
    const std::string xml = xmlOf(message);
    const uint32_t length = uint32_t(xml.size());
    const unsigned char size[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    return writeExact(fd, size, sizeof size) && writeExact(fd, xml.data(), xml.size());
}

// Answers one plist per request, and every reply echoes the "Request" verb. The loop ends when a
// read fails, a send fails or Goodbye arrives. SSL is never enabled, so the socket stays plain for
// the whole session.
void serveLockdown(int fd, const Device &device)
{
    for (;;) {
        Plist request;
        if (!readServicePlist(fd, request))
            return;
        const std::string verb = request.string("Request");
        Plist reply(plist_new_dict());
        reply.set("Request", verb);
        if (verb == "QueryType") {
            reply.set("Type", "com.apple.mobile.lockdown");
        } else if (verb == "GetValue") {
            const std::string key = request.string("Key");
            // Built for each request, so DeviceName and UniqueDeviceID follow the configured
            // Device.
            const std::map<std::string, std::string> values{
                {"ProductVersion", "16.7.2"}, {"BuildVersion", "20H115"},  {"ProductType", "iPhone14,5"},
                {"DeviceClass", "iPhone"},    {"DeviceName", device.name}, {"UniqueDeviceID", device.udid},
            };
            // A GetValue without a Key gets every value at once, in a single dictionary.
            if (key.empty()) {
                plist_t all = plist_new_dict();
                for (const auto &[k, v] : values)
                    plist_dict_set_item(all, k.c_str(), plist_new_string(v.c_str()));
                reply.set("Value", all);
            } else if (const auto it = values.find(key); it != values.end()) {
                reply.set("Key", key);
                reply.set("Value", it->second);
            } else {
                reply.set("Key", key);
                reply.set("Error", "MissingValue");
            }
        } else if (verb == "ValidatePair" || verb == "StopSession") {
            reply.set("Result", "Success");
        } else if (verb == "Pair") {
            // The device shows its "Trust this computer?" question and waits.
            reply.set("Error", "PairingDialogResponsePending");
        } else if (verb == "StartSession") {
            // With trusted false, StartSession is refused with InvalidHostID, even though
            // ReadPairRecord still hands out a pair record.
            if (device.trusted) {
                reply.set("SessionID", "6F1E2D3C-0000-4000-8000-00000000A1B2");
                // Tells the client not to start TLS, so the lockdown plists that follow on this
                // socket stay plain.
                reply.set("EnableSessionSSL", plist_new_bool(0));
            } else {
                reply.set("Error", "InvalidHostID");
            }
        } else if (verb == "StartService") {
            const std::string service = request.string("Service");
            reply.set("Service", service);
            // Only these two services exist. The client reaches the returned port with a new
            // Connect through the mux socket, which serveClient routes by port.
            if (service == "com.apple.mobile.house_arrest" || service == "com.apple.afc") {
                reply.set("Port", plist_new_uint(service == "com.apple.afc" ? kAfcPort : kHouseArrestPort));
                reply.set("EnableServiceSSL", plist_new_bool(0));
            } else {
                reply.set("Error", "InvalidService");
            }
        } else if (verb == "Goodbye") {
            // The reply goes out and the connection ends without checking whether the send worked.
            reply.set("Result", "Success");
            sendServicePlist(fd, reply.node);
            return;
        } else {
            reply.set("Error", "InvalidRequest");
        }
        // A failed send ends the session; otherwise the loop waits for the next request on the
        // same socket.
        if (!sendServicePlist(fd, reply.node))
            return;
    }
}

// AFC -----------------------------------------------------------------------------------

enum AfcOp : uint64_t {
    // AFC operation numbers as they travel in the header's operation field. Status, Data and
    // FileOpenResult appear only in replies, and handle answers any operation it does not list
    // with NOT_SUPPORTED.
    opStatus = 0x01,
    opData = 0x02,
    opReadDir = 0x03,
    opRemovePath = 0x08,
    opMakeDir = 0x09,
    opGetFileInfo = 0x0a,
    opGetDevInfo = 0x0b,
    opFileOpen = 0x0d,
    opFileOpenResult = 0x0e,
    opRead = 0x0f,
    opWrite = 0x10,
    opFileClose = 0x14,
    opRenamePath = 0x18,
};

enum AfcError : uint64_t {
    // AFC status codes, sent as the single 8-byte value of a STATUS reply.
    afcSuccess = 0,
    afcUnknown = 1,
    afcReadError = 4,
    afcInvalidArg = 7,
    afcNotFound = 8,
    afcIsDir = 9,
    afcPermDenied = 10,
    afcNotSupported = 15,
    afcExists = 16,
    afcNoSpace = 18,
    afcDirNotEmpty = 33,
};

// Translates errno from host filesystem calls. ENOTDIR counts as not found, because a component of
// the path is a file; any errno without a case becomes UNKNOWN (1).
uint64_t errnoToAfc(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return afcNotFound;
    case EISDIR:
        return afcIsDir;
    case EACCES:
    case EPERM:
        return afcPermDenied;
    case EEXIST:
        return afcExists;
    case ENOTEMPTY:
        return afcDirNotEmpty;
    case ENOSPC:
        return afcNoSpace;
    default:
        return afcUnknown;
    }
}

// Serves one AFC connection. It reads a 40-byte header, the header data and the payload,
// dispatches the request, and answers with the request's packet number. Open handles and the
// counters behind the storage, drop, stall and pacing limits all live per connection, so a new
// connection starts fresh.
class AfcServer {
public:
    AfcServer(int fd, const Device &device) : m_fd(fd), m_device(device) {}
    // Closes every host file the client left open when the connection ends normally. A child that
    // exits through _exit skips this, and process exit closes the files instead.
    ~AfcServer()
    {
        for (const auto &[handle, fd] : m_files)
            ::close(fd);
    }

    // Ends on a short read, a wrong magic, bad lengths or a reply that fails to send, and
    // serveClient then returns.
    void run()
    {
        for (;;) {
            char header[40];
            if (!readExact(m_fd, header, sizeof header) || std::memcmp(header, "CFA6LPAA", 8) != 0)
                return;
            // entire covers the header, header data and payload; thisLength covers only the header
            // and header data. For example, a 1000-byte write to one handle has thisLength 48 (8
            // bytes of handle) and entire 1048, so data gets 8 bytes and payload 1000.
            const uint64_t entire = le64(header + 8);
            const uint64_t thisLength = le64(header + 16);
            m_packet = le64(header + 24);
            const uint64_t operation = le64(header + 32);
            // thisLength must at least cover the header, entire may not be smaller than it, and
            // the 64 MiB cap bounds the payload buffer that is allocated next.
            if (thisLength < 40 || entire < thisLength || entire > (64u << 20))
                return;
            std::string data(thisLength - 40, '\0');
            std::string payload(entire - thisLength, '\0');
            if (!readExact(m_fd, data.data(), data.size()))
                return;
            // Write payloads go through receiveWritePayload so the pulled cable and the stall can
            // strike in the middle of the data. Every other operation reads its payload in one go.
            if (operation == opWrite && !receiveWritePayload(payload))
                return;
            if (operation != opWrite && !readExact(m_fd, payload.data(), payload.size()))
                return;
            if (!handle(operation, data, payload))
                return;
        }
    }

private:
    // The cable may be pulled in the middle of a write's data.
    bool receiveWritePayload(std::string &payload)
    {
        // m_received counts only write payload bytes. With dropAfterBytes 1500 and two 1000-byte
        // writes, the first passes (m_received becomes 1000), while the second reads just 500
        // bytes, creates the marker and ends the child.
        if (m_device.dropAfterBytes >= 0 && m_received + (long long)payload.size() > m_device.dropAfterBytes) {
            const size_t part = size_t(std::max(0LL, m_device.dropAfterBytes - m_received));
            readExact(m_fd, payload.data(), part);
            // The marker is only ever created, never written to. Its existence makes listed()
            // false in every process, so later ListDevices and Connect requests see no device.
            // _exit skips destructors, and the client sees its connection end.
            const int marker = ::open(m_device.unpluggedMarker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (marker >= 0)
                ::close(marker);
            ::_exit(0);
        }
        m_received += (long long)payload.size();
        // Reads only up to the stall point. If that is short of the whole payload, the child hangs
        // with the socket still open and never answers this write.
        const size_t part = stallPoint(payload.size());
        if (!readExact(m_fd, payload.data(), part))
            return false;
        if (part < payload.size())
            stallForever();
        // Write payloads count toward m_moved, the same counter reads use, so stall and pacing
        // limits cover both directions together.
        pace(payload.size());
        return true;
    }

    // How much of the next piece of file data moves before the link stalls.
    size_t stallPoint(size_t size) const
    {
        // For example, with stallAfterBytes 3000, m_moved 2500 and size 1000, this returns 500.
        // Once m_moved has reached the limit, it returns 0 for every later piece.
        if (m_device.stallAfterBytes < 0 || m_moved + (long long)size <= m_device.stallAfterBytes)
            return size;
        return size_t(std::max(0LL, m_device.stallAfterBytes - m_moved));
    }
    // pause returns after each handled signal, and the loop goes straight back to sleep. The child
    // therefore ends only when a signal kills it, such as the SIGKILL it requested for when the
    // server dies.
    [[noreturn]] static void stallForever()
    {
        for (;;)
            ::pause();
    }
    // File data moves no faster than the link's rate.
    void pace(size_t size)
    {
        // The clock starts with the first piece, and each call sleeps until started + total moved
        // / rate. At 1000 bytes per second, three 1000-byte pieces end no earlier than 1, 2 and 3
        // seconds after the first began, so the average rate holds however the pieces are sized.
        if (m_moved == 0)
            m_started = std::chrono::steady_clock::now();
        m_moved += (long long)size;
        if (m_device.bytesPerSecond <= 0)
            return;
        const auto due = m_started + std::chrono::duration<double>(double(m_moved) / m_device.bytesPerSecond);
        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
    }

    // The lying folder, or a path below it.
    bool isHostile(const std::string &path) const { return !m_device.hostilePath.empty() && path == m_device.hostilePath; }
    // Requires at least one character after "path/". With hostilePath "DCIM", "DCIM/a" is below
    // it, while "DCIM/" and "DCIMX" are not. An empty hostilePath turns this off, as it does
    // isHostile.
    bool isBelowHostile(const std::string &path) const
    {
        return !m_device.hostilePath.empty() && path.size() > m_device.hostilePath.size() + 1
            && path.compare(0, m_device.hostilePath.size() + 1, m_device.hostilePath + "/") == 0;
    }

    // The host file for a device path, or empty when it leaves the container.
    std::string host(const std::string &path) const
    {
        // Prefixes "/" and resolves "." and ".." lexically, without touching the disk, so a device
        // path is read relative to the container. For example, root "/tmp/c" and path "a/../b"
        // give "/tmp/c/b". A result that still held ".." would return empty, which callers answer
        // with NOT_FOUND or PERM_DENIED.
        const fs::path clean = fs::path("/" + path).lexically_normal();
        for (const auto &part : clean)
            if (part == "..")
                return {};
        return m_device.root + clean.string();
    }

    // Reads up to the first NUL at offset. A std::string always has a NUL after its last byte, so
    // a final string without its own terminator stops at the end of data, and an offset past the
    // end gives an empty string.
    static std::string cString(const std::string &data, size_t offset = 0)
    {
        if (offset >= data.size())
            return {};
        return std::string(data.c_str() + offset);
    }

    bool send(uint64_t operation, const std::string &data)
    {
        // A device puts a reply's data after the header (this length 40), so a client
        // has to read on until the entire length has arrived.
        std::string out = "CFA6LPAA";
        // A DATA reply reports thisLength 40 and carries its bytes as payload; every other reply
        // counts its bytes as header data. A STATUS reply is therefore 48/48, while 100 bytes of
        // DATA are 140/40. The packet number echoes the request's.
        putLe(out, 40 + data.size(), 8);
        putLe(out, operation == opData ? 40 : 40 + data.size(), 8);
        putLe(out, m_packet, 8);
        putLe(out, operation, 8);
        out += data;
        return writeExact(m_fd, out.data(), out.size());
    }
    bool status(uint64_t code)
    {
        // The status code travels as one 8-byte little-endian value.
        std::string data;
        putLe(data, code, 8);
        return send(opStatus, data);
    }
    bool strings(const std::vector<std::string> &items)
    {
        // Each item gets its own NUL terminator before they are joined and sent as DATA. Directory
        // listings and key/value info lists both use this form.
        std::string data;
        for (const std::string &item : items)
            data += item + '\0';
        return send(opData, data);
    }

    bool handle(uint64_t operation, const std::string &data, const std::string &payload)
    {
        // Size checks come before each le64 read, so short header data gets INVALID_ARG instead of
        // reading past the buffer. The boolean returned is whether the reply was sent, and false
        // ends run.
        switch (operation) {
        case opReadDir: return readDir(cString(data));
        case opGetFileInfo: return fileInfo(cString(data));
        case opGetDevInfo:
            // Fixed key/value pairs, whatever the container folder holds.
            return strings({"Model", "iPhone14,5", "FSTotalBytes", "128000000000", "FSFreeBytes", "64000000000",
                            "FSBlockSize", "4096"});
        case opMakeDir: return makeDir(cString(data));
        case opRemovePath: return removePath(cString(data));
        case opRenamePath: {
            // The header data holds two NUL-terminated paths back to back, and the second begins
            // right after the first one's terminator.
            const std::string from = cString(data);
            return renamePath(from, cString(data, from.size() + 1));
        }
        // FileOpen's header data is an 8-byte mode followed by the path.
        case opFileOpen: return data.size() < 8 ? status(afcInvalidArg) : fileOpen(le64(data.data()), cString(data, 8));
        case opRead:
            // Read's header data is the handle followed by the requested length.
            return data.size() < 16 ? status(afcInvalidArg) : fileRead(le64(data.data()), le64(data.data() + 8));
        // Write's header data holds only the handle; the bytes to write come in the payload.
        case opWrite: return data.size() < 8 ? status(afcInvalidArg) : fileWrite(le64(data.data()), payload);
        case opFileClose: return data.size() < 8 ? status(afcInvalidArg) : fileClose(le64(data.data()));
        default: return status(afcNotSupported);
        }
    }

    bool readDir(const std::string &path)
    {
        // The lying folder lists its names verbatim after "." and "..", even names such as "../"
        // or "/", and nothing on disk is consulted.
        if (isHostile(path)) {
            std::vector<std::string> names{".", ".."};
            names.insert(names.end(), m_device.hostileNames.begin(), m_device.hostileNames.end());
            return strings(names);
        }
        const std::string target = host(path);
        std::error_code error;
        // Unknown and unresolvable paths answer NOT_FOUND, while an existing path that is not a
        // folder answers READ_ERROR.
        if (target.empty() || !fs::exists(target, error))
            return status(afcNotFound);
        if (!fs::is_directory(target, error))
            return status(afcReadError);
        std::vector<std::string> names{".", ".."};
        // Uses the error_code overload, so an iteration problem does not throw and the folder's
        // entries follow "." and "..".
        for (const auto &entry : fs::directory_iterator(target, error))
            names.push_back(entry.path().filename().string());
        return strings(names);
    }

    bool fileInfo(const std::string &path)
    {
        // Checked before the hostile branch, so the names in "undescribed" are refused even though
        // they sit below the lying folder.
        for (const std::string &name : m_device.hostileUndescribed)
            if (path == m_device.hostilePath + "/" + name)
                return status(afcPermDenied);
        if (isHostile(path) || isBelowHostile(path)) {
            // The lying folder reports 64 bytes and S_IFDIR, while every path below it reports
            // announcedBytes as S_IFREG, whatever its reads will actually deliver. Both get a
            // fixed mtime in nanoseconds.
            const long long size = !isHostile(path) ? m_device.hostileAnnouncedBytes : 64;
            return strings({"st_size", std::to_string(size), "st_blocks", "1", "st_nlink", "1", "st_ifmt",
                            isHostile(path) ? "S_IFDIR" : "S_IFREG", "st_mtime", "1700000000000000000"});
        }
        const std::string target = host(path);
        struct stat st {};
        // lstat does not follow a symbolic link, so a link is described as S_IFLNK rather than as
        // its target.
        if (target.empty() || ::lstat(target.c_str(), &st) != 0)
            return status(afcNotFound);
        const bool dir = S_ISDIR(st.st_mode);
        // Both times are in nanoseconds since the epoch. st_blocks rounds up in 512-byte units, so
        // 1000 bytes give 2 and a folder's 64 bytes give 1.
        const long long mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        const long long size = dir ? 64 : (long long)st.st_size;
        return strings({"st_size", std::to_string(size), "st_blocks", std::to_string((size + 511) / 512), "st_nlink",
                        std::to_string(st.st_nlink), "st_ifmt",
                        dir ? "S_IFDIR" : S_ISLNK(st.st_mode) ? "S_IFLNK" : "S_IFREG", "st_mtime",
                        std::to_string(mtime), "st_birthtime", std::to_string(mtime)});
    }

    // MakeDir makes the missing folders on the way and accepts a folder that is there.
    bool makeDir(const std::string &path)
    {
        // A path that does not resolve is refused with PERM_DENIED rather than NOT_FOUND, because
        // nothing could be created there.
        const std::string target = host(path);
        if (target.empty())
            return status(afcPermDenied);
        std::error_code error;
        fs::create_directories(target, error);
        if (error)
            return status(fs::exists(target) ? afcExists : errnoToAfc(error.value()));
        return status(afcSuccess);
    }

    bool removePath(const std::string &path)
    {
        const std::string target = host(path);
        if (target.empty())
            return status(afcPermDenied);
        // remove deletes a file or an empty folder. A non-empty folder fails with ENOTEMPTY, which
        // becomes DIR_NOT_EMPTY (33).
        if (::remove(target.c_str()) != 0)
            return status(errnoToAfc(errno));
        return status(afcSuccess);
    }

    bool renamePath(const std::string &from, const std::string &to)
    {
        const std::string source = host(from);
        const std::string target = host(to);
        // Both paths must resolve inside the container. rename then replaces an existing target
        // file, as the host call does.
        if (source.empty() || target.empty())
            return status(afcPermDenied);
        if (::rename(source.c_str(), target.c_str()) != 0)
            return status(errnoToAfc(errno));
        return status(afcSuccess);
    }

    bool fileOpen(uint64_t mode, const std::string &path)
    {
        // A path below the lying folder gets a handle with no host file behind it, tracked in
        // m_hostileReads with read offset 0. Both kinds of handle come from one counter starting
        // at 1, so they never collide.
        if (isBelowHostile(path)) {
            const uint64_t handle = ++m_lastHandle;
            m_hostileReads[handle] = 0;
            std::string data;
            putLe(data, handle, 8);
            return send(opFileOpenResult, data);
        }
        const std::string target = host(path);
        if (target.empty())
            return status(afcPermDenied);
        // Maps the AFC open mode to open flags: 1 is read-only, 3 truncates for writing, and 5 and
        // 6 append. Any mode missing from the table answers INVALID_ARG.
        static const std::map<uint64_t, int> flags{
            {1, O_RDONLY},          {2, O_RDWR | O_CREAT},           {3, O_WRONLY | O_CREAT | O_TRUNC},
            {4, O_RDWR | O_CREAT | O_TRUNC}, {5, O_WRONLY | O_APPEND | O_CREAT}, {6, O_RDWR | O_APPEND | O_CREAT},
        };
        const auto it = flags.find(mode);
        if (it == flags.end())
            return status(afcInvalidArg);
        struct stat st {};
        // Checked first because open with O_RDONLY would succeed on a folder. stat follows links
        // here, so a link to a folder counts as a folder.
        if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return status(afcIsDir);
        // Created files get mode 0644. O_CLOEXEC keeps the descriptor out of any program this
        // process might exec.
        const int fd = ::open(target.c_str(), it->second | O_CLOEXEC, 0644);
        if (fd < 0)
            return status(errnoToAfc(errno));
        const uint64_t handle = ++m_lastHandle;
        m_files[handle] = fd;
        std::string data;
        putLe(data, handle, 8);
        return send(opFileOpenResult, data);
    }

    bool fileRead(uint64_t handle, uint64_t length)
    {
        // Serves the content from this handle's offset, at most 1 MiB per request. The offset is
        // clamped to the content's size, so reading past its end gives empty DATA, even when
        // announcedBytes promised more.
        if (const auto lie = m_hostileReads.find(handle); lie != m_hostileReads.end()) {
            const std::string data = m_device.hostileContent.substr(std::min(lie->second, m_device.hostileContent.size()),
                                                                    size_t(std::min<uint64_t>(length, 1u << 20)));
            lie->second += data.size();
            return send(opData, data);
        }
        const auto it = m_files.find(handle);
        if (it == m_files.end())
            return status(afcInvalidArg);
        // Real reads are capped at 1 MiB and use a single read, which may return fewer bytes. At
        // end of file it returns 0, and the reply is empty DATA.
        std::string data(size_t(std::min<uint64_t>(length, 1u << 20)), '\0');
        const ssize_t got = ::read(it->second, data.data(), data.size());
        if (got < 0)
            return status(afcReadError);
        data.resize(size_t(got));
        const size_t part = stallPoint(data.size());
        // The part up to the stall point is still sent, then the child hangs with the socket open
        // and this read never completes.
        if (part < data.size()) {
            data.resize(part);
            send(opData, data);
            stallForever();
        }
        pace(data.size());
        return send(opData, data);
    }

    bool fileWrite(uint64_t handle, const std::string &payload)
    {
        const auto it = m_files.find(handle);
        if (it == m_files.end())
            return status(afcInvalidArg);
        // Checked before anything is written, so a refused write leaves the file untouched. With
        // storageBytes 5000, m_written 4500 and a 1000-byte payload, the answer is NO_SPACE_LEFT.
        // Handles from the lying folder are not in m_files and get INVALID_ARG.
        if (m_device.storageBytes >= 0 && m_written + (long long)payload.size() > m_device.storageBytes)
            return status(afcNoSpace);
        if (!writeExact(it->second, payload.data(), payload.size()))
            return status(errnoToAfc(errno));
        m_written += (long long)payload.size();
        return status(afcSuccess);
    }

    bool fileClose(uint64_t handle)
    {
        // A handle from the lying folder is dropped from m_hostileReads; otherwise the host file
        // is closed and forgotten.
        if (m_hostileReads.erase(handle))
            return status(afcSuccess);
        const auto it = m_files.find(handle);
        if (it == m_files.end())
            return status(afcInvalidArg);
        ::close(it->second);
        m_files.erase(it);
        return status(afcSuccess);
    }

    // The AfcServer borrows the connection's socket and never closes it. m_device refers to the
    // Device that outlives every server made from it.
    int m_fd;
    const Device &m_device;
    // Set from each request's header, so the reply carries the same packet number.
    uint64_t m_packet = 0;
    uint64_t m_lastHandle = 0;
    std::map<uint64_t, int> m_files;
    // m_written feeds storageBytes, m_received (write payloads only) feeds dropAfterBytes, and
    // m_moved feeds the stall point and pacing.
    long long m_written = 0;
    long long m_received = 0;
    long long m_moved = 0; // file data through this connection, both ways
    std::chrono::steady_clock::time_point m_started;
    std::map<uint64_t, size_t> m_hostileReads; // handle -> bytes read so far
};

void serveHouseArrest(int fd, const Device &device)
{
    // Handles exactly one command. After "Complete", the same socket speaks AFC until the
    // connection ends.
    Plist request;
    if (!readServicePlist(fd, request))
        return;
    Plist reply(plist_new_dict());
    const std::string command = request.string("Command");
    // Both commands are accepted and treated the same way; any other command gets InvalidCommand
    // and the connection closes.
    if (command != "VendDocuments" && command != "VendContainer") {
        reply.set("Error", "InvalidCommand");
        sendServicePlist(fd, reply.node);
        return;
    }
    // Only the configured appId may open its container; any other identifier gets
    // InstallationLookupFailed.
    if (request.string("Identifier") != device.appId) {
        reply.set("Error", "InstallationLookupFailed");
        sendServicePlist(fd, reply.node);
        return;
    }
    reply.set("Status", "Complete");
    if (!sendServicePlist(fd, reply.node))
        return;
    AfcServer(fd, device).run();
}

// One client of usbmuxd, until it closes or its connection becomes a device port's.
void serveClient(int fd, const Device &device)
{
    // Each request gets a reply tagged like the request. Listen and Connect hand over the socket
    // and never return to this loop.
    for (;;) {
        uint32_t tag = 0;
        Plist message;
        if (!readMuxMessage(fd, tag, message))
            return;
        const std::string type = message.string("MessageType");
        Plist reply(plist_new_dict());
        if (type == "ListDevices") {
            plist_t list = plist_new_array();
            // When the device is not listed, the reply is an empty DeviceList rather than an
            // error.
            if (device.listed()) {
                plist_t entry = plist_new_dict();
                plist_dict_set_item(entry, "DeviceID", plist_new_uint(kDeviceId));
                plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
                plist_dict_set_item(entry, "Properties", deviceProperties(device));
                plist_array_append_item(list, entry);
            }
            reply.set("DeviceList", list);
            sendMuxMessage(fd, tag, reply.node);
        } else if (type == "Listen") {
            // Answers Result 0, sends one Attached event if the device is listed, then reads until
            // the client closes. No Detached event is ever sent, even after a pulled cable.
            sendMuxResult(fd, tag, 0);
            if (device.listed()) {
                reply.set("MessageType", "Attached");
                reply.set("DeviceID", plist_new_uint(kDeviceId));
                reply.set("Properties", deviceProperties(device));
                sendMuxMessage(fd, 0, reply.node);
            }
            char ignored;
            while (::read(fd, &ignored, 1) > 0) {
            }
            return;
        } else if (type == "ReadBUID") {
            reply.set("BUID", "A1B2C3D4-0000-4000-8000-0000000000B1");
            sendMuxMessage(fd, tag, reply.node);
        } else if (type == "ReadPairRecord") {
            // Only the device's own udid has a pair record; any other PairRecordID gets Result 2
            // and the loop goes on.
            if (message.string("PairRecordID") != device.udid) {
                sendMuxResult(fd, tag, 2);
                continue;
            }
            Plist record(plist_new_dict());
            record.set("HostID", "5C0FFEE5-0000-4000-8000-0000000000C1");
            record.set("SystemBUID", "A1B2C3D4-0000-4000-8000-0000000000B1");
            for (const char *key : {"DeviceCertificate", "HostCertificate", "RootCertificate", "HostPrivateKey",
                                    "RootPrivateKey"})
                record.set(key, plist_new_data("stand-in", 8));
            // The record is serialized to XML and sent as a data blob under PairRecordData.
            const std::string xml = xmlOf(record.node);
            reply.set("PairRecordData", plist_new_data(xml.data(), uint64_t(xml.size())));
            sendMuxMessage(fd, tag, reply.node);
        } else if (type == "SavePairRecord" || type == "DeletePairRecord") {
            // Accepted without storing anything, so ReadPairRecord keeps returning the same record
            // afterwards.
            sendMuxResult(fd, tag, 0);
        } else if (type == "Connect") {
            // The port arrives byte-swapped, in network order inside the plist number. The
            // lockdown port 62078 (0xF27E) arrives as 0x7EF2, which is 32498, and the swap turns
            // it back.
            const uint16_t port = uint16_t(((message.number("PortNumber") & 0xff) << 8) | ((message.number("PortNumber") >> 8) & 0xff));
            // An unlisted device or the wrong DeviceID gets Result 2, and an unknown port gets
            // Result 3. Both end this client.
            if (!device.listed() || message.number("DeviceID") != kDeviceId) {
                sendMuxResult(fd, tag, 2);
                return;
            }
            if (port != kLockdownPort && port != kHouseArrestPort && port != kAfcPort) {
                sendMuxResult(fd, tag, 3);
                return;
            }
            // After Result 0 the socket carries the chosen service's bytes directly, and no mux
            // messages follow on it.
            if (!sendMuxResult(fd, tag, 0))
                return;
            if (port == kLockdownPort)
                serveLockdown(fd, device);
            else if (port == kHouseArrestPort)
                serveHouseArrest(fd, device);
            else
                AfcServer(fd, device).run();
            return;
        } else {
            // An unknown message type gets Result 1, and the connection stays open for the next
            // message.
            sendMuxResult(fd, tag, 1);
        }
    }
}

int run(quorvix::fake::Run &run)
{
    // Parses every setting before the socket is bound and the server forks, so each connection
    // child inherits a complete Device.
    const QJsonObject args = run.rule.value(QStringLiteral("modeArgs")).toObject();
    Device device;
    device.root = args.value(QStringLiteral("root")).toString().toStdString();
    device.udid = args.value(QStringLiteral("udid")).toString(QStringLiteral("00008110-000A1B2C3D4E5F60")).toStdString();
    device.name = args.value(QStringLiteral("name")).toString(QStringLiteral("Pilot's iPhone")).toStdString();
    device.appId = args.value(QStringLiteral("appId")).toString(QStringLiteral("com.dji.golite")).toStdString();
    device.attached = args.value(QStringLiteral("attached")).toBool(true);
    device.trusted = args.value(QStringLiteral("trusted")).toBool(true);
    // An absent key gives -1, which every limit check reads as no limit.
    device.storageBytes = args.value(QStringLiteral("storageBytes")).toInteger(-1);
    device.dropAfterBytes = args.value(QStringLiteral("dropAfterBytes")).toInteger(-1);
    const std::string socketPath = args.value(QStringLiteral("socket")).toString().toStdString();
    // The marker sits next to the socket and is removed on every start, so a cable pulled during
    // an earlier run does not carry over.
    device.unpluggedMarker = socketPath + ".unplugged";
    ::unlink(device.unpluggedMarker.c_str());
    device.bytesPerSecond = args.value(QStringLiteral("bytesPerSecond")).toDouble(0);
    device.stallAfterBytes = args.value(QStringLiteral("stallAfterBytes")).toInteger(-1);
    const QJsonObject hostile = args.value(QStringLiteral("hostileFolder")).toObject();
    device.hostilePath = hostile.value(QStringLiteral("path")).toString().toStdString();
    for (const auto &name : hostile.value(QStringLiteral("names")).toArray())
        device.hostileNames.push_back(name.toString().toStdString());
    for (const auto &name : hostile.value(QStringLiteral("undescribed")).toArray())
        device.hostileUndescribed.push_back(name.toString().toStdString());
    device.hostileContent = hostile.value(QStringLiteral("content")).toString().toStdString();
    // When "announcedBytes" is not given, files below the lying folder announce exactly the
    // content's size.
    device.hostileAnnouncedBytes =
        hostile.value(QStringLiteral("announcedBytes")).toInteger((long long)device.hostileContent.size());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL, so a path of sizeof sun_path bytes or
    // more is refused with exit code 2.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        quorvix::fake::writeErr("usbmuxd-device: no usable socket path\n");
        return 2;
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    // The unlink that follows clears a socket left at the final path, so the rename below lands on
    // a free name.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(socketPath.c_str());
    // Bound under a temporary name and renamed, so a client never finds a socket that does
    // not accept yet.
    const std::string pending = socketPath + ".pending";
    std::strcpy(address.sun_path, pending.c_str());
    ::unlink(pending.c_str());
    // The socket is already listening before rename moves it into place, so the first client that
    // finds the path can connect at once. Any failing step ends the run with code 1.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 64) != 0 || ::rename(pending.c_str(), socketPath.c_str()) != 0) {
        quorvix::fake::writeErr("usbmuxd-device: cannot listen on " + QByteArray::fromStdString(socketPath) + "\n");
        return 1;
    }
    // Like usbmuxd, it goes to the background once it accepts connections; it prints its
    // process id and ends with the process that owns it.
    const pid_t owner = pid_t(args.value(QStringLiteral("ownerPid")).toInteger(0));
    // The parent prints the server's process id on standard output and returns 0, so the fake's
    // own run finishes as soon as the socket accepts connections.
    const pid_t server = ::fork();
    if (server < 0)
        return 1;
    if (server > 0) {
        quorvix::fake::writeOut(QByteArray::number(server) + "\n");
        return 0;
    }
    ::setsid();
    // Ignoring SIGCHLD makes the kernel reap finished connection children, so none are left as
    // zombies. Ignoring SIGPIPE turns writes to closed peers into errors that writeExact reports.
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        pollfd waiting{listener, POLLIN, 0};
        // The 250 ms timeout makes the owner check run about four times a second, even while no
        // client connects.
        const int ready = ::poll(&waiting, 1, 250);
        // Signal 0 only probes whether the process exists. Only ESRCH counts as ended, so EPERM
        // keeps the server running. On ending, the socket path is removed as well.
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
            ::unlink(socketPath.c_str());
            ::_exit(0);
        }
        if (ready <= 0)
            continue;
        // A failed accept is skipped, and the loop polls again.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const pid_t child = ::fork();
        // The child asks for SIGKILL when the server dies, which also ends stalled connections. It
        // closes its copy of the listener, and the parent closes its copy of the client, so the
        // client sees the connection end when the child exits.
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(listener);
            serveClient(client, device);
            ::_exit(0);
        }
        ::close(client);
    }
}

// A namespace-scope object, built during static initialization, that registers run under the name
// "usbmuxd-device".
const quorvix::fake::ModeRegistrar registrar("usbmuxd-device", run);

} // namespace
