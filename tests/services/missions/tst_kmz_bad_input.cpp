/*
 * Feeds damaged, oversized and hostile KMZ archives and route XML to the waypoint inspector, the
 * mission details parser, the preview renderer and the template author rewriter, then checks each
 * answer. Every test is data-driven: a _data slot fills a table of inputs and expected outcomes,
 * and Qt runs the matching slot once per row, reading the columns with QFETCH. The last two tests
 * also measure peak memory above a freshly reset baseline. They also require the shared
 * route-parse reservation to be back at zero once every parse has returned.
 */
#include "services/device_transport.h"
#include "services/missions/kmz_mission_details_parser.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "services/missions/mission_preview_renderer.h"
#include "services/missions/kmz_xml.h"
#include "support/kmz_builder.h"
#include "support/peak_memory.h"
#include "support/task_helpers.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

using namespace quorvix;
using quorvix::test::KmzBuilder;
using quorvix::kmz::RouteParseReservation;
using namespace quorvix::test;

using OptInt = std::optional<int>;
// Registers std::optional<int> with Qt's meta-type system, which QTest::addColumn and QFETCH need
// for the waypoint-count columns; an empty optional means no count was given.
Q_DECLARE_METATYPE(OptInt)

// Every reader, the rewriter and the renderer over hostile files: each answers absent,
// not valid, a picture, or (the rewriter only) GenericError, and none crashes or hangs.
class TestKmzBadInput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyReader_data();
    void everyReader();
    void malformedXml_data();
    void malformedXml();
    void largeRoutes_data();
    void largeRoutes();
    void parsesAtOnceShareABoundedReserve_data();
    void parsesAtOnceShareABoundedReserve();
};

void TestKmzBadInput::everyReader_data()
{
    // Expected outcome per reader: validity and count from the inspector, the waypoint total from
    // the details parser, whether a picture comes back, and whether the rewriter throws
    // GenericError.
    QTest::addColumn<QByteArray>("kmz");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<OptInt>("count");
    QTest::addColumn<int>("detailWaypoints"); // -1: absent
    QTest::addColumn<bool>("preview");
    QTest::addColumn<bool>("rewriteThrows");

    // A well-formed three-waypoint mission, which the truncated and junk-prefixed rows damage so
    // they differ from a readable archive only by that damage.
    const QByteArray good = KmzBuilder::mission(KmzBuilder::routeOf(3));
    // Sixteen bytes that begin with the zip local header signature and then hold text. Every
    // reader answers absent and the rewriter throws.
    QTest::newRow("malformed zip") << QByteArray("PK\x03\x04\x14\x00\x00\x00garbage", 16) << false << OptInt() << -1
                                   << false << true;
    // With thirty bytes cut from the end, every reader refuses the archive and the rewriter
    // throws, as it does for any archive it cannot open.
    QTest::newRow("truncated") << good.left(good.size() - 30) << false << OptInt() << -1 << false << true;
    // A good archive behind 4096 junk bytes is refused by every reader rather than recovered.
    QTest::newRow("junk prefixed") << QByteArray(4096, '\x7f') + good << false << OptInt() << -1 << false << true;
    // 65 MiB of spaces is one MiB over the 64 MiB entry cap, so every reader refuses the entry and
    // the rewriter throws.
    QTest::newRow("entry over 64 MiB")
        << KmzBuilder().add(QStringLiteral("wpmz/waylines.wpml"), QByteArray(65 * 1024 * 1024, ' ')).build() << false
        << OptInt() << -1 << false << true;
    // The archive is sound but the route XML leaves coordinates unclosed. The readers refuse it,
    // yet the rewriter does not throw, and its output still inspects with no count.
    QTest::newRow("mismatched xml")
        << KmzBuilder::mission("<kml><Document><Placemark><coordinates>8,47</Placemark></Document></kml>") << false
        << OptInt() << -1 << false << false;
    // 100,000 nested Placemark levels, far past the nesting limit; each reader must refuse it
    // without crashing.
    QTest::newRow("nested too deep")
        << KmzBuilder::mission(QByteArray("<Placemark>").repeated(100000) + "<coordinates>8,47</coordinates>"
                               + QByteArray("</Placemark>").repeated(100000))
        << false << OptInt() << -1 << false << false;
    // Three placemarks have a non-finite longitude or latitude, where 1e400 overflows a double to
    // infinity. The fourth is finite despite its two non-finite points of interest, so exactly one
    // waypoint remains and a picture is still drawn.
    QTest::newRow("nan, inf and 1e400")
        << KmzBuilder::mission(KmzBuilder::waylines(
               KmzBuilder::placemark("nan,47") + KmzBuilder::placemark("8,inf") + KmzBuilder::placemark("1e400,47")
               + KmzBuilder::placemark("8.1,47.1", KmzBuilder::headingTowardPoi("nan,8") + KmzBuilder::headingTowardPoi(
                                                                                              "47,1e400"))))
        << true << OptInt(1) << 1 << true << false;
    // The route spans only a few millionths of a degree, so fitting it to the canvas puts the far
    // point of interest enormously far outside it. The renderer must still return a normal
    // picture.
    QTest::newRow("poi 10^10 px off canvas")
        << KmzBuilder::mission(KmzBuilder::waylines(
               KmzBuilder::placemark("8.0,47.0") + KmzBuilder::placemark("8.0000066,47.0000045",
                                                                         KmzBuilder::headingTowardPoi("-89.9,-179.9"))))
        << true << OptInt(2) << 2 << true << false;
    // A large but legal route: every reader accepts all 100,000 waypoints.
    QTest::newRow("100,000 waypoints") << KmzBuilder::mission(KmzBuilder::routeOf(100000)) << true << OptInt(100000)
                                       << 100000 << true << false;
}

