/*
 * Checks MissionDetailsGeometry and route_curve: tangents and handle lengths at waypoints, how
 * many points a curved route gets per leg, the projection round trip, removal of bad and stray
 * viewport points, percentiles and view bounds. Test points are laid along the parallel at 47° so
 * that leg lengths in metres, and with them part counts, are known exactly.
 */
#include "services/missions/route_geometry.h"

#include <QtTest>

#include <cmath>

using namespace quorvix;
using G = MissionDetailsGeometry;

using LatLngList = QList<LatLng>;
using DoubleList = QList<double>;
// Needed so that QTest::addColumn and QFETCH can carry point lists.
Q_DECLARE_METATYPE(LatLngList)

namespace {

// A point `metres` east of (47, 8) along the parallel.
LatLng eastOf(double metres)
{
    // Along a parallel a degree of longitude spans R·kDegToRad·cos(47°) metres, so a distance of d
    // metres is d divided by that span, added to longitude 8.
    const double k = std::cos(47 * G::kDegToRad);
    return {47, 8 + metres / (G::kEarthRadius * G::kDegToRad * k)};
}

// QString::arg(double) formats with %g at six significant digits, which is why expected strings
// read like "2e-05,0" or "47.0011".
QString describe(const QList<LatLng> &points)
{
    QStringList out;
    for (const LatLng &p : points)
        out << QStringLiteral("%1,%2").arg(p.latitude).arg(p.longitude);
    return out.join(QLatin1Char(';'));
}

} // namespace

class TestRouteGeometry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void handlesAndTangents();
    void curveParts_data();
    void curveParts();
    void curveStaysOnStraightRoutes();
    void roundTrip();
    void sanitize_data();
    void sanitize();
    void percentile_data();
    void percentile();
    void bounds_data();
    void bounds();
};

// Arguments are the fallback direction, the waypoint, the next point and the previous point. With
// a on one side and c on the other, the direction is the line's (1, 0), and a length argument of
// 10 gives a handle of 5. When next equals previous, the direction points from b back to a and the
// handle is 0.35 × 5. With no next point the fallback (0, 1) is used.
void TestRouteGeometry::handlesAndTangents()
{
    using namespace route_curve;
    const PointD a{0, 0}, b{10, 0}, c{20, 0};
    // Straight on: the line's direction, half the chord.
    const PointD straight = tangentDirAtWaypoint({0, 1}, b, c, a);
    QCOMPARE(straight.x, 1.0);
    QCOMPARE(straight.y, 0.0);
    QCOMPARE(computeHandleLength(b, c, a, 10), 5.0);
    // A reversal: the outgoing direction, 0.35 of the half chord.
    const PointD reversal = tangentDirAtWaypoint({0, 1}, b, a, a);
    QCOMPARE(reversal.x, -1.0);
    QCOMPARE(computeHandleLength(b, a, a, 10), 5.0 * 0.35);
    // A missing neighbour: the fallback and the half chord.
    QCOMPARE(tangentDirAtWaypoint({0, 1}, b, std::nullopt, a).y, 1.0);
    QCOMPARE(computeHandleLength(b, std::nullopt, a, 10), 5.0);
    QCOMPARE(normalizedVector(a, PointD{0, 1e-7}).x, 0.0);
}

// Each count is 1 for the first point plus the parts of each leg: a 0 m or 30 m leg gives 6, an 85
// m leg (30 to 115) gives 9 and a 995 m leg gives 100, while a leg halfway round the globe is held
// to kMaxPartsPerLeg.
void TestRouteGeometry::curveParts_data()
{
    QTest::addColumn<LatLngList>("points");
    QTest::addColumn<int>("count");
    QTest::newRow("one point unchanged") << LatLngList{eastOf(0)} << 1;
    QTest::newRow("995 m leg, 100 parts") << LatLngList{eastOf(0), eastOf(995)} << 101;
    QTest::newRow("30 m leg, 6 parts") << LatLngList{eastOf(0), eastOf(30)} << 7;
    QTest::newRow("duplicate points, 6 parts") << LatLngList{eastOf(0), eastOf(0)} << 7;
    QTest::newRow("two legs") << LatLngList{eastOf(0), eastOf(30), eastOf(115)} << 1 + 6 + 9;
    QTest::newRow("absurd leg capped") << LatLngList{{47, 8}, {-47, -170}} << 1 + int(G::kMaxPartsPerLeg);
}

void TestRouteGeometry::curveParts()
{
    QFETCH(LatLngList, points);
    QFETCH(int, count);
    // The curve must start exactly at the first waypoint and end within 1e-9 of the last one's
    // longitude.
    const QList<LatLng> curve = G::buildCurvedWaypointPolylinePoints(points);
    QCOMPARE(curve.size(), count);
    QCOMPARE(curve.front().latitude, points.front().latitude);
    QVERIFY(qAbs(curve.back().longitude - points.back().longitude) < 1e-9);
}

