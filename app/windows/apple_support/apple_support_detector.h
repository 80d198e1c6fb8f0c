#pragma once

#include "core/process_runner.h"
#include "windows/apple_support/apple_support_models.h"

#include <QStringList>
#include <QCoro/QCoroTask>

namespace quorvix {

// Looks at the Windows service and the support folder of Apple's USB drivers. Stateless.
class AppleSupportDetector {
public:
    explicit AppleSupportDetector(AppleSupportContext context) : m_context(std::move(context)) {}

    QCoro::Task<AppleSupportStatus> detect();
    // Starts the service when it exists and is stopped; true when it runs afterwards.
    QCoro::Task<bool> ensureServiceRunning();

    // The support folders tested, in order.
    QStringList supportFolderCandidates() const;

private:
    QCoro::Task<ProcessResult> sc(QStringList arguments);
    AppleSupportContext m_context;
};

inline constexpr const char *kAppleMobileDeviceService = "Apple Mobile Device Service";

} // namespace quorvix
