#pragma once

#include "models/mission_details.h"
#include "services/missions/kmz_archive.h"

#include <QByteArray>

#include <optional>
#include <string_view>

namespace pugi {
class xml_node;
} // namespace pugi

namespace quorvix {

// Turns a KMZ into the waypoints (sorted by index) and points of interest that the
// details map draws. Static operations without state; never throws.
class KmzMissionDetailsParser {
public:
    static std::optional<MissionDetailsData> parse(const QByteArray &kmzBytes);
    // Takes the route text with one character per byte (ISO 8859-1).
    static std::optional<MissionDetailsData> parseWpmlXml(const QByteArray &wpmlText);

    // The entry's text, one character per byte. Absent for an empty entry or one that
    // cannot be read.
    static std::optional<QByteArray> readArchiveFileAsString(const KmzArchive &archive, int index);

    static std::optional<MissionGeoPoint> parseCoordinateTuple(std::string_view text);
    static std::optional<MissionGeoPoint> extractPlacemarkPrimaryPoint(const pugi::xml_node &placemark);
    static std::optional<int> extractWaypointIndex(const pugi::xml_node &placemark);
    static std::optional<double> extractAltitude(const pugi::xml_node &placemark);
};

} // namespace quorvix
