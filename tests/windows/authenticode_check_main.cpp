// A small Windows program around the Authenticode check, so that the cross build compiles
// the check and the smoke run can see it reject an unsigned file.

#include "authenticode_win.h"

#include <cstdio>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::fputs("usage: authenticode_check <file>\n", stderr);
        return 2;
    }
    const quorvix::AuthenticodeResult result = quorvix::checkAuthenticodeSignature(argv[1]);
    std::printf("status=0x%08lx signer=%ls\n", static_cast<unsigned long>(result.status), result.signer.c_str());
    return result.status == 0 ? 0 : 1;
}
