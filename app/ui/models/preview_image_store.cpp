/*
 * A process-wide, mutex-guarded map from generated ids to encoded preview bytes, shared by the
 * GUI-side handles and the provider's worker threads. Ids come from an ever-increasing counter, so
 * a removed id is not handed out again; a lookup returns the bytes by value, or nullopt for an
 * unknown id.
 */
#include "ui/models/preview_image_store.h"

#include <QMutexLocker>

namespace quorvix {

PreviewImageStore &PreviewImageStore::instance()
{
    static PreviewImageStore store;
    return store;
}

QString PreviewImageStore::add(QByteArray bytes)
{
    QMutexLocker lock(&m_mutex);
    const QString id = QString::number(++m_next);
    m_bytes.insert(id, std::move(bytes));
    return id;
}

void PreviewImageStore::remove(const QString &id)
{
    QMutexLocker lock(&m_mutex);
    m_bytes.remove(id);
}

std::optional<QByteArray> PreviewImageStore::bytes(const QString &id) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_bytes.constFind(id);
    if (found == m_bytes.constEnd())
        return std::nullopt;
    return *found;
}

int PreviewImageStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_bytes.size());
}

} // namespace quorvix
