#include "support/fake_dialog_host.h"

#include <QTimer>

namespace quorvix::test {

namespace {

struct PendingAwaiter {
    std::shared_ptr<void> keep;
    bool *done;
    std::coroutine_handle<> *slot;
    bool await_ready() const noexcept { return *done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { *slot = handle; }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<QVariant> FakeDialogHost::open(QString kind, QVariantMap properties)
{
    m_opened.append({kind, properties});
    auto queued = m_answers.find(kind);
    if (queued != m_answers.end() && !queued->empty()) {
        QVariant value = queued->front();
        queued->pop_front();
        co_return value;
    }
    if (!m_held.value(kind))
        co_return QVariant();
    auto pending = std::make_shared<Pending>();
    pending->kind = kind;
    m_open.push_back(pending);
    PendingAwaiter awaiter{pending, &pending->done, &pending->waiter};
    co_await awaiter;
    QVariant value = pending->value;
    co_return value;
}

void FakeDialogHost::finish(const std::shared_ptr<Pending> &pending, QVariant value)
{
    pending->done = true;
    pending->value = std::move(value);
    if (auto waiter = std::exchange(pending->waiter, {})) {
        // Resume from the event loop, as a real dialog's answer arrives.
        QTimer::singleShot(0, [pending, waiter] { waiter.resume(); });
    }
}

void FakeDialogHost::closeTop()
{
    if (m_open.empty())
        return;
    auto top = m_open.back();
    m_open.pop_back();
    finish(top, QVariant());
}

bool FakeDialogHost::answer(const QString &kind, QVariant value)
{
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
        if (kind.isEmpty() || (*it)->kind == kind) {
            auto pending = *it;
            m_open.erase(std::next(it).base());
            finish(pending, std::move(value));
            return true;
        }
    }
    return false;
}

QStringList FakeDialogHost::openKinds() const
{
    QStringList kinds;
    for (const auto &pending : m_open)
        kinds.append(pending->kind);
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
