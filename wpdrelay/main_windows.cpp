// The Windows program: the relay's core over Windows Portable Devices.

#include "wpd_com_device.h"
#include "wpd_relay.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>

using namespace quorvix::wpd;

int wmain(int argc, wchar_t **argv)
{
    std::vector<std::u16string> args;
    // wchar_t is 16 bits on Windows, so the arguments are taken as UTF-16 without conversion.
    for (int i = 0; i < argc; ++i)
        args.emplace_back(reinterpret_cast<const char16_t *>(argv[i]));
    const Command command = parseCommand(args);
    if (command == Command::usage) {
        printUsage();
        return 2;
    }
    // COM is initialized in a single-threaded apartment before the device exists. The inner block
    // destroys the device before CoUninitialize, while COM is still initialized.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        std::fputs(failureLine("CoInitializeEx", hr).c_str(), stderr);
        return 1;
    }
    int code = 0;
    {
        ComDevice device;
        code = runCommand(command, args, device);
    }
    CoUninitialize();
    return code;
}
