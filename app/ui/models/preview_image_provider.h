#pragma once

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>

namespace quorvix {

// "image://preview/<store id>?w=<width>&h=<height>&r=<radius>" (or "asset/<name>" for a
// picture of qrc:/assets/): the stored preview bytes
// decoded, scaled to cover the box (cropped to it) and with rounded corners, all on a
// worker thread. Sizes are logical; the requested size (with the screen's pixel ratio)
// scales them.
class PreviewImageProvider final : public QQuickAsyncImageProvider {
public:
    static constexpr const char *kName = "preview";

    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

    // The picture for one request; a null image when the bytes are gone or not an image.
    static QImage render(const QString &id, const QSize &requestedSize);

    // The encoded picture decoded at the size it is shown: scaled while decoding (a JPEG
    // is decoded at a fraction of its size) so that it fits (KeepAspectRatio) or covers
    // (KeepAspectRatioByExpanding) the box, never above its own size. An empty box decodes
    // it whole. A null image when the bytes are not a picture.
    static QImage decodeScaled(const QByteArray &bytes, const QSize &box, Qt::AspectRatioMode mode);
};

} // namespace quorvix
