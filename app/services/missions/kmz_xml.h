#pragma once

// Small helpers shared by the KMZ readers and the rewriter: element names, inner text,
// document-order walks over pugixml trees, and the number rules of mission files.

#include <QByteArray>

#include <pugixml.hpp>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvix::kmz {

// ASCII white space: blank, TAB, LF, VT, FF, CR. Inline: the route readers call them
// for every character of every coordinates text.
inline bool isXmlSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isXmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// The part of a qualified name after its first ":" (the whole name without one).
std::string_view localNameOf(std::string_view qualifiedName);
std::string_view localName(const pugi::xml_node &node);
// The local name in ASCII lower case.
std::string lowerLocalName(const pugi::xml_node &node);
std::string asciiLower(std::string_view text);

// All text and CDATA below the node, joined in document order, then trimmed.
std::string innerText(const pugi::xml_node &node);

// Calls fn(node, depth) for every node below root (root itself excluded, its children
// at depth 1), in document order. Iterative, so a deeply nested document cannot exhaust
// the stack.
template<typename Fn>
void forEachDescendantNode(const pugi::xml_node &root, Fn &&fn)
{
    int depth = 1;
    pugi::xml_node node = root.first_child();
    while (node) {
        fn(node, depth);
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        while (node && node != root && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (!node || node == root)
            break;
        node = node.next_sibling();
    }
}

// Splits at every separator; empty pieces are kept.
std::vector<std::string_view> splitAt(std::string_view text, char separator);

// A coordinate tuple of two or three numbers; the first two must be numbers, the
// latitude within [-90, 90] and the longitude within [-180, 180].
struct GeoTuple {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> height;
};
enum class TupleOrder { longitudeFirst, latitudeFirst };
std::optional<GeoTuple> parseGeoTuple(std::string_view text, TupleOrder order);

// The whole trimmed text must be a finite decimal number (an optional sign, digits, a
// fraction and an exponent). "nan", "inf" and values that overflow a double count as
// no number.
std::optional<double> parseNumber(std::string_view text);
// parseNumber(text).has_value(), without the conversion for a plain decimal.
bool isNumber(std::string_view text);
// The whole trimmed text must be a base-10 integer within the range of int.
std::optional<int> parseInteger(std::string_view text);

// Elements nested deeper than this make a document malformed. Mission files nest a few
// levels; the limit keeps the per-placemark walks linear in practice.
inline constexpr int kMaxXmlDepth = 128;

// The route readers' parse options and encoding: ISO 8859-1 (one character per byte);
// white-space-only text kept so that inner texts join exactly; comments not parsed so
// that they never count as text. References are left in the text and text beside the
// root element is kept, so that completeRouteParse can check them.
inline constexpr unsigned kRouteParseOptions =
    (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata | pugi::parse_fragment;
inline constexpr pugi::xml_encoding kRouteEncoding = pugi::encoding_latin1;

// The route text without a leading UTF-8 byte-order mark, which the ISO 8859-1 reading
// would take for text before the root element.
inline size_t routeByteOrderMarkLength(const char *text, size_t size)
{
    return size >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF' ? 3 : 0;
}

// What pugixml leaves unchecked of well-formedness, after a parse with kRouteParseOptions:
// exactly one root element, with nothing but white space beside it; no attribute twice on
// an element, and no "<" in an attribute value; every "&" opens a character reference to
// an XML character or one of the five predefined entities (pugixml expands no entity a
// document type declares, so a reference to one is refused as well). The references in
// text are decoded here. False also for nesting deeper than kMaxXmlDepth.
bool completeRouteParse(pugi::xml_document &document);

// The most nodes a route parse may build. Routes as planners write them build one node for
// every 12 to 16 bytes (a surveyed waypoint with its heights, speed, heading and turn
// parameters is about 1 KB and 66 nodes), so the largest real route within the entry cap,
// some 65,000 waypoints, builds 4.2 to 5.6 million. 8 million leaves 40% over the densest of
// them and keeps one tree near half a gigabyte, where "<a/>" lines under the same cap would
// build 27 million.
inline constexpr qint64 kMaxRouteNodes = 8'000'000;

// An upper bound of the nodes and attributes the route parse builds from the text: every
// element, comment or instruction starts at a "<" and is followed by at most one text
// node, and every attribute has its "=". One linear pass, nothing allocated.
qint64 routeNodeBound(const char *text, size_t size);

// The memory that route parses running at once may hold, shared by every thread. A parse
// reserves the most its text can cost before inflating or building anything, waits while
// others hold too much, and lowers its share to its real cost once the text is known. One
// parse alone always fits, so none waits forever.
class RouteParseReservation {
public:
    explicit RouteParseReservation(quint64 textBytes);
    ~RouteParseReservation();
    RouteParseReservation(const RouteParseReservation &) = delete;
    RouteParseReservation &operator=(const RouteParseReservation &) = delete;

    // Lowers the share to what a text of that size with that many nodes costs.
    void settle(quint64 textBytes, qint64 nodes);

    // The cost of a parse: its text, the parser's converted copy, and the nodes.
    static quint64 costOf(quint64 textBytes, qint64 nodes);
    // What every parse holds at once at most.
    static quint64 total();
    // Held now by running parses (tests).
    static quint64 heldForTests();

private:
    quint64 m_held = 0;
};

// A parsed route that holds its share of the parse memory until it is gone (the base
// classes go in reverse order: the tree first).
class RouteDocument : private RouteParseReservation, public pugi::xml_document {
public:
    explicit RouteDocument(quint64 textBytes) : RouteParseReservation(textBytes) {}
    using RouteParseReservation::settle;
};

// The route readers' parse: absent when the text is not well-formed, nests too deep, or
// would build more than kMaxRouteNodes nodes (refused before anything is built;
// *overNodeBudget then says so).
std::unique_ptr<RouteDocument> parseRouteDocument(const QByteArray &text, bool *overNodeBudget = nullptr);

// The readers never throw: an allocation failure while reading gives the fallback
// ("not valid").
template<typename Fn, typename Result>
Result orWhenOutOfMemory(Result fallback, Fn &&fn)
{
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        return fallback;
    }
}

} // namespace quorvix::kmz
