#include "core/detached_task.h"

#include "core/errors.h"

#include <QDebug>

namespace quorvix {

namespace {
DetachedTaskLogSink &logSink()
{
    static DetachedTaskLogSink sink;
    return sink;
}

QCoro::Task<> runLogged(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        logDetachedFailure(what, currentErrorText());
    }
}
} // namespace

void logDetachedFailure(const QString &what, const QString &error)
{
    if (logSink())
        logSink()(what, error);
    else
        qWarning().noquote() << what + QStringLiteral(": ") + error;
}

void setDetachedTaskLogSink(DetachedTaskLogSink sink)
{
    logSink() = std::move(sink);
}

void startDetached(QCoro::Task<> task, QString what)
{
    // The returned task is dropped on purpose: the coroutine runs on to its end.
    runLogged(std::move(task), std::move(what));
}

} // namespace quorvix