void TestKmzBadInput::everyReader()
{
    QFETCH(QByteArray, kmz);
    QFETCH(bool, valid);
    QFETCH(OptInt, count);
    QFETCH(int, detailWaypoints);
    QFETCH(bool, preview);
    QFETCH(bool, rewriteThrows);

    const WaypointInspection inspection = KmzWaypointParser::inspect(kmz);
    QCOMPARE(inspection.valid, valid);
    QCOMPARE(inspection.waypointCount, count);

    const std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(kmz);
    QCOMPARE(details ? int(details->waypoints.size()) : -1, detailWaypoints);

    const std::optional<QByteArray> png = MissionPreviewRenderer::generatePreviewPng(kmz, std::nullopt, {});
    QCOMPARE(png.has_value(), preview);
    // Any picture returned, whatever the input, must be 1200 by 900.
    if (png)
        QCOMPARE(QImage::fromData(*png).size(), QSize(1200, 900));

    // Called only so that a crash or hang fails the row; its result is not compared.
    KmzMissionRewriter::readTemplateAuthor(kmz);
    // The rewriter reports archive-level failure by throwing GenericError. On success the
    // rewritten archive is inspected again and must give the original count, so the rewrite may
    // not change the route.
    bool threw = false;
    try {
        const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(kmz);
        QCOMPARE(KmzWaypointParser::inspect(rewritten).waypointCount, count);
    } catch (const GenericError &) {
        threw = true;
    }
    QCOMPARE(threw, rewriteThrows);
}

// Every reader of route and template XML refuses the same texts, whatever parser it uses.
void TestKmzBadInput::malformedXml_data()
{
    // Each row is one substitution applied to both a good route and a good template, so the same
    // flaw reaches every reader; wellFormed says whether the result is still well-formed XML.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<bool>("wellFormed");
    QTest::newRow("two root elements") << QByteArray("</kml>\n") << QByteArray("</kml>\n<kml/>\n") << false;
    QTest::newRow("text before the root") << QByteArray("?>\n<kml") << QByteArray("?>\nstray\n<kml") << false;
    QTest::newRow("text after the root") << QByteArray("</kml>\n") << QByteArray("</kml>\nstray") << false;
    QTest::newRow("CDATA beside the root") << QByteArray("</kml>\n") << QByteArray("</kml>\n<![CDATA[x]]>") << false;
    QTest::newRow("undeclared entity") << QByteArray("<Document>") << QByteArray("<Document>&deg;") << false;
    QTest::newRow("bare ampersand") << QByteArray("<Document>") << QByteArray("<Document>AT&T") << false;
    // &#0; refers to NUL, which is not an allowed XML character.
    QTest::newRow("reference to no character") << QByteArray("<Document>") << QByteArray("<Document>&#0;") << false;
    QTest::newRow("undeclared entity in an attribute")
        << QByteArray("<Document>") << QByteArray("<Document id=\"&deg;\">") << false;
    QTest::newRow("duplicate attribute") << QByteArray("<Document>") << QByteArray("<Document id=\"a\" id=\"b\">")
                                         << false;
    // A literal < is not allowed inside an attribute value.
    QTest::newRow("< in an attribute") << QByteArray("<Document>") << QByteArray("<Document id=\"a<b\">") << false;
    // A UTF-8 byte-order mark before the declaration is legal and must not count as text before
    // the root.
    QTest::newRow("UTF-8 byte-order mark") << QByteArray("<?xml") << QByteArray("\xEF\xBB\xBF<?xml") << true;
    // Predefined entities and decimal and hex references, including one above the 16-bit range,
    // must all be accepted in attributes and content.
    QTest::newRow("references and white space beside the root")
        << QByteArray("<Document>")
        << QByteArray("<Document id=\"&amp;&#x41;\" name=\"&quot;\">&lt;&#65;&#x1F600;&apos;&gt;") << true;
}

