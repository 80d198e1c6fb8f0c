/*
 * Data-driven tests for the KMZ readers. inspect and countWaypoints take whole archives,
 * parseWaypointsFromWpml and parsePoisFromWpml take a route document built with KmzBuilder, and
 * the kmz number helpers take raw text. Each test slot has a _data slot that fills a table, and
 * QtTest runs the slot once per row, fetching each column by the name given to addColumn. Results
 * are joined into one string per row, so a single QCOMPARE checks count, order and values
 * together.
 */
#include "services/missions/kmz_waypoint_parser.h"
#include "services/missions/kmz_xml.h"
#include "support/kmz_builder.h"

#include <QtTest>

using namespace quorvix;
using quorvix::test::KmzBuilder;

using OptInt = std::optional<int>;
// Registers std::optional<int> with Qt's meta-type system so it can be a table column and a QFETCH
// target. An empty OptInt stands for "no count".
Q_DECLARE_METATYPE(OptInt)

class TestKmzWaypointParser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void inspect_data();
    void inspect();
    void countsTuples_data();
    void countsTuples();
    void pointsOfInterest_data();
    void pointsOfInterest();
    void numbers_data();
    void numbers();
};

// Rows pair an archive with the valid flag and waypoint count expected from inspect. The rows
// separate "invalid" from "valid but uncountable" from "valid with zero".
void TestKmzWaypointParser::inspect_data()
{
    QTest::addColumn<QByteArray>("kmz");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<OptInt>("count");
    // Three one-tuple placemarks, reused by several rows that should all count 3.
    const QByteArray three = KmzBuilder::waylines(KmzBuilder::placemark("8.1,47.1") + KmzBuilder::placemark("8.2,47.2")
                                                  + KmzBuilder::placemark("8.3,47.3"));
    QTest::newRow("empty bytes") << QByteArray() << false << OptInt();
    QTest::newRow("mission") << KmzBuilder::mission(three) << true << OptInt(3);
    // Finding the route entry ignores letter case and folder: an upper-case name under an extra
    // folder still yields 3.
    QTest::newRow("route in capitals in a sub-folder")
        << KmzBuilder().add(QStringLiteral("Mission/WPMZ/WAYLINES.WPML"), three).build() << true << OptInt(3);
    QTest::newRow("template only")
        << KmzBuilder().add(QStringLiteral("wpmz/template.kml"), KmzBuilder::templateWithAuthor("x")).build() << false
        << OptInt();
    // A route entry that exists but holds no bytes keeps the archive valid, yet gives no count.
    // Compare "no placemark" below, which is a parsed route with zero placemarks and counts 0.
    QTest::newRow("zero-byte route") << KmzBuilder().add(QStringLiteral("wpmz/waylines.wpml"), {}).build() << true
                                     << OptInt();
    QTest::newRow("mismatched tags")
        << KmzBuilder::mission("<kml><Document><Placemark></Document></kml>") << false << OptInt();
    QTest::newRow("no placemark") << KmzBuilder::mission(KmzBuilder::waylines({})) << true << OptInt(0);
    QTest::newRow("not a zip") << QByteArray("PK\x03\x04 garbage") << false << OptInt();
    // Archive order decides: the first route entry is read even though a later one sits under
    // wpmz/. The result is 1, not the later entry's 3.
    QTest::newRow("first route entry wins")
        << KmzBuilder()
               .add(QStringLiteral("old/oldwaylines.wpml"), KmzBuilder::waylines(KmzBuilder::placemark("1,2")))
               .add(QStringLiteral("wpmz/waylines.wpml"), three)
               .build()
        << true << OptInt(1);
    // Nodes nest at most 128 deep: n elements around a text put the text at depth n + 1.
    auto nested = [](int depth, const QByteArray &inner) {
        // Wraps inner in depth copies of <a>…</a> and stores the result as the route entry. A
        // depth of 127 therefore puts a text node at 128.
        return KmzBuilder::mission(QByteArray("<a>").repeated(depth) + inner + QByteArray("</a>").repeated(depth));
    };
    // 127 wrappers put the text exactly at the limit, so the archive stays valid. It counts 0
    // because there is no Placemark.
    QTest::newRow("text at depth 128") << nested(127, "x") << true << OptInt(0);
    // One more wrapper puts the text at 129, past the limit, so the whole archive becomes invalid
    // rather than being truncated.
    QTest::newRow("text at depth 129") << nested(128, "x") << false << OptInt();
    // 128 wrappers around nothing create no text node, so nothing goes past depth 128.
    QTest::newRow("empty element at depth 128") << nested(128, {}) << true << OptInt(0);
    // A byte-order mark before the XML and a multi-byte UTF-8 comment inside it must not disturb
    // parsing. One placemark is still counted.
    QTest::newRow("UTF-8 BOM and non-ASCII comment")
        << KmzBuilder::mission("\xEF\xBB\xBF" + KmzBuilder::waylines("<!-- Zürich → Genève -->"
                                                                      + KmzBuilder::placemark("8.1,47.1")))
        << true << OptInt(1);
}

