#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

namespace quorvix {

// The preview bytes that "image://preview/<id>" URLs name, for the image provider's worker
// threads. Each id is used once: a new preview gets a new id, so Qt's image cache never
// serves an old picture for a replaced one.
class PreviewImageStore {
public:
    static PreviewImageStore &instance();

    QString add(QByteArray bytes);
    void remove(const QString &id);
    std::optional<QByteArray> bytes(const QString &id) const;
    int size() const;

private:
    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_bytes;
    quint64 m_next = 0;
};

} // namespace quorvix
