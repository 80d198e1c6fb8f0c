/*
 * Tests the map camera's Web Mercator maths against table rows. It covers projection to world
 * units and the round trip through screen coordinates, fitting a box inside margins, zooming about
 * a point, panning, and the post-fit limits on how far the view may move. It also covers the tile
 * range that covers a viewport and the fast route projection against the exact one. Each data
 * function builds rows that its test reads with QFETCH, and tolerances are given in world units,
 * pixels or degrees.
 */
#include "services/missions/route_geometry.h"
#include "ui/map/map_camera.h"

#include <QtTest>

#include <cmath>

using namespace quorvix;
using namespace quorvix::map;

namespace {

// Takes the edges in the order south, west, north, east and builds the box from its south-west and
// north-east corners.
ViewBox box(double south, double west, double north, double east)
{
    return ViewBox::fromCorners({south, west}, {north, east});
}

} // namespace

class TestMapCamera : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void projection_data();
    void projection();
    void fitBounds_data();
    void fitBounds();
    void zoomAroundKeepsThePoint_data();
    void zoomAroundKeepsThePoint();
    void panMovesTheContent();
    void postFitConstraints_data();
    void postFitConstraints();
    void tileRange_data();
    void tileRange();
    void routeProjection_data();
    void routeProjection();
};

void TestMapCamera::projection_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("zoom");
    // Where the point lands in world units, or -1 when not checked.
    QTest::addColumn<double>("worldX");
    QTest::addColumn<double>("worldY");
    QTest::addColumn<double>("expectedLatitude");

    // The world is the unit square, so latitude 0 and longitude 0 land at its middle, 0.5 by 0.5.
    QTest::newRow("origin, zoom 0") << 0.0 << 0.0 << 0.0 << 0.5 << 0.5 << 0.0;
    QTest::newRow("mid-latitudes, fractional zoom") << 47.3769 << 8.5417 << 14.37 << -1.0 << -1.0 << 47.3769;
    QTest::newRow("southern, zoom 19.5") << -33.8568 << 151.2153 << 19.5 << -1.0 << -1.0 << -33.8568;
    // kMaxLatitude maps to the top edge, world y 0, and -kMaxLatitude to the bottom edge, 1.
    QTest::newRow("north edge, zoom 20") << kMaxLatitude << 179.9 << 20.0 << -1.0 << 0.0 << kMaxLatitude;
    QTest::newRow("south edge, zoom 3.2") << -kMaxLatitude << -179.9 << 3.2 << -1.0 << 1.0 << -kMaxLatitude;
    // A latitude of 89.9 is clamped, so the round trip returns kMaxLatitude rather than the input.
    QTest::newRow("pole clamped") << 89.9 << 10.0 << 6.0 << -1.0 << 0.0 << kMaxLatitude;
    // Longitude 180 is the right edge of the world square, x 1.
    QTest::newRow("antimeridian") << 10.0 << 180.0 << 2.0 << 1.0 << -1.0 << 10.0;
}

void TestMapCamera::projection()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(double, zoom);
    QFETCH(double, worldX);
    QFETCH(double, worldY);
    QFETCH(double, expectedLatitude);

    const PointD world = projectWorld({latitude, longitude});
    // A negative expected value means "not checked".
    if (worldX >= 0)
        QVERIFY2(std::fabs(world.x - worldX) < 1e-12, qPrintable(QString::number(world.x, 'g', 17)));
    if (worldY >= 0)
        QVERIFY2(std::fabs(world.y - worldY) < 1e-12, qPrintable(QString::number(world.y, 'g', 17)));

    // Through the screen of a camera looking at somewhere near, and back.
    const MapCamera camera({clampLatitude(latitude) - 0.001, longitude + 0.0013}, zoom, 1220, 740);
    const PointD screen = camera.toScreen({latitude, longitude});
    const LatLng back = camera.toGeo(screen);
    QVERIFY2(std::fabs(back.latitude - expectedLatitude) < 1e-9, qPrintable(QString::number(back.latitude, 'g', 17)));
    QVERIFY(std::fabs(back.longitude - longitude) < 1e-9);
    // The centre is the middle of the viewport.
    const PointD middle = camera.toScreen(camera.centre());
    // In a 1220 by 740 viewport the centre must sit at 610, 370.
    QVERIFY(std::fabs(middle.x - 610) < 1e-6 && std::fabs(middle.y - 370) < 1e-6);
}