void TestKmzWaypointParser::inspect()
{
    QFETCH(QByteArray, kmz);
    QFETCH(bool, valid);
    QFETCH(OptInt, count);
    const WaypointInspection inspection = KmzWaypointParser::inspect(kmz);
    QCOMPARE(inspection.valid, valid);
    QCOMPARE(inspection.waypointCount, count);
    // countWaypoints must equal inspect's count for valid archives. For every invalid row it must
    // be empty, even where inspect might report something.
    QCOMPARE(KmzWaypointParser::countWaypoints(kmz), valid ? count : OptInt());
}

// Rows give the placemark XML and the waypoints expected from it, written as lon,lat pairs.
void TestKmzWaypointParser::countsTuples_data()
{
    QTest::addColumn<QByteArray>("placemarks");
    QTest::addColumn<QString>("expected"); // "lon,lat" pairs joined by ";"
    // A third value (height) is dropped. Blanks around the text are not part of any tuple.
    QTest::newRow("one tuple with height and blanks") << KmzBuilder::placemark("  8.1,47.1,120  ") << "8.1,47.1";
    QTest::newRow("three tuples on lines")
        << KmzBuilder::placemark("8.1,47.1,0\n 8.2,47.2,0\n\t8.3,47.3") << "8.1,47.1;8.2,47.2;8.3,47.3";
    // Tuples split on whitespace, which gives "8.1", "x,47" and "8.2,47.2". A lone number and a
    // tuple with a non-number part are each skipped.
    QTest::newRow("lone number and bad first part") << KmzBuilder::placemark("8.1 x,47 8.2,47.2") << "8.2,47.2";
    // Waypoint longitudes are not range-checked, unlike the points of interest further down.
    QTest::newRow("no range check") << KmzBuilder::placemark("200,47.1") << "200,47.1";
    // Only an unprefixed Placemark element starts a waypoint, so the kml:Placemark adds nothing.
    QTest::newRow("prefixed placemark ignored")
        << QByteArray("<kml:Placemark><coordinates>1,2</coordinates></kml:Placemark>") + KmzBuilder::placemark("3,4")
        << "3,4";
    // Inside one placemark, the upper-case Coordinates is ignored and the empty coordinates gives
    // nothing. The prefixed kml:coordinates is read, and the later 5,6 element adds nothing.
    QTest::newRow("capitalised Coordinates ignored")
        << QByteArray("<Placemark><Coordinates>1,2</Coordinates><coordinates></coordinates><kml:coordinates>3,4"
                      "</kml:coordinates><coordinates>5,6</coordinates></Placemark>")
        << "3,4";
    // Text pieces are concatenated with no separator added. "8.5," + "47.3 " + "9.1," + "46.2" + "
    // " + "7,45" gives "8.5,47.3 9.1,46.2 7,45", so <b/> between "9.1," and "46.2" still joins
    // them.
    QTest::newRow("text joined around comment, CDATA and elements")
        << QByteArray("<Placemark><coordinates>8.5,<!--x-->47.3 <![CDATA[9.1,]]><b/>46.2<i/> <i/>7,45</coordinates>"
                      "</Placemark>")
        << "8.5,47.3;9.1,46.2;7,45";
    // Character references are decoded before the number is parsed: &#46; becomes the decimal
    // point.
    QTest::newRow("entities decoded") << KmzBuilder::placemark("8&#46;5,47.3") << "8.5,47.3";
    // A placemark nested in another is read as well, in document order after the outer one.
    QTest::newRow("nested placemarks both counted")
        << QByteArray("<Placemark><coordinates>1,2</coordinates><Placemark><coordinates>3,4</coordinates></Placemark>"
                      "</Placemark>")
        << "1,2;3,4";
    // Traced: nan, inf and -inf are each skipped, 1e400 overflows and is skipped, 8,1e-400
    // underflows to 0 and is kept as "8,0", 8.1,47.1 is kept, and hex 0x10 is rejected.
    QTest::newRow("non-finite numbers skipped")
        << KmzBuilder::placemark("nan,47 inf,47 8,-inf 1e400,47 8,1e-400 8.1,47.1 0x10,5") << "8,0;8.1,47.1";
}

