#pragma once

// What the two halves of the iOS transport (its tools, its commands) share.

#include "services/startup_diagnostics.h"

#include <QString>

#include <chrono>

namespace quorvix::ios_afc {

inline void logLine(const QString &message)
{
    StartupDiagnostics::instance().log(QStringLiteral("[IOS-AFC] ") + message);
}

inline qint64 wholeSeconds(std::chrono::milliseconds ms)
{
    return std::chrono::duration_cast<std::chrono::seconds>(ms).count();
}

} // namespace quorvix::ios_afc
