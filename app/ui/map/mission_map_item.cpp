/*
 * A Qt Quick item that paints a mission (route, waypoint pins and point-of-interest pins) over map
 * tiles, and pans, flings and zooms it by mouse, wheel, touch and native gestures. setDetails
 * projects everything into world units once and splits the route into legs with world-space
 * bounds. Every user camera move goes through applyCamera, which applies the post-fit constraints
 * once they are armed, drops moves too small to count, and calls changed() to polish and repaint.
 * updatePolish runs prepareFrame, which renders a limited number of pin sprites per frame and
 * lists the tiles to draw, borrowing lower-zoom tiles while some load. paint then draws those
 * tiles, a cached route-and-pin layer and the attribution. The first fit waits until the item has
 * a window, is visible and has a size; constraints are armed after the frame that shows the fit.
 */
#include "ui/map/mission_map_item.h"

#include "ui/map/tile_network.h"

#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvix::map {

namespace {

// Only drag samples from the last 80 ms feed the fling speed.
constexpr qint64 kVelocityWindowMs = 80;
constexpr double kFlingMinSpeed = 60;    // px/s to start a fling
constexpr double kFlingStopSpeed = 15;   // px/s where it ends
// Each fling step multiplies the speed by exp(-dt / 325), so after 325 ms about 37% of the speed
// is left.
constexpr double kFlingTimeConstantMs = 325;
constexpr std::chrono::milliseconds kFlingFrame{16};
constexpr qint64 kDoubleTapMs = 300;
constexpr double kDoubleTapDistance = 24;
constexpr double kTapSlop = 10;
// Lower zooms searched for a stand-in while a tile loads.
constexpr int kStandInLevels = 4;

// Exact comparison on purpose: legs are found by points equal bit for bit, which a tolerance could
// match early.
bool sameBits(LatLng a, LatLng b)
{
    return a.latitude == b.latitude && a.longitude == b.longitude;
}

// How far (in pixels) a route point may lie off the line through its neighbours and still
// be left out.
constexpr double kRouteTolerance = 0.2;
// Points per polyline handed to the stroker.
constexpr qsizetype kRoutePointsPerStroke = 32;

// Appends a point to a leg on screen. A point that lies between its neighbours and within
// the tolerance of the line through them adds nothing the eye can see, only a join for the
// stroker to round: it is replaced. Straight legs come down to their two ends.
void appendRoutePoint(QPolygonF &leg, QPointF p)
{
    // The middle point b is dropped when it projects between a and the new point p and lies within
    // the tolerance of line a–p.
    const qsizetype n = leg.size();
    if (n >= 2) {
        const QPointF a = leg[n - 2], b = leg[n - 1];
        const QPointF ap = p - a, ab = b - a;
        // length2 is |ap|², and along is b's projection onto ap times |ap|, so 0 <= along <=
        // length2 keeps b between a and p.
        const double length2 = QPointF::dotProduct(ap, ap);
        const double along = QPointF::dotProduct(ab, ap);
        // cross / |ap| is b's distance from line a–p. For a=(0,0), b=(5,0.1), p=(10,0): cross² = 1
        // and 0.04·100 = 4, so b is replaced by p.
        const double cross = ab.x() * ap.y() - ab.y() * ap.x();
        if (length2 > 0 && along >= 0 && along <= length2 && cross * cross <= kRouteTolerance * kRouteTolerance * length2) {
            leg[n - 1] = p;
            return;
        }
    }
    leg.append(p);
}

} // namespace

// The tile provider signals each finished tile, and the item polishes and repaints on that signal.
MissionMapItem::MissionMapItem(QQuickItem *parent)
    : QQuickPaintedItem(parent), m_tiles(std::make_unique<TileProvider>())
{
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptTouchEvents(true);
    setOpaquePainting(true);
    setFlag(ItemHasContents);
    connect(m_tiles.get(), &TileProvider::tileReady, this, [this] { changed(); });
}

MissionMapItem::~MissionMapItem()
{
    // Timers are cancelled before the provider is disposed, so no queued step runs against a dying
    // item.
    m_refreshTimer.cancel();
    m_flingTimer.cancel();
    m_tiles->dispose();
}

void MissionMapItem::setDetailsVariant(const QVariant &details)
{
    // Values that do not convert to mission details are ignored and leave the current mission as
    // it is.
    if (details.canConvert<MissionDetailsData>())
        setDetails(details.value<MissionDetailsData>());
}

