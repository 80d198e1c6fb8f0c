#pragma once

#include <QString>
#include <QCoro/QCoroTask>

namespace quorvix {

// Starts a task that nobody awaits. A failure is written to the startup log as
// "<what>: <error>" instead of vanishing with the dropped task.
void startDetached(QCoro::Task<> task, QString what);

} // namespace quorvix
