#include "ui/home/apple_driver_setup.h"

#include "core/errors.h"
#include "windows/apple_support/apple_support_manager.h"

namespace quorvix {

QCoro::Task<AppleSupportSetupResult> ManagedAppleDriverSetup::ensureAppleDeviceSupportInstalled(
    AppleSupportProgressCallback progress)
{
    std::shared_ptr<AppleSupportManager> manager = m_manager;
    AppleSupportSetupResult result;
    try {
        auto running = manager->ensureAppleDeviceSupportInstalled(std::move(progress));
        result = co_await std::move(running);
    } catch (...) {
        // The manager raises when its log file or its first detection fails; the dialog
        // shows that as a failed set-up instead of waiting forever.
        result = AppleSupportSetupResult{AppleSupportSetupState::failed, false, currentErrorText()};
    }
    co_return result;
}

QCoro::Task<AppleSupportSetupResult> UnavailableAppleDriverSetup::ensureAppleDeviceSupportInstalled(
    AppleSupportProgressCallback)
{
    co_return AppleSupportSetupResult{AppleSupportSetupState::failed, false,
                                      QString::fromLatin1(kAppleDriverSetupUnavailable)};
}

} // namespace quorvix
