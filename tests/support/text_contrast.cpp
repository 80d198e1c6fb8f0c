/*
 * Measures how readable the text items of a Qt Quick scene are as they were actually drawn. It
 * walks the visible, enabled item tree and collects the non-empty QQuickText items. For each one
 * it maps the painted text rectangle into window pixels, cut by any clipping ancestors, and counts
 * the colours of a window grab inside that rectangle. The most frequent colour is taken as the
 * ground, the colour that contrasts most with it as the ink, and their WCAG 2 ratio is the score.
 * unreadableTexts reports the items under a threshold, and unreadableDropDownEntries first opens a
 * combo box popup so that its entries get drawn.
 */
#include "support/text_contrast.h"

#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cmath>

namespace quorvix::test {

namespace {

// Converts one 0 to 255 sRGB channel to linear light: 0 gives 0, 255 gives 1, and values at or
// below 0.04045 after scaling use the straight-line segment instead of the power curve.
double channel(double value)
{
    value /= 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// Relative luminance: the weights sum to 1, so white gives 1 and black gives 0.
double luminance(const QColor &c)
{
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The product of the opacities up the parent chain; an item at 0.5 under a parent at 0.5 counts as
// 0.25.
double effectiveOpacity(const QQuickItem *item)
{
    double opacity = 1;
    for (; item; item = item->parentItem())
        opacity *= item->opacity();
    return opacity;
}

// Named ancestors only, root first, joined with '/'; unnamed items leave no empty segment.
QString namePath(const QQuickItem *item)
{
    QStringList names;
    for (; item; item = item->parentItem())
        if (!item->objectName().isEmpty())
            names.prepend(item->objectName());
    return names.join(QLatin1Char('/'));
}

// The part of `area` (in window pixels) that the item's clipping ancestors let through.
QRectF unclipped(const QQuickItem *item, QRectF area)
{
    // Starts at the parent, so the item's own clip is not applied; each clipping ancestor's
    // bounding rectangle is mapped to scene coordinates before intersecting.
    for (const QQuickItem *above = item->parentItem(); above; above = above->parentItem())
        if (above->clip())
            area = area.intersected(above->mapRectToScene(above->boundingRect()));
    return area;
}

void collect(QQuickItem *item, QList<QQuickItem *> &texts)
{
    // An invisible or disabled item prunes its whole subtree, so texts inside a hidden panel are
    // never measured.
    if (!item->isVisible() || !item->isEnabled())
        return;
    // Whitespace-only text is skipped because it draws no ink to measure.
    if (item->inherits("QQuickText") && !item->property("text").toString().trimmed().isEmpty())
        texts.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, texts);
}

} // namespace

// Symmetric in its arguments: white against black gives (1 + 0.05) / (0 + 0.05) = 21, and equal
// colours give 1.
double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QList<DrawnText> measureDrawnTexts(QQuickItem *root, const QImage &grab)
{
    QList<QQuickItem *> items;
    if (root)
        collect(root, items);
    // RGB32 gives every pixel the same opaque format, so equal colours hash to the same QRgb key.
    const QImage image = grab.convertToFormat(QImage::Format_RGB32);
    // Maps logical window coordinates to image pixels; at a ratio of 2, a 100 by 20 text area
    // covers 200 by 40 pixels.
    const double scale = image.devicePixelRatio();
    QList<DrawnText> drawn;
    for (QQuickItem *item : items) {
        // Items that are faded to almost nothing through their ancestors are not judged.
        if (effectiveOpacity(item) < 0.05)
            continue;
        // Only the part of the text that is drawn: the painted size, inside the item.
        const QSizeF painted(std::min(item->width(), item->property("paintedWidth").toReal()),
                             std::min(item->height(), item->property("paintedHeight").toReal()));
        // Offsets the painted box inside the item by its alignment; with a width of 200 and a
        // painted width of 80, AlignRight gives 120, AlignHCenter gives 60 and left alignment
        // gives 0.
        const qreal left = item->property("horizontalAlignment").toInt() & Qt::AlignRight
                               ? item->width() - painted.width()
                           : item->property("horizontalAlignment").toInt() & Qt::AlignHCenter
                               ? (item->width() - painted.width()) / 2
                               : 0;
        const qreal top = item->property("verticalAlignment").toInt() & Qt::AlignBottom
                              ? item->height() - painted.height()
                          : item->property("verticalAlignment").toInt() & Qt::AlignVCenter
                              ? (item->height() - painted.height()) / 2
                              : 0;
        // Rows scrolled out of a list (kept by its cache) are cut away by the list's clip.
        const QRectF area = unclipped(item, item->mapRectToScene(QRectF(
            QPointF(left + item->property("leftPadding").toReal(), top + item->property("topPadding").toReal()),
            painted)));
        // toAlignedRect rounds outward to whole pixels, and the result is cut to the grab so that
        // pixel() stays in range.
        const QRect pixels = QRectF(area.x() * scale, area.y() * scale, area.width() * scale, area.height() * scale)
                                 .toAlignedRect()
                                 .intersected(image.rect());
        // Areas thinner than 2 pixels, including those that clipping removed entirely, are skipped
        // as too small to sample.
        if (pixels.width() < 2 || pixels.height() < 2)
            continue;
        QHash<QRgb, int> counts;
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                ++counts[image.pixel(x, y)];
        // The ground is the most frequent colour; on a tie, the hash's iteration order decides.
        QRgb ground = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) {
                most = it.value();
                ground = it.key();
            }
        // Contrast starts at 1 with ink equal to ground, so an area holding a single colour
        // reports 1:1.
        DrawnText text{item->property("text").toString(), namePath(item), area, QColor(ground), QColor(ground), 1};
        // The ink is the single colour with the highest ratio to the ground, however few pixels
        // have it, so one anti-aliased pixel of full ink is enough.
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            const double ratio = contrastRatio(QColor(it.key()), QColor(ground));
            if (ratio > text.contrast) {
                text.contrast = ratio;
                text.ink = QColor(it.key());
            }
        }
        drawn.append(text);
    }
    return drawn;
}

