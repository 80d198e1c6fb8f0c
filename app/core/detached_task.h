#pragma once

#include <QString>
#include <QCoro/QCoroTask>

#include <functional>

namespace quorvix {

// Starts a task that nobody awaits. A failure is passed to the log sink as
// (what, error text) instead of vanishing with the dropped task.
void startDetached(QCoro::Task<> task, QString what);

// Where failures of detached tasks go. The startup log installs itself here; until a
// sink is set they go to qWarning.
using DetachedTaskLogSink = std::function<void(const QString &what, const QString &error)>;
void setDetachedTaskLogSink(DetachedTaskLogSink sink);
// Passes a failure to the sink (or qWarning), as a failed detached task is.
void logDetachedFailure(const QString &what, const QString &error);

} // namespace quorvix