void MissionMapItem::setDetails(const MissionDetailsData &details)
{
    m_details = details;
    QList<LatLng> points;
    points.reserve(details.waypoints.size());
    for (const MissionWaypointPoint &w : details.waypoints)
        points.append({w.latitude, w.longitude});

    // The view box uses the sanitized points, or every point when sanitizing leaves none.
    QList<LatLng> viewPoints = MissionDetailsGeometry::sanitizeViewportPoints(points);
    if (viewPoints.isEmpty())
        viewPoints = points;
    m_box = MissionDetailsGeometry::boundsFromPoints(viewPoints);

    // The curve ends each leg on the leg's waypoint as it projects back, bit for bit, so
    // the legs are found by looking for those points in order.
    m_routeWorld.clear();
    m_legStarts.clear();
    m_legBounds.clear();
    // Fewer than two waypoints means no route and no legs; the pins are still built below.
    if (points.size() >= 2) {
        const QList<LatLng> route = MissionDetailsGeometry::buildCurvedWaypointPolylinePoints(points);
        const double k = MissionDetailsGeometry::projectionFactor(points);
        m_routeWorld = projectRouteWorld(route);
        m_legStarts.append(0);
        qsizetype from = 1;
        for (qsizetype i = 1; i < points.size() && from < route.size(); ++i) {
            // Each waypoint is sent through the same projection round trip the curve uses, so its
            // bits match the route's point. The scan moves forward from the last match and stops
            // at the first waypoint it cannot find.
            const LatLng end = MissionDetailsGeometry::toLatLng(MissionDetailsGeometry::toProjected(points[i], k), k);
            qsizetype j = from;
            while (j < route.size() && !sameBits(route[j], end))
                ++j;
            if (j == route.size())
                break;
            m_legStarts.append(j);
            from = j + 1;
        }
        // The last route point always closes the final leg, so the legs reach the route's end even
        // when a waypoint was not found.
        if (m_legStarts.back() != route.size() - 1)
            m_legStarts.append(route.size() - 1);
        // Each leg's box covers both its end points in world units; renderLayer skips legs whose
        // box lies off the layer.
        for (qsizetype leg = 0; leg + 1 < m_legStarts.size(); ++leg) {
            double left = m_routeWorld[m_legStarts[leg]].x, right = left;
            double top = m_routeWorld[m_legStarts[leg]].y, bottom = top;
            for (qsizetype j = m_legStarts[leg]; j <= m_legStarts[leg + 1]; ++j) {
                left = std::min(left, m_routeWorld[j].x);
                right = std::max(right, m_routeWorld[j].x);
                top = std::min(top, m_routeWorld[j].y);
                bottom = std::max(bottom, m_routeWorld[j].y);
            }
            m_legBounds.append(QRectF(QPointF(left, top), QPointF(right, bottom)));
        }
    }

    m_waypointPins.clear();
    m_waypointPins.reserve(points.size());
    for (const PointD &world : projectRouteWorld(points))
        m_waypointPins.append({world, {}});
    m_poiPins.clear();
    for (const MissionPoiPoint &p : details.pois)
        m_poiPins.append({projectWorld({p.latitude, p.longitude}), {}});
    // A new generation tells paint that the cached layer no longer matches.
    ++m_overlayGeneration;

    // Before the first fit the camera sits on the box's middle at the initial zoom; after a fit,
    // new details keep the current camera.
    if (!m_fitDone)
        m_camera = MapCamera({(m_box.north + m_box.south) / 2, (m_box.east + m_box.west) / 2}, kInitialZoom, width(),
                             height());
    Q_EMIT detailsChanged();
    Q_EMIT cameraChanged();
    // Refits only where the item is already ready but no fit has happened yet, for example when
    // the earlier details had no waypoints.
    if (m_readyEmitted)
        fitMissionBounds();
    changed();
}

void MissionMapItem::setBackgroundColor(const QColor &color)
{
    if (color == m_background)
        return;
    m_background = color;
    // Painting is opaque only with square corners and a fully opaque background; otherwise what
    // lies behind must show through.
    setOpaquePainting(m_radius <= 0 && m_background.alpha() == 255);
    Q_EMIT backgroundColorChanged();
    update();
}

