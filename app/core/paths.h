#pragma once

#include <QString>

#include <optional>

namespace quorvix {

struct PlatformContext;

// The per-user application support folder (created on demand by its users):
// "<roaming application data>\com.tellomar\quorvix" on Windows (%APPDATA%), and
// "<user data>/com.tellomar/quorvix" elsewhere, where userDataFolder is the per-user data
// folder (XDG_DATA_HOME, else ~/.local/share). QUORVIX_APP_SUPPORT_DIR overrides it (tests,
// portable runs). Absent when the platform names no such folder.
std::optional<QString> appSupportFolderFor(const PlatformContext &platform, const QString &userDataFolder);
std::optional<QString> appSupportFolder();

// The folder where the fixed-name folders of the system temporary folder live:
// on Windows the system temporary folder itself; elsewhere a private per-user
// folder ($XDG_RUNTIME_DIR/quorvix, else <tmp>/quorvix-<uid>), created with mode
// 0700 and refused (absent) when it is a symlink or owned by another user.
std::optional<QString> privateTempFolder();

// Checks (and creates when missing) a private folder as privateTempFolder() describes.
bool ensurePrivateFolder(const QString &path);

} // namespace quorvix
