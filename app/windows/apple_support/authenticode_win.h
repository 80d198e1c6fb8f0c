#pragma once

// The Windows trust check of a file's embedded Authenticode signature, kept free of Qt so
// that it compiles with the Windows cross compiler on its own.

#include <string>

namespace quorvix {

struct AuthenticodeResult {
    // The trust verdict: 0 when the signature and its chain are valid.
    long status = -1;
    // The signer certificate's simple display name (empty when there is none).
    std::wstring signer;
};

#ifdef _WIN32
// Verifies the file with revocation checks on the whole chain, without any UI.
AuthenticodeResult checkAuthenticodeSignature(const std::wstring &path);
#endif

} // namespace quorvix
