#include "services/missions/kmz_waypoint_parser.h"

#include "services/missions/kmz_xml.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace quorvix {

using namespace kmz;

namespace {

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

std::string fixed(double value, int decimals)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

// Equality with a literal, inline: the walk compares the name of every element.
bool nameIs(const char *name, std::string_view literal)
{
    for (const char c : literal) {
        if (*name++ != c)
            return false;
    }
    return *name == '\0';
}

// The local name is exactly "coordinates".
bool isCoordinatesName(const char *qualifiedName)
{
    for (const char *c = qualifiedName; *c; ++c) {
        if (*c == ':')
            return nameIs(c + 1, "coordinates");
    }
    return nameIs(qualifiedName, "coordinates");
}

// Calls fn(longitude text, latitude text) for every route tuple "longitude,latitude[,...]".
template<typename Fn>
void forEachRouteTuple(std::string_view coordinates, Fn &fn)
{
    forEachSpaceSeparatedPiece(coordinates, [&fn](std::string_view piece) {
        const size_t comma = piece.find(',');
        if (comma == std::string_view::npos)
            return;
        const std::string_view rest = piece.substr(comma + 1);
        fn(piece.substr(0, comma), rest.substr(0, rest.find(',')));
    });
}

// One pass over the document: checks the nesting depth and hands every route tuple to
// fn(longitude text, latitude text), placemark by placemark in document order. A placemark's
// tuples are those of its first "coordinates" descendant with a non-empty inner text;
// nested placemarks see the same descendants, so an outer one may share an inner one's.
template<typename Fn>
class RouteTupleWalker final : public pugi::xml_tree_walker {
public:
    explicit RouteTupleWalker(Fn &fn) : m_fn(fn) {}

    bool tooDeep() const { return m_tooDeep; }

    bool for_each(pugi::xml_node &node) override
    {
        // Only elements have names among the nodes the route parse keeps; only they
        // open and close placemarks that matter.
        const char *name = node.name();
        if (*name == '\0')
            return true;
        // depth() counts from 0 for the document's children. A node below the limit
        // has an element at the limit above it, so elements alone are checked.
        const int nodeDepth = depth() + 1;
        if (nodeDepth > kMaxXmlDepth || (nodeDepth == kMaxXmlDepth && node.first_child())) {
            m_tooDeep = true;
            return false;
        }
        while (!m_open.empty() && m_open.back().depth >= nodeDepth) {
            if (!m_open.back().found)
                --m_unfound;
            m_open.pop_back();
        }
        if (nameIs(name, "Placemark")) {
            m_open.push_back({nodeDepth, false});
            ++m_unfound;
        } else if (m_unfound > 0 && isCoordinatesName(name)) {
            takeCoordinates(node);
        }
        return true;
    }

private:
    struct OpenPlacemark {
        int depth = 0;
        bool found = false;
    };

    // Out of line: it is rare, and inlined its frame would cost every call of for_each.
    [[gnu::noinline]] void takeCoordinates(const pugi::xml_node &element)
    {
        // Almost always one text child, read where it stands; otherwise the texts are
        // joined as inner text.
        std::string joined;
        std::string_view text;
        const pugi::xml_node child = element.first_child();
        const pugi::xml_node_type type = child.type();
        // A text node has no children.
        if ((type == pugi::node_pcdata || type == pugi::node_cdata) && child == element.last_child()) {
            text = trimmed(child.value());
        } else {
            joined = innerText(element);
            text = joined;
        }
        if (text.empty())
            return;
        for (OpenPlacemark &placemark : m_open) {
            if (placemark.found)
                continue;
            placemark.found = true;
            forEachRouteTuple(text, m_fn);
        }
        m_unfound = 0;
    }

    Fn &m_fn;
    std::vector<OpenPlacemark> m_open;
    int m_unfound = 0;
    bool m_tooDeep = false;
};

// False when the document nests too deep.
template<typename Fn>
bool walkRouteTuples(const pugi::xml_document &document, Fn &&fn)
{
    RouteTupleWalker<Fn> walker(fn);
    // traverse() is not const; a node handle of the document is.
    pugi::xml_node root = document;
    root.traverse(walker);
    return !walker.tooDeep();
}

} // namespace

std::optional<int> KmzWaypointParser::findWaylinesWpmlFile(const KmzArchive &archive)
{
    for (const KmzArchive::Entry &entry : archive.entries()) {
        if (entry.name.toLower().endsWith(QLatin1String("waylines.wpml")))
            return entry.index;
    }
    return std::nullopt;
}