void TestMapCamera::fitBounds_data()
{
    QTest::addColumn<ViewBox>("box");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<QList<double>>("margins"); // left, top, right, bottom
    QTest::addColumn<double>("expectedZoom"); // -1: the box touches the margins on one axis

    const QList<double> even{10, 10, 10, 10};
    // What the details map keeps free for its pins: a waypoint pin (122 by 66) above the
    // northern points and half of one beside the western and eastern ones, plus 10.
    const QList<double> pins{71, 76, 71, 10};
    // A single point yields whatever box boundsFromPoints makes of it, fitted into 1164 by 500.
    QTest::newRow("one point")
        << MissionDetailsGeometry::boundsFromPoints({{45.0, 9.0}}) << 1164.0 << 500.0 << even << -1.0;
    QTest::newRow("north-south strip") << box(45.0, 9.0, 46.0, 9.0001) << 1220.0 << 740.0 << even << -1.0;
    QTest::newRow("east-west strip") << box(-12.0, -40.0, -11.9999, 20.0) << 1220.0 << 740.0 << even << -1.0;
    QTest::newRow("to the latitude clamp") << box(84.0, 10.0, 85.05, 20.0) << 1220.0 << 740.0 << even << -1.0;
    // A box this small would need more than zoom 20, so the zoom is capped at 20.
    QTest::newRow("tiny box: zoom 20") << box(47.0, 8.0, 47.0000001, 8.0000001) << 1220.0 << 740.0 << even << 20.0;
    QTest::newRow("a single point: zoom 20") << box(47.0, 8.0, 47.0, 8.0) << 1220.0 << 740.0 << even << 20.0;
    QTest::newRow("whole world in a small view: zoom 0")
        << box(-85.0, -180.0, 85.0, 180.0) << 200.0 << 150.0 << even << 0.0;
    // With margins of 10 on each side, a 20 by 20 view leaves no room, so the zoom falls to 0.
    QTest::newRow("no room inside the padding: zoom 0") << box(45.0, 9.0, 46.0, 10.0) << 20.0 << 20.0 << even << 0.0;
    QTest::newRow("pins: north-south strip") << box(45.0, 9.0, 46.0, 9.0001) << 1164.0 << 672.0 << pins << -1.0;
    QTest::newRow("pins: east-west strip") << box(-12.0, -40.0, -11.9999, 20.0) << 1164.0 << 672.0 << pins << -1.0;
    QTest::newRow("pins: one point")
        << MissionDetailsGeometry::boundsFromPoints({{46.95, 7.45}}) << 1164.0 << 672.0 << pins << -1.0;
    // Left and right margins of 71 each add up to 142, more than the 120 width, so the zoom falls
    // to 0.
    QTest::newRow("pins: a view smaller than its margins: zoom 0")
        << box(45.0, 9.0, 46.0, 10.0) << 120.0 << 80.0 << pins << 0.0;
}

void TestMapCamera::fitBounds()
{
    QFETCH(ViewBox, box);
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(QList<double>, margins);
    QFETCH(double, expectedZoom);

    const double left = margins[0], top = margins[1], right = margins[2], bottom = margins[3];
    const MapCamera camera = MapCamera::fitBounds(box, width, height, MapCamera::Margins{left, top, right, bottom});
    QVERIFY(camera.zoom() >= 0 && camera.zoom() <= 20);
    // The overload taking one uniform margin must match the four-margin form with the same value.
    if (margins == QList<double>{10, 10, 10, 10})
        QVERIFY(!camera.differsFrom(MapCamera::fitBounds(box, width, height, 10)));
    if (expectedZoom >= 0) {
        QCOMPARE(camera.zoom(), expectedZoom);
        // At zoom 0 the box may not fit the view, so the gap checks do not apply.
        if (expectedZoom == 0)
            return;
    }
    const PointD nw = camera.toScreen({box.north, box.west});
    const PointD se = camera.toScreen({box.south, box.east});
    // What is left free beyond each margin.
    const double gapLeft = nw.x - left, gapTop = nw.y - top, gapRight = width - se.x - right,
                 gapBottom = height - se.y - bottom;
    // Half a pixel of overlap is tolerated for rounding.
    for (double gap : {gapLeft, gapTop, gapRight, gapBottom})
        QVERIFY2(gap >= -0.5, qPrintable(QStringLiteral("gap %1").arg(gap)));
    // Centred in what the margins leave.
    QVERIFY(std::fabs(gapLeft - gapRight) < 0.5 && std::fabs(gapTop - gapBottom) < 0.5);
    // An uncapped fit fills one axis, so the smaller of the left and top gaps is zero; centring
    // then makes the opposite gap zero too.
    if (expectedZoom < 0)
        QVERIFY2(std::fabs(std::min(gapLeft, gapTop)) < 0.5,
                 qPrintable(QStringLiteral("gaps %1, %2").arg(gapLeft).arg(gapTop)));
}

