#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>

namespace quorvix {

// Opens dialogs for C++ code that awaits their answer:
//
//     const QVariant answer = co_await dialogs.open(QStringLiteral("confirmOverwrite"), props);
//     if (answer.isValid() && answer.toBool()) ...
//
// A dialog closed without an answer (dismissed, closed from the navigator, or the host
// shut down) answers an invalid QVariant ("nothing"). The open dialogs form a stack:
// the root navigator that the exit request and the details close use.
class DialogHost {
public:
    virtual ~DialogHost() = default;

    virtual QCoro::Task<QVariant> open(QString kind, QVariantMap properties) = 0;

    // Whether a dialog is open that closeTop() would close.
    virtual bool canCloseTop() const = 0;
    // Closes the topmost open dialog; it answers nothing.
    virtual void closeTop() = 0;
};

// One dialog's answer as it travels from the screen to the awaiting coroutine. Copies
// share the answer. The waiter is resumed from the event loop, never inside finish(),
// so the code that answers (a QML handler) is not re-entered.
class PendingAnswer {
public:
    PendingAnswer() : m_state(std::make_shared<State>()) {}

    bool isDone() const { return m_state->done; }
    // The first call wins; later ones are ignored.
    void finish(QVariant value);
    QCoro::Task<QVariant> wait() const { return waitOn(m_state); }

private:
    struct State {
        bool done = false;
        QVariant value;
        std::coroutine_handle<> waiter;
    };
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        void await_resume() const noexcept {}
    };
    static QCoro::Task<QVariant> waitOn(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

} // namespace quorvix