namespace {

// fromFile: the archive reads its file as entries are read. The route's stored bytes are
// then read into memory before a share of the parse memory is taken: a read from a share
// that stops answering must not hold a share, or every parse of the app waits for it.
WaypointInspection inspectArchive(const std::optional<KmzArchive> &archive, bool fromFile)
{
    if (!archive)
        return {};
    const std::optional<int> route = KmzWaypointParser::findWaylinesWpmlFile(*archive);
    if (!route)
        return {};
    const quint64 declared = archive->entries()[size_t(*route)].size;
    if (declared > kKmzMaxEntryBytes)
        return {false, std::nullopt, KmzOverLimit::entrySize};
    const std::optional<KmzArchive> stored = fromFile ? archive->entryInMemory(*route) : std::nullopt;
    if (fromFile && !stored)
        return {};
    // Held from before the text is inflated until the tree is gone.
    RouteParseReservation reservation(declared);
    // A read failure makes the file not valid; only an empty entry is a valid file
    // without a count.
    std::optional<QByteArray> text = stored ? stored->read(0) : archive->read(*route);
    if (!text)
        return {};
    if (text->isEmpty())
        return {true, std::nullopt};
    // Parsed where it was inflated: the text is needed for nothing else. The terminating
    // zero goes along, so that text after the root element is kept whole.
    const size_t skipped = routeByteOrderMarkLength(text->constData(), size_t(text->size()));
    const qint64 nodes = routeNodeBound(text->constData() + skipped, size_t(text->size()) - skipped);
    if (nodes > kMaxRouteNodes)
        return {false, std::nullopt, KmzOverLimit::nodeCount};
    reservation.settle(quint64(text->size()), nodes);
    pugi::xml_document document;
    if (!document.load_buffer_inplace(text->data() + skipped, size_t(text->size()) + 1 - skipped, kRouteParseOptions,
                                      kRouteEncoding)
        || !completeRouteParse(document))
        return {};
    int count = 0;
    const bool shallow = walkRouteTuples(document, [&count](std::string_view longitude, std::string_view latitude) {
        if (isNumber(longitude) && isNumber(latitude))
            ++count;
    });
    if (!shallow)
        return {};
    return {true, count};
}

} // namespace

WaypointInspection KmzWaypointParser::inspect(const QByteArray &kmzBytes)
{
    return orWhenOutOfMemory(WaypointInspection{}, [&]() -> WaypointInspection {
        if (kmzBytes.isEmpty())
            return {};
        return inspectArchive(KmzArchive::open(kmzBytes), false);
    });
}

WaypointInspection KmzWaypointParser::inspectFile(const QString &path)
{
    return orWhenOutOfMemory(WaypointInspection{}, [&]() -> WaypointInspection {
        return inspectArchive(KmzArchive::openFile(path), true);
    });
}

std::optional<int> KmzWaypointParser::countWaypoints(const QByteArray &kmzBytes)
{
    const WaypointInspection inspection = inspect(kmzBytes);
    return inspection.valid ? inspection.waypointCount : std::nullopt;
}

bool KmzWaypointParser::isPlacemark(const pugi::xml_node &element)
{
    return std::string_view(element.name()) == "Placemark";
}

std::vector<KmzWaypointParser::Waypoint> KmzWaypointParser::parseWaypoints(const pugi::xml_document &document)
{
    std::vector<Waypoint> waypoints;
    walkRouteTuples(document, [&waypoints](std::string_view longitudeText, std::string_view latitudeText) {
        const std::optional<double> longitude = parseNumber(longitudeText);
        const std::optional<double> latitude = parseNumber(latitudeText);
        if (longitude && latitude)
            waypoints.push_back({*longitude, *latitude});
    });
    return waypoints;
}

std::optional<std::vector<KmzWaypointParser::Waypoint>>
KmzWaypointParser::parseWaypointsFromWpml(const QByteArray &wpmlText)
{
    return orWhenOutOfMemory(std::optional<std::vector<Waypoint>>{}, [&]() -> std::optional<std::vector<Waypoint>> {
        const std::unique_ptr<RouteDocument> document = parseRouteDocument(wpmlText);
        if (!document)
            return std::nullopt;
        return parseWaypoints(*document);
    });
}

std::optional<KmzWaypointParser::Poi> KmzWaypointParser::parsePoiLatLonTuple(std::string_view text)
{
    const std::optional<GeoTuple> tuple = parseGeoTuple(text, TupleOrder::latitudeFirst);
    if (!tuple)
        return std::nullopt;
    return Poi{tuple->longitude, tuple->latitude, tuple->height};
}

void KmzWaypointParser::forEachHeadingParamPoi(const pugi::xml_node &param,
                                               const std::function<void(const Poi &, std::optional<int>)> &fn)
{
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
}

std::string KmzWaypointParser::poiKey(const Poi &poi, std::optional<int> poiIndex)
{
    if (poiIndex)
        return "idx:" + std::to_string(*poiIndex);
    return "coord:" + fixed(poi.latitude, 7) + ':' + fixed(poi.longitude, 7) + ':' + fixed(poi.height.value_or(0), 2);
}

std::vector<KmzWaypointParser::Poi> KmzWaypointParser::parsePois(const pugi::xml_document &document)
{
    // Each placemark takes the heading parameters below it in document order and the first
    // of a key wins, so the points are those of every heading parameter below any
    // placemark, in document order: one walk, however deep placemarks nest.
    std::vector<Poi> pois;
    std::unordered_set<std::string> keys;
    std::vector<int> openPlacemarks;
    forEachDescendantNode(document, [&](const pugi::xml_node &node, int depth) {
        if (node.type() != pugi::node_element)
            return;
        while (!openPlacemarks.empty() && openPlacemarks.back() >= depth)
            openPlacemarks.pop_back();
        if (!openPlacemarks.empty() && isHeadingParam(lowerLocalName(node))) {
            forEachHeadingParamPoi(node, [&](const Poi &poi, std::optional<int> poiIndex) {
                if (keys.insert(poiKey(poi, poiIndex)).second)
                    pois.push_back(poi);
            });
        }
        if (isPlacemark(node))
            openPlacemarks.push_back(depth);
    });
    return pois;
}

std::optional<std::vector<KmzWaypointParser::Poi>> KmzWaypointParser::parsePoisFromWpml(const QByteArray &wpmlText)
{
    return orWhenOutOfMemory(std::optional<std::vector<Poi>>{}, [&]() -> std::optional<std::vector<Poi>> {
        const std::unique_ptr<RouteDocument> document = parseRouteDocument(wpmlText);
        if (!document)
            return std::nullopt;
        return parsePois(*document);
    });
}

} // namespace quorvix