void TestMapCamera::zoomAroundKeepsThePoint_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("fromZoom");
    QTest::addColumn<double>("toZoom");
    QTest::addColumn<double>("expectedZoom");

    QTest::newRow("in, off centre") << 100.0 << 650.0 << 14.3 << 15.8 << 15.8;
    QTest::newRow("out, corner") << 1219.0 << 0.0 << 16.0 << 12.25 << 12.25;
    // Zooms past the limits are clamped to 20 and 0, and the point under the cursor must still
    // stay where it was.
    QTest::newRow("beyond 20") << 900.0 << 200.0 << 19.5 << 23.0 << 20.0;
    QTest::newRow("below 0") << 300.0 << 300.0 << 1.0 << -2.0 << 0.0;
}

void TestMapCamera::zoomAroundKeepsThePoint()
{
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, fromZoom);
    QFETCH(double, toZoom);
    QFETCH(double, expectedZoom);

    const MapCamera camera({46.95, 7.45}, fromZoom, 1220, 740);
    const LatLng under = camera.toGeo({x, y});
    const MapCamera zoomed = camera.zoomedAround({x, y}, toZoom);
    QCOMPARE(zoomed.zoom(), expectedZoom);
    const PointD now = zoomed.toScreen(under);
    QVERIFY2(std::fabs(now.x - x) < 1e-6 && std::fabs(now.y - y) < 1e-6,
             qPrintable(QStringLiteral("%1, %2").arg(now.x).arg(now.y)));
}

void TestMapCamera::panMovesTheContent()
{
    const MapCamera camera({46.95, 7.45}, 15.4, 1220, 740);
    const LatLng point{46.951, 7.449};
    const PointD before = camera.toScreen(point);
    // A pan of (37.5, -120) moves every point on screen by exactly that amount.
    const PointD after = camera.pannedBy(37.5, -120).toScreen(point);
    QVERIFY(std::fabs(after.x - before.x - 37.5) < 1e-6);
    QVERIFY(std::fabs(after.y - before.y + 120) < 1e-6);
}

void TestMapCamera::postFitConstraints_data()
{
    QTest::addColumn<double>("latitudeSpans"); // the camera's offset from the fitted centre, in visible spans
    QTest::addColumn<double>("longitudeSpans");
    QTest::addColumn<double>("extraLatitude"); // degrees added to that
    QTest::addColumn<double>("zoomOffset");
    QTest::addColumn<bool>("corrected");
    QTest::addColumn<double>("expectedLatitudeSpans");
    QTest::addColumn<double>("expectedLongitudeSpans");
    QTest::addColumn<bool>("zoomAtMinimum");

    QTest::newRow("at the fit") << 0.0 << 0.0 << 0.0 << 0.0 << false << 0.0 << 0.0 << false;
    QTest::newRow("inside the box, zoomed in") << 0.3 << -0.35 << 0.0 << 2.0 << false << 0.3 << -0.35 << false;
    // One span north is past the allowed 0.4 spans, so the centre is pulled back to 0.4.
    QTest::newRow("one span north") << 1.0 << 0.0 << 0.0 << 0.0 << true << 0.4 << 0.0 << false;
    QTest::newRow("far south-west") << -3.0 << -2.0 << 0.0 << 0.5 << true << -0.4 << -0.4 << false;
    // One zoom level out is below the minimum of the fitted zoom minus log2(1.2), about 0.263
    // levels, so the zoom is raised to that minimum.
    QTest::newRow("zoomed out by one") << 0.0 << 0.0 << 0.0 << -1.0 << true << 0.0 << 0.0 << true;
    QTest::newRow("exactly the minimum zoom") << 0.0 << 0.0 << 0.0 << -std::log2(1.2) << false << 0.0 << 0.0 << true;
    // Together with the next row, this places the edge tolerance between 5e-13 and 5e-12 degrees.
    QTest::newRow("5e-13 beyond the edge") << 0.4 << 0.0 << 5e-13 << 0.0 << false << 0.4 << 0.0 << false;
    QTest::newRow("5e-12 beyond the edge") << 0.4 << 0.0 << 5e-12 << 0.0 << true << 0.4 << 0.0 << false;
}

