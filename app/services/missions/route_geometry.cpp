/*
 * Turns latitude/longitude waypoints into a smooth polyline and picks a first map view box for
 * them. Points are projected onto a flat local plane scaled by the cosine of their middle
 * latitude. legAt gives each leg cubic Bezier control points, the curve is sampled at about one
 * point per 10 m of chord, and each sample is mapped back with the same factor. For the view,
 * sanitizeViewportPoints drops non-finite, near-(0, 0) and far-off points using quartiles from
 * percentile. boundsFromPoints then wraps what is left in a box at least 0.002 degrees wide on
 * each axis.
 */
#include "services/missions/route_geometry.h"

#include <algorithm>
#include <cmath>

namespace quorvix {

double length(PointD v)
{
    // std::hypot gives the Euclidean length without the overflow or underflow of squaring very
    // large or very small coordinates by hand.
    return std::hypot(v.x, v.y);
}

namespace route_curve {

PointD normalizedVector(PointD a, PointD b)
{
    // The direction runs from b to a, so callers pass (current, previous) for the incoming leg and
    // (next, current) for the outgoing one.
    const PointD d = a - b;
    const double n = length(d);
    // Coincident points give the zero vector instead of a division by a length near zero.
    if (n < 1e-6)
        return {0, 0};
    return {d.x / n, d.y / n};
}

PointD tangentDirAtWaypoint(PointD fallback, PointD current, std::optional<PointD> next,
                            std::optional<PointD> previous)
{
    // At either end of the route the tangent is the caller's fallback; in legAt that is the
    // straight chord direction of the leg.
    if (!next || !previous)
        return fallback;
    const PointD in = normalizedVector(current, *previous);
    const PointD out = normalizedVector(*next, current);
    // Adding the two unit vectors bisects the turn: in = (1, 0) and out = (0, 1) sum to (1, 1),
    // which normalises to about (0.707, 0.707).
    const PointD sum = in + out;
    const double n = length(sum);
    // A full reversal makes in and out cancel, so the outgoing direction is used; if both are zero
    // because of duplicate points, this is (0, 0) too and the handle sits on its waypoint.
    if (n < 1e-6)
        return out;
    return {sum.x / n, sum.y / n};
}

double computeHandleLength(PointD current, std::optional<PointD> next, std::optional<PointD> previous,
                           double chord)
{
    // Without both neighbours there is no turn to judge, so the handle is half the chord.
    const double base = 0.5 * chord;
    if (!next || !previous)
        return base;
    const PointD in = normalizedVector(current, *previous);
    const PointD out = normalizedVector(*next, current);
    // Clamping keeps rounding from pushing the cosine of the turn outside [-1, 1]; a zero vector
    // from a duplicate point gives dot 0.
    const double dot = std::clamp(in.x * out.x + in.y * out.y, -1.0, 1.0);
    // The factor maps dot from [-1, 1] onto [0.35, 1]: straight on keeps base, a right angle gives
    // 0.675 * base, a reversal 0.35 * base. For chord 100 and a right angle: 50 * 0.675 = 33.75.
    return std::min(base, base * (0.35 + 0.65 * (dot + 1) / 2));
}

PointD cubicBezierPoint(PointD p0, PointD p1, PointD p2, PointD p3, double t)
{
    // Bernstein form of the cubic: t = 0 gives p0, t = 1 gives p3, and t = 0.5 gives (p0 + 3 p1 +
    // 3 p2 + p3) / 8.
    const double u = 1 - t;
    return p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t);
}

// Needs 0 <= i and i + 1 < points.size(); the points before p0 and after p1 are optional, so the
// first and last legs fall back to the chord direction at their open end.
Leg legAt(const QList<PointD> &points, qsizetype i)
{
    const PointD p0 = points[i];
    const PointD p1 = points[i + 1];
    const std::optional<PointD> previous = i >= 1 ? std::optional<PointD>(points[i - 1]) : std::nullopt;
    const std::optional<PointD> next = i + 2 < points.size() ? std::optional<PointD>(points[i + 2]) : std::nullopt;
    const double chord = length(p1 - p0);
    // A zero-length leg gets a zero fallback direction instead of a division by zero.
    const PointD d = chord < 1e-6 ? PointD{0, 0} : PointD{(p1.x - p0.x) / chord, (p1.y - p0.y) / chord};
    // At p0 the leg's own end p1 is the next point, and at p1 the leg's start p0 is the previous
    // one, so each tangent also looks one point beyond the leg when there is one.
    const PointD t0 = tangentDirAtWaypoint(d, p0, p1, previous);
    const PointD t1 = tangentDirAtWaypoint(d, p1, next, p0);
    // Both handles are measured against this leg's own chord, so neither is longer than half of
    // it.
    const double h0 = computeHandleLength(p0, p1, previous, chord);
    const double h1 = computeHandleLength(p1, next, p0, chord);
    // Neighbouring legs compute the tangent at a shared waypoint from the same three points, so b2
    // of one leg and b1 of the next lie on one line through it and the curve joins without a
    // corner.
    return {p0, p0 + t0 * h0, p1 - t1 * h1, p1, chord};
}

} // namespace route_curve