QStringList unreadableTexts(QQuickWindow *window, QQuickItem *root, double minimum)
{
    QStringList lines;
    // Each call grabs the window afresh, so the result reflects the scene at the moment of the
    // call.
    for (const DrawnText &text : measureDrawnTexts(root, window->grabWindow())) {
        if (text.contrast >= minimum)
            continue;
        // The text is cut to 40 characters; the ratio is printed with two decimals, for example
        // "OK" (page/button): #777777 on #ffffff, 4.48:1.
        lines.append(QStringLiteral("\"%1\" (%2): %3 on %4, %5:1")
                         .arg(text.text.left(40), text.item, text.ink.name(), text.ground.name())
                         .arg(text.contrast, 0, 'f', 2));
    }
    return lines;
}

QStringList unreadableDropDownEntries(QQuickWindow *window, QQuickItem *comboBox, double minimum)
{
    // A null combo box, or one without a popup object, produces a message line instead of a crash.
    QObject *popup = comboBox ? comboBox->property("popup").value<QObject *>() : nullptr;
    if (!popup)
        return {QStringLiteral("no drop-down")};
    QMetaObject::invokeMethod(popup, "open");
    // Waits up to five seconds for the popup's opened property.
    if (!QTest::qWaitFor([popup] { return popup->property("opened").toBool(); }, 5000))
        return {QStringLiteral("the drop-down did not open")};
    QTest::qWait(300); // the highlight's own transition
    auto *list = popup->property("contentItem").value<QQuickItem *>();
    QStringList lines = unreadableTexts(window, list, minimum);
    // A second grab tells "nothing drawn" apart from "all passed", since both leave the lines from
    // unreadableTexts empty.
    if (measureDrawnTexts(list, window->grabWindow()).isEmpty())
        lines.append(QStringLiteral("no entry drawn"));
    // Closes the popup and waits until it is hidden so the next test starts clean; a timeout here
    // is ignored.
    QMetaObject::invokeMethod(popup, "close");
    (void)QTest::qWaitFor([popup] { return !popup->property("visible").toBool(); }, 5000);
    return lines;
}

} // namespace quorvix::test
