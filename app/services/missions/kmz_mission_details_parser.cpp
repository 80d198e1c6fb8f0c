#include "services/missions/kmz_mission_details_parser.h"

#include "services/missions/kmz_waypoint_parser.h"
#include "services/missions/kmz_xml.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

namespace quorvix {

using namespace kmz;

std::optional<QByteArray> KmzMissionDetailsParser::readArchiveFileAsString(const KmzArchive &archive, int index)
{
    std::optional<QByteArray> content = archive.read(index);
    if (!content || content->isEmpty())
        return std::nullopt;
    return content;
}

std::optional<MissionDetailsData> KmzMissionDetailsParser::parse(const QByteArray &kmzBytes)
{
    return orWhenOutOfMemory(std::optional<MissionDetailsData>{}, [&]() -> std::optional<MissionDetailsData> {
        if (kmzBytes.isEmpty())
            return std::nullopt;
        const std::optional<KmzArchive> archive = KmzArchive::open(kmzBytes);
        if (!archive)
            return std::nullopt;
        const std::optional<int> route = KmzWaypointParser::findWaylinesWpmlFile(*archive);
        if (!route)
            return std::nullopt;
        const std::optional<QByteArray> text = readArchiveFileAsString(*archive, *route);
        if (!text)
            return std::nullopt;
        return parseWpmlXml(*text);
    });
}

std::optional<MissionGeoPoint> KmzMissionDetailsParser::parseCoordinateTuple(std::string_view text)
{
    const std::optional<GeoTuple> tuple = parseGeoTuple(text, TupleOrder::longitudeFirst);
    if (!tuple)
        return std::nullopt;
    return MissionGeoPoint{tuple->latitude, tuple->longitude, tuple->height};
}

std::optional<MissionGeoPoint> KmzMissionDetailsParser::extractPlacemarkPrimaryPoint(const pugi::xml_node &placemark)
{
    std::optional<MissionGeoPoint> point;
    forEachDescendantElement(placemark, [&](const pugi::xml_node &element) {
        if (point || localName(element) != "coordinates")
            return;
        const std::string text = innerText(element);
        if (text.empty())
            return;
        // The inner text is trimmed, so the first tuple runs to the first white space.
        const std::string_view view(text);
        size_t end = 0;
        while (end < view.size() && !isXmlSpace(view[end]))
            ++end;
        point = parseCoordinateTuple(view.substr(0, end));
    });
    return point;
}

std::optional<int> KmzMissionDetailsParser::extractWaypointIndex(const pugi::xml_node &placemark)
{
    return firstParsedDescendant(
        placemark,
        [](const pugi::xml_node &element) {
            const std::string name = lowerLocalName(element);
            return name.find("waypointindex") != std::string::npos || name == "index";
        },
        parseInteger);
}

std::optional<double> KmzMissionDetailsParser::extractAltitude(const pugi::xml_node &placemark)
{
    return firstParsedDescendant(
        placemark,
        [](const pugi::xml_node &element) {
            const std::string name = lowerLocalName(element);
            return name == "executeheight" || name == "waypointheight" || name == "ellipsoidheight"
                || name == "height" || name == "heightinmeter";
        },
        parseNumber);
}

std::optional<MissionDetailsData> KmzMissionDetailsParser::parseWpmlXml(const QByteArray &wpmlText)
{
    return orWhenOutOfMemory(std::optional<MissionDetailsData>{}, [&]() -> std::optional<MissionDetailsData> {
        if (trimmed(std::string_view(wpmlText.constData(), size_t(wpmlText.size()))).empty())
            return std::nullopt;
        const std::optional<pugi::xml_document> document = parseRouteDocument(wpmlText);
        if (!document)
            return std::nullopt;

        MissionDetailsData data;
        // 64 bits: an index at the top of int's range must not overflow "index + 1".
        qint64 runningIndex = 1;
        qint64 nextPoiNumber = 1;
        std::unordered_set<std::string> poiKeys;
        KmzWaypointParser::forEachPlacemark(*document, [&](const pugi::xml_node &placemark) {
            const std::optional<MissionGeoPoint> point = extractPlacemarkPrimaryPoint(placemark);
            if (!point)
                return;
            // Running numbers past int's range cannot come from a real file (they need
            // 2^31 placemarks); clamp rather than wrap.
            const qint64 index = extractWaypointIndex(placemark).value_or(int(std::min<qint64>(runningIndex, INT_MAX)));
            MissionWaypointPoint waypoint;
            waypoint.latitude = point->latitude;
            waypoint.longitude = point->longitude;
            waypoint.height = extractAltitude(placemark);
            if (!waypoint.height)
                waypoint.height = point->height;
            waypoint.index = int(index);
            data.waypoints.append(waypoint);

            KmzWaypointParser::forEachHeadingPoi(placemark, [&](const KmzWaypointParser::Poi &poi,
                                                                std::optional<int> poiIndex) {
                if (!poiKeys.insert(KmzWaypointParser::poiKey(poi, poiIndex)).second)
                    return;
                MissionPoiPoint entry;
                entry.latitude = poi.latitude;
                entry.longitude = poi.longitude;
                entry.height = poi.height;
                if (poiIndex) {
                    entry.label = QStringLiteral("POI %1").arg(qint64(*poiIndex) + 1);
                } else {
                    entry.label = QStringLiteral("POI %1").arg(nextPoiNumber);
                    ++nextPoiNumber;
                }
                data.pois.append(entry);
            });
            runningIndex = std::max(runningIndex, index + 1);
        });
        std::stable_sort(data.waypoints.begin(), data.waypoints.end(),
                         [](const MissionWaypointPoint &a, const MissionWaypointPoint &b) { return a.index < b.index; });
        return data;
    });
}

} // namespace quorvix
