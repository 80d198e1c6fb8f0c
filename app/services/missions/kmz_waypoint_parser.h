#pragma once

#include "services/missions/kmz_archive.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
class xml_node;
} // namespace pugi

namespace quorvix {

struct WaypointInspection {
    bool valid = false;
    std::optional<int> waypointCount;
    // Set, with valid false, when the route is larger than the readers take.
    KmzOverLimit overLimit = KmzOverLimit::none;
};

// Tells whether a KMZ is a mission and reads its route and points of interest. Static
// operations without state; never throws. The preview renderer
// (mission_preview_renderer.h) draws from the route and point readers.
class KmzWaypointParser {
public:
    struct Waypoint {
        double longitude = 0;
        double latitude = 0;
    };
    struct Poi {
        double longitude = 0;
        double latitude = 0;
        std::optional<double> height;
    };

    static WaypointInspection inspect(const QByteArray &kmzBytes);
    // The same for a KMZ file, read from the file as needed (KmzArchive::openFile): a
    // file larger than kKmzMaxFileBytes is not valid.
    static WaypointInspection inspectFile(const QString &path);
    static std::optional<int> countWaypoints(const QByteArray &kmzBytes);

    // Index of the first entry, in directory order, whose lower-cased name ends with
    // "waylines.wpml".
    static std::optional<int> findWaylinesWpmlFile(const KmzArchive &archive);

    // The readers take the route text with one character per byte (ISO 8859-1) and
    // give absent when it is not well-formed XML.
    static std::optional<std::vector<Waypoint>> parseWaypointsFromWpml(const QByteArray &wpmlText);
    static std::optional<std::vector<Poi>> parsePoisFromWpml(const QByteArray &wpmlText);
    static std::vector<Waypoint> parseWaypoints(const pugi::xml_document &document);
    static std::vector<Poi> parsePois(const pugi::xml_document &document);

    // "lat,lon[,height]", latitude first, range-checked.
    static std::optional<Poi> parsePoiLatLonTuple(std::string_view text);

    // Shared with the details reader: calls fn(poi, poiIndex) for every accepted
    // "waypointpoipoint" of one heading parameter element when its mode is "towardpoi", in
    // document order, without de-duplication.
    static void forEachHeadingParamPoi(const pugi::xml_node &param,
                                       const std::function<void(const Poi &, std::optional<int>)> &fn);
    static bool isHeadingParam(std::string_view lowerLocalName) { return lowerLocalName == "waypointheadingparam"; }
    // The de-duplication key of a point of interest.
    static std::string poiKey(const Poi &poi, std::optional<int> poiIndex);
    static bool isPlacemark(const pugi::xml_node &element);
};

} // namespace quorvix
