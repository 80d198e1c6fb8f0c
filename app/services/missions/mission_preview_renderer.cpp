/*
 * Turns KMZ archive bytes into a PNG preview of the mission route. generatePreviewPng opens the
 * archive, finds and reads waylines.wpml, parses it with the route parser, and passes the
 * waypoints and points of interest to renderPreview. renderPreview projects them onto a fixed-size
 * canvas laid over a background image. All drawing is done by hand, writing straight into RGB32
 * scanlines: discs are stamped along straight segments and along sampled cubic Bezier legs, and
 * diamonds mark points of interest. The background comes from the caller's PNG, from a PNG cached
 * on the UI thread, or from a seeded generator that always gives the same pixels.
 * generatePreviewPngInBackground runs the whole pipeline on a QtConcurrent pool thread and awaits
 * the result there.
 */
#include "services/missions/mission_preview_renderer.h"

#include "core/clock.h"
#include "services/device_transport.h"
#include "services/missions/kmz_mission_details_parser.h"
#include "services/missions/kmz_waypoint_parser.h"
#include "services/missions/kmz_xml.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QHash>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace quorvix {

namespace {

// Each route leg is drawn twice, the outline at width 21 and then the core at width 15 on top.
// After rounding, the radii are 11 and 8, which leaves a dark border 3 px wide on each side.
constexpr QRgb kRouteOutline = qRgb(18, 45, 12);
constexpr QRgb kRouteCore = qRgb(83, 185, 0);
constexpr QRgb kWaypointRing = qRgb(18, 45, 12);
constexpr QRgb kWaypointCentre = qRgb(255, 255, 255);
constexpr QRgb kPoiFill = qRgb(135, 206, 250);
constexpr QRgb kPoiOutline = qRgb(20, 60, 160);
// Used by the equirectangular projection in renderPreview; longitudes and latitudes become metres
// along the equator and the meridian.
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadius = 6378137.0;

// Writes the PNG into an in-memory byte array through a QBuffer. A failed save throws
// GenericError, which generatePreviewPng catches and turns into "no preview".
QByteArray encodePng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        throw GenericError(QStringLiteral("PNG encoding failed"));
    return bytes;
}

// False when no application object exists, so without a QCoreApplication every caller takes the
// worker path.
bool onUiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Precedence is the caller's PNG first, then the UI-thread cache, then a freshly generated image.
// Undecodable data also falls back to a generated image. Any other size is stretched to the canvas
// size without keeping the aspect ratio.
QImage canvasFromBackground(const std::optional<QByteArray> &backgroundPng)
{
    QImage decoded;
    if (backgroundPng)
        decoded = QImage::fromData(*backgroundPng);
    else if (onUiThread())
        decoded = QImage::fromData(MissionPreviewRenderer::getOrCreateBackgroundPng());
    else
        // A worker has no cache of its own to fill; the PNG round trip would give the
        // same pixels.
        decoded = MissionPreviewRenderer::createBackground();
    if (decoded.isNull())
        decoded = MissionPreviewRenderer::createBackground();
    if (decoded.width() != MissionPreviewRenderer::kWidth || decoded.height() != MissionPreviewRenderer::kHeight)
        decoded = decoded.scaled(MissionPreviewRenderer::kWidth, MissionPreviewRenderer::kHeight,
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A converted (hence private) copy: any alpha is dropped, and the source stays unchanged.
    QImage canvas = decoded.convertToFormat(QImage::Format_RGB32);
    // When decoded is already RGB32, the conversion may return shared pixels, so detach makes sure
    // drawing never writes into another image.
    canvas.detach();
    return canvas;
}

// Throws, so a NaN or infinite coordinate ends the render instead of reaching pixel rounding; the
// message names the quantity.
void requireFinite(double value, const char *what)
{
    if (!std::isfinite(value))
        throw GenericError(QStringLiteral("Non-finite %1 in preview geometry").arg(QLatin1String(what)));
}

} // namespace

