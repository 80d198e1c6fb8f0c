#pragma once

#include "core/lifetime.h"
#include "windows/apple_support/apple_support_detector.h"
#include "windows/apple_support/apple_support_models.h"
#include "windows/apple_support/apple_support_signature.h"

#include <QUrl>
#include <QCoro/QCoroTask>

namespace quorvix {

// Detects, downloads, unpacks, installs and checks Apple's USB drivers (Windows only).
class AppleSupportManager {
public:
    AppleSupportManager(QUrl installerUri, std::shared_ptr<AppleSupportDetector> detector,
                        AppleSupportContext context = defaultAppleSupportContext());

    const QUrl installerUri;
    const std::shared_ptr<AppleSupportDetector> detector;

    // Every failure after the first detection becomes a failed result; a failure to create
    // the log file or of the first detection is raised. While a run is under way (from any
    // manager), a second call waits for it and answers its result instead of starting one.
    QCoro::Task<AppleSupportSetupResult> ensureAppleDeviceSupportInstalled(AppleSupportProgressCallback progress);

private:
    QCoro::Task<AppleSupportSetupResult> runSetup(AppleSupportProgressCallback progress);
    AppleSupportContext m_context;
    LifetimeGuard m_lifetime;
};

} // namespace quorvix
