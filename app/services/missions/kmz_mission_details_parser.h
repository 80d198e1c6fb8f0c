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
    // *overLimit, when given, tells a route larger than the readers take from one that is
    // no mission.
    static std::optional<MissionDetailsData> parse(const QByteArray &kmzBytes, KmzOverLimit *overLimit = nullptr);
    // Takes the route text with one character per byte (ISO 8859-1).
    static std::optional<MissionDetailsData> parseWpmlXml(const QByteArray &wpmlText,
                                                          KmzOverLimit *overLimit = nullptr);

    // The entry's text, one character per byte. Absent for an empty entry or one that
    // cannot be read.
    static std::optional<QByteArray> readArchiveFileAsString(const KmzArchive &archive, int index);

    static std::optional<MissionGeoPoint> parseCoordinateTuple(std::string_view text);
    // What one element below a placemark gives it: the point of a "coordinates" element
    // (its first tuple), the index of an index element, the height of a height element.
    static std::optional<MissionGeoPoint> primaryPointOf(const pugi::xml_node &coordinates);
    static bool isWaypointIndexName(std::string_view lowerLocalName);
    static bool isAltitudeName(std::string_view lowerLocalName);
};

} // namespace quorvix
