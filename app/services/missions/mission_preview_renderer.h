#pragma once

#include "models/mission_details.h"
#include "services/missions/route_geometry.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvix {

// Receives one whole trace line, "[PREVIEW][<label>] <ms>ms <message>".
using PreviewTraceSink = std::function<void(const QByteArray &line)>;
// Writes the line to standard output in one call, so lines of parallel renders never
// interleave.
void writePreviewTraceToStdout(const QByteArray &line);

// Draws the 1200 by 900 PNG picture of a mission: background, thick green route, ringed
// white waypoint dots, blue point-of-interest diamonds.
class MissionPreviewRenderer {
public:
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 900;
    static constexpr int kMargin = 60;
    static constexpr int kBezierMaxSteps = 24;

    // Absent at once for zero bytes; otherwise renders on a background worker from
    // private copies of the inputs. An empty label turns tracing off.
    static QCoro::Task<std::optional<QByteArray>> generatePreviewPngInBackground(
        QByteArray kmzBytes, std::optional<QByteArray> backgroundPng, QString traceLabel);
    // The synchronous render; absent when the KMZ has no route or no waypoint, or on
    // any failure (traced as "error: ...").
    static std::optional<QByteArray> generatePreviewPng(const QByteArray &kmzBytes,
                                                        const std::optional<QByteArray> &backgroundPng,
                                                        const QString &traceLabel,
                                                        const PreviewTraceSink &sink = writePreviewTraceToStdout);
    // The generated background as PNG, cached for the process. Only the UI thread
    // touches the cache; elsewhere it is encoded afresh.
    static QByteArray getOrCreateBackgroundPng();

    // Throws GenericError when a projected position is not finite.
    static QByteArray renderPreview(const QList<MissionWaypointPoint> &waypoints,
                                    const std::optional<QByteArray> &backgroundPng,
                                    const QList<MissionPoiPoint> &pois);
    static QImage createBackground();

    // The drawing primitives, on a Format_RGB32 canvas. A disc is every pixel whose
    // squared distance from the centre is less than r², clipped to the canvas.
    static void drawDisc(QImage &image, qint64 cx, qint64 cy, int radius, QRgb colour);
    static void drawThickLineSegment(QImage &image, PointD from, PointD to, QRgb colour, int radius);
    static void drawThickCubicBezier(QImage &image, QRgb colour, PointD p0, PointD p1, PointD p2, PointD p3,
                                     int width);
    static void drawDiamondMarker(QImage &image, QRgb outlineColour, int outlineRadius, qint64 cx, qint64 cy,
                                  QRgb fillColour, int halfDiagonal);
    // Nearest integer, halves away from zero; values beyond ±2^53 are clamped there
    // first, far outside any canvas.
    static qint64 roundPixel(double value);
};

} // namespace quorvix