// Appends the newline and flushes at once, so each trace line appears whole even when stdout is
// piped and buffered.
void writePreviewTraceToStdout(const QByteArray &line)
{
    QByteArray whole = line + '\n';
    std::fwrite(whole.constData(), 1, size_t(whole.size()), stdout);
    std::fflush(stdout);
}

// NaN becomes 0. Clamping to ±2^53 keeps llround within range: for example, 1e300 gives
// 9007199254740992, and that value is then rejected by the off-canvas checks of the drawing
// routines.
qint64 MissionPreviewRenderer::roundPixel(double value)
{
    constexpr double limit = 9007199254740992.0; // 2^53
    if (std::isnan(value))
        return 0;
    return std::llround(std::clamp(value, -limit, limit));
}

// Colours the pixels that lie strictly closer than radius to the centre. Radius 1 colours only the
// centre pixel. Radius 2 colours a 3×3 square, because its corners have dx²+dy² = 2 < 4. This is
// why the box runs only from centre - r + 1 to centre + r - 1.
void MissionPreviewRenderer::drawDisc(QImage &image, qint64 cx, qint64 cy, int radius, QRgb colour)
{
    if (radius <= 0)
        return;
    const qint64 r = radius;
    // Far-off centres draw nothing; checked first so that no bound below can overflow.
    if (cx > image.width() + r || cx < -r || cy > image.height() + r || cy < -r)
        return;
    const qint64 top = std::max<qint64>(cy - r + 1, 0);
    const qint64 bottom = std::min<qint64>(cy + r - 1, image.height() - 1);
    const qint64 left = std::max<qint64>(cx - r + 1, 0);
    const qint64 right = std::min<qint64>(cx + r - 1, image.width() - 1);
    // True when the disc lies just beyond an edge, so the clipped box is empty.
    if (top > bottom || left > right)
        return;
    const qint64 r2 = r * r;
    for (qint64 y = top; y <= bottom; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
        const qint64 dy = y - cy;
        for (qint64 x = left; x <= right; ++x) {
            const qint64 dx = x - cx;
            if (dx * dx + dy * dy < r2)
                row[x] = colour;
        }
    }
}

void MissionPreviewRenderer::drawThickLineSegment(QImage &image, PointD from, PointD to, QRgb colour, int radius)
{
    // A zero or non-finite length draws a single disc at from. Otherwise the disc is stamped about
    // once per pixel of length: for (0,0) to (3,4), d = 5 and n = 5, giving six discs at f = 0,
    // 0.2, …, 1, so no gaps appear.
    const double d = length(to - from);
    if (d == 0 || !std::isfinite(d)) {
        drawDisc(image, roundPixel(from.x), roundPixel(from.y), radius, colour);
        return;
    }
    // At least 1, so a segment shorter than half a pixel still stamps both of its ends.
    const qint64 n = std::max<qint64>(1, roundPixel(d));
    for (qint64 i = 0; i <= n; ++i) {
        const double f = double(i) / double(n);
        const PointD p = from + (to - from) * f;
        drawDisc(image, roundPixel(p.x), roundPixel(p.y), radius, colour);
    }
}

void MissionPreviewRenderer::drawThickCubicBezier(QImage &image, QRgb colour, PointD p0, PointD p1, PointD p2,
                                                  PointD p3, int width)
{
    // The half width is rounded away from zero: width 21 gives radius 11 and width 15 gives radius
    // 8.
    const int radius = int(std::lround(width / 2.0));
    const double chord = length(p3 - p0);
    const double polygon = length(p1 - p0) + length(p2 - p1) + length(p3 - p2);
    // The longer of the chord and the control polygon is used as a bound on the arc length. One
    // step per pixel of it, clamped to between 6 and kBezierMaxSteps, keeps the straight pieces
    // short.
    const double l = std::max(chord, polygon);
    const qint64 steps = std::clamp<qint64>(roundPixel(l), 6, kBezierMaxSteps);
    drawDisc(image, roundPixel(p0.x), roundPixel(p0.y), radius, colour);
    PointD previous = p0;
    for (qint64 i = 1; i <= steps; ++i) {
        const double t = double(i) / double(steps);
        // Points at t = i/steps are joined by thick straight segments, so the curve's ends are
        // exactly p0 and p3.
        const PointD point = route_curve::cubicBezierPoint(p0, p1, p2, p3, t);
        drawThickLineSegment(image, previous, point, colour, radius);
        previous = point;
    }
}

