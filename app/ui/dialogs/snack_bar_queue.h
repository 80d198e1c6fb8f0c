#pragma once

#include "core/clock.h"
#include "ui/dialogs/snack_bar.h"

#include <QObject>
#include <QString>

#include <deque>

namespace quorvix {

// The snack bars the screen shows: one at a time, in the order asked, each for its
// duration (on Clock::instance()). The screen binds to current/visible and may end the
// current one early with dismissCurrent().
class SnackBarQueue : public QObject, public SnackBar {
    Q_OBJECT
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(bool visible READ visible NOTIFY currentChanged)
    Q_PROPERTY(int currentDurationMs READ currentDurationMs NOTIFY currentChanged)
public:
    explicit SnackBarQueue(QObject *parent = nullptr);
    ~SnackBarQueue() override;

    void showSnackBar(QString text, SnackDuration duration = SnackDuration::standard) override;

    QString current() const { return m_current; }
    bool visible() const { return m_visible; }
    int currentDurationMs() const { return m_currentMs; }
    int queued() const { return int(m_queue.size()); }

    Q_INVOKABLE void dismissCurrent();
    // Drops the current and the queued bars and ignores later ones.
    void shutdown();

Q_SIGNALS:
    void currentChanged();

private:
    struct Item {
        QString text;
        int ms;
    };
    void showNext();

    std::deque<Item> m_queue;
    QString m_current;
    bool m_visible = false;
    int m_currentMs = 0;
    TimerHandle m_timer;
    bool m_shutdown = false;
};

} // namespace quorvix
