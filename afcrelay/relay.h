#pragma once

// afcrelay: runs the AFC client in a console (a Windows pseudo console, or a POSIX
// pseudo terminal natively), types the commands file into it followed by "exit",
// copies what the console shows to standard output and ends with the client's exit
// code.

#include <string>
#include <vector>

namespace quorvix::afc {

#ifdef _WIN32
using NativeString = std::wstring;
#else
using NativeString = std::string;
#endif

struct ClientLaunch {
    NativeString program;
    NativeString udid;
    NativeString appId;
};

// All of the file's bytes; empty when it cannot be opened.
std::string readWholeFile(const NativeString &path);

// args includes the program name. Returns the exit code.
int relayMain(const std::vector<NativeString> &args);

// The platform's console layer: starts the client in a console of 160 columns by
// 900 rows, types the input, relays the console's output to standard output
// unchanged and returns the client's exit code, or prints its failure line and
// returns 1.
int runClientInConsole(const ClientLaunch &launch, const std::string &input);

} // namespace quorvix::afc
