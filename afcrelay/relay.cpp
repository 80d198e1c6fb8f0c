/*
 * Checks that exactly four arguments follow the program name, reads the commands file whole and
 * runs the client with it typed in. Returns 2 for wrong usage, 1 when the file gives no bytes,
 * otherwise whatever runClientInConsole returns.
 */
#include "relay.h"

#include "command_line.h"

#include <cstdio>

#ifdef _WIN32
#include <share.h>
#endif

namespace quorvix::afc {

std::string readWholeFile(const NativeString &path)
{
#ifdef _WIN32
    // Opened with full sharing, so a file that another process holds open can still be read.
    std::FILE *file = _wfsopen(path.c_str(), L"rb", _SH_DENYNO);
#else
    std::FILE *file = std::fopen(path.c_str(), "rb");
#endif
    std::string bytes;
    if (!file)
        return bytes;
    char buffer[8192];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        bytes.append(buffer, got);
        // A short read means end of file or an error; either way the loop keeps what it has read
        // and stops.
        if (got < sizeof buffer)
            break;
    }
    std::fclose(file);
    return bytes;
}

int relayMain(const std::vector<NativeString> &args)
{
    if (args.size() != 5) {
        std::fputs("usage:\n  afcrelay <afcclient_path> <udid> <app_id> <commands_file>\n", stderr);
        return 2;
    }
    const std::string commands = readWholeFile(args[4]);
    // Empty and unreadable look the same here, since readWholeFile returns empty for both.
    if (commands.empty()) {
        std::fputs("commands file is empty or unreadable\n", stderr);
        return 1;
    }
    return runClientInConsole(ClientLaunch{args[1], args[2], args[3]}, buildConsoleInput(commands));
}

} // namespace quorvix::afc
