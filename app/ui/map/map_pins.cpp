/*
 * Draws the map's pin images: a two-line waypoint pin (number and altitude), a one-line
 * point-of-interest pin, and the attribution plate. The two pin kinds fill a PinLayout and pass it
 * to renderPin. renderPin sizes the body from the measured text and copies a background (rounded
 * box, optional shadow, tip) that pinBackground keeps per size and look. It then writes the
 * centred lines on top, shortened with an ellipsis where they overflow. Text is measured and
 * painted against images set to 72 dots per inch, so measured widths match what ends up in the
 * sprite.
 */
#include "ui/map/map_pins.h"

#include <QFont>
#include <QHash>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvix::map {

namespace {

// Sprites are drawn at 72 dots per inch, where a point is a logical pixel, so the font
// sizes below are in pixels.
constexpr int kDotsPerMeter72Dpi = 2835;

QFont pinFont(double pixels)
{
    QFont font;
    font.setBold(true);
    font.setPointSizeF(pixels);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Measures text as the sprites draw it.
QFontMetricsF spriteMetrics(const QFont &font)
{
    static const QImage device = [] {
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.setDotsPerMeterX(kDotsPerMeter72Dpi);
        image.setDotsPerMeterY(kDotsPerMeter72Dpi);
        return image;
    }();
    return QFontMetricsF(font, &device);
}

QImage spriteImage(QSizeF logical, qreal dpr)
{
    // Each side is rounded up to whole device pixels and kept at least 1, so a zero logical size
    // still gives a valid image; 100.3 logical pixels at ratio 2 become 201.
    QImage image(std::max(1, int(std::ceil(logical.width() * dpr))), std::max(1, int(std::ceil(logical.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDotsPerMeterX(kDotsPerMeter72Dpi);
    image.setDotsPerMeterY(kDotsPerMeter72Dpi);
    // With the ratio set, painters on the image work in logical pixels, and the pin geometry below
    // stays the same on every screen.
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

// lineHeight is the height of each text line; tipGap is the space between the body's bottom and
// the tip; markerBox.width caps the body's width.
struct PinLayout {
    QStringList lines;
    QFont font;
    double lineHeight;
    double paddingX;
    double paddingY;
    double radius;
    double tipGap;
    QSizeF tip;
    QColor color;
    QSizeF markerBox;
    bool shadow;
};

// The box, its shadow and its tip: the same for every pin of one width, so drawn once.
// Sprites are drawn on the GUI thread only.
const QImage &pinBackground(const PinLayout &pin, QSizeF size, QRectF body, QPointF anchor, qreal dpr)
{
    // Created once and never freed or trimmed: it grows by one entry for each distinct key.
    static auto *cache = new QHash<QString, QImage>;
    // The key holds size, ratio, colour, corner radius and shadow only, so pins that match in
    // these share one background.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6")
                            .arg(QString::number(size.width()), QString::number(size.height()), QString::number(dpr),
                                 QString::number(pin.color.rgba()), QString::number(pin.radius),
                                 pin.shadow ? QStringLiteral("s") : QStringLiteral("-"));
    auto found = cache->find(key);
    // A reference into the cache is returned; renderPin copies it before painting text, so the
    // cached image stays blank.
    if (found != cache->end())
        return *found;
    QImage image = spriteImage(size, dpr);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (pin.shadow) {
        // A soft shadow from a few widening, faint copies of the box, a little lower.
        for (int spread = 3; spread >= 0; --spread) {
            // Four rounded boxes with spread 3, 2, 1, 0 and the same faint alpha overlap, so the
            // shadow darkens towards the box; all are shifted 1.5 pixels down.
            painter.setBrush(QColor(0, 0, 0, 14));
            painter.drawRoundedRect(body.translated(0, 1.5).adjusted(-spread, -spread, spread, spread),
                                    pin.radius + spread, pin.radius + spread);
        }
    }
    painter.setBrush(pin.color);
    painter.drawRoundedRect(body, pin.radius, pin.radius);
    paintPinTip(painter,
                QRectF(anchor.x() - pin.tip.width() / 2, body.bottom() + pin.tipGap, pin.tip.width(), pin.tip.height()),
                pin.color);
    painter.end();
    return *cache->insert(key, image);
}

PinSprite renderPin(const PinLayout &pin, const QFontMetricsF &metrics, qreal dpr)
{
    QList<double> widths;
    double textWidth = 0;
    for (const QString &line : pin.lines) {
        widths.append(metrics.horizontalAdvance(line));
        textWidth = std::max(textWidth, widths.last());
    }
    // Text plus padding, rounded up and capped at the marker box. With padding 8, a widest line of
    // 90 gives 106; one of 130 gives 146, capped to 122 for a waypoint pin.
    const double bodyWidth = std::min(pin.markerBox.width(), std::ceil(textWidth + 2 * pin.paddingX));
    const double bodyHeight = std::ceil(pin.lineHeight * double(pin.lines.size()) + 2 * pin.paddingY);
    // The margin around the body leaves room for the shadow's spread.
    const double margin = pin.shadow ? 4 : 0;
    const QSizeF size(bodyWidth + 2 * margin, bodyHeight + pin.tipGap + pin.tip.height() + 2 * margin);
    const QRectF body(margin, margin, bodyWidth, bodyHeight);
    // The bottom middle of the tip, the point that goes on the map coordinate.
    const QPointF anchor(margin + bodyWidth / 2, margin + bodyHeight + pin.tipGap + pin.tip.height());

    PinSprite sprite{pinBackground(pin, size, body, anchor, dpr).copy(), anchor};
    QPainter painter(&sprite.image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::white);
    painter.setFont(pin.font);
    // When the body was not capped, room exceeds every line's width, so only capped pins elide.
    // For example, width 122 and padding 8 give room 107, so a 130-pixel line is shortened to fit
    // 107.
    const double room = bodyWidth - 2 * pin.paddingX + 1;
    for (qsizetype i = 0; i < pin.lines.size(); ++i) {
        QString text = pin.lines[i];
        double width = widths[i];
        if (width > room) {
            text = metrics.elidedText(text, Qt::ElideRight, room);
            width = metrics.horizontalAdvance(text);
        }
        const double top = body.top() + pin.paddingY + pin.lineHeight * double(i);
        // Centres the glyphs' ascent plus descent inside the line. With line height 11.76, ascent
        // 10 and descent 3, the baseline lies 9.38 below the line's top.
        const double baseline = top + (pin.lineHeight - metrics.ascent() - metrics.descent()) / 2 + metrics.ascent();
        // The line is centred horizontally using its measured width, or the elided width where the
        // line was cut.
        painter.drawText(QPointF(body.center().x() - width / 2, baseline), text);
    }
    return sprite;
}

} // namespace

QString waypointPinTitle(int number)
{
    return QStringLiteral("WP: %1").arg(number);
}

QString waypointPinAltitude(std::optional<double> height)
{
    // A missing or non-finite height reads "Alt: - m"; otherwise one decimal is shown, so 12.345
    // becomes "Alt: 12.3 m".
    if (!height || !std::isfinite(*height))
        return QStringLiteral("Alt: - m");
    return QStringLiteral("Alt: %1 m").arg(*height, 0, 'f', 1);
}

void paintPinTip(QPainter &painter, const QRectF &box, QColor color)
{
    QPainterPath triangle;
    triangle.moveTo(box.topLeft());
    triangle.lineTo(box.topRight());
    triangle.lineTo(box.center().x(), box.bottom());
    triangle.closeSubpath();
    painter.fillPath(triangle, color);
}

PinSprite renderWaypointPin(int number, std::optional<double> height, qreal devicePixelRatio)
{
    // Kept for the whole run: fonts outlive no application object at exit.
    static const QFont *font = new QFont(pinFont(10.5));
    static const QFontMetricsF *metrics = new QFontMetricsF(spriteMetrics(*font));
    return renderPin({{waypointPinTitle(number), waypointPinAltitude(height)}, *font, 10.5 * 1.12, 8, 5, 8, 2,
                      QSizeF(14, 9), QColor::fromRgba(kWaypointPinColor), kWaypointMarkerBox, true},
                     *metrics, devicePixelRatio);
}

PinSprite renderPoiPin(const QString &label, qreal devicePixelRatio)
{
    static const QFont *font = new QFont(pinFont(11));
    static const QFontMetricsF *metrics = new QFontMetricsF(spriteMetrics(*font));
    // One line whose height is the font's own line height rounded up; no shadow, so the sprite has
    // no margin around the body.
    return renderPin({{label}, *font, std::ceil(metrics->height()), 7, 4, 7, 1, QSizeF(12, 8),
                      QColor::fromRgba(kPoiPinColor), kPoiMarkerBox, false},
                     *metrics, devicePixelRatio);
}

PinSprite renderAttribution(qreal devicePixelRatio)
{
    QFont font;
    font.setPointSizeF(11);
    const QString text = QStringLiteral("\u00A9 OpenStreetMap contributors");
    const QFontMetricsF metrics = spriteMetrics(font);
    // The plate is 12 pixels wider and 4 taller than the text, rounded up to whole pixels.
    const QSizeF size(std::ceil(metrics.horizontalAdvance(text) + 12), std::ceil(metrics.height() + 4));
    // The anchor is the plate's bottom-right corner, so a caller placing it at (width minus anchor
    // x, height minus anchor y) puts it in the view's corner.
    PinSprite sprite{spriteImage(size, devicePixelRatio), QPointF(size.width(), size.height())};
    QPainter painter(&sprite.image);
    painter.fillRect(QRectF(QPointF(0, 0), size), QColor(255, 255, 255, 200));
    painter.setPen(QColor(0x33, 0x33, 0x33));
    painter.setFont(font);
    painter.drawText(QRectF(QPointF(0, 0), size), Qt::AlignCenter, text);
    return sprite;
}

} // namespace quorvix::map
