/*
 * Turns compact pipe-separated device strings into Device values, and a device list back into its
 * ids, so test tables can give each device on one line.
 */
#pragma once

// Test devices written as "<adb|mtp|ios>|<id>|<name>", for compact test tables.

#include "models/device.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvix::test {

inline Device parseDevice(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('|'));
    // Any type word other than "adb" or "mtp", a misspelt one included, becomes iosAfc.
    const ConnectionType type = parts[0] == QLatin1String("adb")   ? ConnectionType::adb
                                : parts[0] == QLatin1String("mtp") ? ConnectionType::mtp
                                                                   : ConnectionType::iosAfc;
    // QStringList::value returns an empty string for a missing field, so "adb|x" gives a device
    // with id "x" and an empty name.
    return Device{parts.value(1), parts.value(2), type};
}

inline QList<Device> parseDevices(const QStringList &texts)
{
    QList<Device> out;
    for (const QString &text : texts)
        out << parseDevice(text);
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
