/*
 * Gives the compiler the COM interfaces, class ids and property keys needed to drive Windows
 * Portable Devices through direct vtable calls. Control runs from IPortableDevice, opened on a PnP
 * device id, to its content interface. The content interface enumerates children of a parent id,
 * creates and deletes objects, and hands out the properties interface for reading values by
 * PROPERTYKEY and the resources interface for data streams. Each interface pairs MIDL_INTERFACE,
 * which carries its IID, with __CRT_UUID_DECL so that __uuidof resolves under GCC. The namespace
 * constants are inline constexpr, so every file that includes this header shares one definition.
 */
#pragma once

// Declarations of the Windows Portable Devices API that mingw-w64 does not ship:
// the device, content, enumeration, properties and resources interfaces, the
// classes and the property keys this program uses. Every interface lists all of
// its methods in the documented vtable order after IUnknown; methods we do not
// call keep their documented parameters so that the slots stay right. The value
// set, key collection and PROPVARIANT collection come from mingw-w64's
// portabledevicetypes.h.

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <propidl.h>
#include <portabledevicetypes.h>

// Forward declarations let the interfaces below name each other before their definitions.
// IPortableDeviceCapabilities and IPortableDeviceEventCallback are never defined in this header,
// so they appear only as pointer parameters.
struct IPortableDeviceContent;
struct IPortableDeviceCapabilities;
struct IPortableDeviceEventCallback;
struct IEnumPortableDeviceObjectIDs;
struct IPortableDeviceProperties;
struct IPortableDeviceResources;

// Content hands back the IPortableDeviceContent through which the enumerator, properties and
// resources interfaces are reached. Open takes the device's PnP id together with a values object
// of client information.
MIDL_INTERFACE("625e2df8-6392-4cf0-9ad1-3cfa5f17775c")
IPortableDevice : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Open(LPCWSTR pnpDeviceId, IPortableDeviceValues *clientInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendCommand(const DWORD flags, IPortableDeviceValues *parameters,
                                                  IPortableDeviceValues **results) = 0;
    virtual HRESULT STDMETHODCALLTYPE Content(IPortableDeviceContent **content) = 0;
    virtual HRESULT STDMETHODCALLTYPE Capabilities(IPortableDeviceCapabilities **capabilities) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(const DWORD flags, IPortableDeviceEventCallback *callback,
                                             IPortableDeviceValues *parameters, LPWSTR *cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(LPCWSTR cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPnPDeviceID(LPWSTR *pnpDeviceId) = 0;
};
// Repeats, as numeric fields, the uuid string given to MIDL_INTERFACE above, so the two must be
// changed together.
__CRT_UUID_DECL(IPortableDevice, 0x625e2df8, 0x6392, 0x4cf0, 0x9a, 0xd1, 0x3c, 0xfa, 0x5f, 0x17, 0x77, 0x5c)

MIDL_INTERFACE("6a96ed84-7c73-4480-9938-bf5af477d426")
IPortableDeviceContent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumObjects(const DWORD flags, LPCWSTR parentObjectId,
                                                  IPortableDeviceValues *filter,
                                                  IEnumPortableDeviceObjectIDs **enumerator) = 0;
    virtual HRESULT STDMETHODCALLTYPE Properties(IPortableDeviceProperties **properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE Transfer(IPortableDeviceResources **resources) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateObjectWithPropertiesOnly(IPortableDeviceValues *values,
                                                                     LPWSTR *objectId) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateObjectWithPropertiesAndData(IPortableDeviceValues *values,
                                                                        IStream **data,
                                                                        DWORD *optimalWriteBufferSize,
                                                                        LPWSTR *cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(const DWORD options, IPortableDevicePropVariantCollection *objectIds,
                                             IPortableDevicePropVariantCollection **results) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjectIDsFromPersistentUniqueIDs(
        IPortableDevicePropVariantCollection *persistentUniqueIds,
        IPortableDevicePropVariantCollection **objectIds) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Move(IPortableDevicePropVariantCollection *objectIds,
                                           LPCWSTR destinationFolderObjectId,
                                           IPortableDevicePropVariantCollection **results) = 0;
    virtual HRESULT STDMETHODCALLTYPE Copy(IPortableDevicePropVariantCollection *objectIds,
                                           LPCWSTR destinationFolderObjectId,
                                           IPortableDevicePropVariantCollection **results) = 0;
};
// Registers IPortableDeviceContent, whose EnumObjects starts from a parent object id and whose
// Properties and Transfer return the per-object property and data interfaces. Delete takes its ids
// as a PROPVARIANT collection and returns per-object results in another.
__CRT_UUID_DECL(IPortableDeviceContent, 0x6a96ed84, 0x7c73, 0x4480, 0x99, 0x38, 0xbf, 0x5a, 0xf4, 0x77, 0xd4, 0x26)

MIDL_INTERFACE("10ece955-cf41-4728-bfa0-41eedf1bbf19")
IEnumPortableDeviceObjectIDs : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, LPWSTR *objectIds, ULONG *fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumPortableDeviceObjectIDs **enumerator) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
};
// Registers the child-id enumerator. Next fills up to count entries of the caller's array and
// reports through fetched how many it filled, so one call can return a batch of ids.
__CRT_UUID_DECL(IEnumPortableDeviceObjectIDs, 0x10ece955, 0xcf41, 0x4728, 0xbf, 0xa0, 0x41, 0xee, 0xdf, 0x1b, 0xbf,
                0x19)

MIDL_INTERFACE("7f6d695c-03df-4439-a809-59266beee3a6")
IPortableDeviceProperties : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSupportedProperties(LPCWSTR objectId,
                                                             IPortableDeviceKeyCollection **keys) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyAttributes(LPCWSTR objectId, REFPROPERTYKEY key,
                                                            IPortableDeviceValues **attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValues(LPCWSTR objectId, IPortableDeviceKeyCollection *keys,
                                                IPortableDeviceValues **values) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValues(LPCWSTR objectId, IPortableDeviceValues *values,
                                                IPortableDeviceValues **results) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR objectId, IPortableDeviceKeyCollection *keys) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
};
// Registers the properties interface, which reads, writes and deletes an object's values for a
// whole collection of PROPERTYKEYs at once.
__CRT_UUID_DECL(IPortableDeviceProperties, 0x7f6d695c, 0x03df, 0x4439, 0xa8, 0x09, 0x59, 0x26, 0x6b, 0xee, 0xe3, 0xa6)