void MissionMapItem::setRadius(qreal radius)
{
    if (qFuzzyCompare(radius, m_radius))
        return;
    m_radius = radius;
    setOpaquePainting(m_radius <= 0 && m_background.alpha() == 255);
    Q_EMIT radiusChanged();
    update();
}

void MissionMapItem::changed()
{
    // polish leads to updatePolish, which prepares tiles and sprites, and update leads to paint.
    polish();
    update();
}

void MissionMapItem::applyCamera(MapCamera camera)
{
    // The viewport always follows the item's current size, whatever camera the caller built.
    camera = camera.withViewport(width(), height());
    if (m_constraints)
        if (std::optional<MapCamera> corrected = m_constraints->correction(camera))
            camera = *corrected;
    // Moves within kCameraEpsilon emit nothing and schedule no repaint; flingStep relies on this
    // to notice a stuck fling.
    if (!camera.differsFrom(m_camera))
        return;
    m_camera = camera;
    Q_EMIT cameraChanged();
    changed();
}

void MissionMapItem::moveCamera(double latitude, double longitude, double zoom)
{
    applyCamera(MapCamera({latitude, longitude}, zoom, width(), height()));
}

void MissionMapItem::zoomAround(qreal x, qreal y, double zoom)
{
    // The zoom is limited before the centre is worked out, so a stopped zoom does not
    // slide the map.
    if (m_constraints)
        zoom = std::max(zoom, m_constraints->minZoom);
    // The zoom is clamped to [0, 20] here as well; applyCamera may still adjust the centre through
    // the constraints.
    applyCamera(m_camera.zoomedAround({x, y}, std::clamp(zoom, kMinZoom, kMaxZoom)));
}

void MissionMapItem::panBy(qreal dx, qreal dy)
{
    applyCamera(m_camera.pannedBy(dx, dy));
}

QPointF MissionMapItem::toScreen(double latitude, double longitude) const
{
    const PointD p = m_camera.toScreen({latitude, longitude});
    return {p.x, p.y};
}

bool MissionMapItem::isShown() const
{
    // The item and its window must both be visible; the delayed steps below use this to skip work
    // for a hidden map.
    return isVisible() && window() && window()->isVisible();
}

void MissionMapItem::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A resize takes the new viewport directly, bypassing applyCamera: no constraints are applied
    // and no cameraChanged is emitted.
    m_camera = m_camera.withViewport(newGeometry.width(), newGeometry.height());
    changed();
    maybeReady();
}

void MissionMapItem::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        maybeReady();
    if (change == ItemDevicePixelRatioHasChanged)
        changed();
}

void MissionMapItem::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    maybeReady();
}

void MissionMapItem::maybeReady()
{
    // Ready happens at most once: the first time the item has a window, is visible and has a
    // positive size.
    if (m_readyEmitted || !window() || !isVisible() || width() <= 0 || height() <= 0)
        return;
    m_readyEmitted = true;
    Q_EMIT ready();
    fitMissionBounds();
}

void MissionMapItem::afterNextFrame(std::function<void()> fn)
{
    if (QQuickWindow *w = window()) {
        // frameSwapped comes from the render thread: the call is queued to ours.
        connect(w, &QQuickWindow::frameSwapped, this, std::move(fn), Qt::SingleShotConnection);
        // Requesting a frame makes sure the swap comes, so the callback is not left waiting.
        update();
    } else {
        // Without a window no frame will come, so the callback runs at once.
        fn();
    }
}

void MissionMapItem::fitMissionBounds()
{
    // The fit happens once only, and only with waypoints and a real viewport; the flag is set
    // first, so later details do not refit.
    if (m_fitDone || m_details.waypoints.isEmpty() || width() <= 0 || height() <= 0)
        return;
    m_fitDone = true;
    Q_EMIT fitDoneChanged();
    // A pin stands above its point: a whole waypoint pin's height is kept free above the
    // northern points and half its width beside the western and eastern ones.
    const double side = kFitPadding + kWaypointMarkerBox.width() / 2;
    // With no constraints armed yet, the fitted camera is taken unchanged.
    applyCamera(MapCamera::fitBounds(m_box, width(), height(),
                                     MapCamera::Margins{side, kFitPadding + kWaypointMarkerBox.height(), side,
                                                        kFitPadding}));
    // The constraints are built from the camera as first shown, after its frame is swapped.
    afterNextFrame([this] { armConstraints(); });
}

