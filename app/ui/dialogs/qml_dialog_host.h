#pragma once

#include "ui/dialogs/dialog_host.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <vector>

namespace quorvix {

// The dialog host the screen serves. open() emits openRequested(id, kind, properties);
// the dialog layer opens the matching dialog and calls answer(id, value) with the
// user's answer, or dismissed(id) when it closed otherwise. Dialogs that QML opens on
// its own join the stack with push() and leave it with dismissed(). closeTop() answers
// the topmost dialog with nothing and asks the layer to close it (closeRequested).
//
// With no layer listening, and after shutdown(), every dialog answers nothing at once.
class QmlDialogHost : public QObject, public DialogHost {
    Q_OBJECT
    Q_PROPERTY(int openCount READ openCount NOTIFY openCountChanged)
public:
    explicit QmlDialogHost(QObject *parent = nullptr);
    ~QmlDialogHost() override;

    QCoro::Task<QVariant> open(QString kind, QVariantMap properties) override;
    bool canCloseTop() const override { return !m_stack.empty(); }
    void closeTop() override;

    Q_INVOKABLE void answer(int id, const QVariant &value);
    Q_INVOKABLE void dismissed(int id);
    Q_INVOKABLE int push(const QString &kind);
    Q_INVOKABLE QString topKind() const;
    int openCount() const { return int(m_stack.size()); }

    // Answers every open dialog with nothing, asks the layer to close them, and refuses
    // later ones.
    void shutdown();

Q_SIGNALS:
    void openRequested(int id, const QString &kind, const QVariantMap &properties);
    void closeRequested(int id);
    void openCountChanged();

private:
    struct Entry {
        int id;
        QString kind;
        PendingAnswer answer;
    };
    void finish(int id, const QVariant &value);

    std::vector<Entry> m_stack;
    int m_nextId = 1;
    bool m_shutdown = false;
};

} // namespace quorvix