MIDL_INTERFACE("fd8878ac-d841-4d17-891c-e6829cdb6934")
IPortableDeviceResources : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSupportedResources(LPCWSTR objectId,
                                                            IPortableDeviceKeyCollection **keys) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResourceAttributes(LPCWSTR objectId, REFPROPERTYKEY key,
                                                            IPortableDeviceValues **attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStream(LPCWSTR objectId, REFPROPERTYKEY key, const DWORD mode,
                                                DWORD *optimalBufferSize, IStream **stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR objectId, IPortableDeviceKeyCollection *keys) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateResource(IPortableDeviceValues *attributes, IStream **data,
                                                     DWORD *optimalWriteBufferSize, LPWSTR *cookie) = 0;
};
// Registers the resources interface. GetStream opens one resource of an object, chosen by a key,
// as an IStream in the given mode and also reports a preferred buffer size.
__CRT_UUID_DECL(IPortableDeviceResources, 0xfd8878ac, 0xd841, 0x4d17, 0x89, 0x1c, 0xe6, 0x82, 0x9c, 0xdb, 0x69, 0x34)

namespace quorvix::wpd::com {

// Classes
inline constexpr CLSID kClsidPortableDeviceFtm = {0xf7c0039a, 0x4762, 0x488a, {0xb4, 0xb3, 0x76, 0x0e, 0xf9, 0xa1, 0xba, 0x9b}};
// Class ids for the device object and for the values and PROPVARIANT collection objects that the
// interface methods above take as parameters.
inline constexpr CLSID kClsidPortableDevice = {0x728a21c5, 0x3d9e, 0x48d7, {0x98, 0x10, 0x86, 0x48, 0x48, 0xf0, 0xf4, 0x04}};
inline constexpr CLSID kClsidPortableDeviceValues = {0x0c15d503, 0xd017, 0x47ce, {0x90, 0x16, 0x7b, 0x3f, 0x97, 0x87, 0x21, 0xcc}};
inline constexpr CLSID kClsidPortableDevicePropVariantCollection = {0x08a99e2f, 0x6d6d, 0x4b80, {0xaf, 0x5a, 0xba, 0xf2, 0xbc, 0xbe, 0x4c, 0xb9}};

// Property keys
inline constexpr GUID kClientInformationSet = {0x204d9f0c, 0x2292, 0x4080, {0x9f, 0x42, 0x40, 0x66, 0x4e, 0x70, 0xf8, 0x59}};
// A PROPERTYKEY is a format GUID plus a property id; the keys below come from three such sets and
// differ within a set only by that id.
inline constexpr GUID kObjectPropertiesSet = {0xef6b490d, 0x5cd8, 0x437a, {0xaf, 0xfc, 0xda, 0x8b, 0x60, 0xee, 0x4a, 0x3c}};
inline constexpr GUID kResourceSet = {0xe81e79be, 0x34f0, 0x41bf, {0xb5, 0x3f, 0xf1, 0xa0, 0x6a, 0xe8, 0x78, 0x42}};

inline constexpr PROPERTYKEY kClientName = {kClientInformationSet, 2};
inline constexpr PROPERTYKEY kClientMajorVersion = {kClientInformationSet, 3};
inline constexpr PROPERTYKEY kClientMinorVersion = {kClientInformationSet, 4};
inline constexpr PROPERTYKEY kClientRevision = {kClientInformationSet, 5};
inline constexpr PROPERTYKEY kClientSecurityQualityOfService = {kClientInformationSet, 8};

inline constexpr PROPERTYKEY kObjectParentId = {kObjectPropertiesSet, 3};
inline constexpr PROPERTYKEY kObjectName = {kObjectPropertiesSet, 4};
inline constexpr PROPERTYKEY kObjectFormat = {kObjectPropertiesSet, 6};
inline constexpr PROPERTYKEY kObjectContentType = {kObjectPropertiesSet, 7};
inline constexpr PROPERTYKEY kObjectSize = {kObjectPropertiesSet, 11};
inline constexpr PROPERTYKEY kObjectOriginalFileName = {kObjectPropertiesSet, 12};
inline constexpr PROPERTYKEY kObjectDateModified = {kObjectPropertiesSet, 19};

// The default resource key, of the REFPROPERTYKEY kind that GetStream and GetResourceAttributes
// take to choose a resource.
inline constexpr PROPERTYKEY kResourceDefault = {kResourceSet, 0};

// Content types and formats
inline constexpr GUID kContentTypeFolder = {0x27e2e392, 0xa111, 0x48e0, {0xab, 0x0c, 0xe1, 0x77, 0x05, 0xa0, 0x5f, 0x85}};
// Content types and formats are bare GUIDs, not PROPERTYKEYs; by their names they are values of
// the kObjectContentType and kObjectFormat properties rather than keys.
inline constexpr GUID kContentTypeFunctionalObject = {0x99ed0160, 0x17ff, 0x4c44, {0x9d, 0x98, 0x1d, 0x7a, 0x6f, 0x94, 0x19, 0x21}};
inline constexpr GUID kContentTypeGenericFile = {0x0085e0a6, 0x8d34, 0x45d7, {0xbc, 0x5c, 0x44, 0x7e, 0x59, 0xc7, 0x3d, 0x48}};
inline constexpr GUID kObjectFormatUnspecified = {0x30000000, 0xae6c, 0x4804, {0x98, 0xba, 0xc5, 0x7b, 0x46, 0x96, 0x5f, 0xe7}};

// A value of 0 for the options parameter of IPortableDeviceContent::Delete.
inline constexpr DWORD kDeleteNoRecursion = 0;
// SECURITY_IMPERSONATION, the impersonation level the client asks for.
inline constexpr DWORD kImpersonationQualityOfService = 0x20000;

} // namespace quorvix::wpd::com