ViewBox ViewBox::fromCorners(LatLng a, LatLng b)
{
    // The larger latitude becomes north and the larger longitude east, so either corner may come
    // first.
    return {std::max(a.latitude, b.latitude), std::min(a.latitude, b.latitude), std::max(a.longitude, b.longitude),
            std::min(a.longitude, b.longitude)};
}

double MissionDetailsGeometry::projectionFactor(const QList<LatLng> &points)
{
    // With no points there is nothing to scale for, so 1 leaves x unscaled.
    if (points.isEmpty())
        return 1;
    double minLat = points.front().latitude;
    double maxLat = minLat;
    for (const LatLng &p : points) {
        minLat = std::min(minLat, p.latitude);
        maxLat = std::max(maxLat, p.latitude);
    }
    // The reference is the middle of the latitude range, not the mean: points at 10 and 50 degrees
    // give 30 and k = cos(30 degrees), about 0.866.
    const double reference = (minLat + maxLat) / 2;
    // The floor of 1e-8 keeps toLatLng from dividing by zero for points at a pole.
    return std::max(std::fabs(std::cos(reference * kDegToRad)), 1e-8);
}

PointD MissionDetailsGeometry::toProjected(LatLng point, double k)
{
    // An equirectangular projection in metres: x shrinks by k so east-west distances match
    // north-south ones near the reference latitude; one degree of latitude is about 111 319 m.
    return {point.longitude * kEarthRadius * kDegToRad * k, point.latitude * kEarthRadius * kDegToRad};
}

LatLng MissionDetailsGeometry::toLatLng(PointD point, double k)
{
    // Inverse of toProjected; it must get the same k that projected the point, or the longitude
    // comes back scaled.
    return {point.y / kEarthRadius * kRadToDeg, point.x / (k * kEarthRadius) * kRadToDeg};
}

QList<LatLng> MissionDetailsGeometry::buildCurvedWaypointPolylinePoints(const QList<LatLng> &points)
{
    // Zero or one point makes no leg and is returned as given.
    if (points.size() < 2)
        return points;
    const double k = projectionFactor(points);
    QList<PointD> projected;
    projected.reserve(points.size());
    for (const LatLng &p : points)
        projected.append(toProjected(p, k));

    QList<LatLng> out;
    // The first waypoint is added here, and each leg adds only its inner samples and its own end,
    // so a waypoint shared by two legs appears once.
    out.append(points.front());
    for (qsizetype i = 0; i + 1 < projected.size(); ++i) {
        const route_curve::Leg leg = route_curve::legAt(projected, i);
        // One part per 10 m of chord: a 95 m leg gives ceil(9.5) = 10 parts, that is 9 inner
        // samples plus the end point.
        const double wanted = std::ceil(leg.chord / 10);
        // A non-finite chord falls back to 6 parts. Finite values are capped at 1e9 before the
        // integer cast, then clamped to 6..kMaxPartsPerLeg, so a 30 m leg still gets 6 parts and a
        // 50 km leg gets 2000.
        const qint64 parts = std::isfinite(wanted) ? std::clamp<qint64>(qint64(std::min(wanted, 1e9)), 6,
                                                                         kMaxPartsPerLeg)
                                                   : 6;
        // s = 0 is skipped because it is the previous leg's end, and s = 1 because b3 is appended
        // exactly after the loop.
        for (qint64 j = 1; j < parts; ++j) {
            const double s = double(j) / double(parts);
            out.append(toLatLng(route_curve::cubicBezierPoint(leg.b0, leg.b1, leg.b2, leg.b3, s), k));
        }
        out.append(toLatLng(leg.b3, k));
    }
    return out;
}