void TestKmzWaypointParser::countsTuples()
{
    QFETCH(QByteArray, placemarks);
    QFETCH(QString, expected);
    const auto waypoints = KmzWaypointParser::parseWaypointsFromWpml(KmzBuilder::waylines(placemarks));
    // Every row here is a well-formed route, so a parse result must exist even where it holds no
    // waypoints.
    QVERIFY(waypoints);
    QStringList got;
    for (const auto &w : *waypoints)
        got << QStringLiteral("%1,%2").arg(w.longitude).arg(w.latitude);
    QCOMPARE(got.join(QLatin1Char(';')), expected);
}

// Rows give placemark XML with heading parameters and the points of interest expected. The point
// text is read as lat,lon with an optional height.
void TestKmzWaypointParser::pointsOfInterest_data()
{
    QTest::addColumn<QByteArray>("placemarks");
    QTest::addColumn<QString>("expected"); // "lat,lon[,h]" joined by ";"
    const QByteArray a = KmzBuilder::headingTowardPoi("47.5,8.5,30", 0);
    // Both placemarks name index 0. The second point is dropped even though its coordinates
    // differ, so the first entry for an index wins.
    QTest::newRow("indexed duplicate adds nothing")
        << KmzBuilder::placemark("8,47", a) + KmzBuilder::placemark("8,47", KmzBuilder::headingTowardPoi("46,7", 0))
        << "47.5,8.5,30";
    // Without an index, points that differ only past the ninth decimal collapse to one. The first
    // point is kept, so no height from the second appears.
    QTest::newRow("same coordinates without index de-duplicated")
        << KmzBuilder::placemark("8,47", KmzBuilder::headingTowardPoi("46.1,7.1") + KmzBuilder::headingTowardPoi(
                                             "46.1000000001,7.1,0"))
        << "46.1,7.1";
    // The heading mode is matched ignoring case. A parameter block in any other mode contributes
    // no point.
    QTest::newRow("mode in capitals, other mode ignored")
        << KmzBuilder::placemark("8,47", "<wpml:waypointHeadingParam><wpml:waypointHeadingMode>TOWARDPOI"
                                         "</wpml:waypointHeadingMode><wpml:waypointPoiPoint>45,9"
                                         "</wpml:waypointPoiPoint></wpml:waypointHeadingParam>"
                                         "<wpml:waypointHeadingParam><wpml:waypointHeadingMode>followWayline"
                                         "</wpml:waypointHeadingMode><wpml:waypointPoiPoint>44,9"
                                         "</wpml:waypointPoiPoint></wpml:waypointHeadingParam>")
        << "45,9";
    // All five are dropped: 0,0,0 is the zero point, latitude 91 and longitude 181 are out of
    // range, "45" has one part, and nan is not finite.
    QTest::newRow("zero point, out of range and one part skipped")
        << KmzBuilder::placemark("8,47", KmzBuilder::headingTowardPoi("0,0,0") + KmzBuilder::headingTowardPoi("91,8")
                                             + KmzBuilder::headingTowardPoi("45,181")
                                             + KmzBuilder::headingTowardPoi("45") + KmzBuilder::headingTowardPoi("nan,8"))
        << "";
    // With two mode children in one block, the later one decides. Here that is "fixed", so the
    // point is not taken.
    QTest::newRow("later mode child wins")
        << KmzBuilder::placemark("8,47", "<wpml:waypointHeadingParam><wpml:waypointHeadingMode>towardPOI"
                                         "</wpml:waypointHeadingMode><wpml:waypointHeadingMode>fixed"
                                         "</wpml:waypointHeadingMode><wpml:waypointPoiPoint>45,9"
                                         "</wpml:waypointPoiPoint></wpml:waypointHeadingParam>")
        << "";
}

