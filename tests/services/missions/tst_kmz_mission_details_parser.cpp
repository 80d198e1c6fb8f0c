/*
 * Checks how the mission details parser turns route placemarks into numbered waypoints and
 * labelled points of interest, and when it gives no result at all. Each row builds a route from
 * placemark snippets and parses it. It then compares a one-line text rendering of the waypoints or
 * points of interest with the expected string.
 */
#include "services/missions/kmz_mission_details_parser.h"
#include "support/kmz_builder.h"

#include <QtTest>

using namespace quorvix;
using quorvix::test::KmzBuilder;

namespace {

// A placemark whose extra content starts with an explicit wpml:index, so rows can set indexes
// directly.
QByteArray indexed(const QByteArray &tuple, int index, const QByteArray &extra = {})
{
    return KmzBuilder::placemark(tuple, "<wpml:index>" + QByteArray::number(index) + "</wpml:index>" + extra);
}

// "index:lat,lon[,h]" per waypoint, joined by ";".
QString describeWaypoints(const MissionDetailsData &data)
{
    QStringList out;
    for (const MissionWaypointPoint &w : data.waypoints) {
        QString text = QStringLiteral("%1:%2,%3").arg(w.index).arg(w.latitude).arg(w.longitude);
        // The height is printed only when the parser found one.
        if (w.height)
            text += QStringLiteral(",%1").arg(*w.height);
        out << text;
    }
    return out.join(QLatin1Char(';'));
}

// Gives "label=lat,lon" per point of interest, joined by ";"; two points may share a label.
QString describePois(const MissionDetailsData &data)
{
    QStringList out;
    for (const MissionPoiPoint &p : data.pois)
        out << QStringLiteral("%1=%2,%3").arg(p.label, QString::number(p.latitude), QString::number(p.longitude));
    return out.join(QLatin1Char(';'));
}

} // namespace

class TestKmzMissionDetailsParser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void waypoints_data();
    void waypoints();
    void pointLabels_data();
    void pointLabels();
    void absent_data();
    void absent();
};

void TestKmzMissionDetailsParser::waypoints_data()
{
    // Tuples are longitude,latitude, while the expected text puts latitude first: 8.1,47.1 prints
    // as 47.1,8.1.
    QTest::addColumn<QByteArray>("placemarks");
    QTest::addColumn<QString>("expected");
    QTest::newRow("running indexes from 1") << KmzBuilder::placemark("8.1,47.1") + KmzBuilder::placemark("8.2,47.2")
                                            << "1:47.1,8.1;2:47.2,8.2";
    QTest::newRow("file indexes kept") << indexed("8,47", 0) + indexed("8,48", 1) + indexed("8,49", 2)
                                       << "0:47,8;1:48,8;2:49,8";
    // An unindexed placemark continues from the last index: after 5 comes 6.
    QTest::newRow("index then running") << indexed("8,47", 5) + KmzBuilder::placemark("8,48") << "5:47,8;6:48,8";
    QTest::newRow("sorted by index") << indexed("8,47", 2) + indexed("8,48", 0) + indexed("8,49", 1)
                                     << "0:48,8;1:49,8;2:47,8";
    // Longitude 200 is out of range. The placemark is dropped without using an index, so the next
    // one is still 1.
    QTest::newRow("out of range point uses no index")
        << KmzBuilder::placemark("200,47") + KmzBuilder::placemark("8,47") << "1:47,8";
    QTest::newRow("first tuple only, with its height") << KmzBuilder::placemark("8.1,47.1,33\n8.2,47.2,44")
                                                       << "1:47.1,8.1,33";
    // The first tuple x,y is invalid, and the whole element is passed over rather than using its
    // second tuple 8,47. The next coordinates element gives 46,9.
    QTest::newRow("invalid first element falls to the next")
        << QByteArray("<Placemark><coordinates>x,y 8,47</coordinates><coordinates>9,46</coordinates></Placemark>")
        << "1:46,9";
    // An explicit height wins over both executeHeight and the tuple's third value: 70, not 80 or
    // 10.
    QTest::newRow("height before executeHeight wins")
        << KmzBuilder::placemark("8,47,10", "<wpml:height>70</wpml:height><wpml:executeHeight>80</wpml:executeHeight>")
        << "1:47,8,70";
    QTest::newRow("executeHeight over the tuple") << KmzBuilder::placemark("8,47,10",
                                                                          "<wpml:executeHeight>80</wpml:executeHeight>")
                                                  << "1:47,8,80";
    // The unparsable x under INDEX does not block. The number in the element whose name contains
    // WaypointIndex gives 4.
    QTest::newRow("waypointIndex spelling and capitals")
        << KmzBuilder::placemark("8,47", "<wpml:INDEX>x</wpml:INDEX><wpml:myWaypointIndexValue>4"
                                         "</wpml:myWaypointIndexValue>")
        << "4:47,8";
    // The running index after 2147483647 would overflow an int; it stays at the maximum instead,
    // so both waypoints print 2147483647.
    QTest::newRow("index at int max does not overflow")
        << indexed("8,47", 2147483647) + KmzBuilder::placemark("8,48") << "2147483647:47,8;2147483647:48,8";
    // An empty coordinates element yields a result with no waypoints, not an absent result.
    QTest::newRow("no usable placemark") << KmzBuilder::placemark("") << "";
}

