/*
 * Serves preview images to QML asynchronously: each request becomes a response object run on the
 * global thread pool, which renders the picture and then signals finished. Rendering splits the
 * request id into a store id and a query carrying logical width, height and corner radius. It
 * fetches the bytes from the preview store or from the application's assets, decodes them no
 * larger than needed, then crops them to cover the target box with rounded corners.
 */
#include "ui/models/preview_image_provider.h"

#include "ui/models/preview_image_store.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QRunnable>
#include <QThreadPool>
#include <QUrlQuery>

namespace quorvix {

namespace {

class PreviewImageResponse final : public QQuickImageResponse, public QRunnable {
public:
    PreviewImageResponse(QString id, QSize requestedSize) : m_id(std::move(id)), m_requestedSize(requestedSize)
    {
        // The pool must not delete the response when run() returns, because its image is still
        // read through textureFactory() after finished.
        setAutoDelete(false);
    }

    QQuickTextureFactory *textureFactory() const override
    {
        return QQuickTextureFactory::textureFactoryForImage(m_image);
    }
    QString errorString() const override
    {
        return m_image.isNull() ? QStringLiteral("preview not available") : QString();
    }

    void run() override
    {
        m_image = PreviewImageProvider::render(m_id, m_requestedSize);
        Q_EMIT finished();
    }

private:
    QString m_id;
    QSize m_requestedSize;
    QImage m_image;
};

} // namespace

QQuickImageResponse *PreviewImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    auto *response = new PreviewImageResponse(id, requestedSize);
    QThreadPool::globalInstance()->start(response);
    return response;
}

QImage PreviewImageProvider::decodeScaled(const QByteArray &bytes, const QSize &box, Qt::AspectRatioMode mode)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!box.isEmpty() && size.isValid() && !size.isEmpty()) {
        const QSize shown = size.scaled(box, mode);
        // Decoding only ever shrinks: a box larger than the picture in either dimension leaves the
        // reader at full size, and expandedTo keeps a tiny box from asking for a zero size.
        if (shown.width() < size.width() && shown.height() < size.height())
            reader.setScaledSize(shown.expandedTo(QSize(1, 1)));
    }
    return reader.read();
}

QImage PreviewImageProvider::render(const QString &id, const QSize &requestedSize)
{
    const qsizetype queryAt = id.indexOf(QLatin1Char('?'));
    const QString storeId = queryAt < 0 ? id : id.left(queryAt);
    const QUrlQuery query(queryAt < 0 ? QString() : id.mid(queryAt + 1));
    // "asset/<name>": one of the application's own pictures, rounded the same way.
    std::optional<QByteArray> bytes;
    if (storeId.startsWith(QLatin1String("asset/"))) {
        QFile file(QStringLiteral(":/assets/") + storeId.mid(6));
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    } else {
        bytes = PreviewImageStore::instance().bytes(storeId);
    }
    if (!bytes)
        return {};
    // Missing or non-numeric w and h give 0, which leaves logical empty and falls back below.
    QSize logical(query.queryItemValue(QStringLiteral("w")).toInt(), query.queryItemValue(QStringLiteral("h")).toInt());
    const QImage decoded = decodeScaled(*bytes, requestedSize.isEmpty() ? logical : requestedSize,
                                        Qt::KeepAspectRatioByExpanding);
    if (decoded.isNull())
        return {};

    if (logical.isEmpty())
        logical = requestedSize.isEmpty() ? decoded.size() : requestedSize;
    const QSize target = requestedSize.isEmpty() ? logical : requestedSize;
    // The radius is in logical units; for example, logical 120x90 with a requested size of 240x180
    // gives scale 2, so r=10 becomes a 20-pixel corner.
    const double scale = double(target.width()) / logical.width();
    const double radius = query.queryItemValue(QStringLiteral("r")).toDouble() * scale;

    // Scaling by expansion and then centring crops whatever overflows the target equally on both
    // sides.
    const QImage covered = decoded.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage out(target, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(target)), radius, radius);
    painter.setClipPath(clip);
    painter.drawImage(QPointF((target.width() - covered.width()) / 2.0, (target.height() - covered.height()) / 2.0),
                      covered);
    painter.end();
    return out;
}

} // namespace quorvix
