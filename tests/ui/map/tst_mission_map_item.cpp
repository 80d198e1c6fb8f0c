#include "core/clock.h"
#include "support/map_window.h"
#include "support/tile_server.h"
#include "ui/map/map_pins.h"
#include "ui/map/tile_network.h"

#include <QNetworkDiskCache>
#include <QPainter>
#include <QtTest>

using namespace quorvix;
using namespace quorvix::map;
using quorvix::test::MapWindow;
using quorvix::test::TileServer;
using quorvix::test::closeColour;
using quorvix::test::poiAt;
using quorvix::test::waypointAt;

namespace {

constexpr QRgb kTileColour = 0xFF5070A0;

QPoint above(QPointF anchor, int pixels)
{
    return QPoint(qRound(anchor.x()), qRound(anchor.y()) - pixels);
}

QString hex(QRgb colour)
{
    return QString::number(colour, 16);
}

// A two-waypoint mission on screen, its timers on a fake clock.
struct ShownMission {
    static MissionDetailsData twoWaypoints()
    {
        MissionDetailsData details;
        details.waypoints = {waypointAt(46.95, 7.44), waypointAt(46.96, 7.46)};
        return details;
    }
    FakeClock clock;
    ScopedClock installed{&clock};
    MapWindow window{twoWaypoints()};
    MissionMapItem *map = window.map();
};

} // namespace

class TestMissionMapItem : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void pixels_data();
    void pixels();
    void onePointGivesOnePinAndNoRoute();
    void strayPointsAreDrawnButNotFitted();
    void cameraStaysNearTheMission();
    void fittedPinsAreWhole();
    void postOpenRefreshReturnsToTheCamera();
    void inputZoomsAroundThePointer();
    void touchPinchZoomsWithoutMoving();
    void altitudeText_data();
    void altitudeText();
    void manyPinsFillInOverFrames();

private:
    QTemporaryDir m_runtime;
    std::unique_ptr<TileServer> m_server;
};

