/*
 * Wraps a DeviceTransport and forwards only single-step operations to it; describe() turns
 * missions into one-line strings so whole catalogue results can be compared as text.
 */
#pragma once

#include "models/mission.h"
#include "services/device_transport.h"

#include <QStringList>

namespace quorvix::test {

// The same transport without its batch listing or mount walk: the catalogue walks it folder
// by folder, one call per step, as it walks any other transport.
class FolderByFolder : public DeviceTransport {
public:
    // The inner transport is held by reference and must outlive the wrapper.
    explicit FolderByFolder(DeviceTransport &inner) : m_inner(inner) {}
    // Each override hands back the inner transport's task unchanged; any virtual not overridden
    // here runs DeviceTransport's own implementation rather than the inner transport's.
    QCoro::Task<QList<Device>> getConnectedDevices() override { return m_inner.getConnectedDevices(); }
    QCoro::Task<QStringList> listDirectories(Device d, QString p) override { return m_inner.listDirectories(d, p); }
    QCoro::Task<bool> fileExists(Device d, QString p) override { return m_inner.fileExists(d, p); }
    QCoro::Task<bool> directoryExists(Device d, QString p) override { return m_inner.directoryExists(d, p); }
    QCoro::Task<> pullFile(Device d, QString l, QString r) override { return m_inner.pullFile(d, l, r); }
    QCoro::Task<> pushFile(Device d, QString l, QString r) override { return m_inner.pushFile(d, l, r); }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device d, QString p) override { return m_inner.readFileBytes(d, p); }
    QCoro::Task<> deleteFile(Device d, QString p) override { return m_inner.deleteFile(d, p); }
    QCoro::Task<> createDirectory(Device d, QString p) override { return m_inner.createDirectory(d, p); }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device d, QString p) override
    {
        return m_inner.getLastModified(d, p);
    }
    QCoro::Task<> setFileModifiedNow(Device d, QString p) override { return m_inner.setFileModifiedNow(d, p); }

private:
    DeviceTransport &m_inner;
};

// Every field of a mission, as one line.
inline QString describe(const Mission &m)
{
    // Fields are joined by " | " and absent optionals print placeholders; the time carries
    // milliseconds plus the numeric timeSpec, so two equal instants in different zone kinds still
    // compare unequal.
    return QStringList{m.uuid,
                       m.missionPath,
                       m.previewPath.value_or(QStringLiteral("<no preview path>")),
                       m.modified.toString(Qt::ISODateWithMs) + QStringLiteral(" zone kind ") + QString::number(int(m.modified.timeSpec())),
                       m.previewAvailable ? QStringLiteral("preview") : QStringLiteral("no preview"),
                       m.waypointCount ? QString::number(*m.waypointCount) : QStringLiteral("<no count>"),
                       m.storageLabel.value_or(QStringLiteral("<no label>"))}
        .join(QStringLiteral(" | "));
}
// One line per mission, in list order, so list comparisons also check ordering.
inline QStringList describe(const QList<Mission> &missions)
{
    QStringList out;
    for (const Mission &m : missions)
        out << describe(m);
    return out;
}

} // namespace quorvix::test
