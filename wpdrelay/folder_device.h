#pragma once

// A folder that stands for an MTP device, for the native build and its tests.
// Its top-level folders are the storages (functional objects), deeper folders are
// folders and files are generic files; children enumerate in byte order of their
// names. Object identifiers are "o:<relative path>" ("DEVICE" for the root).
//
// Faults are injected from a manifest, one rule per line, fields separated by tabs:
//   device  openFail=<hex> contentFail=<hex> propertiesFail=<hex> expectPath=<cut device path>
//   object  <relative path, empty for DEVICE>  <setting>...
// Object settings: originalName=<text> noOriginalName name=<text> noName
//   propertiesFail=<hex>  contentType=folder|functional|file|other|unreadable
//   modified=filetime:<n>|date:<automation date>|other|none
//   enumFail=<hex>  nextFail=<index>:<hex>  openReadFail=<hex>  optimalRead=<n>
//   readFail=<offset>:<hex>  deleteFail=<hex>
// and, for a file that the relay creates: createFail=<hex> optimalWrite=<n>
//   writeFail=<offset>:<hex> shortWrite=<offset> commitFail=<hex>
// Lines starting with "#" are comments. Statuses are hexadecimal without "0x".
//
// With a trace file, every read request, write, create, delete and commit is
// appended to it as one line ("read <path> <size>", "write <path> <size>", ...).

#include "wpd_device.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvix::wpd {

struct ObjectFaults {
    std::optional<std::u16string> originalName;
    std::optional<std::u16string> objectName;
    bool noOriginalName = false;
    bool noName = false;
    HResult propertiesFail = 0;
    std::optional<ContentType> contentType;
    bool contentTypeUnreadable = false;
    std::optional<DateValue> modified;
    bool modifiedMissing = false;
    HResult enumFail = 0;
    long nextFailIndex = -1;
    HResult nextFail = 0;
    HResult openReadFail = 0;
    std::optional<std::uint32_t> optimalRead;
    long long readFailOffset = -1;
    HResult readFail = 0;
    HResult deleteFail = 0;
    HResult createFail = 0;
    std::optional<std::uint32_t> optimalWrite;
    long long writeFailOffset = -1;
    HResult writeFail = 0;
    long long shortWriteOffset = -1;
    HResult commitFail = 0;
};

struct DeviceFaults {
    HResult openFail = 0;
    HResult contentFail = 0;
    HResult propertiesFail = 0;
    std::optional<std::u16string> expectPath;
    std::map<std::u16string, ObjectFaults> objects;
};

// Parses a manifest; false with a message for a line it cannot read.
bool parseFaultManifest(const std::string &text, DeviceFaults &faults, std::string &error);

class FolderDevice : public Device {
public:
    FolderDevice(std::filesystem::path root, DeviceFaults faults, std::filesystem::path traceFile);

    HResult open(const std::u16string &devicePath) override;
    HResult content() override;
    HResult properties() override;
    HResult enumChildren(const std::u16string &parentId, std::unique_ptr<ChildEnumerator> &children) override;
    HResult readName(const std::u16string &id, NameProperty which, std::u16string &name) override;
    HResult readContentType(const std::u16string &id, ContentType &type) override;
    HResult readDateModified(const std::u16string &id, DateValue &value) override;
    HResult localDateToFileTime(double oleDate, std::uint64_t &fileTime) override;
    HResult openRead(const std::u16string &id, std::uint32_t &optimalSize,
                     std::unique_ptr<ReadStream> &stream) override;
    HResult deleteObject(const std::u16string &id) override;
    HResult createFile(const std::u16string &parentId, const std::u16string &name, std::uint64_t size,
                       std::uint32_t &optimalSize, std::unique_ptr<WriteStream> &stream) override;

    void trace(const std::string &line) const;

private:
    // The object's relative path, or nothing for an identifier this device never gave.
    std::optional<std::u16string> relativePath(const std::u16string &id) const;
    std::filesystem::path hostPath(const std::u16string &relative) const;
    const ObjectFaults &faultsFor(const std::u16string &relative) const;
    // The start of every property read: the object's path and faults, or the read's failure.
    HResult propertiesOf(const std::u16string &id, std::u16string &relative, const ObjectFaults *&faults) const;

    std::filesystem::path m_root;
    DeviceFaults m_faults;
    std::filesystem::path m_traceFile;
    bool m_open = false;
};

} // namespace quorvix::wpd
