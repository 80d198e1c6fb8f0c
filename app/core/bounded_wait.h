#pragma once

#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>

namespace quorvix {

// Waits for the task at most `limit` on Clock::instance(). True when it ended in time
// (its failure counts as ended and is logged as a detached task's, under `what`); on
// false the task runs on and its end is ignored.
QCoro::Task<bool> waitAtMost(QCoro::Task<> task, std::chrono::milliseconds limit, QString what);

} // namespace quorvix
