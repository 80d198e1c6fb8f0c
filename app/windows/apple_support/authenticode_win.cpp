/*
 * Runs WinVerifyTrust's generic verify action on one file, with no UI and with revocation checked
 * across the whole chain. When the verdict is success, it reads the simple display name of the
 * first signer's first certificate. A second WinVerifyTrust call with the close action follows
 * whatever the verdict, and its return value is ignored, so the returned status is always the
 * verify verdict.
 */
#include "authenticode_win.h"

#ifdef _WIN32
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <iterator>

namespace quorvix {

AuthenticodeResult checkAuthenticodeSignature(const std::wstring &path)
{
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    AuthenticodeResult result;
    // INVALID_HANDLE_VALUE as the window handle tells WinVerifyTrust that no interactive user is
    // present.
    result.status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (result.status == ERROR_SUCCESS) {
        CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        // Each helper may return null; the chain stops at the first null and leaves signer empty,
        // which the caller treats as having no signer.
        CRYPT_PROVIDER_SGNR *signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT *cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (cert && cert->pCert) {
            wchar_t name[512] = {};
            // A name longer than the 512-character buffer comes back truncated, and the null
            // terminator is still kept.
            CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, DWORD(std::size(name)));
            result.signer = name;
        }
    }
    // The verify call left provider state in hWVTStateData; this close call releases it, including
    // when verification failed.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

} // namespace quorvix
#endif
