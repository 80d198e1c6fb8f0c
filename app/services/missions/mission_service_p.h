#pragma once

// What the catalogue's two halves (its walks over a device, its single-mission reads and
// writes) share.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

namespace quorvix::mission_catalogue {

const QStringList &djiPackages();

inline const QString kIosWaypointRoot = QStringLiteral("/Documents/wayline_mission");
inline const QStringList kPreviewExtensions{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png")};

// Where each device kept its missions, remembered for the process. Touched only on the
// UI event loop.
struct RootMemory {
    QHash<QString, QString> preferredByDevice;
    QStringList preferredPriority;
    QHash<QString, QString> windowsByDevice;
    QStringList windowsPriority;
};

RootMemory &rootMemory();

inline qint64 msOf(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

} // namespace quorvix::mission_catalogue
