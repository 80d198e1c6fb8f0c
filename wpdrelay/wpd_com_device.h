/*
 * Declares the COM-backed Device, which holds up to three interface pointers acquired by open,
 * content and properties in that order, each needing the one before it. Copying is deleted because
 * each pointer is released exactly once in the destructor.
 */
#pragma once

// The device interface served by Windows Portable Devices through COM. COM must be
// initialised (single-threaded apartment) on the calling thread for its lifetime.

#include "wpd_device.h"

struct IPortableDevice;
struct IPortableDeviceContent;
struct IPortableDeviceProperties;

namespace quorvix::wpd {

class ComDevice : public Device {
public:
    ComDevice() = default;
    ~ComDevice() override;
    ComDevice(const ComDevice &) = delete;
    ComDevice &operator=(const ComDevice &) = delete;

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

private:
    // Owned references, each null until its acquiring call succeeds and replaced by releasing the
    // old one first.
    IPortableDevice *m_device = nullptr;
    IPortableDeviceContent *m_content = nullptr;
    IPortableDeviceProperties *m_properties = nullptr;
};

} // namespace quorvix::wpd
