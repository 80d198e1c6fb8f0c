/*
 * Maps libimobiledevice's AFC and lockdown error codes to fixed English texts, and for some
 * lockdown failures gives a step the user can take. Each function is one switch over one enum.
 * Each returns a pointer to a string literal, so the caller never frees it and it stays valid for
 * the whole run. Codes without a case fall to the default branch. main.cpp prints these texts next
 * to the numeric code, so an unlisted code still shows its number.
 */
#include "error_names.h"

namespace afcclient {

// Returns one literal per listed code. Any other value, including an int cast to the enum that
// names no case, reads "Unknown Error". That is the same text as AFC_E_UNKNOWN_ERROR, which is why
// reason() in main.cpp always appends the number to tell them apart.
const char *afcErrorName(afc_error_t error)
{
    switch (error) {
    case AFC_E_SUCCESS: return "Success";
    case AFC_E_UNKNOWN_ERROR: return "Unknown Error";
    case AFC_E_OP_HEADER_INVALID: return "Operation header invalid";
    case AFC_E_NO_RESOURCES: return "No resources";
    case AFC_E_READ_ERROR: return "Read error";
    case AFC_E_WRITE_ERROR: return "Write error";
    case AFC_E_UNKNOWN_PACKET_TYPE: return "Unknown packet type";
    case AFC_E_INVALID_ARG: return "Invalid argument";
    case AFC_E_OBJECT_NOT_FOUND: return "Not found";
    case AFC_E_OBJECT_IS_DIR: return "Object is a directory";
    case AFC_E_PERM_DENIED: return "Permission denied";
    case AFC_E_SERVICE_NOT_CONNECTED: return "Service not connected";
    case AFC_E_OP_TIMEOUT: return "Timeout";
    case AFC_E_TOO_MUCH_DATA: return "Too much data";
    case AFC_E_END_OF_DATA: return "End of data";
    case AFC_E_OP_NOT_SUPPORTED: return "Operation not supported";
    case AFC_E_OBJECT_EXISTS: return "Object exists";
    case AFC_E_OBJECT_BUSY: return "Object busy";
    case AFC_E_NO_SPACE_LEFT: return "No space left on device";
    case AFC_E_OP_WOULD_BLOCK: return "Operation would block";
    case AFC_E_IO_ERROR: return "I/O error";
    case AFC_E_OP_INTERRUPTED: return "Operation interrupted";
    case AFC_E_OP_IN_PROGRESS: return "Operation on progress";
    case AFC_E_INTERNAL_ERROR: return "Internal error";
    case AFC_E_MUX_ERROR: return "Mux error";
    case AFC_E_NO_MEM: return "Out of memory";
    case AFC_E_NOT_ENOUGH_DATA: return "Not enough data";
    case AFC_E_DIR_NOT_EMPTY: return "Directory not empty";
    // Reached by values the enum list above does not name, for example codes a newer library may
    // return; the result is still a valid literal.
    default: return "Unknown Error";
    }
}

// Same pattern for lockdown codes: one literal per case, "Unknown Error" for anything else.
// Connection::open prints the result together with the numeric code in parentheses.
const char *lockdownErrorName(lockdownd_error_t error)
{
    switch (error) {
    case LOCKDOWN_E_SUCCESS: return "Success";
    case LOCKDOWN_E_INVALID_ARG: return "Invalid argument";
    case LOCKDOWN_E_INVALID_CONF: return "Invalid configuration";
    case LOCKDOWN_E_PLIST_ERROR: return "PropertyList error";
    case LOCKDOWN_E_PAIRING_FAILED: return "Pairing failed";
    case LOCKDOWN_E_SSL_ERROR: return "SSL error";
    case LOCKDOWN_E_DICT_ERROR: return "Invalid dictionary";
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return "Receive timeout";
    case LOCKDOWN_E_MUX_ERROR: return "Mux error";
    case LOCKDOWN_E_NO_RUNNING_SESSION: return "No running session";
    case LOCKDOWN_E_INVALID_RESPONSE: return "Invalid response";
    case LOCKDOWN_E_MISSING_KEY: return "Missing key";
    case LOCKDOWN_E_MISSING_VALUE: return "Missing value";
    case LOCKDOWN_E_GET_PROHIBITED: return "Get value prohibited";
    case LOCKDOWN_E_SET_PROHIBITED: return "Set value prohibited";
    case LOCKDOWN_E_REMOVE_PROHIBITED: return "Remove value prohibited";
    case LOCKDOWN_E_IMMUTABLE_VALUE: return "Immutable value";
    case LOCKDOWN_E_PASSWORD_PROTECTED: return "Password protected";
    case LOCKDOWN_E_USER_DENIED_PAIRING: return "User denied pairing";
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return "Pairing dialog response pending";
    case LOCKDOWN_E_MISSING_HOST_ID: return "Missing HostID";
    case LOCKDOWN_E_INVALID_HOST_ID: return "Invalid HostID";
    case LOCKDOWN_E_SESSION_ACTIVE: return "Session active";
    case LOCKDOWN_E_SESSION_INACTIVE: return "Session inactive";
    case LOCKDOWN_E_MISSING_SESSION_ID: return "Missing session ID";
    case LOCKDOWN_E_INVALID_SESSION_ID: return "Invalid session ID";
    case LOCKDOWN_E_MISSING_SERVICE: return "Missing service";
    case LOCKDOWN_E_INVALID_SERVICE: return "Invalid service";
    case LOCKDOWN_E_SERVICE_LIMIT: return "Service limit reached";
    case LOCKDOWN_E_MISSING_PAIR_RECORD: return "Missing pair record";
    case LOCKDOWN_E_SAVE_PAIR_RECORD_FAILED: return "Saving pair record failed";
    case LOCKDOWN_E_INVALID_PAIR_RECORD: return "Invalid pair record";
    case LOCKDOWN_E_INVALID_ACTIVATION_RECORD: return "Invalid activation record";
    case LOCKDOWN_E_MISSING_ACTIVATION_RECORD: return "Missing activation record";
    case LOCKDOWN_E_SERVICE_PROHIBITED: return "Service prohibited";
    case LOCKDOWN_E_ESCROW_LOCKED: return "Escrow lockdown";
    case LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION: return "Pairing prohibited over this connection";
    case LOCKDOWN_E_FMIP_PROTECTED: return "Find My iPhone/iPod/iPad protected";
    case LOCKDOWN_E_MC_PROTECTED: return "MC protected";
    case LOCKDOWN_E_MC_CHALLENGE_REQUIRED: return "MC challenge required";
    default: return "Unknown Error";
    }
}

// Groups lockdown codes by the action the user can take. It returns null for every other code,
// success included. Connection::open prints a second stderr line only when the result is non-null,
// and only after a failed handshake, not after a failed service start.
const char *lockdownAdvice(lockdownd_error_t error)
{
    switch (error) {
    // Both codes share one text, since unlocking the device and answering its prompt is the step
    // for both.
    case LOCKDOWN_E_PASSWORD_PROTECTED:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
        return "Unlock the device and tap \"Trust\" when it asks whether to trust this computer, then try again.";
    // An explicit refusal gets its own text: the prompt has to be raised again by reconnecting
    // before "Trust" can be chosen.
    case LOCKDOWN_E_USER_DENIED_PAIRING:
        return "The device refused to trust this computer. Unplug it, plug it in again, unlock it and tap "
               "\"Trust\".";
    // Seven codes share the re-pairing advice, the SSL and configuration errors among them, so any
    // of these handshake failures points the user at "idevicepair pair".
    case LOCKDOWN_E_PAIRING_FAILED:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_CONF:
    case LOCKDOWN_E_SSL_ERROR:
        return "This computer is not paired with the device: unlock it and run \"idevicepair pair\", tap "
               "\"Trust\" on the device, then try again.";
    // Only the mux failure points at the cable and the usbmuxd service instead of at pairing.
    case LOCKDOWN_E_MUX_ERROR:
        return "The usbmuxd service lost the device: check the cable and that usbmuxd is running.";
    // Null tells the caller there is nothing to add beyond the error name.
    default:
        return nullptr;
    }
}

} // namespace afcclient
