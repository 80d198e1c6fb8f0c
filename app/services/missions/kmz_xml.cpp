/*
 * Helpers shared by the route readers: local names, inner text, coordinate tuples and number
 * parsing, a check that completes pugixml's parse into a well-formedness test, and a process-wide
 * memory budget for route parses. A parse first reserves the worst cost for its text size,
 * possibly waiting for other parses to release theirs. It then counts nodes with routeNodeBound,
 * settles the reservation down to that cost, and parses. completeRouteParse runs after pugixml and
 * rewrites text references in place, so every later reader sees decoded text. The reservation
 * gives back what it holds when destroyed.
 */
#include "services/missions/kmz_xml.h"

#include "services/missions/kmz_archive.h"

#include <QMutex>
#include <QWaitCondition>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorvix::kmz {

// The text after the first colon, so "wpml:author" gives "author"; a name without a colon is
// returned whole.
std::string_view localNameOf(std::string_view qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::string_view localName(const pugi::xml_node &node)
{
    return localNameOf(node.name());
}

// Only the bytes A to Z change; bytes of non-ASCII UTF-8 pass through, so the lower-cased names
// compare equal only to ASCII literals.
std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

std::string lowerLocalName(const pugi::xml_node &node)
{
    return asciiLower(localName(node));
}

// Text and CDATA of all descendants are joined in document order and then trimmed as a whole, so
// "<a> 1,<b>2</b> </a>" gives "1,2".
std::string innerText(const pugi::xml_node &node)
{
    std::string text;
    forEachDescendantNode(node, [&text](const pugi::xml_node &child, int) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    });
    return std::string(trimmed(text));
}

// Always yields at least one part: empty text gives one empty part, "a,,b" gives "a", "" and "b",
// and a trailing separator gives an empty last part.
std::vector<std::string_view> splitAt(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The range check runs after the two numbers are ordered. "45,100" passes latitude first but fails
// longitude first, as latitude 100. A third part that is no number leaves the height empty instead
// of failing the tuple; parts after the third are ignored.
std::optional<GeoTuple> parseGeoTuple(std::string_view text, TupleOrder order)
{
    const std::vector<std::string_view> parts = splitAt(text, ',');
    if (parts.size() < 2)
        return std::nullopt;
    const std::optional<double> first = parseNumber(parts[0]);
    const std::optional<double> second = parseNumber(parts[1]);
    if (!first || !second)
        return std::nullopt;
    GeoTuple tuple;
    tuple.latitude = order == TupleOrder::latitudeFirst ? *first : *second;
    tuple.longitude = order == TupleOrder::latitudeFirst ? *second : *first;
    if (tuple.latitude < -90 || tuple.latitude > 90 || tuple.longitude < -180 || tuple.longitude > 180)
        return std::nullopt;
    if (parts.size() >= 3)
        tuple.height = parseNumber(parts[2]);
    return tuple;
}

namespace {

// from_chars takes no "+"; one leading "+" is allowed, but not before a "-".
std::string_view withoutPlusSign(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // The empty result makes every caller reject "+-5", since each treats empty text as no
        // number.
        if (!text.empty() && text.front() == '-')
            return {};
    }
    return text;
}

} // namespace

