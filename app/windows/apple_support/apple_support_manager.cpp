/*
 * Runs the whole setup at most once at a time per process. Calls from any manager join one shared
 * future. runSetup detects, downloads, unpacks, installs and detects again. A failure in any of
 * the later steps is logged and becomes a failed result, except AbandonedError, which passes
 * through unchanged. life.check() follows every awaited step.
 */
#include "windows/apple_support/apple_support_manager.h"

#include "core/shared_future.h"
#include "services/device_transport.h"
#include "windows/apple_support/apple_support_downloader.h"
#include "windows/apple_support/apple_support_extractor.h"
#include "windows/apple_support/apple_support_installer.h"
#include "windows/apple_support/apple_support_logger.h"

#include <exception>

namespace quorvix {

namespace {

// The one run under way in this process; later callers wait for its outcome.
SharedFuture<AppleSupportSetupResult> &currentRun()
{
    static SharedFuture<AppleSupportSetupResult> run;
    return run;
}

} // namespace

AppleSupportManager::AppleSupportManager(QUrl installerUri_, std::shared_ptr<AppleSupportDetector> detector_,
                                         AppleSupportContext context)
    : installerUri(std::move(installerUri_)), detector(std::move(detector_)), m_context(std::move(context))
{
}

QCoro::Task<AppleSupportSetupResult> AppleSupportManager::ensureAppleDeviceSupportInstalled(
    AppleSupportProgressCallback progress)
{
    const LifetimeToken life = m_lifetime.token();
    SharedFuture<AppleSupportSetupResult> &current = currentRun();
    // A finished or never-started run is replaced, while one under way is joined. Its progress
    // therefore goes only to the callback of the caller that started it.
    if (!current.isValid() || current.isDone())
        current = SharedFuture<AppleSupportSetupResult>::start(runSetup(progress));
    // The copy keeps this wait on the same run even if a later call puts a new future into the
    // shared slot.
    const SharedFuture<AppleSupportSetupResult> run = current;
    QCoro::Task<AppleSupportSetupResult> waiting = run.wait();
    AppleSupportSetupResult result = co_await std::move(waiting);
    life.check();
    co_return result;
}

QCoro::Task<AppleSupportSetupResult> AppleSupportManager::runSetup(AppleSupportProgressCallback progress)
{
    const auto logger = AppleSupportLogger::create(m_context.logsFolder());
    AppleSupportDownloader downloader(logger, m_context);
    AppleSupportExtractor extractor(logger, m_context);
    AppleSupportInstaller installer(logger, detector, m_context);
    // Only messages sent through this lambda are logged here. The steps get the raw callback and
    // log on their own.
    auto emitProgress = [&](const QString &stage, const QString &message) {
        logger->info(stage, message);
        if (progress)
            progress(AppleSupportProgress{stage, message});
    };

    const LifetimeToken life = m_lifetime.token();
    emitProgress(QStringLiteral("init"), QStringLiteral("Apple support setup started. Log file: ") + logger->logFilePath());
    const AppleSupportStatus initial = co_await detector->detect();
    life.check();
    emitProgress(QStringLiteral("detect"), QStringLiteral("Initial status: ") + initial.toText());
    // Installed but stopped is not enough: that case goes through the full download and install.
    if (initial.installed && initial.serviceRunning)
        co_return AppleSupportSetupResult{AppleSupportSetupState::alreadyInstalled, false,
                                          QStringLiteral("Apple device support already installed and running.")};

    std::exception_ptr failure;
    try {
        const QString installerFile = co_await downloader.downloadInstaller(installerUri, progress);
        life.check();
        const AppleSupportMsiSet msis = co_await extractor.extractRequiredMsis(installerFile, progress);
        life.check();
        const AppleSupportInstallResult installed = co_await installer.installRequiredMsis(msis, progress);
        life.check();
        const AppleSupportStatus final = co_await detector->detect();
        life.check();
        emitProgress(QStringLiteral("verify"), QStringLiteral("Final status: ") + final.toText());
        // Success depends only on installation; a service still not running does not make the
        // result fail.
        if (final.installed)
            co_return AppleSupportSetupResult{AppleSupportSetupState::installedNow, installed.rebootRequired,
                                              QStringLiteral("Apple device support installed successfully.")};
        co_return AppleSupportSetupResult{AppleSupportSetupState::failed, installed.rebootRequired,
                                          QStringLiteral("Apple installer finished, but verification failed.")};
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Rethrowing inside a handler makes the held failure the current exception again while its
    // text is logged.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        logger->error(currentErrorText());
    }
    // This failure result never asks for a reboot.
    co_return AppleSupportSetupResult{
        AppleSupportSetupState::failed, false,
        QStringLiteral("Failed to install Apple device support. See log file: ") + logger->logFilePath()};
}

} // namespace quorvix
