#pragma once

#include <QUrl>

#include <functional>

namespace quorvix {

// Opens a web address in the user's browser. Only http and https addresses are opened;
// anything else is refused (false), as is a failure of the desktop.
bool openExternalUrl(const QUrl &url);

// Tests: receives the addresses that would be opened (after the scheme check) instead of
// the desktop; an empty function restores the desktop.
void setUrlOpenerForTests(std::function<bool(const QUrl &)> opener);

} // namespace quorvix
