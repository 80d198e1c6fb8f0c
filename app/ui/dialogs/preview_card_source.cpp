/*
 * Turns a shared future of optional image bytes into QML properties: pending until the future
 * settles, then a data URL built from the bytes, or no image. A future that is already done is
 * applied in the constructor. Otherwise a detached coroutine waits on it and settles the object
 * only if the object still exists.
 */
#include "ui/dialogs/preview_card_source.h"

#include "core/detached_task.h"

namespace quorvix {

PreviewCardSource::PreviewCardSource(SharedFuture<std::optional<QByteArray>> future, QObject *parent)
    : QObject(parent)
{
    if (!future.isValid()) {
        m_pending = false;
        return;
    }
    // A future that is already done settles at once, so the card never shows pending for it.
    if (const auto *ready = future.peek()) {
        settle(*ready);
        return;
    }
    // The QPointer lets the detached wait outlive this object; settle is skipped once the object
    // is destroyed.
    startDetached(follow(QPointer<PreviewCardSource>(this), std::move(future)), QStringLiteral("Dialog preview"));
}

QCoro::Task<> PreviewCardSource::follow(QPointer<PreviewCardSource> self,
                                        SharedFuture<std::optional<QByteArray>> future)
{
    std::optional<QByteArray> bytes;
    try {
        auto waiting = future.wait();
        bytes = co_await std::move(waiting);
    } catch (...) {
        // A failed load shows as a missing image.
        bytes.reset();
    }
    if (self)
        self->settle(bytes);
}

void PreviewCardSource::settle(const std::optional<QByteArray> &bytes)
{
    m_pending = false;
    if (bytes && !bytes->isEmpty()) {
        // Bytes that begin with the JPEG start marker get a JPEG data URL; all other bytes are
        // labelled PNG.
        const bool jpeg = bytes->startsWith("\xff\xd8");
        m_imageUrl = QUrl(QLatin1String(jpeg ? "data:image/jpeg;base64," : "data:image/png;base64,")
                          + QString::fromLatin1(bytes->toBase64()));
    }
    // Emitted even when there is no image, so bindings see pending turn false.
    Q_EMIT changed();
}

} // namespace quorvix
