/*
 * Adapts the Windows Portable Devices COM API to the Device interface. ComDevice keeps three
 * references: the device, its content and its properties. open, content and properties acquire
 * them in that order, and each needs the one before it. Every other call needs one of them and
 * returns E_POINTER until it is there. Object identifiers and names travel as UTF-16 strings and
 * are handed to COM as wide pointers, while strings COM allocates are copied and freed at once.
 * Enumerators and data streams are wrapped in small owning classes that release their COM
 * reference when destroyed, and property values are fetched from the device again on every query.
 */
#include "wpd_com_device.h"

#include "wpd_com_declarations.h"

#include <oleauto.h>

#include <cstring>

namespace quorvix::wpd {

using namespace com;

namespace {

// Holds one COM reference and releases it when the step that acquired it ends.
template<typename T>
class Ref {
public:
    Ref() = default;
    ~Ref() { reset(); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    // Releases any held reference before handing out the slot, so reusing a Ref as an
    // out-parameter never leaks the object it held before.
    T **out()
    {
        reset();
        return &m_p;
    }
    void **outVoid() { return reinterpret_cast<void **>(out()); }
    T *operator->() const { return m_p; }
    T *get() const { return m_p; }
    // Hands ownership to the caller, so the destructor then releases nothing.
    T *release()
    {
        T *p = m_p;
        m_p = nullptr;
        return p;
    }
    void reset()
    {
        if (m_p)
            m_p->Release();
        m_p = nullptr;
    }

private:
    T *m_p = nullptr;
};

// Reinterprets UTF-16 as wchar_t, which matches on Windows where wchar_t is 16 bits; the pointer
// stays valid only while text lives unchanged.
const wchar_t *wide(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

// Copies a platform-allocated identifier or text and frees the platform's memory at once.
std::u16string takeString(LPWSTR text)
{
    // A null pointer yields an empty string; the free below also runs on null, which CoTaskMemFree
    // accepts.
    std::u16string copy = text ? std::u16string(reinterpret_cast<const char16_t *>(text)) : std::u16string();
    CoTaskMemFree(text);
    return copy;
}

// Releases whatever the slot held before storing the new pointer, which the slot then owns;
// passing nullptr just empties the slot, as the destructor does.
template<typename T>
void releaseInto(T *&slot, T *value)
{
    if (slot)
        slot->Release();
    slot = value;
}

// Owns the enumerator reference produced by enumChildren and releases it on destruction; each next
// call asks for exactly one identifier.
class ComEnumerator : public ChildEnumerator {
public:
    explicit ComEnumerator(IEnumPortableDeviceObjectIDs *e) : m_enum(e) {}
    ~ComEnumerator() override { m_enum->Release(); }
    HResult next(std::u16string &id, bool &got) override
    {
        LPWSTR objectId = nullptr;
        ULONG fetched = 0;
        const HRESULT hr = m_enum->Next(1, &objectId, &fetched);
        if (FAILED(hr)) {
            // Frees any string the failed call may still have returned; a null pointer is harmless
            // here.
            CoTaskMemFree(objectId);
            return hr;
        }
        // A success status with zero fetched, such as S_FALSE at the end, means the list is done
        // rather than an error.
        got = fetched == 1;
        if (got)
            id = takeString(objectId);
        else
            CoTaskMemFree(objectId);
        return S_OK;
    }

private:
    IEnumPortableDeviceObjectIDs *m_enum;
};

// Owns the stream from openRead; the status passes through unchanged, so a success code other than
// S_OK can arrive together with bytes.
class ComReadStream : public ReadStream {
public:
    explicit ComReadStream(IStream *s) : m_stream(s) {}
    ~ComReadStream() override { m_stream->Release(); }
    HResult read(void *buffer, std::uint32_t size, std::uint32_t &got) override
    {
        ULONG read = 0;
        const HRESULT hr = m_stream->Read(buffer, size, &read);
        // got is set even when the read fails, from whatever count the stream reported.
        got = read;
        return hr;
    }

private:
    IStream *m_stream;
};

// Owns the stream returned by createFile and releases it on destruction without committing.
class ComWriteStream : public WriteStream {
public:
    explicit ComWriteStream(IStream *s) : m_stream(s) {}
    ~ComWriteStream() override { m_stream->Release(); }
    HResult write(const void *data, std::uint32_t size, std::uint32_t &written) override
    {
        ULONG count = 0;
        const HRESULT hr = m_stream->Write(data, size, &count);
        written = count;
        return hr;
    }
    HResult commit() override { return m_stream->Commit(STGC_DEFAULT); }

private:
    IStream *m_stream;
};

// Creates an empty in-process property collection, used both for the client description in open
// and for the new object's properties in createFile.
HRESULT createValues(Ref<IPortableDeviceValues> &values)
{
    return CoCreateInstance(kClsidPortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_IPortableDeviceValues,
                            values.outVoid());
}

// All properties of one object, read anew for each question.
HRESULT allValues(IPortableDeviceProperties *properties, const std::u16string &id, Ref<IPortableDeviceValues> &values)
{
    // properties() must have succeeded first; until then the pointer is null and every property
    // read fails with E_POINTER.
    if (!properties)
        return E_POINTER;
    return properties->GetValues(wide(id), nullptr, values.out());
}

} // namespace

ComDevice::~ComDevice()
{
    // Releases in reverse order of acquisition: properties, then content, then the device they
    // came from.
    releaseInto<IPortableDeviceProperties>(m_properties, nullptr);
    releaseInto<IPortableDeviceContent>(m_content, nullptr);
    releaseInto<IPortableDevice>(m_device, nullptr);
}

HResult ComDevice::open(const std::u16string &devicePath)
{
    // Identifies the client to the driver and asks for impersonation-level security quality of
    // service; this collection is passed to Open below.
    Ref<IPortableDeviceValues> clientInfo;
    HRESULT hr = createValues(clientInfo);
    if (FAILED(hr))
        return hr;
    clientInfo->SetStringValue(kClientName, L"Quorvix WPD Helper");
    clientInfo->SetUnsignedIntegerValue(kClientMajorVersion, 1);
    clientInfo->SetUnsignedIntegerValue(kClientMinorVersion, 0);
    clientInfo->SetUnsignedIntegerValue(kClientRevision, 0);
    clientInfo->SetUnsignedIntegerValue(kClientSecurityQualityOfService, kImpersonationQualityOfService);

    Ref<IPortableDevice> device;
    // Tries kClsidPortableDeviceFtm first and falls back to kClsidPortableDevice when that
    // creation fails; reusing device is harmless because the failed attempt left it empty.
    hr = CoCreateInstance(kClsidPortableDeviceFtm, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IPortableDevice),
                          device.outVoid());
    if (FAILED(hr))
        hr = CoCreateInstance(kClsidPortableDevice, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IPortableDevice),
                              device.outVoid());
    if (FAILED(hr))
        return hr;
    hr = device->Open(wide(devicePath), clientInfo.get());
    if (FAILED(hr))
        return hr;
    // Only a fully opened device replaces m_device, so a failed open keeps any earlier device;
    // m_content and m_properties are not reset here.
    releaseInto(m_device, device.release());
    return S_OK;
}

HResult ComDevice::content()
{
    // Needs a successful open; calling again swaps in a new content reference and releases the old
    // one.
    if (!m_device)
        return E_POINTER;
    IPortableDeviceContent *content = nullptr;
    const HRESULT hr = m_device->Content(&content);
    if (FAILED(hr))
        return hr;
    releaseInto(m_content, content);
    return S_OK;
}

HResult ComDevice::properties()
{
    // Needs content(); the relay calls this repeatedly, and each call swaps in a fresh properties
    // reference and releases the old one.
    if (!m_content)
        return E_POINTER;
    IPortableDeviceProperties *properties = nullptr;
    const HRESULT hr = m_content->Properties(&properties);
    if (FAILED(hr))
        return hr;
    releaseInto(m_properties, properties);
    return S_OK;
}

HResult ComDevice::enumChildren(const std::u16string &parentId, std::unique_ptr<ChildEnumerator> &children)
{
    if (!m_content)
        return E_POINTER;
    IEnumPortableDeviceObjectIDs *enumerator = nullptr;
    // Flags 0 and no filter enumerate the direct children of parentId; ownership of the enumerator
    // moves into ComEnumerator.
    const HRESULT hr = m_content->EnumObjects(0, wide(parentId), nullptr, &enumerator);
    if (FAILED(hr))
        return hr;
    children = std::make_unique<ComEnumerator>(enumerator);
    return S_OK;
}

HResult ComDevice::readName(const std::u16string &id, NameProperty which, std::u16string &name)
{
    Ref<IPortableDeviceValues> values;
    HRESULT hr = allValues(m_properties, id, values);
    if (FAILED(hr))
        return hr;
    LPWSTR text = nullptr;
    // originalFileName picks the original-file-name key; the other value reads the object name.
    hr = values->GetStringValue(which == NameProperty::originalFileName ? kObjectOriginalFileName : kObjectName,
                                &text);
    // On failure any returned text is freed and name is left as it was.
    if (FAILED(hr)) {
        CoTaskMemFree(text);
        return hr;
    }
    name = takeString(text);
    return S_OK;
}

HResult ComDevice::readContentType(const std::u16string &id, ContentType &type)
{
    Ref<IPortableDeviceValues> values;
    HRESULT hr = allValues(m_properties, id, values);
    if (FAILED(hr))
        return hr;
    GUID guid{};
    hr = values->GetGuidValue(kObjectContentType, &guid);
    if (FAILED(hr))
        return hr;
    // Only the three recognised content types are told apart; any other GUID becomes other.
    if (IsEqualGUID(guid, kContentTypeFolder))
        type = ContentType::folder;
    else if (IsEqualGUID(guid, kContentTypeFunctionalObject))
        type = ContentType::functionalObject;
    else if (IsEqualGUID(guid, kContentTypeGenericFile))
        type = ContentType::genericFile;
    else
        type = ContentType::other;
    return S_OK;
}

HResult ComDevice::readDateModified(const std::u16string &id, DateValue &value)
{
    Ref<IPortableDeviceValues> values;
    HRESULT hr = allValues(m_properties, id, values);
    if (FAILED(hr))
        return hr;
    PROPVARIANT variant;
    PropVariantInit(&variant);
    hr = values->GetValue(kObjectDateModified, &variant);
    if (FAILED(hr))
        return hr;
    value = DateValue{};
    // A FILETIME is merged into one 64-bit count with the high part shifted 32 bits: high 1, low 2
    // gives 0x100000002. A variant of any other type leaves kind as other and still returns S_OK.
    if (variant.vt == VT_FILETIME) {
        value.kind = DateValue::Kind::fileTime;
        value.fileTime = (std::uint64_t(variant.filetime.dwHighDateTime) << 32) | variant.filetime.dwLowDateTime;
    } else if (variant.vt == VT_DATE) {
        value.kind = DateValue::Kind::oleDate;
        value.oleDate = variant.date;
    }
    PropVariantClear(&variant);
    return S_OK;
}

// Goes from automation date to SYSTEMTIME, then to a local FILETIME, then to UTC. The first step
// signals failure without a last-error code, so it maps to E_FAIL; the later steps carry
// GetLastError.
HResult ComDevice::localDateToFileTime(double oleDate, std::uint64_t &fileTime)
{
    SYSTEMTIME systemTime{};
    if (!VariantTimeToSystemTime(oleDate, &systemTime))
        return E_FAIL;
    FILETIME local{};
    if (!SystemTimeToFileTime(&systemTime, &local))
        return HRESULT_FROM_WIN32(GetLastError());
    FILETIME utc{};
    if (!LocalFileTimeToFileTime(&local, &utc))
        return HRESULT_FROM_WIN32(GetLastError());
    fileTime = (std::uint64_t(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    return S_OK;
}

HResult ComDevice::openRead(const std::u16string &id, std::uint32_t &optimalSize, std::unique_ptr<ReadStream> &stream)
{
    if (!m_content)
        return E_POINTER;
    Ref<IPortableDeviceResources> resources;
    // The transfer interface is needed only to open the stream and is released on return, while
    // the stream keeps its own reference.
    HRESULT hr = m_content->Transfer(resources.out());
    if (FAILED(hr))
        return hr;
    DWORD optimal = 0;
    IStream *data = nullptr;
    // Opens the default resource read-only; optimal receives the driver's suggested buffer size,
    // which the caller bounds before use.
    hr = resources->GetStream(wide(id), kResourceDefault, STGM_READ, &optimal, &data);
    if (FAILED(hr))
        return hr;
    optimalSize = optimal;
    stream = std::make_unique<ComReadStream>(data);
    return S_OK;
}

HResult ComDevice::deleteObject(const std::u16string &id)
{
    if (!m_content)
        return E_POINTER;
    Ref<IPortableDevicePropVariantCollection> ids;
    HRESULT hr = CoCreateInstance(kClsidPortableDevicePropVariantCollection, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IPortableDevicePropVariantCollection, ids.outVoid());
    if (FAILED(hr))
        return hr;
    // The size includes the terminator, so an id of 2 characters needs 6 bytes. The copy comes
    // from CoTaskMemAlloc because PropVariantClear frees VT_LPWSTR strings with CoTaskMemFree.
    const std::size_t bytes = (id.size() + 1) * sizeof(char16_t);
    auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!copy)
        return E_OUTOFMEMORY;
    std::memcpy(copy, id.c_str(), bytes);
    PROPVARIANT variant;
    PropVariantInit(&variant);
    variant.vt = VT_LPWSTR;
    variant.pwszVal = copy;
    hr = ids->Add(&variant);
    // Cleared right after Add on both outcomes, so the local string copy is freed whether or not
    // Add succeeded.
    PropVariantClear(&variant);
    if (FAILED(hr))
        return hr;
    // kDeleteNoRecursion is passed as the options, and the per-object results collection is not
    // requested.
    return m_content->Delete(kDeleteNoRecursion, ids.get(), nullptr);
}

HResult ComDevice::createFile(const std::u16string &parentId, const std::u16string &name, std::uint64_t size,
                              std::uint32_t &optimalSize, std::unique_ptr<WriteStream> &stream)
{
    if (!m_content)
        return E_POINTER;
    Ref<IPortableDeviceValues> values;
    HRESULT hr = createValues(values);
    if (FAILED(hr))
        return hr;
    // The same name is stored as both object name and original file name, so readName finds it
    // through either key.
    values->SetStringValue(kObjectParentId, wide(parentId));
    // The size is declared up front; the relay then writes exactly this many bytes before
    // committing.
    values->SetUnsignedLargeIntegerValue(kObjectSize, size);
    values->SetStringValue(kObjectName, wide(name));
    values->SetStringValue(kObjectOriginalFileName, wide(name));
    values->SetGuidValue(kObjectContentType, kContentTypeGenericFile);
    values->SetGuidValue(kObjectFormat, kObjectFormatUnspecified);

    IStream *data = nullptr;
    DWORD optimal = 0;
    // optimal receives the suggested write buffer size; the cookie argument is not requested.
    hr = m_content->CreateObjectWithPropertiesAndData(values.get(), &data, &optimal, nullptr);
    if (FAILED(hr))
        return hr;
    optimalSize = optimal;
    stream = std::make_unique<ComWriteStream>(data);
    return S_OK;
}

} // namespace quorvix::wpd
