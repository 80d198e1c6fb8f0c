#pragma once

// The portable core of wpdrelay: command line, path handling, name lookup and the
// exists, read, overwrite and scan commands over a Device.

#include "wpd_device.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvix::wpd {

// Text helpers
std::u16string utf8ToUtf16(std::string_view text);
// Lone surrogates become U+FFFD.
std::string wideToUtf8(std::u16string_view text);
std::string jsonEscape(std::string_view utf8);
std::u16string toLowerWide(std::u16string_view text);
std::u16string cutDevicePath(const std::u16string &devicePath);
std::u16string normalizeRemotePath(std::u16string_view path);
std::vector<std::u16string> splitRemotePath(std::u16string_view path);
std::vector<std::u16string> splitListArgument(std::u16string_view argument);
bool isGuidName(std::u16string_view name);
// "<what> failed: 0x<8 lower-case hex digits>" and a line end.
std::string failureLine(const char *what, HResult hr);

// Lookups
bool readObjectName(Device &device, const std::u16string &id, std::u16string &name);
bool isFolderLike(Device &device, const std::u16string &id);
HResult findChildByName(Device &device, const std::u16string &parentId, const std::u16string &name,
                        std::u16string &childId);
HResult walkPath(Device &device, const std::u16string &startId, const std::vector<std::u16string> &components,
                 std::u16string &id);
HResult resolvePath(Device &device, const std::vector<std::u16string> &components, std::u16string &id);
HResult listChildFolders(Device &device, const std::u16string &parentId, std::vector<std::u16string> &names);
HResult readModifiedUnixSeconds(Device &device, const std::u16string &id, std::int64_t &seconds);

// Commands
HResult commandExists(Device &device, const std::u16string &devicePath, const std::u16string &remotePath,
                      const std::u16string &kind, bool &exists);
HResult commandRead(Device &device, const std::u16string &devicePath, const std::u16string &remotePath);
HResult commandOverwrite(Device &device, const std::u16string &devicePath, const std::u16string &remotePath,
                         const std::u16string &localPath);
// Writes the storageRoots line and the JSON line itself; returns the exit code.
int commandScan(Device &device, const std::u16string &devicePath, const std::u16string &packages,
                const std::u16string &waypointFolders, const std::u16string &candidateRoots);

enum class Command { usage, exists, read, overwrite, scan };

// args includes the program name.
Command parseCommand(const std::vector<std::u16string> &args);
void printUsage();
// Runs a parsed command (not usage), prints its result and returns the exit code.
int runCommand(Command command, const std::vector<std::u16string> &args, Device &device);

} // namespace quorvix::wpd