void MissionMapItem::armConstraints()
{
    // If the map is hidden by then, the constraints stay unarmed.
    if (!isShown())
        return;
    m_constraints = PostFitConstraints::fromFitted(m_camera);
    Q_EMIT constraintsArmedChanged();
    schedulePostOpenMapRefresh();
}

void MissionMapItem::schedulePostOpenMapRefresh()
{
    if (m_postOpenRefreshScheduled)
        return;
    m_postOpenRefreshScheduled = true;
    // The QPointer lets a timer that fires after the item is gone do nothing.
    m_refreshTimer = Clock::instance().startTimer(kPostOpenRefreshDelay, [self = QPointer(this)] {
        if (self)
            self->runPostOpenRefresh();
    });
}

void MissionMapItem::runPostOpenRefresh()
{
    if (!isShown())
        return;
    const MapCamera remembered = m_camera;
    const LatLng c = remembered.centre();
    // Shifts the centre by 1e-7 degrees, enough to pass the epsilon test, so cameraChanged fires
    // and a new frame is prepared.
    applyCamera(remembered.withCentre({c.latitude + 1e-7, c.longitude}));
    afterNextFrame([this, remembered] {
        if (!isShown())
            return;
        // After that frame the remembered camera is put back, unless the map has been hidden
        // since.
        applyCamera(remembered);
        changed();
    });
}

void MissionMapItem::updatePolish()
{
    prepareFrame();
}

bool MissionMapItem::preparePins(QList<Pin> &pins, bool waypoints, qreal dpr, int &budget)
{
    const QSizeF box = waypoints ? kWaypointMarkerBox : kPoiMarkerBox;
    // The view is grown by the layer margin, by half the pin box on each side and by the box
    // height below, because a pin stands above its point.
    const QRectF area(-kLayerMargin - box.width() / 2, -kLayerMargin, width() + 2 * kLayerMargin + box.width(),
                      height() + 2 * kLayerMargin + box.height());
    for (qsizetype i = 0; i < pins.size(); ++i) {
        Pin &pin = pins[i];
        // Pins already rendered are kept; those outside the area stay empty and are tried again on
        // a later frame.
        if (!pin.sprite.isNull())
            continue;
        const PointD p = m_camera.worldToScreen(pin.world);
        if (!area.contains(p.x, p.y))
            continue;
        // True means visible pins are still waiting; pins outside the area do not count.
        if (budget <= 0)
            return true;
        --budget;
        if (waypoints)
            pin.sprite = renderWaypointPin(int(i) + 1, m_details.waypoints[i].height, dpr);
        else
            pin.sprite = renderPoiPin(m_details.pois[i].label, dpr);
        // A new sprite makes the cached layer stale.
        ++m_overlayGeneration;
    }
    return false;
}

