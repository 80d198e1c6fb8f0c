/*
 * Tracks one preview future and turns its result into a status and an image source for QML. The
 * constructor settles at once when the future already holds its bytes, marks the handle empty when
 * the future is invalid or failed, and otherwise starts a detached coroutine that waits and
 * settles later. Settling puts non-empty bytes into the shared image store under a fresh id and
 * builds the provider URL from that id; the destructor removes that id again.
 */
#include "ui/models/preview_handle.h"

#include "core/detached_task.h"
#include "ui/models/preview_image_provider.h"
#include "ui/models/preview_image_store.h"

#include <QPointer>

namespace quorvix {

// The handle is passed as a QPointer because the coroutine can outlive it; a handle destroyed
// before the future finishes is skipped, not settled.
QCoro::Task<> PreviewHandle::settleWhenDone(QPointer<PreviewHandle> handle,
                                            SharedFuture<std::optional<QByteArray>> future)
{
    std::optional<QByteArray> bytes;
    try {
        auto waiting = future.wait();
        bytes = co_await std::move(waiting);
    } catch (...) {
        // A failed load shows the placeholder; the loader reports its own failures.
    }
    if (handle)
        handle->settle(bytes);
}

PreviewHandle::PreviewHandle(SharedFuture<std::optional<QByteArray>> future, QSize size, int radius,
                             QObject *parent)
    : QObject(parent), m_future(std::move(future)), m_size(size), m_radius(radius)
{
    if (!m_future.isValid() || m_future.hasFailed()) {
        m_status = Empty;
    } else if (const auto *bytes = m_future.peek()) {
        settle(*bytes);
    } else {
        startDetached(settleWhenDone(this, m_future), QStringLiteral("preview tile"));
    }
}

PreviewHandle::~PreviewHandle()
{
    if (!m_storeId.isEmpty())
        PreviewImageStore::instance().remove(m_storeId);
}

bool PreviewHandle::showsOutcomeOf(const SharedFuture<std::optional<QByteArray>> &future) const
{
    if (m_status == Pending || !future.isDone())
        return false;
    const std::optional<QByteArray> *bytes = future.peek();
    // A missing, null or empty result counts as no picture, so it matches only an empty handle.
    if (!bytes || !*bytes || (*bytes)->isEmpty())
        return m_status == Empty;
    return m_status == Ready && **bytes == m_bytes;
}

void PreviewHandle::settle(const std::optional<QByteArray> &bytes)
{
    if (bytes && !bytes->isEmpty()) {
        m_bytes = *bytes;
        m_storeId = PreviewImageStore::instance().add(*bytes);
        m_source = QStringLiteral("image://%1/%2").arg(QString::fromLatin1(PreviewImageProvider::kName), m_storeId);
        // For example, a 120x90 tile with radius 10 gets "?w=120&h=90&r=10" appended to its store
        // id.
        if (m_size.isValid())
            m_source += QStringLiteral("?w=%1&h=%2&r=%3")
                            .arg(QString::number(m_size.width()), QString::number(m_size.height()),
                                 QString::number(m_radius));
        m_status = Ready;
    } else {
        m_status = Empty;
    }
    Q_EMIT statusChanged();
}

} // namespace quorvix