// Fills each row i of the square with |x - cx| ≤ s - |i|, which gives a diamond with half diagonal
// s. With s = 21, the centre row has 43 pixels and the top and bottom rows have one each. The
// outline is drawn over the fill afterwards.
void MissionPreviewRenderer::drawDiamondMarker(QImage &image, QRgb outlineColour, int outlineRadius, qint64 cx,
                                               qint64 cy, QRgb fillColour, int halfDiagonal)
{
    const qint64 s = halfDiagonal;
    if (s <= 0)
        return;
    // Far-off centres draw nothing; checked first so that no sum below can overflow.
    const qint64 reach = s + outlineRadius;
    // The reach includes the outline radius, so the outline of a marker whose fill lies off-canvas
    // can still show at the edge.
    if (cx < -reach || cy < -reach || cx > image.width() + reach || cy > image.height() + reach)
        return;
    for (qint64 i = -s; i <= s; ++i) {
        const qint64 y = cy + i;
        if (y < 0 || y >= image.height())
            continue;
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
        const qint64 half = s - std::abs(i);
        const qint64 left = std::max<qint64>(cx - half, 0);
        const qint64 right = std::min<qint64>(cx + half, image.width() - 1);
        for (qint64 x = left; x <= right; ++x)
            row[x] = fillColour;
    }
    // The corners are top, right, bottom and left; (i + 1) % 4 joins left back to top, closing the
    // outline.
    const PointD corners[4] = {{double(cx), double(cy - s)},
                               {double(cx + s), double(cy)},
                               {double(cx), double(cy + s)},
                               {double(cx - s), double(cy)}};
    for (int i = 0; i < 4; ++i)
        drawThickLineSegment(image, corners[i], corners[(i + 1) % 4], outlineColour, outlineRadius);
}

// The fixed seed makes every call return identical pixels; canvasFromBackground relies on this
// when it skips the PNG round trip on workers. Colour = base - gradient - vignette + noise.
QImage MissionPreviewRenderer::createBackground()
{
    QImage image(kWidth, kHeight, QImage::Format_RGB888);
    std::mt19937 generator(42);
    auto channel = [](double value) { return uchar(std::clamp<long>(std::lround(value), 0, 255)); };
    for (int y = 0; y < kHeight; ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < kWidth; ++x) {
            // nx and ny run from -1 to 1 across x = 0…1199 and y = 0…899; d is the distance from
            // the centre, capped at 1.
            const double nx = (x / 1199.0 - 0.5) * 2;
            const double ny = (y / 899.0 - 0.5) * 2;
            const double d = std::clamp(std::sqrt(nx * nx + ny * ny), 0.0, 1.0);
            const double g = x / 1199.0 * 0.58 + y / 899.0 * 0.42;
            // Two 32-bit outputs give 26 and 27 high bits. Together they form a 53-bit integer,
            // which is divided by 2^53 to give u in [0, 1), so the noise n lies in [-3, 3).
            const quint64 high = generator() >> 6;
            const quint64 low = generator() >> 5;
            const double u = double((high << 27) + low) / 9007199254740992.0;
            const double n = (u - 0.5) * 6;
            // Format_RGB888 stores R, G, B in that order. At the centre, g ≈ 0.5 and d ≈ 0, so
            // before noise the pixel is about (237, 238, 236.5).
            row[3 * x] = channel(243 - 12 * g - 10 * d + n);
            row[3 * x + 1] = channel(241 - 6 * g - 10 * d + n);
            row[3 * x + 2] = channel(234 + 5 * g - 10 * d + n);
        }
    }
    return image;
}

