/*
 * Reads a drone route from the "waylines.wpml" entry of a KMZ archive and extracts its waypoints
 * and points of interest. inspect and countWaypoints open the archive and parse the route with
 * parseRouteDocument. The *FromWpml functions start from the route text itself. Both paths go
 * through forEachPlacemark: waypoints come from the first coordinates element of each Placemark,
 * and POIs come from "towardPOI" heading parameters, deduplicated by poiKey. Out-of-memory during
 * parsing falls back to an empty result through orWhenOutOfMemory.
 */
#include "services/kmz_waypoint_parser.h"

#include "services/kmz_xml.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace quorvix {

using namespace kmz;

namespace {

// Runs of XML white space separate pieces, and leading or trailing space yields nothing: "  1,2
// 3,4\n" calls fn with "1,2" and then "3,4".
template<typename Fn>
void forEachSpaceSeparatedPiece(std::string_view text, Fn &&fn)
{
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isXmlSpace(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !isXmlSpace(text[i]))
            ++i;
        if (i > start)
            fn(text.substr(start, i - start));
    }
}

// Fixed notation with the given number of decimals, e.g. fixed(12.5, 2) is "12.50". 400 bytes fit
// the about 309 integer digits of the largest finite double plus sign, point and the 7 decimals
// used here.
std::string fixed(double value, int decimals)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

} // namespace

// Unlike the template search, there is no folder check, and the first name match in entry order
// wins.
std::optional<int> KmzWaypointParser::findWaylinesWpmlFile(const KmzArchive &archive)
{
    for (const KmzArchive::Entry &entry : archive.entries()) {
        if (entry.name.toLower().endsWith(QLatin1String("waylines.wpml")))
            return entry.index;
    }
    return std::nullopt;
}

// There are three outcomes: {} means not a valid route, {true, none} means an empty route entry,
// and {true, n} holds the count. The count is the number of coordinate tuples, so a Placemark
// holding several tuples adds several.
WaypointInspection KmzWaypointParser::inspect(const QByteArray &kmzBytes)
{
    return orWhenOutOfMemory(WaypointInspection{}, [&]() -> WaypointInspection {
        if (kmzBytes.isEmpty())
            return {};
        const std::optional<KmzArchive> archive = KmzArchive::open(kmzBytes);
        if (!archive)
            return {};
        const std::optional<int> route = findWaylinesWpmlFile(*archive);
        if (!route)
            return {};
        // A read failure makes the file not valid; only an empty entry is a valid file
        // without a count.
        const std::optional<QByteArray> text = archive->read(*route);
        if (!text)
            return {};
        if (text->isEmpty())
            return {true, std::nullopt};
        const std::optional<pugi::xml_document> document = parseRouteDocument(*text);
        if (!document)
            return {};
        return {true, int(parseWaypoints(*document).size())};
    });
}

std::optional<int> KmzWaypointParser::countWaypoints(const QByteArray &kmzBytes)
{
    const WaypointInspection inspection = inspect(kmzBytes);
    return inspection.valid ? inspection.waypointCount : std::nullopt;
}

// Compares the full element name, so a prefixed "kml:Placemark" is not matched, unlike the
// localName comparisons elsewhere.
void KmzWaypointParser::forEachPlacemark(const pugi::xml_document &document,
                                         const std::function<void(const pugi::xml_node &)> &fn)
{
    forEachDescendantElement(document, [&](const pugi::xml_node &element) {
        if (std::string_view(element.name()) == "Placemark")
            fn(element);
    });
}

// Only the first coordinates element inside each Placemark is used. Each tuple whose first two
// parts parse becomes a waypoint, with no range check and any height ignored: "8.5,47.3,100
// 8.6,47.4" gives two waypoints.
std::vector<KmzWaypointParser::Waypoint> KmzWaypointParser::parseWaypoints(const pugi::xml_document &document)
{
    std::vector<Waypoint> waypoints;
    forEachPlacemark(document, [&](const pugi::xml_node &placemark) {
        std::string coordinates;
        forEachDescendantElement(placemark, [&](const pugi::xml_node &element) {
            if (coordinates.empty() && localName(element) == "coordinates")
                coordinates = innerText(element);
        });
        forEachSpaceSeparatedPiece(coordinates, [&](std::string_view piece) {
            const std::vector<std::string_view> parts = splitAt(piece, ',');
            if (parts.size() < 2)
                return;
            const std::optional<double> longitude = parseNumber(parts[0]);
            const std::optional<double> latitude = parseNumber(parts[1]);
            if (longitude && latitude)
                waypoints.push_back({*longitude, *latitude});
        });
    });
    return waypoints;
}

