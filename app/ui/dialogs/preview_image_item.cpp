/*
 * Paints encoded image bytes as a picture fitted and centred in a rounded box filled with a
 * colour. setBytes clears the shown image and starts a decode on a worker thread, bounded by the
 * item's size in device pixels. Each decode carries a sequence number, and only the latest one's
 * result is kept, followed by bytesChanged and a repaint. paint clips to the rounded rectangle,
 * fills it and draws the image at imageRect.
 */
#include "ui/dialogs/preview_image_item.h"

#include "ui/models/preview_image_provider.h"

#include <QFutureWatcher>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>
#include <QPainterPath>

namespace quorvix {

PreviewImageItem::PreviewImageItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void PreviewImageItem::setBytes(const QByteArray &bytes)
{
    // Equal bytes start no decode, so binding the same value again keeps the current image.
    if (bytes == m_bytes)
        return;
    m_bytes = bytes;
    m_image = QImage();
    // The number is taken before the empty check, so clearing the bytes also makes a running
    // decode's result stale.
    const int decode = ++m_decodes;
    if (!bytes.isEmpty()) {
        // Decoded on a worker, at the size it is shown: a large picture decoded whole would
        // hold the window for a noticeable time.
        const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : qApp->devicePixelRatio();
        QSizeF shown(width(), height());
        if (shown.isEmpty())
            shown = QSizeF(implicitWidth(), implicitHeight());
        // The box is in device pixels: a 200×100 item at ratio 2 decodes into a 400×200 box. An
        // item with neither a size nor an implicit size uses kUnknownBox, and expandedTo keeps
        // each side at least 1.
        const QSize box = shown.isEmpty() ? kUnknownBox : (shown * ratio).toSize().expandedTo(QSize(1, 1));
        auto *watcher = new QFutureWatcher<QImage>(this);
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, decode] {
            watcher->deleteLater();
            // A decode superseded by a later setBytes is dropped here; its watcher is still
            // deleted by the line above.
            if (decode != m_decodes)
                return;
            m_image = watcher->result();
            Q_EMIT bytesChanged();
            update();
        });
        watcher->setFuture(QtConcurrent::run(
            [bytes, box] { return PreviewImageProvider::decodeScaled(bytes, box, Qt::KeepAspectRatio); }));
    }
    // Emitted now for the new bytes and the cleared image; the decode emits again when its image
    // arrives.
    Q_EMIT bytesChanged();
    update();
}

void PreviewImageItem::setRadius(qreal radius)
{
    if (qFuzzyCompare(radius, m_radius))
        return;
    m_radius = radius;
    Q_EMIT radiusChanged();
    update();
}

void PreviewImageItem::setFillColor(const QColor &color)
{
    if (color == m_fill)
        return;
    m_fill = color;
    Q_EMIT fillColorChanged();
    update();
}

QRectF PreviewImageItem::imageRect() const
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return {};
    // Example: a 400×200 image in a 100×100 item scales to 100×50 and is placed 25 down from the
    // top.
    const QSizeF size = QSizeF(m_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void PreviewImageItem::paint(QPainter *painter)
{
    const QRectF bounds(0, 0, width(), height());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(bounds, m_radius, m_radius);
    painter->setClipPath(clip);
    painter->fillRect(bounds, m_fill);
    if (!m_image.isNull())
        painter->drawImage(imageRect(), m_image);
}

} // namespace quorvix
