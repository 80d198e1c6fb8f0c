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

std::optional<MissionDetailsData> KmzMissionDetailsParser::parse(const QByteArray &kmzBytes, KmzOverLimit *overLimit)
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
        if (archive->entries()[size_t(*route)].size > kKmzMaxEntryBytes) {
            if (overLimit)
                *overLimit = KmzOverLimit::entrySize;
            return std::nullopt;
        }
        const std::optional<QByteArray> text = readArchiveFileAsString(*archive, *route);
        if (!text)
            return std::nullopt;
        return parseWpmlXml(*text, overLimit);
    });
}

std::optional<MissionGeoPoint> KmzMissionDetailsParser::parseCoordinateTuple(std::string_view text)
{
    const std::optional<GeoTuple> tuple = parseGeoTuple(text, TupleOrder::longitudeFirst);
    if (!tuple)
        return std::nullopt;
    return MissionGeoPoint{tuple->latitude, tuple->longitude, tuple->height};
}

std::optional<MissionGeoPoint> KmzMissionDetailsParser::primaryPointOf(const pugi::xml_node &coordinates)
{
    const std::string text = innerText(coordinates);
    if (text.empty())
        return std::nullopt;
    // The inner text is trimmed, so the first tuple runs to the first white space.
    const std::string_view view(text);
    size_t end = 0;
    while (end < view.size() && !isXmlSpace(view[end]))
        ++end;
    return parseCoordinateTuple(view.substr(0, end));
}

bool KmzMissionDetailsParser::isWaypointIndexName(std::string_view name)
{
    return name.find("waypointindex") != std::string_view::npos || name == "index";
}

bool KmzMissionDetailsParser::isAltitudeName(std::string_view name)
{
    return name == "executeheight" || name == "waypointheight" || name == "ellipsoidheight" || name == "height"
        || name == "heightinmeter";
}

namespace {

// What one placemark takes from its descendants: the first value of each kind, and its
// heading points as a range of the walk's list.
struct PlacemarkFinds {
    std::optional<MissionGeoPoint> point;
    std::optional<int> index;
    std::optional<double> altitude;
    size_t firstRef = 0;
    size_t endRef = 0;
};

struct HeadingRef {
    KmzWaypointParser::Poi poi;
    std::optional<int> poiIndex;
};

// One walk over the document for every placemark at once. An element below nested
// placemarks counts for each of them; the placemarks still waiting for a value of a kind
// are always the innermost open ones (a value goes to all that wait), so each value is
// handed out once per placemark, and each heading point is kept once, in a range that
// every placemark around it shares.
class PlacemarkWalk {
public:
    std::vector<PlacemarkFinds> finds; // in document order of the placemarks
    std::vector<HeadingRef> refs;      // in document order

    void visit(const pugi::xml_node &element, int depth)
    {
        while (!m_open.empty() && m_open.back().depth >= depth)
            close();
        if (!m_open.empty()) {
            const std::string name = lowerLocalName(element);
            if (m_waitingPoint < m_open.size() && localName(element) == "coordinates") {
                if (const std::optional<MissionGeoPoint> point = KmzMissionDetailsParser::primaryPointOf(element))
                    hand(m_waitingPoint, [&](PlacemarkFinds &f) { f.point = point; });
            }
            if (m_waitingIndex < m_open.size() && KmzMissionDetailsParser::isWaypointIndexName(name)) {
                if (const std::optional<int> index = parseInteger(innerText(element)))
                    hand(m_waitingIndex, [&](PlacemarkFinds &f) { f.index = index; });
            }
            if (m_waitingAltitude < m_open.size() && KmzMissionDetailsParser::isAltitudeName(name)) {
                if (const std::optional<double> altitude = parseNumber(innerText(element)))
                    hand(m_waitingAltitude, [&](PlacemarkFinds &f) { f.altitude = altitude; });
            }
            if (KmzWaypointParser::isHeadingParam(name)) {
                KmzWaypointParser::forEachHeadingParamPoi(
                    element, [this](const KmzWaypointParser::Poi &poi, std::optional<int> poiIndex) {
                        refs.push_back({poi, poiIndex});
                    });
            }
        }
        if (KmzWaypointParser::isPlacemark(element)) {
            m_open.push_back({depth, finds.size()});
            finds.push_back({});
            finds.back().firstRef = refs.size();
        }
    }