std::optional<std::vector<KmzWaypointParser::Waypoint>>
KmzWaypointParser::parseWaypointsFromWpml(const QByteArray &wpmlText)
{
    return orWhenOutOfMemory(std::optional<std::vector<Waypoint>>{}, [&]() -> std::optional<std::vector<Waypoint>> {
        const std::optional<pugi::xml_document> document = parseRouteDocument(wpmlText);
        if (!document)
            return std::nullopt;
        return parseWaypoints(*document);
    });
}

// POI tuples are latitude first and are reordered into Poi's longitude, latitude, height.
// parseGeoTuple rejects out-of-range values.
std::optional<KmzWaypointParser::Poi> KmzWaypointParser::parsePoiLatLonTuple(std::string_view text)
{
    const std::optional<GeoTuple> tuple = parseGeoTuple(text, TupleOrder::latitudeFirst);
    if (!tuple)
        return std::nullopt;
    return Poi{tuple->longitude, tuple->latitude, tuple->height};
}

// Heading parameters are matched by lower-cased local name, so case and prefix do not matter. Mode
// and index are read from direct element children only, and a repeated child overrides the earlier
// one. Only "towardpoi" is accepted. Each direct waypointPoiPoint child that parses is reported,
// except points within 1e-8 degrees of 0,0. An index that fails to parse is none.
void KmzWaypointParser::forEachHeadingPoi(const pugi::xml_node &placemark,
                                          const std::function<void(const Poi &, std::optional<int>)> &fn)
{
    forEachDescendantElement(placemark, [&](const pugi::xml_node &param) {
        if (lowerLocalName(param) != "waypointheadingparam")
            return;
        std::string mode;
        bool haveMode = false;
        std::optional<int> poiIndex;
        for (pugi::xml_node child = param.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element)
                continue;
            const std::string name = lowerLocalName(child);
            if (name == "waypointheadingmode") {
                mode = asciiLower(innerText(child));
                haveMode = true;
            } else if (name == "waypointheadingpoiindex") {
                poiIndex = parseInteger(innerText(child));
            }
        }
        if (!haveMode || mode != "towardpoi")
            return;
        for (pugi::xml_node child = param.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element || lowerLocalName(child) != "waypointpoipoint")
                continue;
            const std::optional<Poi> poi = parsePoiLatLonTuple(innerText(child));
            if (!poi)
                continue;
            if (std::fabs(poi->latitude) < 1e-8 && std::fabs(poi->longitude) < 1e-8)
                continue;
            fn(*poi, poiIndex);
        }
    });
}

// With an index the key is "idx:3" whatever the coordinates, so later POIs sharing that index are
// dropped. Without one it is, e.g., "coord:47.1234567:8.1234567:0.00", where a missing height
// counts as 0.
std::string KmzWaypointParser::poiKey(const Poi &poi, std::optional<int> poiIndex)
{
    if (poiIndex)
        return "idx:" + std::to_string(*poiIndex);
    return "coord:" + fixed(poi.latitude, 7) + ':' + fixed(poi.longitude, 7) + ':' + fixed(poi.height.value_or(0), 2);
}

// The first POI for each key is kept, in document order.
std::vector<KmzWaypointParser::Poi> KmzWaypointParser::parsePois(const pugi::xml_document &document)
{
    std::vector<Poi> pois;
    std::unordered_set<std::string> keys;
    forEachPlacemark(document, [&](const pugi::xml_node &placemark) {
        forEachHeadingPoi(placemark, [&](const Poi &poi, std::optional<int> poiIndex) {
            if (keys.insert(poiKey(poi, poiIndex)).second)
                pois.push_back(poi);
        });
    });
    return pois;
}

std::optional<std::vector<KmzWaypointParser::Poi>> KmzWaypointParser::parsePoisFromWpml(const QByteArray &wpmlText)
{
    return orWhenOutOfMemory(std::optional<std::vector<Poi>>{}, [&]() -> std::optional<std::vector<Poi>> {
        const std::optional<pugi::xml_document> document = parseRouteDocument(wpmlText);
        if (!document)
            return std::nullopt;
        return parsePois(*document);
    });
}

} // namespace quorvix
