#pragma once

#include <QList>

#include <optional>

namespace quorvix {

// A point in local metres (x east, y north) or in pixels.
struct PointD {
    double x = 0;
    double y = 0;
};

inline PointD operator+(PointD a, PointD b) { return {a.x + b.x, a.y + b.y}; }
inline PointD operator-(PointD a, PointD b) { return {a.x - b.x, a.y - b.y}; }
inline PointD operator*(PointD a, double f) { return {a.x * f, a.y * f}; }
double length(PointD v);

// The Bezier handle rules shared by the details map's curve and the preview's route.
namespace route_curve {

// Unit vector of a - b, or (0, 0) when |a - b| < 1e-6.
PointD normalizedVector(PointD a, PointD b);
// The fallback without both neighbours; else the normalised sum of the incoming and
// outgoing directions, or the outgoing direction for a reversal.
PointD tangentDirAtWaypoint(PointD fallback, PointD current, std::optional<PointD> next,
                            std::optional<PointD> previous);
// Half the chord, shortened down to 0.35 of it as the turn at current sharpens.
double computeHandleLength(PointD current, std::optional<PointD> next, std::optional<PointD> previous,
                           double chord);
PointD cubicBezierPoint(PointD p0, PointD p1, PointD p2, PointD p3, double t);

// Control points of the leg points[i] -> points[i + 1].
struct Leg {
    PointD b0, b1, b2, b3;
    double chord = 0;
};
Leg legAt(const QList<PointD> &points, qsizetype i);

} // namespace route_curve

struct LatLng {
    double latitude = 0;
    double longitude = 0;
};

struct ViewBox {
    double north = 0;
    double south = 0;
    double east = 0;
    double west = 0;
    // From two opposite corners in any order.
    static ViewBox fromCorners(LatLng a, LatLng b);
};

// Geometry of the mission details map: the smooth route and the first view box. Pure
// functions.
class MissionDetailsGeometry {
public:
    static constexpr double kEarthRadius = 6378137.0;
    static constexpr double kDegToRad = 0.017453292519943295;
    static constexpr double kRadToDeg = 57.29577951308232;
    // Legs longer than this many parts (20 km) lose only smoothness, not their ends; a
    // stray waypoint thousands of kilometres away would otherwise make millions of points.
    static constexpr qint64 kMaxPartsPerLeg = 2000;

    // A smooth curve through every point (latitude first), about one point per 10 m.
    static QList<LatLng> buildCurvedWaypointPolylinePoints(const QList<LatLng> &points);
    // The local projection of the curve for a set of points: k = |cos(reference
    // latitude)|, at least 1e-8.
    static double projectionFactor(const QList<LatLng> &points);
    static PointD toProjected(LatLng point, double k);
    static LatLng toLatLng(PointD point, double k);

    // The points a first view should hold: finite, not at (0, 0), strays beyond 3 IQRs
    // set aside.
    static QList<LatLng> sanitizeViewportPoints(const QList<LatLng> &points);
    static double percentile(const QList<double> &sorted, double p);
    static ViewBox boundsFromPoints(const QList<LatLng> &points);
};

} // namespace quorvix
