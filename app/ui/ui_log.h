#pragma once

#include <QObject>
#include <QStringList>

namespace quorvix {

// The UI log shown by the log console: "[HH:MM:SS] <message>" lines, oldest first,
// unbounded, kept only while the home screen is mounted. Each message also goes to
// the debug output and to the startup log with "[UI] " in front.
class UiLog : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList lines READ lines NOTIFY linesChanged)
public:
    explicit UiLog(QObject *parent = nullptr);

    const QStringList &lines() const { return m_lines; }
    void setMounted(bool mounted) { m_mounted = mounted; }
    bool isMounted() const { return m_mounted; }

    void log(const QString &message);
    // The startup-log listener: "[MTP/WPD]" lines are copied into the UI log.
    void mirrorDiagnostics(const QString &line);
    Q_INVOKABLE void clear();
    // All lines joined with line feeds (what "Copy logs" puts on the clipboard).
    Q_INVOKABLE QString joined() const { return m_lines.join(QLatin1Char('\n')); }

    // Starts and stops mirroring the startup log.
    void attachToStartupLog();
    void detachFromStartupLog();

Q_SIGNALS:
    void linesChanged();

private:
    void addLine(const QString &message);

    QStringList m_lines;
    bool m_mounted = true;
    int m_listenerId = 0;
};

} // namespace quorvix