// from_chars must consume the whole text, so "12abc" fails; "inf" and "nan" parse but are rejected
// by the isfinite check below.
std::optional<double> parseNumber(std::string_view text)
{
    text = withoutPlusSign(trimmed(text));
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    // "1e-400" and "-1e-400" give 0.0 and -0.0, while "1e400" fails. Without an exponent, a value
    // can only underflow when its digits start with "0" or ".".
    if (error == std::errc::result_out_of_range) {
        // Too small to represent is zero, as everywhere else; too large is no number.
        const size_t exponent = text.find_first_of("eE");
        const bool negative = text.front() == '-';
        const std::string_view digits = negative ? text.substr(1) : text;
        const bool underflow = exponent != std::string_view::npos
            ? exponent + 1 < text.size() && text[exponent + 1] == '-'
            : digits.front() == '0' || digits.front() == '.';
        if (!underflow)
            return std::nullopt;
        return negative ? -0.0 : 0.0;
    }
    if (error != std::errc() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A fast path that validates a plain decimal without building its value. "12.5" has three digits
// and is accepted at once. "1e5" stops at the "e" and goes to parseNumber, as do "-" and "." with
// no digits.
bool isNumber(std::string_view text)
{
    const std::string_view number = withoutPlusSign(trimmed(text));
    size_t i = 0;
    size_t digits = 0;
    auto skipDigits = [&]() {
        while (i < number.size() && number[i] >= '0' && number[i] <= '9') {
            ++i;
            ++digits;
        }
    };
    if (i < number.size() && number[i] == '-')
        ++i;
    skipDigits();
    if (i < number.size() && number[i] == '.') {
        ++i;
        skipDigits();
    }
    // Without an exponent and with at most 300 digits the value is finite and
    // representable; anything else takes the full parse.
    if (i == number.size() && digits > 0 && digits <= 300)
        return true;
    return parseNumber(text).has_value();
}

// Values outside int fail through the error code, and "7.0" fails because the "." is left
// unconsumed; one leading "+" is accepted.
std::optional<int> parseInteger(std::string_view text)
{
    text = withoutPlusSign(trimmed(text));
    if (text.empty())
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

namespace {

// Surrogates and U+FFFE and U+FFFF are excluded, so "&#xD800;" is not a valid reference.
bool isXmlCharacter(quint32 code)
{
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
        || (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Callers pass only code points that isXmlCharacter accepted, so the four-byte branch covers
// everything above 0xFFFF. For example, 0xE9 is written as the bytes C3 A9.
void appendUtf8(std::string &out, quint32 code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The character a reference's name ("lt", "#65", "#x41") stands for.
std::optional<quint32> referencedCharacter(std::string_view name)
{
    static constexpr std::pair<std::string_view, char> predefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto &[entity, character] : predefined) {
        if (name == entity)
            return quint32(character);
    }
    // Only the five predefined names and numeric references are known, so "&nbsp;" fails. A
    // lower-case "x" marks hex: "#x41" gives 65, while "#X41" fails as decimal.
    if (name.size() < 2 || name[0] != '#')
        return std::nullopt;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty())
        return std::nullopt;
    quint32 code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    if (error != std::errc() || end != digits.data() + digits.size() || !isXmlCharacter(code))
        return std::nullopt;
    return code;
}

// Decodes every reference of the text into `decoded` (when given); false when one is
// not well-formed.
bool decodeReferences(std::string_view text, std::string *decoded)
{
    // done is the end of the last reference handled; the text between references is copied
    // unchanged, so "a&lt;b" becomes "a<b". A "&" with no ";" after it fails the whole text.
    size_t done = 0;
    for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', done)) {
        const size_t semicolon = text.find(';', amp + 1);
        if (semicolon == std::string_view::npos)
            return false;
        const std::optional<quint32> code = referencedCharacter(text.substr(amp + 1, semicolon - amp - 1));
        if (!code)
            return false;
        if (decoded) {
            decoded->append(text.substr(done, amp - done));
            appendUtf8(*decoded, *code);
        }
        done = semicolon + 1;
    }
    if (decoded)
        decoded->append(text.substr(done));
    return true;
}

// Values are only checked, not decoded, since no buffer is passed.
bool hasWellFormedAttributes(const pugi::xml_node &element)
{
    std::vector<std::string_view> names;
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        const std::string_view value = attribute.value();
        if (value.find('<') != std::string_view::npos)
            return false;
        if (value.find('&') != std::string_view::npos && !decodeReferences(value, nullptr))
            return false;
        names.emplace_back(attribute.name());
    }
    if (names.size() < 2)
        return true;
    // Sorting makes equal names adjacent, so adjacent_find finds any duplicate attribute.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

bool isXmlWhiteSpace(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

} // namespace

// At the top level there must be exactly one element, with nothing but white-space text around it;
// any other top-level node fails.
bool completeRouteParse(pugi::xml_document &document)
{
    int roots = 0;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element)
            ++roots;
        else if (node.type() != pugi::node_pcdata || !isXmlWhiteSpace(node.value()))
            return false;
    }
    if (roots != 1)
        return false;
    bool wellFormed = true;
    std::string decoded;
    forEachDescendantNode(document, [&](const pugi::xml_node &node, int depth) {
        // After the first failure the remaining nodes are skipped; the walk itself still runs to
        // its end.
        if (!wellFormed)
            return;
        if (depth > kMaxXmlDepth) {
            wellFormed = false;
        } else if (node.type() == pugi::node_element) {
            if (node.first_attribute())
                wellFormed = hasWellFormedAttributes(node);
        } else if (node.type() == pugi::node_pcdata) {
            const std::string_view text = node.value();
            if (text.find('&') == std::string_view::npos)
                return;
            decoded.clear();
            wellFormed = decodeReferences(text, &decoded);
            // The decoded text replaces the node's value. A failed set_value is reported as
            // std::bad_alloc, not as a malformed document.
            pugi::xml_node writable = node;
            if (wellFormed && !writable.set_value(decoded.c_str()))
                throw std::bad_alloc();
        }
    });
    return wellFormed;
}

// Each "<" counts two nodes, for an element and a text node beside it, and each "=" counts one
// attribute; the starting 1 is the document. For "<a x='1'>t</a>" the bound is 1 + 2 + 2 + 1 = 6,
// while pugixml builds four nodes.
qint64 routeNodeBound(const char *text, size_t size)
{
    qint64 bound = 1;
    for (const char *c = text, *end = text + size; c != end; ++c)
        bound += *c == '<' ? 2 : *c == '=' ? 1 : 0;
    return bound;
}

namespace {

// pugixml's node is eight pointers, an attribute five; both are counted as a node.
constexpr quint64 kBytesPerNode = 8 * sizeof(void *);

// The most nodes a text of this size can build: a node takes two bytes at the least, as
// in unclosed "<a>x", which pugixml builds whole before it reports the missing ends.
qint64 worstNodesOf(quint64 textBytes)
{
    // For example, a text of 1000 bytes may build at most 501 nodes, further capped at
    // kMaxRouteNodes.
    return qint64(std::min<quint64>(quint64(kMaxRouteNodes), textBytes / 2 + 1));
}

// Bytes held by all live reservations in the process, guarded by the mutex; released wakes the
// constructors that are waiting for room.
struct ReservationPool {
    QMutex mutex;
    QWaitCondition released;
    quint64 held = 0;
};

ReservationPool &reservationPool()
{
    static ReservationPool pool;
    return pool;
}

} // namespace

// For 1000 bytes and 100 nodes with 8-byte pointers, the cost is 3000 + 100 × 64 = 9400. A
// negative node count counts as zero.
quint64 RouteParseReservation::costOf(quint64 textBytes, qint64 nodes)
{
    // The text as inflated, and pugixml's copy of it in UTF-8 (up to two bytes a character).
    return textBytes * 3 + quint64(std::max<qint64>(nodes, 0)) * kBytesPerNode;
}

quint64 RouteParseReservation::total()
{
    // One parse of the largest text the readers take, at the node budget.
    static const quint64 whole = costOf(kKmzMaxEntryBytes, kMaxRouteNodes);
    return whole;
}

quint64 RouteParseReservation::heldForTests()
{
    ReservationPool &pool = reservationPool();
    const QMutexLocker lock(&pool.mutex);
    return pool.held;
}

RouteParseReservation::RouteParseReservation(quint64 textBytes)
{
    // The request is capped at total(), so any request fits once the pool is empty; without the
    // cap, a large text would wait forever.
    const quint64 want = std::min(total(), costOf(textBytes, worstNodesOf(textBytes)));
    ReservationPool &pool = reservationPool();
    QMutexLocker lock(&pool.mutex);
    while (pool.held + want > total())
        pool.released.wait(&pool.mutex);
    pool.held += want;
    m_held = want;
}

RouteParseReservation::~RouteParseReservation()
{
    // Settling to a cost of zero returns everything still held to the pool.
    settle(0, 0);
}

// Settling can only lower the amount held: a cost above m_held keeps m_held. The waiters are woken
// after the lock is released, and each rechecks its own condition.
void RouteParseReservation::settle(quint64 textBytes, qint64 nodes)
{
    const quint64 keep = std::min(m_held, costOf(textBytes, nodes));
    if (keep == m_held)
        return;
    ReservationPool &pool = reservationPool();
    {
        const QMutexLocker lock(&pool.mutex);
        pool.held -= m_held - keep;
    }
    m_held = keep;
    pool.released.wakeAll();
}

// The byte-order mark is skipped for counting and parsing, but the reservation is sized on the
// whole text. The flag is written before the budget check, so it stays false on every other
// failure. load_buffer parses a copy, so the caller's text is left unchanged.
std::unique_ptr<RouteDocument> parseRouteDocument(const QByteArray &text, bool *overNodeBudget)
{
    const size_t skipped = routeByteOrderMarkLength(text.constData(), size_t(text.size()));
    auto document = std::make_unique<RouteDocument>(quint64(text.size()));
    const qint64 nodes = routeNodeBound(text.constData() + skipped, size_t(text.size()) - skipped);
    if (overNodeBudget)
        *overNodeBudget = nodes > kMaxRouteNodes;
    if (nodes > kMaxRouteNodes)
        return nullptr;
    document->settle(quint64(text.size()), nodes);
    const pugi::xml_parse_result result = document->load_buffer(text.constData() + skipped, size_t(text.size()) - skipped,
                                                                kRouteParseOptions, kRouteEncoding);
    if (!result || !completeRouteParse(*document))
        return nullptr;
    return document;
}

} // namespace quorvix::kmz
