#pragma once

#include <QString>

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

} // namespace quorvix
