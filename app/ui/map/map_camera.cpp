/*
 * Web Mercator maths for a map view. Geographic points project into a unit world square, with x
 * running from west to east and y from north to south, and worldPixels scales that square by
 * kTileSize·2^zoom. MapCamera holds a centre, zoom and viewport size; its transforms put the
 * centre at the viewport's middle, and zoomedAround, pannedBy and fitBounds return new cameras
 * instead of changing one. visibleTiles turns a view into tile indices at the nearest native zoom,
 * and PostFitConstraints pulls a camera back near a fitted view.
 */
#include "ui/map/map_camera.h"

#include <QHashFunctions>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvix::map {

double clampLatitude(double latitude)
{
    // Mercator's y grows without bound toward the poles, so latitude is kept within ±kMaxLatitude.
    return std::clamp(latitude, -kMaxLatitude, kMaxLatitude);
}

PointD projectWorld(LatLng point)
{
    const double lat = clampLatitude(point.latitude) * MissionDetailsGeometry::kDegToRad;
    // Maps -180 to 0, 0 to 0.5 and 180 to 1. In y, the equator gives ln(1) = 0 and so 0.5, while
    // northern latitudes give smaller values.
    const double x = (point.longitude + 180.0) / 360.0;
    const double y = (1.0 - std::log(std::tan(lat) + 1.0 / std::cos(lat)) / std::numbers::pi) / 2.0;
    return {x, y};
}

QList<PointD> projectRouteWorld(const QList<LatLng> &route)
{
    // Mercator's y costs a logarithm and two trigonometric calls. Near a point projected
    // exactly it follows from a second-order expansion; a point more than kReach degrees
    // of latitude from that one, or near the poles, is projected exactly and becomes the
    // next one (the error stays below 1e-11 of the world's height).
    constexpr double kReach = 0.01;
    // Points beyond 80° of latitude are always projected exactly.
    constexpr double kExactBeyond = 80;
    QList<PointD> world;
    world.reserve(route.size());
    double anchor = 0, y0 = 0, d1 = 0, d2 = 0;
    bool anchored = false;
    for (const LatLng &p : route) {
        // A NaN latitude makes d non-finite, which forces the exact path.
        const double d = p.latitude - anchor;
        if (!anchored || std::fabs(d) > kReach || std::fabs(p.latitude) > kExactBeyond || !std::isfinite(d)) {
            const PointD exact = projectWorld(p);
            world.append(exact);
            // Only finite latitudes within 80° become anchors, so after a polar or NaN point the
            // next point is projected exactly too.
            anchored = std::fabs(p.latitude) <= kExactBeyond && std::isfinite(p.latitude);
            if (anchored) {
                const double phi = p.latitude * MissionDetailsGeometry::kDegToRad;
                const double sec = 1.0 / std::cos(phi);
                const double perDegree = MissionDetailsGeometry::kDegToRad / (2.0 * std::numbers::pi);
                anchor = p.latitude;
                y0 = exact.y;
                // d1 and d2 are the first and second derivatives of y by latitude in degrees: -sec
                // φ/(2π) and -sec φ·tan φ/(2π), times kDegToRad per degree.
                d1 = -sec * perDegree;
                d2 = -sec * std::tan(phi) * perDegree * MissionDetailsGeometry::kDegToRad;
            }
            continue;
        }
        // Second-order expansion y0 + d·d1 + ½·d2·d². The anchor stays fixed until a point leaves
        // kReach, so errors do not build up from point to point.
        world.append({(p.longitude + 180.0) / 360.0, y0 + d * (d1 + 0.5 * d2 * d)});
    }
    return world;
}

LatLng unprojectWorld(PointD world)
{
    // Inverse of projectWorld: latitude = atan(sinh(π(1 − 2y))), so y = 0.5 gives 0. Longitude is
    // not wrapped, so an x outside 0..1 gives a longitude beyond ±180.
    const double n = std::numbers::pi * (1.0 - 2.0 * world.y);
    return {std::atan(std::sinh(n)) * MissionDetailsGeometry::kRadToDeg, world.x * 360.0 - 180.0};
}