void TestMapCamera::postFitConstraints()
{
    QFETCH(double, latitudeSpans);
    QFETCH(double, longitudeSpans);
    QFETCH(double, extraLatitude);
    QFETCH(double, zoomOffset);
    QFETCH(bool, corrected);
    QFETCH(double, expectedLatitudeSpans);
    QFETCH(double, expectedLongitudeSpans);
    QFETCH(bool, zoomAtMinimum);

    const MapCamera fitted = MapCamera::fitBounds(box(46.94, 7.43, 46.96, 7.47), 1164, 672, 10);
    const PostFitConstraints constraints = PostFitConstraints::fromFitted(fitted);
    // The minimum zoom lets the view become at most 1.2 times wider than the fit.
    QCOMPARE(constraints.minZoom, fitted.zoom() - std::log2(1.2));
    const ViewBox visible = fitted.visibleBox();
    const double spanLat = visible.north - visible.south;
    const double spanLon = visible.east - visible.west;
    const LatLng c = fitted.centre();
    // The allowed centre may move 0.4 visible spans from the fitted centre in each direction; the
    // north and west edges are checked here.
    QVERIFY(std::fabs(constraints.allowedCenterBounds.north - (c.latitude + 0.4 * spanLat)) < 1e-12);
    QVERIFY(std::fabs(constraints.allowedCenterBounds.west - (c.longitude - 0.4 * spanLon)) < 1e-12);

    // Converts offsets in visible spans into a position relative to the fitted centre, in degrees.
    const auto at = [&](double latSpans, double lonSpans) {
        return LatLng{c.latitude + latSpans * spanLat, c.longitude + lonSpans * spanLon};
    };
    LatLng moved = at(latitudeSpans, longitudeSpans);
    moved.latitude += extraLatitude;
    const MapCamera camera(moved, fitted.zoom() + zoomOffset, 1164, 672);
    const std::optional<MapCamera> correction = constraints.correction(camera);
    QCOMPARE(correction.has_value(), corrected);
    if (!correction)
        return;
    const LatLng expected = at(expectedLatitudeSpans, expectedLongitudeSpans);
    QVERIFY(std::fabs(correction->centre().latitude - expected.latitude) < 1e-12);
    QVERIFY(std::fabs(correction->centre().longitude - expected.longitude) < 1e-12);
    // A correction only changes the zoom when it was below the minimum.
    QCOMPARE(correction->zoom(), zoomAtMinimum ? constraints.minZoom : camera.zoom());
    // The corrected camera must itself need no further correction.
    QVERIFY(!constraints.correction(*correction));
}

void TestMapCamera::tileRange_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<int>("tileZoom");
    QTest::addColumn<double>("tilePixels");
    QTest::addColumn<QList<int>>("range"); // xMin, xMax, yMin, yMax; empty: not checked
    QTest::addColumn<QList<int>>("wrapped"); // wrapped x of xMin and xMax

    // At zoom 0 the world is 256 pixels wide; a 1024-pixel view centred on it runs from -384 to
    // 640, which covers tiles -2 to 2, and these all wrap to tile 0.
    QTest::newRow("zoom 0, wider than the world")
        << 0.0 << 0.0 << 0.0 << 1024.0 << 256.0 << 0 << 256.0 << QList<int>{-2, 2, 0, 0} << QList<int>{0, 0};
    // At zoom 2 longitude 180 is at pixel 1024; a 512-pixel view runs from 768 to 1280, which
    // covers tiles 3 and 4, and tile 4 wraps to 0.
    QTest::newRow("across the antimeridian")
        << 0.0 << 180.0 << 2.0 << 512.0 << 512.0 << 2 << 256.0 << QList<int>{3, 4, 1, 2} << QList<int>{3, 0};
    QTest::newRow("west of the antimeridian")
        << 0.0 << -180.0 << 2.0 << 512.0 << 512.0 << 2 << 256.0 << QList<int>{-1, 0, 1, 2} << QList<int>{3, 0};
    // At zoom 1 the world is 512 pixels tall inside a view 2048 pixels high, so the y range stops
    // at tiles 0 and 1.
    QTest::newRow("y cut at the poles")
        << 0.0 << 0.0 << 1.0 << 256.0 << 2048.0 << 1 << 256.0 << QList<int>{0, 1, 0, 1} << QList<int>{0, 1};
    // Zoom 20 is drawn with zoom-19 tiles at twice their size, 512 pixels.
    QTest::newRow("zoom 20 uses zoom 19, doubled")
        << 47.0 << 8.0 << 20.0 << 1220.0 << 740.0 << 19 << 512.0 << QList<int>{} << QList<int>{};
    // Fractional zooms round to the nearest tile zoom: 13.6 uses zoom 14 at about 194 pixels, and
    // 13.4 uses zoom 13 at about 338.
    QTest::newRow("zoom 13.6 scales zoom 14 down")
        << 47.0 << 8.0 << 13.6 << 1220.0 << 740.0 << 14 << 256.0 * std::exp2(-0.4) << QList<int>{} << QList<int>{};
    QTest::newRow("zoom 13.4 scales zoom 13 up")
        << 47.0 << 8.0 << 13.4 << 1220.0 << 740.0 << 13 << 256.0 * std::exp2(0.4) << QList<int>{} << QList<int>{};
}