// On a straight route the curve may not leave latitude 47 or go back: each longitude must be
// strictly greater than the one before it.
void TestRouteGeometry::curveStaysOnStraightRoutes()
{
    const QList<LatLng> points{eastOf(0), eastOf(300), eastOf(700)};
    const QList<LatLng> curve = G::buildCurvedWaypointPolylinePoints(points);
    double previous = -1;
    for (const LatLng &p : curve) {
        QVERIFY(qAbs(p.latitude - 47) < 1e-9);
        QVERIFY(p.longitude > previous);
        previous = p.longitude;
    }
    // Passes through the inner waypoint.
    bool found = false;
    for (const LatLng &p : curve)
        found = found || qAbs(p.longitude - points[1].longitude) < 1e-12;
    QVERIFY(found);
}

void TestRouteGeometry::roundTrip()
{
    // Projecting and unprojecting with the same factor returns the point within 1e-12.
    const double k = G::projectionFactor({{47.3, 8.5}});
    const LatLng back = G::toLatLng(G::toProjected({47.3, 8.5}, k), k);
    QVERIFY(qAbs(back.latitude - 47.3) < 1e-12);
    QVERIFY(qAbs(back.longitude - 8.5) < 1e-12);
    // At the pole the factor comes out as exactly 1e-8 and not zero.
    QCOMPARE(G::projectionFactor({{90, 0}, {90, 1}}), 1e-8);
}

// Exact (0, 0), NaN and infinite coordinates are dropped, while a point only near zero stays. With
// five points a latitude far outside three interquartile ranges is dropped. Three points are all
// kept, however far apart, and where the values have no spread at all the one differing point
// stays.
void TestRouteGeometry::sanitize_data()
{
    QTest::addColumn<LatLngList>("points");
    QTest::addColumn<QString>("expected");
    const double nan = std::nan("");
    QTest::newRow("empty") << LatLngList{} << "";
    QTest::newRow("zero and non-finite removed")
        << LatLngList{{47, 8}, {0, 0}, {nan, 8}, {47, INFINITY}, {0.00002, 0}} << "47,8;2e-05,0";
    QTest::newRow("stray beyond 3 IQR removed")
        << LatLngList{{47.0, 8.0}, {47.1, 8.1}, {47.2, 8.2}, {47.3, 8.3}, {10, 8.1}} << "47,8;47.1,8.1;47.2,8.2;47.3,8.3";
    QTest::newRow("three points kept") << LatLngList{{47, 8}, {47.1, 8.1}, {10, 100}} << "47,8;47.1,8.1;10,100";
    QTest::newRow("identical points kept") << LatLngList{{47, 8}, {47, 8}, {47, 8}, {47, 8}, {47, 9}}
                                           << "47,8;47,8;47,8;47,8;47,9";
}

void TestRouteGeometry::sanitize()
{
    QFETCH(LatLngList, points);
    QFETCH(QString, expected);
    QCOMPARE(describe(G::sanitizeViewportPoints(points)), expected);
}

// The value is interpolated at p·(n − 1): for 1..4 at 0.25 that is index 0.75, so 1 + 0.75 × (2 −
// 1) = 1.75. p is held to [0, 1], and an empty list gives 0.
void TestRouteGeometry::percentile_data()
{
    QTest::addColumn<DoubleList>("sorted");
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("expected");
    QTest::newRow("empty") << DoubleList{} << 0.5 << 0.0;
    QTest::newRow("single") << DoubleList{5} << 0.25 << 5.0;
    QTest::newRow("interpolated") << DoubleList{1, 2, 3, 4} << 0.25 << 1.75;
    QTest::newRow("below 0") << DoubleList{1, 2, 3} << -1.0 << 1.0;
    QTest::newRow("above 1") << DoubleList{1, 2, 3} << 2.0 << 3.0;
}

void TestRouteGeometry::percentile()
{
    QFETCH(DoubleList, sorted);
    QFETCH(double, p);
    QFETCH(double, expected);
    QCOMPARE(G::percentile(sorted, p), expected);
}

// Results read north, south, east, west. No points gives ±0.0005 about 0, 0 and a single point
// ±0.002. A wide box is kept exactly, but a span under 0.002 on an axis is widened to 0.002 about
// its centre: latitudes 47 and 47.0002 have centre 47.0001, so 47.0011 and 46.9991.
void TestRouteGeometry::bounds_data()
{
    QTest::addColumn<LatLngList>("points");
    QTest::addColumn<QString>("expected"); // north,south,east,west
    QTest::newRow("none") << LatLngList{} << "0.0005,-0.0005,0.0005,-0.0005";
    QTest::newRow("one") << LatLngList{{47, 8}} << "47.002,46.998,8.002,7.998";
    QTest::newRow("large box") << LatLngList{{47, 8}, {47.01, 8.02}} << "47.01,47,8.02,8";
    QTest::newRow("small cluster") << LatLngList{{47, 8}, {47.0002, 8.0004}} << "47.0011,46.9991,8.0012,7.9992";
    QTest::newRow("small on one axis") << LatLngList{{47, 8}, {47.0002, 8.02}} << "47.0011,46.9991,8.02,8";
}

void TestRouteGeometry::bounds()
{
    QFETCH(LatLngList, points);
    QFETCH(QString, expected);
    const ViewBox box = G::boundsFromPoints(points);
    // Six significant digits from %g let the expected strings match without spelling out every
    // digit.
    const QString got = QStringLiteral("%1,%2,%3,%4").arg(box.north).arg(box.south).arg(box.east).arg(box.west);
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(TestRouteGeometry)
#include "tst_route_geometry.moc"