void TestKmzMissionDetailsParser::waypoints()
{
    QFETCH(QByteArray, placemarks);
    QFETCH(QString, expected);
    const auto data = KmzMissionDetailsParser::parse(KmzBuilder::mission(KmzBuilder::waylines(placemarks)));
    QVERIFY(data);
    QCOMPARE(describeWaypoints(*data), expected);
}

void TestKmzMissionDetailsParser::pointLabels_data()
{
    QTest::addColumn<QByteArray>("placemarks");
    QTest::addColumn<QString>("expected");
    // Point-of-interest index 0 is labelled POI 1. A second point with the same index is skipped
    // even though its coordinates differ.
    QTest::newRow("index 0 is POI 1, duplicate index skipped")
        << KmzBuilder::placemark("8,47", KmzBuilder::headingTowardPoi("46,7", 0))
               + KmzBuilder::placemark("8,48", KmzBuilder::headingTowardPoi("45,6", 0))
        << "POI 1=46,7";
    // Unindexed points are numbered among themselves, so 46,7 is POI 1 and 44,5 is POI 2 beside
    // the indexed POI 1. The repeated 46,7 adds nothing.
    QTest::newRow("unindexed numbered among themselves")
        << KmzBuilder::placemark("8,47", KmzBuilder::headingTowardPoi("46,7") + KmzBuilder::headingTowardPoi("45,6", 0)
                                             + KmzBuilder::headingTowardPoi("44,5") + KmzBuilder::headingTowardPoi("46,7"))
        << "POI 1=46,7;POI 1=45,6;POI 2=44,5";
    // A placemark dropped for its out-of-range longitude takes its point of interest with it.
    QTest::newRow("rejected placemark adds no point")
        << KmzBuilder::placemark("200,47", KmzBuilder::headingTowardPoi("46,7", 3)) << "";
}

void TestKmzMissionDetailsParser::pointLabels()
{
    QFETCH(QByteArray, placemarks);
    QFETCH(QString, expected);
    const auto data = KmzMissionDetailsParser::parseWpmlXml(KmzBuilder::waylines(placemarks));
    QVERIFY(data);
    QCOMPARE(describePois(*data), expected);
}

void TestKmzMissionDetailsParser::absent_data()
{
    // Each row must give no result at all, unlike a route with no usable placemark, which gives
    // empty data.
    QTest::addColumn<QByteArray>("kmz");
    QTest::newRow("empty bytes") << QByteArray();
    QTest::newRow("not a zip") << QByteArray("not a zip");
    QTest::newRow("no route")
        << KmzBuilder().add(QStringLiteral("template.kml"), KmzBuilder::templateWithAuthor("a")).build();
    QTest::newRow("zero-byte route") << KmzBuilder().add(QStringLiteral("waylines.wpml"), {}).build();
    QTest::newRow("blank route") << KmzBuilder().add(QStringLiteral("waylines.wpml"), " \n\t ").build();
    QTest::newRow("mismatched tags") << KmzBuilder::mission("<kml><Placemark></kml>");
}

void TestKmzMissionDetailsParser::absent()
{
    QFETCH(QByteArray, kmz);
    QVERIFY(!KmzMissionDetailsParser::parse(kmz));
}

QTEST_GUILESS_MAIN(TestKmzMissionDetailsParser)
#include "tst_kmz_mission_details_parser.moc"