// The static cache is used only from the UI thread; other threads encode a fresh PNG on every
// call. The key holds the canvas size.
QByteArray MissionPreviewRenderer::getOrCreateBackgroundPng()
{
    if (!onUiThread())
        return encodePng(createBackground());
    static QHash<QString, QByteArray> backgroundPngCache;
    const QString key = QStringLiteral("%1 x %2").arg(QString::number(kWidth), QString::number(kHeight));
    const auto found = backgroundPngCache.constFind(key);
    // Built from the raw pointer and size, the returned array is a separate buffer from the cached
    // one.
    if (found != backgroundPngCache.constEnd())
        return QByteArray(found->constData(), found->size());
    const QByteArray png = encodePng(createBackground());
    backgroundPngCache.insert(key, QByteArray(png.constData(), png.size()));
    return QByteArray(png.constData(), png.size());
}

// With no waypoints, the result is the background alone. Points are projected to metres, fitted
// into the box inside the margins with one scale for both axes, centred, and flipped so that north
// is up.
QByteArray MissionPreviewRenderer::renderPreview(const QList<MissionWaypointPoint> &waypoints,
                                                 const std::optional<QByteArray> &backgroundPng,
                                                 const QList<MissionPoiPoint> &pois)
{
    QImage canvas = canvasFromBackground(backgroundPng);
    if (waypoints.isEmpty())
        return encodePng(canvas);

    double minLat = waypoints.front().latitude;
    double maxLat = minLat;
    for (const MissionWaypointPoint &w : waypoints) {
        minLat = std::min(minLat, w.latitude);
        maxLat = std::max(maxLat, w.latitude);
    }
    // k comes from the waypoints' middle latitude only; points of interest use the same k. At 60°,
    // k = 0.5, so a degree of longitude covers half the metres of a degree of latitude.
    const double k = std::fabs(std::cos((minLat + maxLat) / 2 * kDegToRad));
    auto project = [k](const MissionGeoPoint &p) {
        const PointD m{p.longitude * kDegToRad * kEarthRadius * k, p.latitude * kDegToRad * kEarthRadius};
        requireFinite(m.x, "x");
        requireFinite(m.y, "y");
        return m;
    };
    QList<PointD> metres;
    metres.reserve(waypoints.size());
    for (const MissionWaypointPoint &w : waypoints)
        metres.append(project(w));
    double minX = metres.front().x, maxX = minX, minY = metres.front().y, maxY = minY;
    for (const PointD &m : metres) {
        minX = std::min(minX, m.x);
        maxX = std::max(maxX, m.x);
        minY = std::min(minY, m.y);
        maxY = std::max(maxY, m.y);
    }
    const double boxWidth = kWidth - 2 * kMargin;
    const double boxHeight = kHeight - 2 * kMargin;
    const double dx = std::fabs(maxX - minX);
    const double dy = std::fabs(maxY - minY);
    requireFinite(dx, "span");
    requireFinite(dy, "span");
    // A zero span uses factor 1 to avoid division by zero; toPixel then places that axis at the
    // canvas centre.
    const double fx = dx == 0 ? 1 : boxWidth / dx;
    const double fy = dy == 0 ? 1 : boxHeight / dy;
    const double scale = std::min(fx, fy);
    requireFinite(scale, "scale");
    const double w = dx == 0 ? 0 : dx * scale;
    const double h = dy == 0 ? 0 : dy * scale;
    // Centres the drawn extent in the box; the axis that limits the scale gets an offset of
    // exactly kMargin.
    const double offX = (boxWidth - w) / 2 + kMargin;
    const double offY = (boxHeight - h) / 2 + kMargin;
    auto toPixel = [&](PointD m) {
        // (maxY - m.y) puts the northernmost point at the top row.
        const PointD p{dx == 0 ? kWidth / 2.0 : (m.x - minX) * scale + offX,
                       dy == 0 ? kHeight / 2.0 : (maxY - m.y) * scale + offY};
        requireFinite(p.x, "pixel");
        requireFinite(p.y, "pixel");
        return p;
    };
    QList<PointD> pixels;
    pixels.reserve(metres.size());
    for (const PointD &m : metres)
        pixels.append(toPixel(m));

    // Draw order sets what is on top: legs in route order (each leg's outline, then its core),
    // then waypoint markers, then points of interest.
    for (qsizetype i = 0; i + 1 < pixels.size(); ++i) {
        const route_curve::Leg leg = route_curve::legAt(pixels, i);
        drawThickCubicBezier(canvas, kRouteOutline, leg.b0, leg.b1, leg.b2, leg.b3, 21);
        drawThickCubicBezier(canvas, kRouteCore, leg.b0, leg.b1, leg.b2, leg.b3, 15);
    }
    for (const PointD &p : pixels) {
        // Radii 25 and 19 leave a dark ring 6 px wide around a white centre.
        drawDisc(canvas, roundPixel(p.x), roundPixel(p.y), 25, kWaypointRing);
        drawDisc(canvas, roundPixel(p.x), roundPixel(p.y), 19, kWaypointCentre);
    }
    for (const MissionPoiPoint &poi : pois) {
        const PointD p = toPixel(project(poi));
        // A point of interest far outside the route's box maps off-canvas, and drawDiamondMarker
        // then draws nothing for it.
        drawDiamondMarker(canvas, kPoiOutline, 3, roundPixel(p.x), roundPixel(p.y), kPoiFill, 21);
    }
    return encodePng(canvas);
}

