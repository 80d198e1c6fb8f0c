#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <optional>

class QPainter;
class QRectF;

namespace quorvix::map {

inline constexpr QRgb kRouteColor = 0xFF2A8A34;
inline constexpr QRgb kWaypointPinColor = 0xFF1A6E23;
inline constexpr QRgb kPoiPinColor = 0xFFD33D2E;
inline constexpr double kRouteWidth = 4;
// The boxes the pins stand in, with the marked point at the middle of the bottom edge.
inline constexpr QSizeF kWaypointMarkerBox{122, 66};
inline constexpr QSizeF kPoiMarkerBox{84, 40};

// A pin drawn once. `anchor` (logical pixels inside the image) goes on the marked point.
struct PinSprite {
    QImage image;
    QPointF anchor;
    bool isNull() const { return image.isNull(); }
};

QString waypointPinTitle(int number);
QString waypointPinAltitude(std::optional<double> height);

// The downward triangle (0, 0), (w, 0), (w / 2, h) of `box`, its tip on the marked point.
void paintPinTip(QPainter &painter, const QRectF &box, QColor color);
PinSprite renderWaypointPin(int number, std::optional<double> height, qreal devicePixelRatio);
PinSprite renderPoiPin(const QString &label, qreal devicePixelRatio);
// "© OpenStreetMap contributors" on a light plate; anchor = its bottom-right corner.
PinSprite renderAttribution(qreal devicePixelRatio);

} // namespace quorvix::map
