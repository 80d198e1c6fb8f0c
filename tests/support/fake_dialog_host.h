#pragma once

#include "ui/dialogs/dialog_host.h"
#include "ui/dialogs/snack_bar.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <deque>
#include <vector>

namespace quorvix::test {

// A dialog host with scripted answers. Every open() is recorded. A kind with queued
// answers answers the next one at once (an invalid QVariant = closed without answer);
// a kind marked held stays open until answer() or closeTop(); any other kind answers
// nothing at once.
class FakeDialogHost final : public DialogHost {
public:
    struct Opened {
        QString kind;
        QVariantMap properties;
    };

    QCoro::Task<QVariant> open(QString kind, QVariantMap properties) override;
    bool canCloseTop() const override { return !m_open.empty(); }
    void closeTop() override;

    void queueAnswer(const QString &kind, QVariant answer) { m_answers[kind].push_back(std::move(answer)); }
    void holdOpen(const QString &kind) { m_held.insert(kind, true); }

    // Answers the topmost open dialog of that kind (any kind when empty); false when none is open.
    bool answer(const QString &kind, QVariant value);
    // Number of dialogs open now (held ones).
    int openCount() const { return int(m_open.size()); }
    QStringList openKinds() const;
    const QList<Opened> &opened() const { return m_opened; }
    QStringList openedKinds() const;
    // Closes every open dialog without answer (what a host does when it shuts down).
    void closeAll();

private:
    struct Pending {
        QString kind;
        PendingAnswer answer;
    };

    QList<Opened> m_opened;
    QHash<QString, std::deque<QVariant>> m_answers;
    QHash<QString, bool> m_held;
    std::vector<Pending> m_open;
};

// Records every snack bar.
class RecordingSnackBar final : public SnackBar {
public:
    struct Shown {
        QString text;
        SnackDuration duration;
    };
    void showSnackBar(QString text, SnackDuration duration) override { shown.append({std::move(text), duration}); }
    QStringList texts() const;
    QList<Shown> shown;
};

} // namespace quorvix::test
