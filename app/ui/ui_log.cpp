/*
 * A list model of timestamped UI messages, each also forwarded to the debug output and, when
 * logged directly, to the startup log. Lines reach the model only while it is mounted, but the
 * debug line is written either way. attachToStartupLog registers a listener that copies selected
 * startup-log lines back in through mirrorDiagnostics; detachFromStartupLog removes it.
 */
#include "ui/ui_log.h"

#include "core/clock.h"
#include "core/debug_output.h"
#include "services/startup_diagnostics.h"

#include <QDateTime>
#include <QPointer>

namespace quorvix {

UiLog::UiLog(QObject *parent) : QAbstractListModel(parent) {}

int UiLog::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant UiLog::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size())
        return {};
    if (role == Qt::DisplayRole || role == LineRole)
        return m_lines.at(index.row());
    return {};
}

QHash<int, QByteArray> UiLog::roleNames() const
{
    return {{Qt::DisplayRole, "display"}, {LineRole, "line"}};
}

void UiLog::addLine(const QString &message)
{
    const QString time = Clock::instance().now().time().toString(QStringLiteral("HH:mm:ss"));
    if (m_mounted) {
        const int row = int(m_lines.size());
        beginInsertRows(QModelIndex(), row, row);
        m_lines.append(QStringLiteral("[%1] %2").arg(time, message));
        endInsertRows();
        Q_EMIT countChanged();
    }
    writeDebugLine(QStringLiteral("[UI] ") + message);
}

void UiLog::log(const QString &message)
{
    addLine(message);
    // Only direct messages go to the startup log; mirrored lines come in through addLine and skip
    // this step.
    StartupDiagnostics::instance().log(QStringLiteral("[UI] ") + message);
}

void UiLog::mirrorDiagnostics(const QString &line)
{
    // The mounts' own lines, and an ADB mission listing that kept only part of the device.
    if (!line.startsWith(QLatin1String("[MTP/WPD]")) && !line.startsWith(QLatin1String("[ADB] mission listing on ")))
        return;
    addLine(line);
}

void UiLog::clear()
{
    // An empty log emits no reset and no countChanged.
    if (m_lines.isEmpty())
        return;
    beginResetModel();
    m_lines.clear();
    endResetModel();
    Q_EMIT countChanged();
}

void UiLog::attachToStartupLog()
{
    // A listener id of zero means none is registered, so a second attach keeps the one existing
    // listener.
    if (m_listenerId)
        return;
    QPointer<UiLog> self(this);
    // The QPointer turns a callback that arrives after this log is destroyed into a no-op.
    m_listenerId = StartupDiagnostics::instance().addListener([self](const QString &line) {
        if (self)
            self->mirrorDiagnostics(line);
    });
}

void UiLog::detachFromStartupLog()
{
    if (!m_listenerId)
        return;
    StartupDiagnostics::instance().removeListener(m_listenerId);
    m_listenerId = 0;
}

} // namespace quorvix
