#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace quorvix {

struct MissionGeoPoint {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> height;
};

struct MissionWaypointPoint : MissionGeoPoint {
    // The file's waypoint index, or a running number.
    int index = 0;
};

struct MissionPoiPoint : MissionGeoPoint {
    // "POI <number>".
    QString label;
};

// The parsed route of one mission: waypoints ascending by index, points of interest in
// the order each was first met.
struct MissionDetailsData {
    QList<MissionWaypointPoint> waypoints;
    QList<MissionPoiPoint> pois;
};

} // namespace quorvix
