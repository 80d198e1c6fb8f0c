/*
 * Builds Device values from compact "kind|id|name" strings for test tables, and maps device lists
 * back to their ids; deviceFromSpec does the parsing and the list helpers apply it item by item.
 */
#pragma once

// Test devices written as "<adb|mtp|ios>|<id>|<name>", for compact test tables.

#include "models/device.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvix::test {

inline Device deviceFromSpec(const QString &spec)
{
    const QStringList parts = spec.split(QLatin1Char('|'));
    // Any first field other than "adb" or "mtp" becomes iosAfc; a missing id or name comes back
    // empty through value(), so "adb|x" gives an empty name.
    const ConnectionType type = parts[0] == QLatin1String("adb")   ? ConnectionType::adb
                                : parts[0] == QLatin1String("mtp") ? ConnectionType::mtp
                                                                   : ConnectionType::iosAfc;
    return Device{parts.value(1), parts.value(2), type};
}

inline QList<Device> devicesFromSpecs(const QStringList &specs)
{
    QList<Device> out;
    for (const QString &spec : specs)
        out << deviceFromSpec(spec);
    return out;
}

inline QStringList idsOf(const QList<Device> &devices)
{
    QStringList out;
    for (const Device &device : devices)
        out << device.id;
    return out;
}

} // namespace quorvix::test
