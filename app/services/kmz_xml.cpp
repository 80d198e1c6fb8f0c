/*
 * Provides shared XML and number helpers for the KMZ parsers. Names are compared after stripping
 * any namespace prefix, and element text is gathered from text and CDATA descendants. Numbers must
 * fill the whole trimmed piece, and an out-of-range value is decided as zero or rejected.
 * parseDocument loads a buffer with pugixml and rejects trees nested deeper than kMaxXmlDepth.
 */
#include "services/kmz_xml.h"

#include <charconv>
#include <cmath>

namespace quorvix::kmz {

// Strips everything up to and including the first colon: "wpml:author" becomes "author".
std::string_view localNameOf(std::string_view qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::string_view localName(const pugi::xml_node &node)
{
    return localNameOf(node.name());
}

// Only ASCII A–Z is changed; bytes of multi-byte UTF-8 characters pass through untouched.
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

// Joins text and CDATA nodes from the whole subtree in document order, so text inside nested
// elements is included, and then trims the result.
std::string innerText(const pugi::xml_node &node)
{
    std::string text;
    forEachDescendantNode(node, [&text](const pugi::xml_node &child, int) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    });
    return std::string(trimmed(text));
}

// Always returns at least one part, and empty parts are kept: "1,,2" gives "1", "", "2", and ""
// gives one empty part.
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

// Parts past the third are ignored. A missing or unparseable third part leaves height empty but
// still returns the tuple. The range checks are inclusive, so 90 and -180 pass.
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
    // "+-5" becomes an empty view, which parseNumber then rejects.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return {};
    }
    return text;
}

} // namespace

// The whole trimmed text must be consumed: "1.5x" fails. from_chars also reads "inf" and "nan",
// which the isfinite check rejects.
std::optional<double> parseNumber(std::string_view text)
{
    text = withoutPlusSign(trimmed(text));
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    // from_chars leaves value unusable here, so the text decides the case: "1e-400" becomes 0.0
    // and "-1e-400" becomes -0.0 because the exponent is negative; "1e400" is rejected. Without an
    // exponent, a leading "0" or "." marks underflow.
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

// Fast path: an optional "-", digits, an optional "." and digits, with 1 to 300 digits in all,
// e.g. "12.5". "1e5" or a 400-digit number falls through to parseNumber.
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

// Must be a whole int: "+7" gives 7, while "3.0" and values beyond int's range give none.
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

// Depth is checked by walking the finished tree, so a document is fully loaded before it can be
// rejected for nesting.
bool nestsTooDeep(const pugi::xml_node &root)
{
    bool tooDeep = false;
    forEachDescendantNode(root, [&tooDeep](const pugi::xml_node &, int depth) {
        if (depth > kMaxXmlDepth)
            tooDeep = true;
    });
    return tooDeep;
}

} // namespace

std::optional<pugi::xml_document> parseDocument(const QByteArray &text, pugi::xml_encoding encoding,
                                                unsigned options)
{
    // The document is built in place inside the optional, so the loaded tree is returned without
    // copying.
    std::optional<pugi::xml_document> document(std::in_place);
    const pugi::xml_parse_result result = document->load_buffer(text.constData(), size_t(text.size()), options,
                                                                encoding);
    if (!result || nestsTooDeep(*document))
        return std::nullopt;
    return document;
}

std::optional<pugi::xml_document> parseRouteDocument(const QByteArray &text)
{
    return parseDocument(text, kRouteEncoding, kRouteParseOptions);
}

} // namespace quorvix::kmz