void MissionMapItem::prepareFrame()
{
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // A new device pixel ratio drops every sprite, so they are rendered again at the new ratio.
    if (dpr != m_spriteDpr) {
        m_spriteDpr = dpr;
        for (Pin &pin : m_waypointPins)
            pin.sprite = {};
        for (Pin &pin : m_poiPins)
            pin.sprite = {};
        m_attribution = renderAttribution(dpr);
    }
    // Without a window the caller paints at once and gets every pin.
    int budget = window() ? kPinSpritesPerFrame : std::numeric_limits<int>::max();
    // Points of interest are served first from the shared budget.
    const bool poisLeft = preparePins(m_poiPins, false, dpr, budget);
    const bool waypointsLeft = preparePins(m_waypointPins, true, dpr, budget);
    m_pinsPending = poisLeft || waypointsLeft;
    // Another pass is asked for after the next frame; the flag keeps the callbacks from stacking.
    if (m_pinsPending && !m_morePinsScheduled) {
        m_morePinsScheduled = true;
        afterNextFrame([this] {
            m_morePinsScheduled = false;
            changed();
        });
    }

    m_frameTiles.clear();
    const TileRange range = m_camera.visibleTiles();
    // Tiles drawn at other than 256 pixels need smooth scaling.
    m_scaledTiles = std::fabs(range.tilePixels - kTileSize) > 1e-9;
    if (range.isEmpty()) {
        // An empty request leaves nothing wanted by this item.
        m_tiles->request({});
        return;
    }
    const double tilesPerWorld = std::exp2(range.zoom);
    const PointD centre = projectWorld(m_camera.centre());
    // The view's centre in tile units at the range's zoom: at zoom 3 there are 8 tiles across, so
    // centre x 0.5 becomes 4.
    const double cx = centre.x * tilesPerWorld, cy = centre.y * tilesPerWorld;
    QList<TileKey> wanted;
    QList<std::pair<double, QPoint>> order;
    for (int y = range.yMin; y <= range.yMax; ++y)
        for (int x = range.xMin; x <= range.xMax; ++x)
            order.append({std::hypot(x + 0.5 - cx, y + 0.5 - cy), QPoint(x, y)});
    // Nearest first: the middle of the map fills in first.
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[distance, cell] : order) {
        const int x = cell.x(), y = cell.y();
        const TileKey key = range.keyAt(x, y);
        // Tile corners come from unwrapped x, so tiles beyond the world's edge are drawn where the
        // screen needs them.
        const PointD topLeft = m_camera.worldToScreen({x / tilesPerWorld, y / tilesPerWorld});
        const PointD bottomRight = m_camera.worldToScreen({(x + 1) / tilesPerWorld, (y + 1) / tilesPerWorld});
        // Whole-pixel edges shared with the neighbours leave no seams.
        const QRectF target(QPointF(std::round(topLeft.x), std::round(topLeft.y)),
                            QPointF(std::round(bottomRight.x), std::round(bottomRight.y)));
        // A loaded tile is drawn whole into its target.
        if (const QImage *image = m_tiles->tile(key)) {
            m_frameTiles.append({target, *image, QRectF(image->rect())});
            continue;
        }
        wanted.append(key);
        // Looks up to four levels above the tile, never above zoom 0, and takes the nearest loaded
        // ancestor.
        for (int up = 1; up <= kStandInLevels && up <= key.z; ++up) {
            const TileKey parent{key.z - up, key.x >> up, key.y >> up};
            const QImage *image = m_tiles->tile(parent);
            if (!image)
                continue;
            // Tile z=5, x=13, y=6 with its parent one level up (4, 6, 3) gives mask 1 and part 128
            // on a 256 image, so the source is x 128, y 0, 128 by 128.
            const double part = double(image->width()) / double(1 << up);
            const int mask = (1 << up) - 1;
            m_frameTiles.append(
                {target, *image, QRectF((key.x & mask) * part, (key.y & mask) * part, part, part * image->height() / image->width())});
            m_scaledTiles = true;
            break;
        }
    }
    // The missing tiles are handed over nearest first.
    m_tiles->request(wanted);
}

void MissionMapItem::paint(QPainter *painter)
{
    const QRectF bounds(0, 0, width(), height());
    // A rounded clip cuts the tiles, layer and attribution at the corners.
    if (m_radius > 0) {
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(bounds, m_radius, m_radius);
        painter->setClipPath(clip);
    }
    painter->fillRect(bounds, m_background);

    painter->setRenderHint(QPainter::SmoothPixmapTransform, m_scaledTiles);
    for (const TileDraw &tile : m_frameTiles)
        painter->drawImage(tile.target, tile.image, tile.source);

    // The route and the pins come from a layer drawn with some margin around the view; a
    // pan moves the layer, so the route is stroked again only when the zoom or the view
    // changes or the pan leaves the margin.
    const MapCamera::WorldTransform transform = m_camera.worldTransform();
    // The layer is reused when it was drawn for the same overlay generation, scale, size and
    // ratio, and the pan since then stays within the margin.
    const bool layerFits = !m_layer.image.isNull() && m_layer.generation == m_overlayGeneration
        && m_layer.transform.scale == transform.scale && m_layer.size == bounds.size() && m_layer.dpr == m_spriteDpr
        && std::fabs(transform.dx - m_layer.transform.dx) <= kLayerMargin
        && std::fabs(transform.dy - m_layer.transform.dy) <= kLayerMargin;
    if (!layerFits)
        renderLayer(transform);
    if (m_layerUsed) {
        // The layer moves by the pan made since it was drawn, in whole pixels. Drawn at dx 100 and
        // shown at dx 130, it lands 30 pixels right of -margin.
        painter->drawImage(QPointF(std::round(transform.dx - m_layer.transform.dx) - kLayerMargin,
                                   std::round(transform.dy - m_layer.transform.dy) - kLayerMargin),
                           m_layer.image);
    }

    // Puts the attribution's anchor, its bottom-right corner, on the item's bottom-right corner.
    if (!m_attribution.isNull())
        painter->drawImage(QPointF(width() - m_attribution.anchor.x(), height() - m_attribution.anchor.y()),
                           m_attribution.image);
}

