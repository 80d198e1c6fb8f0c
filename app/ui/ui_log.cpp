#include "ui/ui_log.h"

#include "core/clock.h"
#include "core/debug_output.h"
#include "services/startup_diagnostics.h"

#include <QDateTime>
#include <QPointer>

namespace quorvix {

UiLog::UiLog(QObject *parent) : QObject(parent) {}

void UiLog::addLine(const QString &message)
{
    const QString time = Clock::instance().now().time().toString(QStringLiteral("HH:mm:ss"));
    if (m_mounted) {
        m_lines.append(QStringLiteral("[%1] %2").arg(time, message));
        Q_EMIT linesChanged();
    }
    writeDebugLine(QStringLiteral("[UI] ") + message);
}

void UiLog::log(const QString &message)
{
    addLine(message);
    StartupDiagnostics::instance().log(QStringLiteral("[UI] ") + message);
}

void UiLog::mirrorDiagnostics(const QString &line)
{
    if (!line.startsWith(QLatin1String("[MTP/WPD]")))
        return;
    addLine(line);
}

void UiLog::clear()
{
    m_lines.clear();
    Q_EMIT linesChanged();
}

void UiLog::attachToStartupLog()
{
    if (m_listenerId)
        return;
    QPointer<UiLog> self(this);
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
