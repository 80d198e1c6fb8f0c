#pragma once

#include <QAbstractListModel>
#include <QStringList>

namespace quorvix {

// The UI log shown by the log console: "[HH:MM:SS] <message>" lines, oldest first,
// unbounded, kept only while the home screen is mounted. Each message also goes to
// the debug output and to the startup log with "[UI] " in front.
//
// As a list model it has one row per line (role "line", also the display role); a new
// line is one inserted row, so a view keeps its position and delegates.
class UiLog : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { LineRole = Qt::UserRole + 1 };

    explicit UiLog(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(m_lines.size()); }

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
    void countChanged();

private:
    void addLine(const QString &message);

    QStringList m_lines;
    bool m_mounted = true;
    int m_listenerId = 0;
};

} // namespace quorvix