void MissionMapItem::renderLayer(const MapCamera::WorldTransform &transform)
{
    // The layer's state is recorded even when nothing is drawn, so the next paint finds it current
    // and does not redo it.
    m_layer.transform = transform;
    m_layer.size = QSizeF(width(), height());
    m_layer.dpr = m_spriteDpr;
    m_layer.generation = m_overlayGeneration;
    // Before the first prepared frame there are no pins to draw.
    m_layerUsed = m_spriteDpr > 0 && (!m_waypointPins.isEmpty() || !m_poiPins.isEmpty());
    if (!m_layerUsed)
        return;
    const QSizeF size(width() + 2 * kLayerMargin, height() + 2 * kLayerMargin);
    const QSize pixels(int(std::ceil(size.width() * m_layer.dpr)), int(std::ceil(size.height() * m_layer.dpr)));
    // The image is reallocated only when its pixel size or ratio changes; otherwise it is cleared
    // and reused.
    if (m_layer.image.size() != pixels || m_layer.image.devicePixelRatio() != m_layer.dpr) {
        m_layer.image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_layer.image.setDevicePixelRatio(m_layer.dpr);
    }
    m_layer.image.fill(Qt::transparent);
    QPainter painter(&m_layer.image);
    // Screen point (0, 0) lands at (margin, margin) in the layer.
    painter.translate(kLayerMargin, kLayerMargin);
    const QRectF area(-kLayerMargin, -kLayerMargin, size.width(), size.height());
    painter.setRenderHint(QPainter::Antialiasing);

    if (m_details.waypoints.size() >= 2 && m_legStarts.size() >= 2) {
        painter.setPen(QPen(QColor::fromRgba(kRouteColor), kRouteWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        // The stroke width in world units: legs just outside the area whose stroke reaches into it
        // are still drawn.
        const double reach = kRouteWidth / transform.scale;
        // The layer's area taken back into world units by inverting the transform, for the test
        // against each leg's box.
        const QRectF areaWorld((area.left() - transform.dx) / transform.scale - reach,
                               (area.top() - transform.dy) / transform.scale - reach,
                               area.width() / transform.scale + 2 * reach, area.height() / transform.scale + 2 * reach);
        // A few legs at a time: one long self-crossing polyline costs far more to stroke,
        // and a call per leg adds up on long routes.
        m_legBuffer.resize(0);
        const auto flush = [&] {
            if (m_legBuffer.size() >= 2)
                painter.drawPolyline(m_legBuffer);
            m_legBuffer.resize(0);
        };
        for (qsizetype leg = 0; leg + 1 < m_legStarts.size(); ++leg) {
            const QRectF &b = m_legBounds[leg];
            // A skipped leg ends the current polyline, so no stroke bridges the gap.
            if (b.left() > areaWorld.right() || b.right() < areaWorld.left() || b.top() > areaWorld.bottom()
                || b.bottom() < areaWorld.top()) {
                flush();
                continue;
            }
            // The leg starts where the last one ended.
            for (qsizetype j = m_legBuffer.isEmpty() ? m_legStarts[leg] : m_legStarts[leg] + 1; j <= m_legStarts[leg + 1];
                 ++j) {
                // Within a polyline the first point of each later leg is left out, because it is
                // the previous leg's last point.
                const PointD p = transform.map(m_routeWorld[j]);
                appendRoutePoint(m_legBuffer, QPointF(p.x, p.y));
            }
            // Once the buffer holds 32 points or more it is stroked; the next leg then starts
            // again from its own first point.
            if (m_legBuffer.size() >= kRoutePointsPerStroke)
                flush();
        }
        flush();
    }

    const auto drawPins = [&](const QList<Pin> &pins) {
        for (const Pin &pin : pins) {
            if (pin.sprite.isNull())
                continue;
            const PointD p = transform.map(pin.world);
            // Whole-pixel positions keep the sprites sharp.
            const QPointF topLeft(std::round(p.x - pin.sprite.anchor.x()), std::round(p.y - pin.sprite.anchor.y()));
            if (!area.intersects(QRectF(topLeft, pin.sprite.image.deviceIndependentSize())))
                continue;
            painter.drawImage(topLeft, pin.sprite.image);
        }
    };
    // Points of interest above the waypoints.
    drawPins(m_waypointPins);
    drawPins(m_poiPins);
}

bool MissionMapItem::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            const QPointF at = gesture->position();
            // The gesture value is a change in scale; log2(1 + value) turns it into zoom levels,
            // so 0.1 adds about 0.14. The 0.01 floor keeps the log finite.
            zoomAround(at.x(), at.y(), m_camera.zoom() + std::log2(std::max(0.01, 1 + gesture->value())));
            event->accept();
            return true;
        }
        // Rotation and the other gestures are not for this map.
        return false;
    }
    return QQuickPaintedItem::event(event);
}