QList<LatLng> MissionDetailsGeometry::sanitizeViewportPoints(const QList<LatLng> &points)
{
    if (points.isEmpty())
        return points;
    QList<LatLng> finite;
    for (const LatLng &p : points) {
        // Points with a NaN or infinite coordinate are dropped.
        if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude))
            continue;
        // A point is dropped only when both coordinates are within 1e-5 of zero, so an unset (0,
        // 0) goes while points on the equator or the prime meridian stay.
        if (std::fabs(p.latitude) >= 1e-5 || std::fabs(p.longitude) >= 1e-5)
            finite.append(p);
    }
    // Three or fewer points give quartiles too coarse to judge, so every finite point stays.
    if (finite.size() <= 3)
        return finite;
    QList<double> lats;
    QList<double> lons;
    for (const LatLng &p : finite) {
        lats.append(p.latitude);
        lons.append(p.longitude);
    }
    // percentile expects ascending input.
    std::sort(lats.begin(), lats.end());
    std::sort(lons.begin(), lons.end());
    const double q1Lat = percentile(lats, 0.25);
    const double q3Lat = percentile(lats, 0.75);
    const double q1Lon = percentile(lons, 0.25);
    const double q3Lon = percentile(lons, 0.75);
    const double iqrLat = std::fabs(q3Lat - q1Lat);
    const double iqrLon = std::fabs(q3Lon - q1Lon);
    // When both spreads are essentially zero, the points are stacked and no fence is drawn.
    if (iqrLat < 1e-8 && iqrLon < 1e-8)
        return finite;
    QList<LatLng> kept;
    for (const LatLng &p : finite) {
        // The fences lie 3 IQRs beyond the quartiles on each axis, and a point must be inside on
        // both. Latitudes 1, 2, 3, 4, 100 give q1 = 2, q3 = 4 and IQR 2, so the fences are -4..10
        // and 100 is set aside.
        if (p.latitude >= q1Lat - 3 * iqrLat && p.latitude <= q3Lat + 3 * iqrLat && p.longitude >= q1Lon - 3 * iqrLon
            && p.longitude <= q3Lon + 3 * iqrLon)
            kept.append(p);
    }
    // If the fences would leave fewer than two points, the unfiltered finite points are used
    // instead.
    return kept.size() < 2 ? finite : kept;
}

double MissionDetailsGeometry::percentile(const QList<double> &sorted, double p)
{
    // An empty list gives 0.
    if (sorted.isEmpty())
        return 0;
    p = std::clamp(p, 0.0, 1.0);
    // Linear interpolation between the nearest ranks: with 4 values and p = 0.25 the position is
    // 0.75, giving sorted[0] + 0.75 * (sorted[1] - sorted[0]).
    const double position = p * double(sorted.size() - 1);
    const auto lo = qsizetype(std::floor(position));
    const auto hi = qsizetype(std::ceil(position));
    // An exact rank needs no interpolation.
    if (lo == hi)
        return sorted[lo];
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (position - double(lo));
}

ViewBox MissionDetailsGeometry::boundsFromPoints(const QList<LatLng> &points)
{
    // With no points the box is 0.001 degrees wide, centred on (0, 0).
    if (points.isEmpty())
        return ViewBox::fromCorners({-0.0005, -0.0005}, {0.0005, 0.0005});
    const LatLng first = points.front();
    // A single point gets a box reaching 0.002 degrees past it on each side.
    if (points.size() == 1)
        return ViewBox::fromCorners({first.latitude - 0.002, first.longitude - 0.002},
                                    {first.latitude + 0.002, first.longitude + 0.002});
    double south = first.latitude, north = first.latitude, west = first.longitude, east = first.longitude;
    for (const LatLng &p : points) {
        south = std::min(south, p.latitude);
        north = std::max(north, p.latitude);
        west = std::min(west, p.longitude);
        east = std::max(east, p.longitude);
    }
    // An axis that spans less than 0.002 degrees is widened to its centre +- 0.001, so
    // a box that is small on one axis only still holds every point.
    if (north - south < 0.002) {
        const double centre = (north + south) / 2;
        south = centre - 0.001;
        north = centre + 0.001;
    }
    if (east - west < 0.002) {
        const double centre = (east + west) / 2;
        west = centre - 0.001;
        east = centre + 0.001;
    }
    // Aggregate order is north, south, east, west, as the fields are declared.
    return {north, south, east, west};
}

} // namespace quorvix