void TestMissionMapItem::initTestCase()
{
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void TestMissionMapItem::init()
{
    m_server = std::make_unique<TileServer>();
    m_server->setColor(QColor::fromRgb(kTileColour));
    qputenv("QUORVIX_TILE_SERVER", m_server->address().toUtf8());
    TileNetwork::resetForTests();
    if (QNetworkDiskCache *disk = TileNetwork::instance().diskCache())
        disk->clear();
}

void TestMissionMapItem::cleanup()
{
    TileNetwork::resetForTests();
    m_server.reset();
}

void TestMissionMapItem::pixels_data()
{
    QTest::addColumn<bool>("network");
    QTest::newRow("tiles from the server") << true;
    QTest::newRow("no network") << false;
}

void TestMissionMapItem::pixels()
{
    QFETCH(bool, network);
    if (!network) {
        // Nothing listens on port 1.
        qputenv("QUORVIX_TILE_SERVER", "http://127.0.0.1:1");
        TileNetwork::resetForTests();
    }
    MissionDetailsData details;
    details.waypoints = {waypointAt(46.95, 7.44), waypointAt(46.95, 7.46, std::nullopt)};
    details.pois = {poiAt(46.95, 7.44, QStringLiteral("POI 1"))};
    MapWindow window(details);
    MissionMapItem *map = window.map();
    QVERIFY(window.show());
    QTRY_COMPARE(map->tileProvider()->pendingCount(), 0);
    QCOMPARE(map->tileProvider()->failedCount() > 0, !network);

    // At the fit, then moved a little (the drawn route and pins move along) and further
    // (they are drawn again).
    for (const QPointF pan : {QPointF(0, 0), QPointF(0.4, 37.3), QPointF(-0.2, 193.4)}) {
        map->panBy(pan.x(), pan.y());
        window.grab();
        QTRY_COMPARE(map->tileProvider()->pendingCount(), 0);
        const QImage image = window.grab();
        const QPointF a = map->toScreen(46.95, 7.44), b = map->toScreen(46.95, 7.46);
        const QRgb route = image.pixel(((a + b) / 2).toPoint());
        QVERIFY2(closeColour(route, kRouteColor), qPrintable(hex(route)));
        // Inside the tips, a few pixels above the points: the point of interest's pin lies
        // over the waypoint pin at the same place.
        const QRgb waypointTip = image.pixel(above(b, 4));
        QVERIFY2(closeColour(waypointTip, kWaypointPinColor), qPrintable(hex(waypointTip)));
        const QRgb poiTip = image.pixel(above(a, 4));
        QVERIFY2(closeColour(poiTip, kPoiPinColor), qPrintable(hex(poiTip)));
        // The pins' bodies, in the padding under their text: above the waypoint's tip (2 + 9
        // pixels) and the POI's (1 + 8).
        QVERIFY(closeColour(image.pixel(above(b, 11 + 2) + QPoint(-20, 0)), kWaypointPinColor));
        QVERIFY(closeColour(image.pixel(above(a, 9 + 2) + QPoint(10, 0)), kPoiPinColor));

        const QRgb corner = image.pixel(10, 10);
        QVERIFY2(closeColour(corner, network ? kTileColour : map->backgroundColor().rgb()), qPrintable(hex(corner)));
        // The attribution's light plate, bottom right.
        QVERIFY(qGray(image.pixel(image.width() - 2, image.height() - 2)) > 200);
    }
    // Fitted in the middle of what the pins' margins leave (76 above, 10 below), then panned.
    QVERIFY(std::fabs(map->toScreen(46.95, 7.44).y() - (300 + (76 - 10) / 2.0) - 230.7) < 1);
}

void TestMissionMapItem::onePointGivesOnePinAndNoRoute()
{
    MissionDetailsData details;
    details.waypoints = {waypointAt(-33.8568, 151.2153)};
    MapWindow window(details);
    MissionMapItem *map = window.map();
    QVERIFY(window.show());

    // The view holds the point +- 0.002 degrees, touching it on one axis.
    const ViewBox visible = map->camera().visibleBox();
    QVERIFY(visible.north >= -33.8548 && visible.south <= -33.8588);
    QVERIFY(visible.east >= 151.2173 && visible.west <= 151.2133);
    const QPointF nw = map->toScreen(-33.8548, 151.2133);
    // Up to the pins' margins: 71 at the sides, 76 above.
    QVERIFY2(std::fabs(std::min(nw.x() - 71, nw.y() - 76)) < 0.5,
             qPrintable(QStringLiteral("%1 %2").arg(nw.x()).arg(nw.y())));

    const QImage image = window.grab();
    const QPointF p = map->toScreen(-33.8568, 151.2153);
    QVERIFY(closeColour(image.pixel(above(p, 4)), kWaypointPinColor));
    // No route beside the point.
    QVERIFY(!closeColour(image.pixel(p.toPoint() + QPoint(30, 0)), kRouteColor));
    QVERIFY(!closeColour(image.pixel(p.toPoint() + QPoint(-30, 0)), kRouteColor));
}

void TestMissionMapItem::strayPointsAreDrawnButNotFitted()
{
    MissionDetailsData details;
    details.waypoints = {waypointAt(46.950, 7.440), waypointAt(46.951, 7.445), waypointAt(0, 0),
                         waypointAt(46.952, 7.450), waypointAt(46.953, 7.455), waypointAt(47.40, 7.450)};
    // Painted straight into an image, without a window: no fit, no constraints.
    MissionMapItem map;
    map.setSize(QSizeF(800, 600));
    map.setDetails(details);
    const ViewBox box = map.missionBox();
    QVERIFY(box.south >= 46.949 && box.north <= 46.954 && box.west >= 7.439 && box.east <= 7.456);

    const auto render = [&] {
        map.prepareFrame();
        QImage image(800, 600, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        map.paint(&painter);
        return image;
    };
    for (const LatLng stray : {LatLng{0, 0}, LatLng{47.40, 7.450}}) {
        map.moveCamera(stray.latitude, stray.longitude, 12);
        const QImage image = render();
        const QPointF p = map.toScreen(stray.latitude, stray.longitude);
        QVERIFY(closeColour(image.pixel(above(p, 4)), kWaypointPinColor));
        // The route arrives there: some pixel on a ring around the point has its colour.
        bool routeSeen = false;
        for (int angle = 0; angle < 360 && !routeSeen; ++angle) {
            const double r = 40, t = qDegreesToRadians(double(angle));
            routeSeen = closeColour(image.pixel((p + QPointF(r * std::cos(t), r * std::sin(t))).toPoint()), kRouteColor, 40);
        }
        QVERIFY(routeSeen);
    }
}

void TestMissionMapItem::cameraStaysNearTheMission()
{
    ShownMission shown;
    MapWindow &window = shown.window;
    MissionMapItem *map = shown.map;
    QVERIFY(window.show());
    const MapCamera fitted = map->camera();
    const PostFitConstraints constraints = *map->constraints();
    QCOMPARE(constraints.minZoom, fitted.zoom() - std::log2(1.2));

    for (int i = 0; i < 10; ++i) {
        QWheelEvent wheel(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&window.window(), &wheel);
    }
    QCOMPARE(map->zoom(), constraints.minZoom);

    QTest::mousePress(&window.window(), Qt::LeftButton, {}, QPoint(700, 500));
    for (int step = 1; step <= 20; ++step)
        QTest::mouseMove(&window.window(), QPoint(700 - 30 * step, 500 - 20 * step));
    QTest::mouseRelease(&window.window(), Qt::LeftButton, {}, QPoint(100, 100));
    const LatLng c = map->camera().centre();
    const ViewBox &allowed = constraints.allowedCenterBounds;
    QVERIFY(c.latitude >= allowed.south && c.latitude <= allowed.north);
    QVERIFY(c.longitude >= allowed.west && c.longitude <= allowed.east);
    // Dragged up and left far enough to reach the south-east corner of the allowed box.
    QCOMPARE(c.latitude, allowed.south);
    QCOMPARE(c.longitude, allowed.east);
}

// After the fit every waypoint's whole pin box (which stands above its point) is inside the
// map, with 10 to spare: the northern pins are not cut by the top edge, nor the western and
// eastern ones by the sides.
void TestMissionMapItem::fittedPinsAreWhole()
{
    ShownMission shown;
    QVERIFY(shown.window.show());
    const MapCamera fitted = shown.map->camera();
    for (const auto &waypoint : ShownMission::twoWaypoints().waypoints) {
        const PointD at = fitted.toScreen({waypoint.latitude, waypoint.longitude});
        const QRectF pin(at.x - kWaypointMarkerBox.width() / 2, at.y - kWaypointMarkerBox.height(),
                         kWaypointMarkerBox.width(), kWaypointMarkerBox.height());
        const QRectF inside = QRectF(0, 0, shown.map->width(), shown.map->height()).adjusted(9.5, 9.5, -9.5, -9.5);
        QVERIFY2(inside.contains(pin), qPrintable(QStringLiteral("pin at %1, %2 in %3 by %4")
                                                      .arg(pin.x()).arg(pin.y())
                                                      .arg(shown.map->width()).arg(shown.map->height())));
    }
}

void TestMissionMapItem::postOpenRefreshReturnsToTheCamera()
{
    ShownMission shown;
    FakeClock &clock = shown.clock;
    MapWindow &window = shown.window;
    MissionMapItem *map = shown.map;
    QVERIFY(window.show());
    const MapCamera fitted = map->camera();
    QSignalSpy moves(map, &MissionMapItem::cameraChanged);

    clock.advance(std::chrono::milliseconds(219));
    QCOMPARE(moves.count(), 0);
    clock.advance(std::chrono::milliseconds(1));
    QCOMPARE(moves.count(), 1);
    QVERIFY(std::fabs(map->centerLatitude() - fitted.centre().latitude - 1e-7) < 1e-12);
    // Back after the next frame, exactly.
    QTRY_COMPARE(moves.count(), 2);
    QVERIFY(!map->camera().differsFrom(fitted));
    // Once only.
    clock.advance(std::chrono::milliseconds(1000));
    QCOMPARE(clock.pendingTimers(), 0);
}

void TestMissionMapItem::inputZoomsAroundThePointer()
{
    ShownMission shown;
    FakeClock &clock = shown.clock;
    MapWindow &window = shown.window;
    MissionMapItem *map = shown.map;
    QVERIFY(window.show());

    const QPoint at(250, 180);
    LatLng under = map->camera().toGeo({double(at.x()), double(at.y())});
    double zoom = map->zoom();
    QWheelEvent wheel(at, at, QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window.window(), &wheel);
    QCOMPARE(map->zoom(), zoom + 2 * MissionMapItem::kWheelZoomPerNotch);
    QPointF now = map->toScreen(under.latitude, under.longitude);
    QVERIFY(std::fabs(now.x() - at.x()) < 1e-6 && std::fabs(now.y() - at.y()) < 1e-6);

    zoom = map->zoom();
    QTest::mouseDClick(&window.window(), Qt::LeftButton, {}, at);
    QCOMPARE(map->zoom(), zoom + 1);
    now = map->toScreen(under.latitude, under.longitude);
    QVERIFY(std::fabs(now.x() - at.x()) < 1e-6 && std::fabs(now.y() - at.y()) < 1e-6);

    // A drag moves the content with the pointer.
    QTest::mousePress(&window.window(), Qt::LeftButton, {}, QPoint(400, 300));
    QTest::mouseMove(&window.window(), QPoint(420, 290));
    QTest::mouseMove(&window.window(), QPoint(440, 280));
    QTest::mouseRelease(&window.window(), Qt::LeftButton, {}, QPoint(440, 280));
    now = map->toScreen(under.latitude, under.longitude);
    QVERIFY(std::fabs(now.x() - at.x() - 40) < 1e-6 && std::fabs(now.y() - at.y() + 20) < 1e-6);

    // Thrown: the map keeps moving after the release, slowing down, then stops.
    clock.advance(std::chrono::milliseconds(1000));
    QTest::mousePress(&window.window(), Qt::LeftButton, {}, QPoint(400, 300));
    clock.advance(std::chrono::milliseconds(20));
    QTest::mouseMove(&window.window(), QPoint(410, 300));
    clock.advance(std::chrono::milliseconds(20));
    QTest::mouseMove(&window.window(), QPoint(420, 300));
    QTest::mouseRelease(&window.window(), Qt::LeftButton, {}, QPoint(420, 300));
    const QPointF released = map->toScreen(under.latitude, under.longitude);
    clock.advance(std::chrono::milliseconds(100));
    const QPointF flung = map->toScreen(under.latitude, under.longitude);
    QVERIFY2(flung.x() > released.x() + 10, qPrintable(QStringLiteral("%1 -> %2").arg(released.x()).arg(flung.x())));
    clock.advance(std::chrono::milliseconds(5000));
    QCOMPARE(clock.pendingTimers(), 0);
}

void TestMissionMapItem::touchPinchZoomsWithoutMoving()
{
    ShownMission shown;
    MapWindow &window = shown.window;
    MissionMapItem *map = shown.map;
    QVERIFY(window.show());
    const std::unique_ptr<QPointingDevice> device(QTest::createTouchDevice());
    QPointingDevice *touchscreen = device.get();
    // Touch moves are held until the next frame.
    const auto frame = [&] {
        window.window().update();
        QTest::qWait(30);
    };

    const LatLng under = map->camera().toGeo({400, 300});
    const double zoom = map->zoom();
    QTest::touchEvent(&window.window(), touchscreen).press(0, QPoint(350, 300)).press(1, QPoint(450, 300));
    QTest::touchEvent(&window.window(), touchscreen).move(0, QPoint(300, 300)).move(1, QPoint(500, 300));
    frame();
    // Twice the distance: one zoom level in, around the fingers' centre.
    QVERIFY(std::fabs(map->zoom() - (zoom + 1)) < 1e-9);
    QPointF now = map->toScreen(under.latitude, under.longitude);
    QVERIFY(std::fabs(now.x() - 400) < 1e-6 && std::fabs(now.y() - 300) < 1e-6);
    // Both fingers moved together, then turned at the same distance: no pan, no rotation.
    const MapCamera pinched = map->camera();
    QTest::touchEvent(&window.window(), touchscreen).move(0, QPoint(300, 380)).move(1, QPoint(500, 380));
    frame();
    QTest::touchEvent(&window.window(), touchscreen).move(0, QPoint(320, 320)).move(1, QPoint(480, 440));
    frame();
    QVERIFY(std::fabs(map->zoom() - (zoom + 1)) < 1e-9);
    QVERIFY(!map->camera().differsFrom(pinched));
    QTest::touchEvent(&window.window(), touchscreen).release(0, QPoint(320, 320)).release(1, QPoint(480, 440));

    // A double tap zooms in around the tap.
    const LatLng tapped = map->camera().toGeo({200, 150});
    for (int tap = 0; tap < 2; ++tap) {
        QTest::touchEvent(&window.window(), touchscreen).press(0, QPoint(200, 150));
        QTest::touchEvent(&window.window(), touchscreen).release(0, QPoint(200, 150));
    }
    QVERIFY(std::fabs(map->zoom() - (zoom + 2)) < 1e-9);
    now = map->toScreen(tapped.latitude, tapped.longitude);
    QVERIFY(std::fabs(now.x() - 200) < 1e-6 && std::fabs(now.y() - 150) < 1e-6);
}

void TestMissionMapItem::altitudeText_data()
{
    QTest::addColumn<std::optional<double>>("height");
    QTest::addColumn<QString>("text");
    QTest::newRow("metres") << std::optional<double>(35.26) << QStringLiteral("Alt: 35.3 m");
    QTest::newRow("zero") << std::optional<double>(0.0) << QStringLiteral("Alt: 0.0 m");
    QTest::newRow("missing") << std::optional<double>() << QStringLiteral("Alt: - m");
}

void TestMissionMapItem::altitudeText()
{
    QFETCH(std::optional<double>, height);
    QFETCH(QString, text);
    QCOMPARE(waypointPinAltitude(height), text);
    QCOMPARE(waypointPinTitle(7), QStringLiteral("WP: 7"));
}

// A long survey: the first frame draws a few pins, the following ones the rest; then every
// pin and the point of interest over them are on screen, and the route runs along each line.
void TestMissionMapItem::manyPinsFillInOverFrames()
{
    MissionDetailsData details;
    for (int line = 0; line < 6; ++line)
        for (int i = 0; i < 20; ++i) {
            const int column = line % 2 == 0 ? i : 19 - i;
            details.waypoints.append(waypointAt(46.95 + line * 0.003, 7.44 + column * 0.002));
        }
    details.pois = {poiAt(46.95, 7.44, QStringLiteral("POI 1"))};
    MapWindow window(details, QSize(1200, 800));
    MissionMapItem *map = window.map();
    QSignalSpy frames(&window.window(), &QQuickWindow::frameSwapped);
    QVERIFY(window.show());
    QVERIFY(details.waypoints.size() > MissionMapItem::kPinSpritesPerFrame);
    QTRY_VERIFY(!map->pinsPending());
    QVERIFY(frames.count() >= int(details.waypoints.size()) / MissionMapItem::kPinSpritesPerFrame);

    const QImage image = window.grab();
    for (qsizetype i = 1; i < details.waypoints.size(); ++i) {
        const MissionWaypointPoint &w = details.waypoints[i];
        const QPointF p = map->toScreen(w.latitude, w.longitude);
        QVERIFY2(closeColour(image.pixel(above(p, 4)), kWaypointPinColor), qPrintable(QString::number(i)));
        // Halfway to the next waypoint on a straight stretch of a line (the legs into and
        // out of a turn bend).
        if (i % 20 >= 1 && i % 20 <= 17) {
            const MissionWaypointPoint &n = details.waypoints[i + 1];
            const QPointF q = map->toScreen(n.latitude, n.longitude);
            QVERIFY2(closeColour(image.pixel(((p + q) / 2).toPoint()), kRouteColor, 40),
                     qPrintable(QString::number(i)));
        }
    }
    const QPointF poi = map->toScreen(46.95, 7.44);
    QVERIFY(closeColour(image.pixel(above(poi, 4)), kPoiPinColor));
}

QTEST_MAIN(TestMissionMapItem)
#include "tst_mission_map_item.moc"