double worldPixels(double zoom)
{
    // Zoom 0 gives one kTileSize-wide world, and each zoom level doubles it.
    return kTileSize * std::exp2(zoom);
}

size_t qHash(const TileKey &key, size_t seed)
{
    return qHashMulti(seed, key.z, key.x, key.y);
}

int TileRange::wrappedX(int x) const
{
    // Wraps any tile x, negative ones included, into 0..2^zoom − 1. For example, at zoom 2, x = −1
    // gives ((−1 % 4) + 4) % 4 = 3.
    const int n = 1 << zoom;
    return ((x % n) + n) % n;
}

MapCamera::MapCamera(LatLng centre, double zoom, double width, double height)
    : m_centre{clampLatitude(centre.latitude), centre.longitude},
      m_zoom(std::isfinite(zoom) ? std::clamp(zoom, kMinZoom, kMaxZoom) : kMinZoom),
      m_width(std::max(0.0, width)),
      m_height(std::max(0.0, height))
{
}

MapCamera::WorldTransform MapCamera::worldTransform() const
{
    const PointD c = projectWorld(m_centre);
    const double scale = worldPixels(m_zoom);
    // A point is placed at world·scale + offset, and these offsets put the centre's world point at
    // the viewport's middle.
    return {scale, m_width / 2 - c.x * scale, m_height / 2 - c.y * scale};
}

PointD MapCamera::worldToScreen(PointD world) const
{
    return worldTransform().map(world);
}

PointD MapCamera::toScreen(LatLng point) const
{
    return worldToScreen(projectWorld(point));
}

LatLng MapCamera::toGeo(PointD screen) const
{
    const PointD c = projectWorld(m_centre);
    const double scale = worldPixels(m_zoom);
    return unprojectWorld({c.x + (screen.x - m_width / 2) / scale, c.y + (screen.y - m_height / 2) / scale});
}

ViewBox MapCamera::visibleBox() const
{
    return ViewBox::fromCorners(toGeo({0, 0}), toGeo({m_width, m_height}));
}

MapCamera MapCamera::zoomedAround(PointD screen, double newZoom) const
{
    const LatLng anchor = toGeo(screen);
    const MapCamera zoomed = withZoom(newZoom);
    // Move the zoomed camera so that the anchor's world point is under `screen` again.
    const PointD now = zoomed.toScreen(anchor);
    return zoomed.pannedBy(screen.x - now.x, screen.y - now.y);
}

MapCamera MapCamera::pannedBy(double dx, double dy) const
{
    // The new centre is the geographic point that sat dx, dy before the middle, so dragging
    // content 10 px right centres the point that was 10 px left of the middle.
    return withCentre(toGeo({m_width / 2 - dx, m_height / 2 - dy}));
}

TileRange MapCamera::visibleTiles() const
{
    TileRange range;
    // Tiles come from the nearest integer zoom, capped at kMaxNativeZoom, and are stretched to
    // fit. For example, zoom 3.4 draws zoom-3 tiles at kTileSize·2^0.4 px.
    range.zoom = std::clamp(int(std::lround(m_zoom)), 0, kMaxNativeZoom);
    range.tilePixels = kTileSize * std::exp2(m_zoom - range.zoom);
    if (m_width <= 0 || m_height <= 0)
        return range;
    const double tilesPerWorld = std::exp2(range.zoom);
    const PointD c = projectWorld(m_centre);
    const double scale = worldPixels(m_zoom);
    const double left = (c.x - m_width / 2 / scale) * tilesPerWorld;
    const double right = (c.x + m_width / 2 / scale) * tilesPerWorld;
    const double top = (c.y - m_height / 2 / scale) * tilesPerWorld;
    const double bottom = (c.y + m_height / 2 / scale) * tilesPerWorld;
    // A tile whose edge only touches the viewport's edge is not visible.
    range.xMin = int(std::floor(left));
    range.xMax = int(std::ceil(right)) - 1;
    range.yMin = std::max(0, int(std::floor(top)));
    range.yMax = std::min(int(tilesPerWorld) - 1, int(std::ceil(bottom)) - 1);
    return range;
}

