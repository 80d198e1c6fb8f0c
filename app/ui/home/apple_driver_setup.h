#pragma once

#include "windows/apple_support/apple_support_models.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace quorvix {

class AppleSupportManager;

// Apple's USB driver set-up as the home screen sees it. It never fails: every failure is a
// result with the state `failed` and a message.
class AppleDriverSetup {
public:
    virtual ~AppleDriverSetup() = default;
    virtual QCoro::Task<AppleSupportSetupResult> ensureAppleDeviceSupportInstalled(
        AppleSupportProgressCallback progress) = 0;
};

// The real set-up (Windows).
class ManagedAppleDriverSetup final : public AppleDriverSetup {
public:
    explicit ManagedAppleDriverSetup(std::shared_ptr<AppleSupportManager> manager) : m_manager(std::move(manager)) {}
    QCoro::Task<AppleSupportSetupResult> ensureAppleDeviceSupportInstalled(
        AppleSupportProgressCallback progress) override;

private:
    std::shared_ptr<AppleSupportManager> m_manager;
};

// Where Apple's drivers cannot be installed: answers failed at once.
class UnavailableAppleDriverSetup final : public AppleDriverSetup {
public:
    QCoro::Task<AppleSupportSetupResult> ensureAppleDeviceSupportInstalled(
        AppleSupportProgressCallback progress) override;
};

inline constexpr const char *kAppleDriverSetupUnavailable = "Apple driver set-up is only available on Windows.";

} // namespace quorvix
