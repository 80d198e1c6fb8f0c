#pragma once

// Names of the library's error codes, as the client prints them. Debian's libimobiledevice
// 1.3.0 has no strerror functions of its own.

#include <libimobiledevice/afc.h>
#include <libimobiledevice/lockdown.h>

namespace afcclient {

const char *afcErrorName(afc_error_t error);
const char *lockdownErrorName(lockdownd_error_t error);
// What the user does about a lockdown failure that pairing causes; null for the others.
const char *lockdownAdvice(lockdownd_error_t error);

} // namespace afcclient