void TestKmzBadInput::malformedXml()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(bool, wellFormed);
    // One placemark with one point of interest at index 0, so a well-formed result has exactly one
    // waypoint and one point of interest.
    const QByteArray goodRoute = KmzBuilder::waylines(
        KmzBuilder::placemark("8.1,47.1", KmzBuilder::headingTowardPoi("47.2,8.2", 0)));
    const QByteArray goodTemplate = KmzBuilder::templateWithAuthor("DJI Fly");
    const QByteArray route = QByteArray(goodRoute).replace(from, to);
    const QByteArray templateKml = QByteArray(goodTemplate).replace(from, to);
    // Guards the row itself: if from were missing from either text, nothing would change and the
    // row would silently test a good document.
    QVERIFY(route != goodRoute && templateKml != goodTemplate);

    const QByteArray kmz = KmzBuilder::mission(route);
    const WaypointInspection inspection = KmzWaypointParser::inspect(kmz);
    QCOMPARE(inspection.valid, wellFormed);
    QCOMPARE(inspection.waypointCount, wellFormed ? OptInt(1) : OptInt());
    const std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(kmz);
    QCOMPARE(details ? int(details->waypoints.size()) : -1, wellFormed ? 1 : -1);
    // Besides the archive readers, the XML-level entry points are checked directly on the altered
    // route text.
    QCOMPARE(KmzMissionDetailsParser::parseWpmlXml(route).has_value(), wellFormed);
    const auto waypoints = KmzWaypointParser::parseWaypointsFromWpml(route);
    QCOMPARE(waypoints ? int(waypoints->size()) : -1, wellFormed ? 1 : -1);
    const auto pois = KmzWaypointParser::parsePoisFromWpml(route);
    QCOMPARE(pois ? int(pois->size()) : -1, wellFormed ? 1 : -1);
    QCOMPARE(MissionPreviewRenderer::generatePreviewPng(kmz, std::nullopt, {}).has_value(), wellFormed);

    // The template readers get a good route beside the altered template, so only the template's
    // XML decides their answer. On bad XML the rewriter returns no text rather than throwing.
    const QByteArray withTemplate = KmzBuilder::mission(goodRoute, templateKml);
    QCOMPARE(KmzMissionRewriter::readTemplateAuthor(withTemplate),
             wellFormed ? std::optional<QString>(QStringLiteral("DJI Fly")) : std::nullopt);
    QCOMPARE(KmzMissionRewriter::rewriteTemplateAuthorXml(templateKml, QStringLiteral("x")).has_value(), wellFormed);
}


// Routes at the readers' limits, each read in seconds and within its memory: the largest
// real survey within the entry cap is read whole; text that would build tens of millions
// of nodes is refused as over the limit before any is built; placemarks nested in one
// another are walked once, not once for every placemark around them.
void TestKmzBadInput::largeRoutes_data()
{
    QTest::addColumn<QByteArray>("route");
    QTest::addColumn<OptInt>("count");
    QTest::addColumn<int>("detailWaypoints"); // -1: refused
    QTest::addColumn<int>("detailPois");
    QTest::addColumn<int>("maxPeakMiB");      // above the start; -1: not measured
    // Not memory-checked (-1). All 65,535 waypoints must be read, with no points of interest.
    QTest::newRow("65,535-waypoint survey") << KmzBuilder::surveyRoute(65535) << OptInt(65535) << 65535 << 0 << -1;
    // Text just under the 64 MiB entry cap with too many nodes. Both readers report nodeCount and
    // give no waypoints, using less than 300 MiB above the baseline.
    QTest::newRow("98 KB of <a/> lines under the entry cap")
        << KmzBuilder::denseRoute(67000000) << OptInt() << -1 << 0 << 300;
    // Within the nesting limit, with the route's own three levels around them.
    QTest::newRow("placemarks nested 120 deep") << KmzBuilder::nestedPlacemarksRoute(120, 100000)
                                                << OptInt(100000 + 120) << 100000 + 120 << 3 << 300;
}