void TestMapCamera::tileRange()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(double, zoom);
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(int, tileZoom);
    QFETCH(double, tilePixels);
    QFETCH(QList<int>, range);
    QFETCH(QList<int>, wrapped);

    const MapCamera camera({latitude, longitude}, zoom, width, height);
    const TileRange tiles = camera.visibleTiles();
    QCOMPARE(tiles.zoom, tileZoom);
    QVERIFY(std::fabs(tiles.tilePixels - tilePixels) < 1e-9);
    if (!range.isEmpty()) {
        QCOMPARE((QList<int>{tiles.xMin, tiles.xMax, tiles.yMin, tiles.yMax}), range);
        QCOMPARE((QList<int>{tiles.wrappedX(tiles.xMin), tiles.wrappedX(tiles.xMax)}), wrapped);
    }
    // Every tile in the range is on screen, and together they cover the world's part of it.
    const double perWorld = std::exp2(tiles.zoom);
    const PointD first = camera.worldToScreen({tiles.xMin / perWorld, tiles.yMin / perWorld});
    const PointD last = camera.worldToScreen({(tiles.xMax + 1) / perWorld, (tiles.yMax + 1) / perWorld});
    // The first tile starts at or left of the screen edge, by less than one tile; the last tile
    // ends at or right of the right edge in the same way.
    QVERIFY(first.x <= 0 && first.x > -tiles.tilePixels - 1e-6);
    QVERIFY(last.x >= width && last.x < width + tiles.tilePixels + 1e-6);
    const PointD worldTop = camera.worldToScreen({0, 0});
    const PointD worldBottom = camera.worldToScreen({0, 1});
    // Vertically the range may stop at the world's top or bottom edge when the world is shorter
    // than the view.
    QVERIFY(first.y <= std::max(0.0, worldTop.y) + 1e-6 && first.y > -tiles.tilePixels - 1e-6);
    QVERIFY(last.y >= std::min(height, worldBottom.y) - 1e-6 && last.y < height + tiles.tilePixels + 1e-6);
    for (int x = tiles.xMin; x <= tiles.xMax; ++x) {
        const TileKey key = tiles.keyAt(x, tiles.yMin);
        // keyAt must wrap x into 0 to 2^zoom - 1 and carry the range's zoom.
        QVERIFY(key.x >= 0 && key.x < (1 << tiles.zoom));
        QCOMPARE(key.z, tiles.zoom);
    }
}

void TestMapCamera::routeProjection_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("stepDegrees");
    QTest::newRow("a survey") << 46.95 << 7.44 << 0.00009;
    QTest::newRow("long legs in the south") << -54.8 << -68.3 << 0.004;
    QTest::newRow("towards the latitude clamp") << 79.0 << 10.0 << 0.02;
    QTest::newRow("across the equator") << -0.5 << 0.0 << 0.003;
}

// The fast route projection keeps every point where projectWorld puts it, to far below a
// pixel at the highest zoom.
void TestMapCamera::routeProjection()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(double, stepDegrees);
    QList<LatLng> route;
    // 3000 points in which latitude swings with a cosine while longitude grows steadily, so the
    // route turns many times.
    for (int i = 0; i < 3000; ++i)
        route.append({latitude + stepDegrees * i * std::cos(i / 300.0), longitude + stepDegrees * i * 0.7});
    // A jump to 0, 0 and back to the start makes large steps between consecutive points.
    route.append({0, 0});
    route.append({latitude, longitude});
    const QList<PointD> fast = projectRouteWorld(route);
    QCOMPARE(fast.size(), route.size());
    // The error is scaled to pixels at the highest zoom and must stay under a thousandth of a
    // pixel.
    const double pixels = worldPixels(kMaxZoom);
    for (qsizetype i = 0; i < route.size(); ++i) {
        const PointD exact = projectWorld(route[i]);
        QVERIFY2(std::fabs(fast[i].x - exact.x) * pixels < 1e-3 && std::fabs(fast[i].y - exact.y) * pixels < 1e-3,
                 qPrintable(QString::number(i)));
    }
}

// No QApplication is created; the camera maths needs none.
QTEST_APPLESS_MAIN(TestMapCamera)
#include "tst_map_camera.moc"