void MissionMapItem::beginDrag(QPointF position)
{
    // A new drag stops any fling and starts the speed samples from this point.
    stopFling();
    m_dragging = true;
    m_lastDragPosition = position;
    m_samples = {{Clock::instance().monotonicMs(), position}};
}

void MissionMapItem::dragTo(QPointF position)
{
    if (!m_dragging)
        return;
    const QPointF delta = position - m_lastDragPosition;
    m_lastDragPosition = position;
    const qint64 now = Clock::instance().monotonicMs();
    m_samples.append({now, position});
    // At least two samples are kept even when older than the window, so a slow drag still has a
    // speed to measure.
    while (m_samples.size() > 2 && now - m_samples.front().ms > kVelocityWindowMs)
        m_samples.removeFirst();
    panBy(delta.x(), delta.y());
}

void MissionMapItem::endDrag(bool fling)
{
    if (!m_dragging)
        return;
    m_dragging = false;
    // A drag cut off (fling false) or made of a single sample throws nothing.
    if (!fling || m_samples.size() < 2)
        return;
    const qint64 now = Clock::instance().monotonicMs();
    const VelocitySample &first = m_samples.front();
    const VelocitySample &last = m_samples.back();
    // A finger that stopped before it let go does not throw the map.
    if (now - last.ms > kVelocityWindowMs || last.ms <= first.ms)
        return;
    // The speed over the kept window: 40 pixels in 50 ms gives 800 px/s. Equal times were turned
    // away above, so there is no division by zero.
    const double seconds = double(last.ms - first.ms) / 1000.0;
    startFling((last.position - first.position) / seconds);
}

void MissionMapItem::startFling(QPointF velocity)
{
    // Below 60 px/s the map just stops.
    if (std::hypot(velocity.x(), velocity.y()) < kFlingMinSpeed)
        return;
    m_flingVelocity = velocity;
    flingStep(Clock::instance().monotonicMs());
}

void MissionMapItem::flingStep(qint64 lastMs)
{
    // Each step is a fresh single-shot 16 ms timer that pans by the speed times the real time
    // passed, at least 1 ms. At 800 px/s and 16 ms that is 12.8 pixels, and the speed then drops
    // by a factor of about 0.952.
    m_flingTimer = Clock::instance().startTimer(kFlingFrame, [self = QPointer(this), lastMs] {
        if (!self)
            return;
        const qint64 now = Clock::instance().monotonicMs();
        const double dt = double(std::max<qint64>(1, now - lastMs));
        const QPointF step = self->m_flingVelocity * (dt / 1000.0);
        const MapCamera before = self->m_camera;
        self->panBy(step.x(), step.y());
        self->m_flingVelocity *= std::exp(-dt / kFlingTimeConstantMs);
        // A step the camera refused, for example at the constraints' edge, ends the fling, as does
        // a speed under 15 px/s.
        const bool stuck = !self->m_camera.differsFrom(before);
        if (!stuck && std::hypot(self->m_flingVelocity.x(), self->m_flingVelocity.y()) >= kFlingStopSpeed)
            self->flingStep(now);
    });
}

void MissionMapItem::stopFling()
{
    m_flingTimer.cancel();
    m_flingVelocity = {};
}

void MissionMapItem::mousePressEvent(QMouseEvent *event)
{
    beginDrag(event->position());
    event->accept();
}

void MissionMapItem::mouseMoveEvent(QMouseEvent *event)
{
    dragTo(event->position());
    event->accept();
}

