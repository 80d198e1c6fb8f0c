#include "services/device_transport.h"
#include "services/missions/kmz_mission_details_parser.h"
#include "services/missions/kmz_mission_rewriter.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "services/missions/mission_preview_renderer.h"
#include "support/kmz_builder.h"

#include <QtTest>

using namespace quorvix;
using quorvix::test::KmzBuilder;

using OptInt = std::optional<int>;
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
};

void TestKmzBadInput::everyReader_data()
{
    QTest::addColumn<QByteArray>("kmz");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<OptInt>("count");
    QTest::addColumn<int>("detailWaypoints"); // -1: absent
    QTest::addColumn<bool>("preview");
    QTest::addColumn<bool>("rewriteThrows");

    const QByteArray good = KmzBuilder::mission(KmzBuilder::routeOf(3));
    QTest::newRow("malformed zip") << QByteArray("PK\x03\x04\x14\x00\x00\x00garbage", 16) << false << OptInt() << -1
                                   << false << true;
    QTest::newRow("truncated") << good.left(good.size() - 30) << false << OptInt() << -1 << false << true;
    QTest::newRow("junk prefixed") << QByteArray(4096, '\x7f') + good << false << OptInt() << -1 << false << true;
    QTest::newRow("entry over 64 MiB")
        << KmzBuilder().add(QStringLiteral("wpmz/waylines.wpml"), QByteArray(65 * 1024 * 1024, ' ')).build() << false
        << OptInt() << -1 << false << true;
    QTest::newRow("mismatched xml")
        << KmzBuilder::mission("<kml><Document><Placemark><coordinates>8,47</Placemark></Document></kml>") << false
        << OptInt() << -1 << false << false;
    QTest::newRow("nested too deep")
        << KmzBuilder::mission(QByteArray("<Placemark>").repeated(100000) + "<coordinates>8,47</coordinates>"
                               + QByteArray("</Placemark>").repeated(100000))
        << false << OptInt() << -1 << false << false;
    QTest::newRow("nan, inf and 1e400")
        << KmzBuilder::mission(KmzBuilder::waylines(
               KmzBuilder::placemark("nan,47") + KmzBuilder::placemark("8,inf") + KmzBuilder::placemark("1e400,47")
               + KmzBuilder::placemark("8.1,47.1", KmzBuilder::headingTowardPoi("nan,8") + KmzBuilder::headingTowardPoi(
                                                                                              "47,1e400"))))
        << true << OptInt(1) << 1 << true << false;
    QTest::newRow("poi 10^10 px off canvas")
        << KmzBuilder::mission(KmzBuilder::waylines(
               KmzBuilder::placemark("8.0,47.0") + KmzBuilder::placemark("8.0000066,47.0000045",
                                                                         KmzBuilder::headingTowardPoi("-89.9,-179.9"))))
        << true << OptInt(2) << 2 << true << false;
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
    if (png)
        QCOMPARE(QImage::fromData(*png).size(), QSize(1200, 900));

    KmzMissionRewriter::readTemplateAuthor(kmz);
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
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<bool>("wellFormed");
    QTest::newRow("two root elements") << QByteArray("</kml>\n") << QByteArray("</kml>\n<kml/>\n") << false;
    QTest::newRow("text before the root") << QByteArray("?>\n<kml") << QByteArray("?>\nstray\n<kml") << false;
    QTest::newRow("text after the root") << QByteArray("</kml>\n") << QByteArray("</kml>\nstray") << false;
    QTest::newRow("CDATA beside the root") << QByteArray("</kml>\n") << QByteArray("</kml>\n<![CDATA[x]]>") << false;
    QTest::newRow("undeclared entity") << QByteArray("<Document>") << QByteArray("<Document>&deg;") << false;
    QTest::newRow("bare ampersand") << QByteArray("<Document>") << QByteArray("<Document>AT&T") << false;
    QTest::newRow("reference to no character") << QByteArray("<Document>") << QByteArray("<Document>&#0;") << false;
    QTest::newRow("undeclared entity in an attribute")
        << QByteArray("<Document>") << QByteArray("<Document id=\"&deg;\">") << false;
    QTest::newRow("duplicate attribute") << QByteArray("<Document>") << QByteArray("<Document id=\"a\" id=\"b\">")
                                         << false;
    QTest::newRow("< in an attribute") << QByteArray("<Document>") << QByteArray("<Document id=\"a<b\">") << false;
    QTest::newRow("UTF-8 byte-order mark") << QByteArray("<?xml") << QByteArray("\xEF\xBB\xBF<?xml") << true;
    QTest::newRow("references and white space beside the root")
        << QByteArray("<Document>")
        << QByteArray("<Document id=\"&amp;&#x41;\" name=\"&quot;\">&lt;&#65;&#x1F600;&apos;&gt;") << true;
}

void TestKmzBadInput::malformedXml()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(bool, wellFormed);
    const QByteArray goodRoute = KmzBuilder::waylines(
        KmzBuilder::placemark("8.1,47.1", KmzBuilder::headingTowardPoi("47.2,8.2", 0)));
    const QByteArray goodTemplate = KmzBuilder::templateWithAuthor("DJI Fly");
    const QByteArray route = QByteArray(goodRoute).replace(from, to);
    const QByteArray templateKml = QByteArray(goodTemplate).replace(from, to);
    QVERIFY(route != goodRoute && templateKml != goodTemplate);

    const QByteArray kmz = KmzBuilder::mission(route);
    const WaypointInspection inspection = KmzWaypointParser::inspect(kmz);
    QCOMPARE(inspection.valid, wellFormed);
    QCOMPARE(inspection.waypointCount, wellFormed ? OptInt(1) : OptInt());
    const std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(kmz);
    QCOMPARE(details ? int(details->waypoints.size()) : -1, wellFormed ? 1 : -1);
    QCOMPARE(KmzMissionDetailsParser::parseWpmlXml(route).has_value(), wellFormed);
    const auto waypoints = KmzWaypointParser::parseWaypointsFromWpml(route);
    QCOMPARE(waypoints ? int(waypoints->size()) : -1, wellFormed ? 1 : -1);
    const auto pois = KmzWaypointParser::parsePoisFromWpml(route);
    QCOMPARE(pois ? int(pois->size()) : -1, wellFormed ? 1 : -1);
    QCOMPARE(MissionPreviewRenderer::generatePreviewPng(kmz, std::nullopt, {}).has_value(), wellFormed);

    const QByteArray withTemplate = KmzBuilder::mission(goodRoute, templateKml);
    QCOMPARE(KmzMissionRewriter::readTemplateAuthor(withTemplate),
             wellFormed ? std::optional<QString>(QStringLiteral("DJI Fly")) : std::nullopt);
    QCOMPARE(KmzMissionRewriter::rewriteTemplateAuthorXml(templateKml, QStringLiteral("x")).has_value(), wellFormed);
}

QTEST_GUILESS_MAIN(TestKmzBadInput)
#include "tst_kmz_bad_input.moc"
