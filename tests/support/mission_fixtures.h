/*
 * Fake devices, device-side roots and mission ids, with helpers that place mission files into a
 * RecordingTransport's tree.
 */
#pragma once

#include "models/device.h"
#include "support/kmz_builder.h"
#include "support/recording_transport.h"

#include <QDateTime>
#include <QString>

#include <optional>

// Devices, roots and missions shared by the catalogue's tests and the workflow tests.
namespace quorvix::test::missionfx {

// Each device has its own id. RecordingTransport keys its trees by device id, so files added for
// one device are not seen under another.
inline const Device kAdb{QStringLiteral("SER123"), QStringLiteral("DJI RC 2"), ConnectionType::adb};
inline const Device kAdbOther{QStringLiteral("SER999"), QStringLiteral("Pixel"), ConnectionType::adb};
inline const Device kMtp{QStringLiteral("mtp-wpd:\\\\?\\usb#vid_2ca3"), QStringLiteral("DJI RC"), ConnectionType::mtp};
inline const Device kIos{QStringLiteral("00008110-000A1C"), QStringLiteral("iPhone"), ConnectionType::iosAfc};

// Roots that differ only in the case of the last segment, or in the app folder, are separate keys
// in the transport's tree.
inline const QString kV5Upper = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/Waypoint");
inline const QString kV5Lower = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");
inline const QString kV4Upper = QStringLiteral("/sdcard/Android/data/dji.go.v4/files/Waypoint");
inline const QString kMtpV5 = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");
inline const QString kIosRoot = QStringLiteral("/Documents/wayline_mission");

// "0A" and "0a" differ only in case: upper-case sorts first.
inline const QString kUuidA = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
inline const QString kUuidB = QStringLiteral("0a1b2c3d-0000-4000-8000-000000000002");
inline const QString kUuidC = QStringLiteral("11111111-2222-3333-4444-555555555555");

// Gives modification times for addFile from plain numbers, e.g. at(0) is the Unix epoch.
inline QDateTime at(qint64 unixSeconds)
{
    return QDateTime::fromSecsSinceEpoch(unixSeconds);
}

inline QByteArray kmzWithWaypoints(int count)
{
    return KmzBuilder::mission(KmzBuilder::waylines(KmzBuilder::routeOf(count)));
}

// "<root>/<uuid>/<uuid>.kmz" with an optional preview "<root>/map_preview/<uuid>/<uuid>.<ext>".
inline void addMission(RecordingTransport &t, const Device &device, const QString &root, const QString &uuid,
                       std::optional<QDateTime> modified, const QString &previewExtension = {}, int waypoints = 3)
{
    // addFile creates every missing parent, so the mission folder and the map_preview folders
    // appear as directory nodes too. The preview's bytes are a short placeholder.
    t.addFile(device.id, QStringLiteral("%1/%2/%2.kmz").arg(root, uuid), kmzWithWaypoints(waypoints), modified);
    if (!previewExtension.isEmpty())
        t.addFile(device.id, QStringLiteral("%1/map_preview/%2/%2.%3").arg(root, uuid, previewExtension), "img");
}

} // namespace quorvix::test::missionfx
