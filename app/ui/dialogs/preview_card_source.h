#pragma once

#include "core/shared_future.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <optional>

namespace quorvix {

// One preview of a dialog's preview card: pending while its future runs, then an image
// (as a data: address of the bytes) or empty when it gave no bytes or failed.
class PreviewCardSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
    Q_PROPERTY(QUrl imageUrl READ imageUrl NOTIFY changed)
public:
    // Follows the future; an invalid one counts as completed without bytes.
    explicit PreviewCardSource(SharedFuture<std::optional<QByteArray>> future, QObject *parent = nullptr);

    bool pending() const { return m_pending; }
    bool hasImage() const { return !m_imageUrl.isEmpty(); }
    QUrl imageUrl() const { return m_imageUrl; }

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> follow(QPointer<PreviewCardSource> self, SharedFuture<std::optional<QByteArray>> future);
    void settle(const std::optional<QByteArray> &bytes);

    bool m_pending = true;
    QUrl m_imageUrl;
};

} // namespace quorvix
