#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>

class QQuickItem;
class QQuickWindow;

namespace quorvix::test {

// One text as it was drawn: its ink (the drawn pixel that stands out most from the ground)
// and its ground (the most frequent colour under the text), read from a grab of the window.
struct DrawnText {
    QString text;
    QString item; // the object names from the root down, for messages
    QRectF area;  // in window pixels
    QColor ink;
    QColor ground;
    double contrast = 1;
};

// WCAG 2 contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);

// Every visible, enabled, non-empty text item below `root` (a QQuickText, as in every Label
// and control), measured on `grab` (the window grabbed after the scene settled).
QList<DrawnText> measureDrawnTexts(QQuickItem *root, const QImage &grab);

// The texts below `root` whose contrast is under `minimum`, one line each; empty when all pass.
QStringList unreadableTexts(QQuickWindow *window, QQuickItem *root, double minimum = 4.5);

// Opens the drop-down of a combo box, the current entry highlighted as when it opens, and
// returns the unreadable texts of its entries as drawn (or why they could not be measured);
// the drop-down is closed again.
QStringList unreadableDropDownEntries(QQuickWindow *window, QQuickItem *comboBox, double minimum = 4.5);

} // namespace quorvix::test