// Returns nothing for empty input, a missing or unreadable route file, or no waypoints. Errors
// thrown by archive, XML, geometry or PNG steps are caught and traced. Traces go to sink only when
// both a label and a sink are given.
std::optional<QByteArray> MissionPreviewRenderer::generatePreviewPng(const QByteArray &kmzBytes,
                                                                     const std::optional<QByteArray> &backgroundPng,
                                                                     const QString &traceLabel,
                                                                     const PreviewTraceSink &sink)
{
    if (kmzBytes.isEmpty())
        return std::nullopt;
    const Clock &clock = Clock::instance();
    const qint64 runStart = clock.monotonicMs();
    const QByteArray prefix = "[PREVIEW][" + traceLabel.toUtf8() + "] ";
    auto trace = [&](const QString &message) {
        if (traceLabel.isEmpty() || !sink)
            return;
        sink(prefix + QByteArray::number(clock.monotonicMs() - runStart) + "ms " + message.toUtf8());
    };
    qint64 stepStart = runStart;
    // Returns the milliseconds since the previous call and restarts the count, so each step's
    // trace reports only its own time.
    auto stepMs = [&]() {
        const qint64 now = clock.monotonicMs();
        const qint64 elapsed = now - stepStart;
        stepStart = now;
        return elapsed;
    };
    try {
        trace(QStringLiteral("start bytes=%1 width=%2 height=%3 bezierMax=%4")
                  .arg(QString::number(kmzBytes.size()), QString::number(kWidth), QString::number(kHeight),
                       QString::number(kBezierMaxSteps)));
        QString error;
        const std::optional<KmzArchive> archive = KmzArchive::open(kmzBytes, &error);
        if (!archive)
            throw GenericError(QStringLiteral("Cannot read KMZ archive: %1").arg(error));
        trace(QStringLiteral("zip decode done in %1ms").arg(stepMs()));

        const std::optional<int> route = KmzWaypointParser::findWaylinesWpmlFile(*archive);
        trace(QStringLiteral("find waylines.wpml done in %1ms").arg(stepMs()));
        if (!route) {
            trace(QStringLiteral("no waylines.wpml found"));
            return std::nullopt;
        }
        const std::optional<QByteArray> text = KmzMissionDetailsParser::readArchiveFileAsString(*archive, *route);
        trace(QStringLiteral("read wpml done in %1ms").arg(stepMs()));
        if (!text) {
            trace(QStringLiteral("wpml unreadable"));
            return std::nullopt;
        }

        // The document holds its share of parse memory until it is destroyed at the end of the try
        // block.
        const std::unique_ptr<kmz::RouteDocument> document = kmz::parseRouteDocument(*text);
        if (!document)
            throw GenericError(QStringLiteral("waylines.wpml is not well-formed XML"));
        QList<MissionWaypointPoint> waypoints;
        const std::vector<KmzWaypointParser::Waypoint> routePoints = KmzWaypointParser::parseWaypoints(*document);
        waypoints.reserve(qsizetype(routePoints.size()));
        for (size_t i = 0; i < routePoints.size(); ++i) {
            MissionWaypointPoint point;
            point.latitude = routePoints[i].latitude;
            point.longitude = routePoints[i].longitude;
            // The index is the point's position among the parsed waypoints, starting at 0.
            point.index = int(i);
            waypoints.append(point);
        }
        QList<MissionPoiPoint> pois;
        const std::vector<KmzWaypointParser::Poi> poiPoints = KmzWaypointParser::parsePois(*document);
        for (size_t i = 0; i < poiPoints.size(); ++i) {
            MissionPoiPoint poi;
            poi.latitude = poiPoints[i].latitude;
            poi.longitude = poiPoints[i].longitude;
            poi.height = poiPoints[i].height;
            // Labels count from 1: the first point of interest is "POI 1".
            poi.label = QStringLiteral("POI %1").arg(i + 1);
            pois.append(poi);
        }
        trace(QStringLiteral("parse waypoints done in %1ms (count=%2)").arg(QString::number(stepMs()), QString::number(waypoints.size())));
        if (waypoints.isEmpty()) {
            trace(QStringLiteral("no waypoints found"));
            return std::nullopt;
        }

        const QByteArray png = renderPreview(waypoints, backgroundPng, pois);
        trace(QStringLiteral("render done in %1ms (out=%2B)").arg(QString::number(stepMs()), QString::number(png.size())));
        trace(QStringLiteral("total done in %1ms").arg(clock.monotonicMs() - runStart));
        return QByteArray(png.constData(), png.size());
    } catch (...) {
        trace(QStringLiteral("error: %1").arg(currentErrorText()));
        return std::nullopt;
    }
}

// Parameters are taken by value, so they live in the coroutine frame across co_await. The pool
// thread is not the UI thread, so a missing background is generated there, not cached.
QCoro::Task<std::optional<QByteArray>> MissionPreviewRenderer::generatePreviewPngInBackground(
    QByteArray kmzBytes, std::optional<QByteArray> backgroundPng, QString traceLabel)
{
    // Returns before starting a worker when there is nothing to render.
    if (kmzBytes.isEmpty())
        co_return std::nullopt;
    // Private copies: the worker shares no buffer with the caller.
    QByteArray kmzCopy(kmzBytes.constData(), kmzBytes.size());
    std::optional<QByteArray> backgroundCopy;
    if (backgroundPng)
        backgroundCopy = QByteArray(backgroundPng->constData(), backgroundPng->size());
    QString labelCopy(traceLabel.constData(), traceLabel.size());
    QFuture<std::optional<QByteArray>> future = QtConcurrent::run(
        [kmz = std::move(kmzCopy), background = std::move(backgroundCopy), label = std::move(labelCopy)]() {
            return generatePreviewPng(kmz, background, label);
        });
    std::optional<QByteArray> result = co_await future;
    co_return result;
}

} // namespace quorvix