void MissionMapItem::mouseReleaseEvent(QMouseEvent *event)
{
    // The release position is applied as a last move before the fling speed is read.
    dragTo(event->position());
    endDrag(true);
    event->accept();
}

void MissionMapItem::mouseDoubleClickEvent(QMouseEvent *event)
{
    stopFling();
    zoomAround(event->position().x(), event->position().y(), m_camera.zoom() + 1);
    // The press of the second click starts no drag: no double-tap-drag zoom, no pan.
    m_dragging = false;
    event->accept();
}

void MissionMapItem::mouseUngrabEvent()
{
    // A lost grab ends the drag without a throw.
    endDrag(false);
}

void MissionMapItem::wheelEvent(QWheelEvent *event)
{
    // One notch is 120 units of angle delta; pixel deltas are read on the same scale when no angle
    // delta is given.
    double notches = event->angleDelta().y() / 120.0;
    if (notches == 0)
        notches = event->pixelDelta().y() / 120.0;
    if (notches != 0) {
        stopFling();
        zoomAround(event->position().x(), event->position().y(), m_camera.zoom() + notches * kWheelZoomPerNotch);
    }
    event->accept();
}

void MissionMapItem::touchEvent(QTouchEvent *event)
{
    // Only fingers that are still down count.
    QList<QPointF> down;
    for (const QEventPoint &point : event->points())
        if (point.state() != QEventPoint::Released)
            down.append(point.position());

    // The first finger of a new touch is the tap's position and the origin of the slop test.
    if (event->type() == QEvent::TouchBegin && !down.isEmpty()) {
        m_touchStart = down.front();
        m_touchMoved = false;
    }
    if (down.size() >= 2) {
        const QPointF a = down[0], b = down[1];
        // The distance is kept at least 1, so the ratio and its log stay finite.
        const double distance = std::max(1.0, std::hypot(a.x() - b.x(), a.y() - b.y()));
        const QPointF centroid = (a + b) / 2;
        m_touchMoved = true;
        // The first two-finger event records the baseline and ends any drag without a fling; later
        // events zoom to the baseline zoom plus log2 of the distance ratio, so doubling the spread
        // adds 1.
        if (!m_pinching) {
            endDrag(false);
            m_pinching = true;
            m_pinchStartDistance = distance;
            m_pinchStartZoom = m_camera.zoom();
        } else {
            // Zoom only: the point under the fingers' centre stays, the centre's own
            // movement does not pan.
            zoomAround(centroid.x(), centroid.y(), m_pinchStartZoom + std::log2(distance / m_pinchStartDistance));
        }
    } else if (down.size() == 1) {
        const QPointF p = down.front();
        // One finger after a pinch, or with no drag running, starts a new drag at that point, so
        // the map does not jump.
        if (m_pinching || !m_dragging) {
            m_pinching = false;
            beginDrag(p);
        } else {
            // Moving more than 10 pixels from the touch's start means the touch is no longer a
            // tap.
            if (std::hypot(p.x() - m_touchStart.x(), p.y() - m_touchStart.y()) > kTapSlop)
                m_touchMoved = true;
            dragTo(p);
        }
    } else {
        const bool wasPinching = m_pinching;
        m_pinching = false;
        // Lifting all fingers throws the map only when they were not pinching.
        endDrag(!wasPinching);
        if (!m_touchMoved && event->type() == QEvent::TouchEnd) {
            const qint64 now = Clock::instance().monotonicMs();
            const QPointF at = m_touchStart;
            // A second tap within 300 ms and 24 pixels of the first zooms in one level around it.
            if (m_lastTapMs >= 0 && now - m_lastTapMs <= kDoubleTapMs
                && std::hypot(at.x() - m_lastTapPosition.x(), at.y() - m_lastTapPosition.y()) <= kDoubleTapDistance) {
                // Clearing the last tap means a third tap starts a new pair.
                m_lastTapMs = -1;
                zoomAround(at.x(), at.y(), m_camera.zoom() + 1);
            } else {
                m_lastTapMs = now;
                m_lastTapPosition = at;
            }
        }
    }
    event->accept();
}

void MissionMapItem::touchUngrabEvent()
{
    // A lost touch grab ends any pinch and any drag, without a fling.
    m_pinching = false;
    endDrag(false);
}

} // namespace quorvix::map
