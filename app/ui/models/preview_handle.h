#pragma once

#include "core/shared_future.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace quorvix {

// What a preview tile or a dialog's preview card shows for one preview future: pending,
// the picture (as an "image://preview/..." source), or nothing when the future gave no
// bytes or failed. A replaced future gets a new handle, which starts again at pending.
class PreviewHandle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home screen")
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString source READ source NOTIFY statusChanged)
public:
    enum Status { Pending, Ready, Empty };
    Q_ENUM(Status)

    // size and radius: a tile's logical box, carried in the source for the provider; without
    // a size the picture comes at the size its view asks for (a card that sizes itself).
    PreviewHandle(SharedFuture<std::optional<QByteArray>> future, QSize size, int radius, QObject *parent = nullptr);
    explicit PreviewHandle(SharedFuture<std::optional<QByteArray>> future, QObject *parent = nullptr)
        : PreviewHandle(std::move(future), QSize(), 0, parent)
    {
    }
    ~PreviewHandle() override;

    Status status() const { return m_status; }
    QString source() const { return m_source; }
    bool follows(const SharedFuture<std::optional<QByteArray>> &future) const { return m_future.isSameAs(future); }
    // Whether the future has already given what this handle shows (the same bytes, or none
    // for an empty handle): a tile asked again keeps its picture instead of loading it anew.
    bool showsOutcomeOf(const SharedFuture<std::optional<QByteArray>> &future) const;

Q_SIGNALS:
    void statusChanged();

private:
    static QCoro::Task<> settleWhenDone(QPointer<PreviewHandle> handle,
                                        SharedFuture<std::optional<QByteArray>> future);
    void settle(const std::optional<QByteArray> &bytes);

    SharedFuture<std::optional<QByteArray>> m_future;
    QSize m_size;
    int m_radius;
    Status m_status = Pending;
    QByteArray m_bytes;
    QString m_storeId;
    QString m_source;
};

} // namespace quorvix