MapCamera MapCamera::fitBounds(ViewBox box, double width, double height, double padding)
{
    return fitBounds(box, width, height, Margins{padding, padding, padding, padding});
}

MapCamera MapCamera::fitBounds(ViewBox box, double width, double height, Margins margins)
{
    const PointD nw = projectWorld({box.north, box.west});
    const PointD se = projectWorld({box.south, box.east});
    const PointD mid{(nw.x + se.x) / 2, (nw.y + se.y) / 2};
    // Spans are in pixels at zoom 0, and the zoom is log2(available / span). For example, a 64 px
    // span with 512 px available gives log2 8 = 3.
    const double spanX = std::fabs(se.x - nw.x) * kTileSize;
    const double spanY = std::fabs(se.y - nw.y) * kTileSize;
    // A viewport smaller than its margins still shows the box, as small as it gets.
    const double availableX = std::max(1.0, width - margins.left - margins.right);
    const double availableY = std::max(1.0, height - margins.top - margins.bottom);
    // A box of zero size, such as a single point, keeps kMaxZoom.
    double zoom = kMaxZoom;
    if (spanX > 0)
        zoom = std::min(zoom, std::log2(availableX / spanX));
    if (spanY > 0)
        zoom = std::min(zoom, std::log2(availableY / spanY));
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    // The box's middle goes to the middle of the free area, off the viewport's centre by
    // half the difference of the opposite margins.
    const double scale = worldPixels(zoom);
    // A left margin of 100 px and a right one of 0 shift the centre 50 px west, which puts the box
    // 50 px right of the viewport's middle.
    const PointD centre{mid.x - (margins.left - margins.right) / 2 / scale,
                        mid.y - (margins.top - margins.bottom) / 2 / scale};
    return {unprojectWorld(centre), zoom, width, height};
}

bool MapCamera::differsFrom(const MapCamera &other) const
{
    // Compares centre and zoom only; viewport size is not compared.
    return std::fabs(m_centre.latitude - other.m_centre.latitude) > kCameraEpsilon
        || std::fabs(m_centre.longitude - other.m_centre.longitude) > kCameraEpsilon
        || std::fabs(m_zoom - other.m_zoom) > kCameraEpsilon;
}

PostFitConstraints PostFitConstraints::fromFitted(const MapCamera &fitted)
{
    const ViewBox visible = fitted.visibleBox();
    const double spanLat = std::fabs(visible.north - visible.south);
    const double spanLon = std::fabs(visible.east - visible.west);
    const LatLng c = fitted.centre();
    // The centre may move within ±0.4 of the fitted visible span, and zoom may drop by log2 1.2,
    // which shows up to 1.2 times the fitted width.
    return {ViewBox::fromCorners({c.latitude - 0.4 * spanLat, c.longitude - 0.4 * spanLon},
                                 {c.latitude + 0.4 * spanLat, c.longitude + 0.4 * spanLon}),
            fitted.zoom() - std::log2(1.2)};
}

std::optional<MapCamera> PostFitConstraints::correction(const MapCamera &camera) const
{
    const LatLng c = camera.centre();
    const LatLng target{std::clamp(c.latitude, allowedCenterBounds.south, allowedCenterBounds.north),
                        std::clamp(c.longitude, allowedCenterBounds.west, allowedCenterBounds.east)};
    // The centre is clamped into the allowed box and the zoom raised to minZoom; nullopt means the
    // camera already fits within kCameraEpsilon.
    const MapCamera corrected{target, std::max(camera.zoom(), minZoom), camera.width(), camera.height()};
    if (!corrected.differsFrom(camera))
        return std::nullopt;
    return corrected;
}

} // namespace quorvix::map
