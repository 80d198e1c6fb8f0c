/*
 * open() records each request, then answers from the kind's queue, parks a PendingAnswer on a
 * stack when the kind is held, or answers an invalid QVariant. closeTop(), answer() and closeAll()
 * finish parked entries from the top down.
 */
#include "support/fake_dialog_host.h"

namespace quorvix::test {

QCoro::Task<QVariant> FakeDialogHost::open(QString kind, QVariantMap properties)
{
    m_opened.append({kind, properties});
    auto queued = m_answers.find(kind);
    // Queued answers come first, even for a held kind, in first-in, first-out order.
    if (queued != m_answers.end() && !queued->empty()) {
        QVariant value = queued->front();
        queued->pop_front();
        co_return value;
    }
    if (!m_held.value(kind))
        co_return QVariant();
    PendingAnswer answer;
    m_open.push_back(Pending{kind, answer});
    QVariant value = co_await answer.wait();
    co_return value;
}

void FakeDialogHost::closeTop()
{
    if (m_open.empty())
        return;
    PendingAnswer top = m_open.back().answer;
    m_open.pop_back();
    top.finish(QVariant());
}

bool FakeDialogHost::answer(const QString &kind, QVariant value)
{
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
        if (kind.isEmpty() || it->kind == kind) {
            PendingAnswer pending = it->answer;
            // std::next(it).base() turns the reverse iterator into the forward one for the same
            // entry. It is erased before finish(), so whatever runs on finishing sees the stack
            // without it.
            m_open.erase(std::next(it).base());
            pending.finish(std::move(value));
            return true;
        }
    }
    return false;
}

QStringList FakeDialogHost::openKinds() const
{
    QStringList kinds;
    for (const auto &pending : m_open)
        kinds.append(pending.kind);
    return kinds;
}

QStringList FakeDialogHost::openedKinds() const
{
    QStringList kinds;
    for (const auto &entry : m_opened)
        kinds.append(entry.kind);
    return kinds;
}

void FakeDialogHost::closeAll()
{
    // closeTop() pops one entry each turn, so the loop ends when the stack is empty.
    while (!m_open.empty())
        closeTop();
}

QStringList RecordingSnackBar::texts() const
{
    QStringList list;
    for (const auto &entry : shown)
        list.append(entry.text);
    return list;
}

} // namespace quorvix::test
