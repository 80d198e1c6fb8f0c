#pragma once

#include "services/missions/route_geometry.h"

#include <optional>

namespace quorvix::map {

inline constexpr double kTileSize = 256;
// The latitude at which the Web Mercator world is square: atan(sinh(pi)).
inline constexpr double kMaxLatitude = 85.05112877980659;
inline constexpr double kMinZoom = 0;
inline constexpr double kMaxZoom = 20;
inline constexpr int kMaxNativeZoom = 19;
// Camera moves smaller than this are no moves.
inline constexpr double kCameraEpsilon = 1e-12;

double clampLatitude(double latitude);
// Spherical Web Mercator in world units: x from 0 (180 W) to 1 (180 E), y from 0 (north
// edge) to 1 (south edge). Latitudes beyond the world's edge are clamped.
PointD projectWorld(LatLng point);
LatLng unprojectWorld(PointD world);
// projectWorld of every point of a route, whose points lie close together: faster, and
// within a thousandth of a pixel at zoom 20.
QList<PointD> projectRouteWorld(const QList<LatLng> &route);
// Screen pixels per world unit at a zoom.
double worldPixels(double zoom);

struct TileKey {
    int z = 0;
    int x = 0;
    int y = 0;
    friend bool operator==(const TileKey &, const TileKey &) = default;
};
size_t qHash(const TileKey &key, size_t seed = 0);

// The tiles a camera shows: whole tiles of zoom `zoom`, each `tilePixels` screen pixels
// wide. x runs unwrapped across the screen (wrap it with wrappedX for the address); y
// is cut to the world.
struct TileRange {
    int zoom = 0;
    double tilePixels = kTileSize;
    int xMin = 0;
    int xMax = -1;
    int yMin = 0;
    int yMax = -1;

    bool isEmpty() const { return xMax < xMin || yMax < yMin; }
    int count() const { return isEmpty() ? 0 : (xMax - xMin + 1) * (yMax - yMin + 1); }
    int wrappedX(int x) const;
    TileKey keyAt(int x, int y) const { return {zoom, wrappedX(x), y}; }
};

// The map's view: a centre, a fractional zoom in [0, 20] and the viewport in screen
// pixels. Screen coordinates start at the viewport's top-left corner.
class MapCamera {
public:
    MapCamera() = default;
    MapCamera(LatLng centre, double zoom, double width, double height);

    LatLng centre() const { return m_centre; }
    double zoom() const { return m_zoom; }
    double width() const { return m_width; }
    double height() const { return m_height; }

    MapCamera withCentre(LatLng centre) const { return {centre, m_zoom, m_width, m_height}; }
    MapCamera withZoom(double zoom) const { return {m_centre, zoom, m_width, m_height}; }
    MapCamera withViewport(double width, double height) const { return {m_centre, m_zoom, width, height}; }

    PointD toScreen(LatLng point) const;
    LatLng toGeo(PointD screen) const;
    // World units to screen pixels, for drawing many points without re-projecting them.
    PointD worldToScreen(PointD world) const;
    struct WorldTransform {
        double scale;
        double dx;
        double dy;
        PointD map(PointD world) const { return {world.x * scale + dx, world.y * scale + dy}; }
    };
    WorldTransform worldTransform() const;
    ViewBox visibleBox() const;

    // The camera at newZoom with the point under `screen` left where it is.
    MapCamera zoomedAround(PointD screen, double newZoom) const;
    // The content moves by (dx, dy) screen pixels, as under a dragging finger.
    MapCamera pannedBy(double dx, double dy) const;
    TileRange visibleTiles() const;

    // Room kept free between the fitted box and the viewport's edges, side by side.
    struct Margins {
        double left = 0;
        double top = 0;
        double right = 0;
        double bottom = 0;
    };
    // The camera that shows the whole box inside the viewport less the margins, at the
    // largest fractional zoom in [0, 20] that does; the box sits in the middle of what the
    // margins leave.
    static MapCamera fitBounds(ViewBox box, double width, double height, Margins margins);
    // The same with `padding` on every side.
    static MapCamera fitBounds(ViewBox box, double width, double height, double padding = 10);

    // Differs by more than kCameraEpsilon in latitude, longitude or zoom.
    bool differsFrom(const MapCamera &other) const;

private:
    LatLng m_centre;
    double m_zoom = kMinZoom;
    double m_width = 0;
    double m_height = 0;
};

// What keeps the user near the mission once the first view is fitted: the centre stays
// within 0.4 of the fitted view's spans of the fitted centre, and the user can zoom out
// to 1.2 times the fitted view and no further.
struct PostFitConstraints {
    ViewBox allowedCenterBounds;
    double minZoom = kMinZoom;

    static PostFitConstraints fromFitted(const MapCamera &fitted);
    // The camera moved into the constraints, or nothing when it already is within them.
    std::optional<MapCamera> correction(const MapCamera &camera) const;
};

} // namespace quorvix::map
