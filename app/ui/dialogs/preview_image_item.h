#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace quorvix {

// An image given as its encoded bytes, shown whole (scaled to fit, centred) inside a box
// with rounded corners; decoded on a worker, so hasImage follows a moment after the bytes.
// Bytes that do not decode show the fill colour alone.
class PreviewImageItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY bytesChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY bytesChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor NOTIFY fillColorChanged)
public:
    explicit PreviewImageItem(QQuickItem *parent = nullptr);

    QByteArray bytes() const { return m_bytes; }
    void setBytes(const QByteArray &bytes);
    bool hasImage() const { return !m_image.isNull(); }
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    QColor fillColor() const { return m_fill; }
    void setFillColor(const QColor &color);

    // Where the image is drawn inside the item.
    QRectF imageRect() const;
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void bytesChanged();
    void radiusChanged();
    void fillColorChanged();

private:
    // The bound of a decode before the item has a size.
    static constexpr QSize kUnknownBox{1024, 1024};

    QByteArray m_bytes;
    // Counts decodes started; only the latest one's image is shown.
    int m_decodes = 0;
    QImage m_image;
    qreal m_radius = 0;
    QColor m_fill = Qt::transparent;
};

} // namespace quorvix
