#pragma once

#include <QString>

#include <optional>

namespace quorvix {

// How a device is reached. The order is part of the contract (device ranking, keys).
enum class ConnectionType { adb = 0, mtp = 1, iosAfc = 2 };

// "adb", "mtp", "iosAfc": the bare name, used in stable identities and usage events.
QString connectionTypeName(ConnectionType type);
// "ConnectionType.adb" etc.: the text form that starts every device key.
QString connectionTypeText(ConnectionType type);

// One connected device as a transport reports it. Compared by connectionType and id.
struct Device {
    QString id;
    QString name;
    ConnectionType connectionType = ConnectionType::adb;

    Device withName(QString newName) const { return Device{id, std::move(newName), connectionType}; }
    // "<connection type text>:<id>", the key of every per-device map of the home screen.
    QString key() const { return connectionTypeText(connectionType) + QLatin1Char(':') + id; }
    // "<type name>|<trimmed id>".
    QString stableIdentity() const { return connectionTypeName(connectionType) + QLatin1Char('|') + id.trimmed(); }
};

// gvfs mounts an MTP device as a folder "mtp:host=<host>": the host is udev's ID_SERIAL,
// URI-escaped ("<vendor>_<model>_<serial>", blanks as "_"), or on older gvfs the bus
// address "[usb:<bus>,<device>]". label is the name for people ("Google Pixel 7": blanks
// back, a vendor repeated at the start of the model once, no serial; "MTP device" for a
// bus address); serial is the USB serial where the host carries one. Absent for a folder
// of any other name.
struct GvfsMtpMount {
    QString label;
    std::optional<QString> serial;
};
std::optional<GvfsMtpMount> parseGvfsMtpMountName(const QString &folderName);

// The USB serial that a device's id names: an ADB device attached by USB (not one over the
// network, nor an emulator), or an MTP mount that gvfs named after the USB serial. A phone
// on both routes carries the same one.
std::optional<QString> usbSerialOf(const Device &device);

} // namespace quorvix