void TestKmzBadInput::largeRoutes()
{
    QFETCH(QByteArray, route);
    QFETCH(OptInt, count);
    QFETCH(int, detailWaypoints);
    QFETCH(int, detailPois);
    QFETCH(int, maxPeakMiB);
    // An archive holding only the route entry, at the path the readers look for.
    QByteArray kmz = KmzBuilder().add(QStringLiteral("wpmz/waylines.wpml"), route).build();
    // Releases this copy of the route before measuring, leaving only the archive held while the
    // readers run.
    route = QByteArray();
    // resetPeakMemory reports whether peak measurement works here; the baseline is the peak right
    // after the reset.
    const bool measured = resetPeakMemory();
    const double before = peakMemoryMiB();

    const WaypointInspection inspection = KmzWaypointParser::inspect(kmz);
    QCOMPARE(inspection.waypointCount, count);
    // A present count, validity and overLimit none go together; every refused row here is refused
    // for its node count.
    QCOMPARE(inspection.valid, count.has_value());
    QCOMPARE(inspection.overLimit, count ? KmzOverLimit::none : KmzOverLimit::nodeCount);

    KmzOverLimit overLimit = KmzOverLimit::none;
    // The optional out-parameter receives why the details parser refused, so both readers must
    // agree on nodeCount.
    const std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(kmz, &overLimit);
    QCOMPARE(details ? int(details->waypoints.size()) : -1, detailWaypoints);
    QCOMPARE(details ? int(details->pois.size()) : 0, detailPois);
    QCOMPARE(overLimit, details ? KmzOverLimit::none : KmzOverLimit::nodeCount);
    const double peak = peakMemoryMiB() - before;
    // The bound is skipped when peak memory can't be measured, in a sanitized build, and for rows
    // marked -1.
    if (measured && !kSanitizedBuild && maxPeakMiB >= 0)
        QVERIFY2(peak < maxPeakMiB, qPrintable(QStringLiteral("%1 MiB").arg(peak)));
    // Every reservation taken during parsing must have been returned once both readers are done.
    QCOMPARE(RouteParseReservation::heldForTests(), quint64(0));
}

// However many workers parse at once, what they hold together stays within one parse of
// the largest route: the dense texts wait for one another instead of all inflating at once.
void TestKmzBadInput::parsesAtOnceShareABoundedReserve_data()
{
    QTest::addColumn<QByteArray>("route");
    QTest::addColumn<KmzOverLimit>("overLimit");
    QTest::newRow("<a/> lines over the node budget") << KmzBuilder::denseRoute(67000000) << KmzOverLimit::nodeCount;
    // Within the node budget, and built whole before the missing ends are found: two nodes
    // in four bytes.
    QTest::newRow("12 MB of unclosed <a>x") << QByteArray("<a>x").repeated(3000000) << KmzOverLimit::none;
}

void TestKmzBadInput::parsesAtOnceShareABoundedReserve()
{
    QFETCH(QByteArray, route);
    QFETCH(KmzOverLimit, overLimit);
    const QByteArray kmz = KmzBuilder().add(QStringLiteral("wpmz/waylines.wpml"), route).build();
    route = QByteArray();
    const QByteArray small = KmzBuilder::mission(KmzBuilder::routeOf(3));
    const bool measured = resetPeakMemory();
    const double before = peakMemoryMiB();
    // Eight workers start at once: even indices inspect the large archive and odd ones the
    // three-waypoint mission, so small parses overlap large ones. Each lambda captures its archive
    // by value.
    QList<QFuture<WaypointInspection>> running;
    for (int i = 0; i < 8; ++i)
        running << QtConcurrent::run([bytes = i % 2 ? small : kmz] { return KmzWaypointParser::inspect(bytes); });
    for (int i = 0; i < running.size(); ++i) {
        // result() blocks until that worker finishes. The small archives must come through whole,
        // whatever the large ones beside them did.
        const WaypointInspection inspection = running[i].result();
        QCOMPARE(inspection.overLimit, i % 2 ? KmzOverLimit::none : overLimit);
        QCOMPARE(inspection.waypointCount, i % 2 ? OptInt(3) : OptInt());
    }
    const double peak = peakMemoryMiB() - before;
    // 600 MiB bounds all eight workers together, measured from the same reset baseline as above.
    if (measured && !kSanitizedBuild)
        QVERIFY2(peak < 600, qPrintable(QStringLiteral("%1 MiB").arg(peak)));
    QCOMPARE(RouteParseReservation::heldForTests(), quint64(0));
    // The reserve's total stays below 1 GiB however many large parses ran.
    QVERIFY(RouteParseReservation::total() < 1024ull * 1024 * 1024);
}

QTEST_GUILESS_MAIN(TestKmzBadInput)
#include "tst_kmz_bad_input.moc"
