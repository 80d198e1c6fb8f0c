#pragma once

#include "core/platform.h"
#include "models/device.h"
#include "support/mission_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace quorvix::test {

// A phone as gvfs mounts it, in a temporary folder: its storage one level down, each mission
// "<uuid>.kmz" of `waypoints` waypoints with a ".jpg" preview.
class MountedPhone {
public:
    explicit MountedPhone(int missions, int waypoints = 12)
    {
        const QByteArray kmz = missionfx::kmzWithWaypoints(waypoints);
        for (int i = 0; i < missions; ++i) {
            write(kmzOf(i), kmz);
            write(QStringLiteral("%1/map_preview/%2/%2.jpg").arg(waypointRoot(), uuidOf(i)), "jpg");
        }
        QDir().mkpath(root() + QStringLiteral("/Internal shared storage/DCIM"));
    }

    static QString uuidOf(int i) { return QStringLiteral("0f8c2a4e-1b3d-4e5f-9a7b-%1").arg(i, 12, 10, QLatin1Char('0')); }
    QString root() const { return m_dir.filePath(QStringLiteral("mtp:host=Google_Pixel_7_28201FDH2000AB")); }
    QString waypointRoot() const { return root() + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint"); }
    QString kmzOf(int i) const { return QStringLiteral("%1/%2/%2.kmz").arg(waypointRoot(), uuidOf(i)); }
    // A file beside the phone, not on it.
    QString besides(const QString &name) const { return m_dir.filePath(name); }
    Device device() const
    {
        return Device{QStringLiteral("mtp-fs:") + root(), QStringLiteral("MTP Google Pixel 7"), ConnectionType::mtp};
    }
    // The platform on which the MTP transport finds this phone.
    PlatformContext platform() const
    {
        PlatformContext platform;
        platform.environment.insert(QStringLiteral("QUORVIX_MTP_MOUNT_ROOTS"), root());
        return platform;
    }

private:
    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
    }

    QTemporaryDir m_dir;
};

} // namespace quorvix::test
