// The native build: the relay's core over a folder that stands for the device
// (see README.md), the stand-in relay of the MTP transport's tests.

#include "folder_device.h"
#include "wpd_relay.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace quorvix::wpd;

namespace {
// An unset variable reads as empty, which each use below treats as not configured.
std::string environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}
} // namespace

int main(int argc, char **argv)
{
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(utf8ToUtf16(argv[i]));
    const Command command = parseCommand(args);
    if (command == Command::usage) {
        printUsage();
        return 2;
    }

    DeviceFaults faults;
    // The manifest is optional. When one is named, a file that cannot be opened or parsed stops
    // the program with status 1 before any command runs.
    const std::string manifest = environmentValue("QUORVIX_WPDRELAY_FAULTS");
    if (!manifest.empty()) {
        std::ifstream in(manifest, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        if (!in || !parseFaultManifest(text.str(), faults, error)) {
            std::fprintf(stderr, "wpdrelay: fault manifest %s: %s\n", manifest.c_str(),
                         error.empty() ? "cannot be read" : error.c_str());
            return 1;
        }
    }
    // An unset device directory gives an empty root, which open() rejects because it is not a
    // directory; an unset trace variable turns tracing off.
    FolderDevice device(environmentValue("QUORVIX_WPDRELAY_DEVICE_DIR"), std::move(faults),
                        environmentValue("QUORVIX_WPDRELAY_TRACE"));
    return runCommand(command, args, device);
}