    void finish()
    {
        while (!m_open.empty())
            close();
    }

private:
    struct Open {
        int depth = 0;
        size_t find = 0;
    };

    template<typename Set>
    void hand(size_t &waiting, Set &&set)
    {
        for (size_t i = waiting; i < m_open.size(); ++i)
            set(finds[m_open[i].find]);
        waiting = m_open.size();
    }

    void close()
    {
        finds[m_open.back().find].endRef = refs.size();
        m_open.pop_back();
        m_waitingPoint = std::min(m_waitingPoint, m_open.size());
        m_waitingIndex = std::min(m_waitingIndex, m_open.size());
        m_waitingAltitude = std::min(m_waitingAltitude, m_open.size());
    }

    std::vector<Open> m_open;
    // The first open placemark (from the outside) still without a value of the kind.
    size_t m_waitingPoint = 0;
    size_t m_waitingIndex = 0;
    size_t m_waitingAltitude = 0;
};

} // namespace

std::optional<MissionDetailsData> KmzMissionDetailsParser::parseWpmlXml(const QByteArray &wpmlText,
                                                                        KmzOverLimit *overLimit)
{
    return orWhenOutOfMemory(std::optional<MissionDetailsData>{}, [&]() -> std::optional<MissionDetailsData> {
        if (trimmed(std::string_view(wpmlText.constData(), size_t(wpmlText.size()))).empty())
            return std::nullopt;
        bool overNodeBudget = false;
        const std::unique_ptr<RouteDocument> document = parseRouteDocument(wpmlText, &overNodeBudget);
        if (overNodeBudget && overLimit)
            *overLimit = KmzOverLimit::nodeCount;
        if (!document)
            return std::nullopt;

        PlacemarkWalk walk;
        forEachDescendantNode(*document, [&walk](const pugi::xml_node &node, int depth) {
            if (node.type() == pugi::node_element)
                walk.visit(node, depth);
        });
        walk.finish();

        MissionDetailsData data;
        // 64 bits: an index at the top of int's range must not overflow "index + 1".
        qint64 runningIndex = 1;
        qint64 nextPoiNumber = 1;
        std::unordered_set<std::string> poiKeys;
        // Placemarks come in document order and their ranges nest or follow one another, so
        // the points before the furthest end taken so far were all offered already.
        size_t refsTaken = 0;
        for (const PlacemarkFinds &placemark : walk.finds) {
            if (!placemark.point)
                continue;
            // Running numbers past int's range cannot come from a real file (they need
            // 2^31 placemarks); clamp rather than wrap.
            const qint64 index = placemark.index.value_or(int(std::min<qint64>(runningIndex, INT_MAX)));
            MissionWaypointPoint waypoint;
            waypoint.latitude = placemark.point->latitude;
            waypoint.longitude = placemark.point->longitude;
            waypoint.height = placemark.altitude ? placemark.altitude : placemark.point->height;
            waypoint.index = int(index);
            data.waypoints.append(waypoint);

            for (size_t r = std::max(placemark.firstRef, refsTaken); r < placemark.endRef; ++r) {
                const HeadingRef &ref = walk.refs[r];
                if (!poiKeys.insert(KmzWaypointParser::poiKey(ref.poi, ref.poiIndex)).second)
                    continue;
                MissionPoiPoint entry;
                entry.latitude = ref.poi.latitude;
                entry.longitude = ref.poi.longitude;
                entry.height = ref.poi.height;
                if (ref.poiIndex) {
                    entry.label = QStringLiteral("POI %1").arg(qint64(*ref.poiIndex) + 1);
                } else {
                    entry.label = QStringLiteral("POI %1").arg(nextPoiNumber);
                    ++nextPoiNumber;
                }
                data.pois.append(entry);
            }
            refsTaken = std::max(refsTaken, placemark.endRef);
            runningIndex = std::max(runningIndex, index + 1);
        }
        std::stable_sort(data.waypoints.begin(), data.waypoints.end(),
                         [](const MissionWaypointPoint &a, const MissionWaypointPoint &b) { return a.index < b.index; });
        return data;
    });
}

} // namespace quorvix
