#pragma once

// The small device interface the relay's core works against. On Windows it is
// served by Windows Portable Devices over COM; natively by a folder that stands
// for a device. Every operation returns an HRESULT-style status; platform
// statuses pass through unchanged.

#include <cstdint>
#include <memory>
#include <string>

namespace quorvix::wpd {

using HResult = std::int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNotFound = HResult(0x80070490u);
inline constexpr HResult kInvalidArg = HResult(0x80070057u);
inline constexpr HResult kFileNotFound = HResult(0x80070002u);
inline constexpr HResult kFail = HResult(0x80004005u);
inline constexpr HResult kOutOfMemory = HResult(0x8007000Eu);

inline bool failed(HResult hr) { return hr < 0; }

// The root object of every device.
inline constexpr char16_t kDeviceObjectId[] = u"DEVICE";

enum class NameProperty { originalFileName, objectName };

enum class ContentType { folder, functionalObject, genericFile, other };

// The modification-time property as the device delivers it.
struct DateValue {
    enum class Kind { fileTime, oleDate, other } kind = Kind::other;
    std::uint64_t fileTime = 0;   // 100 ns units since 1601-01-01 UTC
    double oleDate = 0;           // automation date, local time
};

class ChildEnumerator {
public:
    virtual ~ChildEnumerator() = default;
    // Delivers the next child's identifier; got=false at the end of the list.
    virtual HResult next(std::u16string &id, bool &got) = 0;
};

class ReadStream {
public:
    virtual ~ReadStream() = default;
    // May deliver bytes together with an end-of-stream status; 0 bytes ends the data.
    virtual HResult read(void *buffer, std::uint32_t size, std::uint32_t &got) = 0;
};

// Released without commit() the new object is discarded.
class WriteStream {
public:
    virtual ~WriteStream() = default;
    virtual HResult write(const void *data, std::uint32_t size, std::uint32_t &written) = 0;
    virtual HResult commit() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    // Opens the device named by the (already cut) device path.
    virtual HResult open(const std::u16string &devicePath) = 0;
    // Acquires the content and the properties access of the opened device.
    virtual HResult content() = 0;
    virtual HResult properties() = 0;
    virtual HResult enumChildren(const std::u16string &parentId, std::unique_ptr<ChildEnumerator> &children) = 0;
    // Each call reads the object's properties anew.
    virtual HResult readName(const std::u16string &id, NameProperty which, std::u16string &name) = 0;
    virtual HResult readContentType(const std::u16string &id, ContentType &type) = 0;
    virtual HResult readDateModified(const std::u16string &id, DateValue &value) = 0;
    // Converts an automation date taken as local time to a UTC file time.
    virtual HResult localDateToFileTime(double oleDate, std::uint64_t &fileTime) = 0;
    virtual HResult openRead(const std::u16string &id, std::uint32_t &optimalSize,
                             std::unique_ptr<ReadStream> &stream) = 0;
    virtual HResult deleteObject(const std::u16string &id) = 0;
    virtual HResult createFile(const std::u16string &parentId, const std::u16string &name, std::uint64_t size,
                               std::uint32_t &optimalSize, std::unique_ptr<WriteStream> &stream) = 0;
};

} // namespace quorvix::wpd