void TestKmzWaypointParser::pointsOfInterest()
{
    QFETCH(QByteArray, placemarks);
    QFETCH(QString, expected);
    const auto pois = KmzWaypointParser::parsePoisFromWpml(KmzBuilder::waylines(placemarks));
    QVERIFY(pois);
    QStringList got;
    for (const auto &p : *pois) {
        QString text = QStringLiteral("%1,%2").arg(p.latitude).arg(p.longitude);
        // The height is optional and appended only when parsed, so rows without it compare as
        // lat,lon.
        if (p.height)
            text += QStringLiteral(",%1").arg(*p.height);
        got << text;
    }
    QCOMPARE(got.join(QLatin1Char(';')), expected);
}

// Rows give text and what parseNumber, isNumber and parseInteger should say about it. number is
// only checked when isNumber is true.
void TestKmzWaypointParser::numbers_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isNumber");
    QTest::addColumn<double>("number");
    QTest::addColumn<OptInt>("integer");
    QTest::newRow("plain") << QByteArray(" 42 ") << true << 42.0 << OptInt(42);
    QTest::newRow("signs") << QByteArray("+7") << true << 7.0 << OptInt(7);
    // A fraction or an exponent is a number but never an integer, even when its value is whole, as
    // 1.5e2 = 150 shows.
    QTest::newRow("negative fraction") << QByteArray("-8.25") << true << -8.25 << OptInt();
    QTest::newRow("exponent") << QByteArray("1.5e2") << true << 150.0 << OptInt();
    // At most one leading sign is allowed, in either order of + and -.
    QTest::newRow("plus then minus") << QByteArray("+-5") << false << 0.0 << OptInt();
    QTest::newRow("two signs") << QByteArray("-+5") << false << 0.0 << OptInt();
    QTest::newRow("trailing garbage") << QByteArray("12abc") << false << 0.0 << OptInt();
    QTest::newRow("empty") << QByteArray("  ") << false << 0.0 << OptInt();
    QTest::newRow("nan") << QByteArray("nan") << false << 0.0 << OptInt();
    QTest::newRow("infinity") << QByteArray("-infinity") << false << 0.0 << OptInt();
    QTest::newRow("overflow") << QByteArray("1e400") << false << 0.0 << OptInt();
    // Underflow is accepted as 0 while overflow is rejected, matching the waypoint tuple
    // "8,1e-400" above.
    QTest::newRow("underflow") << QByteArray("-1e-400") << true << 0.0 << OptInt();
    QTest::newRow("int max") << QByteArray("2147483647") << true << 2147483647.0 << OptInt(2147483647);
    QTest::newRow("bare point") << QByteArray(".") << false << 0.0 << OptInt();
    QTest::newRow("point first and last") << QByteArray("-.5") << true << -0.5 << OptInt();
    // QCOMPARE on doubles is fuzzy, so 300 nines (≈ 1e300) matches 1e300.
    QTest::newRow("300 digits") << QByteArray(300, '9') << true << 1e300 << OptInt();
    // 309 nines is about 1e309, above the largest double (about 1.8e308), so it overflows.
    QTest::newRow("309 digits overflow") << QByteArray(309, '9') << false << 0.0 << OptInt();
    // One past the int maximum is still a number but has no integer form.
    QTest::newRow("beyond int") << QByteArray("2147483648") << true << 2147483648.0 << OptInt();
}

void TestKmzWaypointParser::numbers()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isNumber);
    QFETCH(double, number);
    QFETCH(OptInt, integer);
    // A view over the QByteArray's bytes, without a copy. text outlives every call below.
    const std::string_view view(text.constData(), size_t(text.size()));
    const std::optional<double> parsed = kmz::parseNumber(view);
    QCOMPARE(parsed.has_value(), isNumber);
    QCOMPARE(kmz::isNumber(view), isNumber);
    if (isNumber)
        QCOMPARE(*parsed, number);
    // parseInteger is checked on every row, including non-numbers, which must all give no value.
    QCOMPARE(kmz::parseInteger(view), integer);
}

QTEST_GUILESS_MAIN(TestKmzWaypointParser)
#include "tst_kmz_waypoint_parser.moc"
