/*
 * Keeps a stack of open dialogs, each with an id, a kind and the PendingAnswer that the caller of
 * open waits on. open pushes an entry and signals the QML layer. answer, dismissed and closeTop
 * all go through finish, which removes the entry by id and completes its answer. Ids come from one
 * counter, so each dialog gets a new one.
 */
#include "ui/dialogs/qml_dialog_host.h"

#include <QMetaMethod>

namespace quorvix {

QmlDialogHost::QmlDialogHost(QObject *parent) : QObject(parent) {}

QmlDialogHost::~QmlDialogHost()
{
    // Coroutines still waiting on open get an empty answer instead of waiting forever.
    for (auto &entry : m_stack)
        entry.answer.finish(QVariant());
}

QCoro::Task<QVariant> QmlDialogHost::open(QString kind, QVariantMap properties)
{
    // With openRequested unconnected, no dialog could ever answer, so the caller gets an empty
    // value at once.
    if (m_shutdown || !isSignalConnected(QMetaMethod::fromSignal(&QmlDialogHost::openRequested)))
        co_return QVariant();
    const int id = m_nextId++;
    PendingAnswer answer;
    m_stack.push_back(Entry{id, kind, answer});
    Q_EMIT openCountChanged();
    Q_EMIT openRequested(id, kind, properties);
    QVariant value = co_await answer.wait();
    co_return value;
}

int QmlDialogHost::push(const QString &kind)
{
    const int id = m_nextId++;
    m_stack.push_back(Entry{id, kind, PendingAnswer()});
    Q_EMIT openCountChanged();
    return id;
}

QString QmlDialogHost::topKind() const
{
    return m_stack.empty() ? QString() : m_stack.back().kind;
}

void QmlDialogHost::finish(int id, const QVariant &value)
{
    for (auto it = m_stack.begin(); it != m_stack.end(); ++it) {
        if (it->id != id)
            continue;
        // The answer is copied and the entry erased before it is finished, so the stack and
        // openCount are already updated when it completes.
        PendingAnswer answer = it->answer;
        m_stack.erase(it);
        Q_EMIT openCountChanged();
        answer.finish(value);
        // An unknown id, such as a second answer for the same dialog, is ignored.
        return;
    }
}

void QmlDialogHost::answer(int id, const QVariant &value)
{
    finish(id, value);
}

void QmlDialogHost::dismissed(int id)
{
    finish(id, QVariant());
}

void QmlDialogHost::closeTop()
{
    if (m_stack.empty())
        return;
    const int id = m_stack.back().id;
    // Answered before closeRequested, so the layer's later dismissed(id) finds no entry and does
    // nothing.
    finish(id, QVariant());
    Q_EMIT closeRequested(id);
}

void QmlDialogHost::shutdown()
{
    m_shutdown = true;
    // Each closeTop removes one entry, so the loop ends once the stack is empty.
    while (!m_stack.empty())
        closeTop();
}

} // namespace quorvix
