#include "windows/apple_support/apple_support_manager.h"

#include "services/device_transport.h"
#include "windows/apple_support/apple_support_downloader.h"
#include "windows/apple_support/apple_support_extractor.h"
#include "windows/apple_support/apple_support_installer.h"
#include "windows/apple_support/apple_support_logger.h"

#include <QCoreApplication>

#include <coroutine>
#include <exception>
#include <vector>

namespace quorvix {

namespace {

// The one run under way in this process; later callers wait for its outcome.
struct InFlight {
    bool done = false;
    std::optional<AppleSupportSetupResult> result;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void finish()
    {
        done = true;
        for (auto handle : std::exchange(waiters, {}))
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

std::shared_ptr<InFlight> &currentRun()
{
    static std::shared_ptr<InFlight> run;
    return run;
}

struct InFlightAwaiter {
    std::shared_ptr<InFlight> run;
    bool await_ready() const noexcept { return run->done; }
    void await_suspend(std::coroutine_handle<> handle) { run->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

} // namespace

AppleSupportManager::AppleSupportManager(QUrl installerUri_, std::shared_ptr<AppleSupportDetector> detector_,
                                         AppleSupportContext context)
    : installerUri(std::move(installerUri_)), detector(std::move(detector_)), m_context(std::move(context))
{
}

QCoro::Task<AppleSupportSetupResult> AppleSupportManager::ensureAppleDeviceSupportInstalled(
    AppleSupportProgressCallback progress)
{
    if (auto running = currentRun()) {
        InFlightAwaiter awaiter{running};
        co_await awaiter;
        if (running->error)
            std::rethrow_exception(running->error);
        co_return *running->result;
    }
    auto run = std::make_shared<InFlight>();
    currentRun() = run;
    try {
        AppleSupportSetupResult result = co_await runSetup(progress);
        run->result = result;
    } catch (...) {
        run->error = std::current_exception();
    }
    currentRun().reset();
    run->finish();
    if (run->error)
        std::rethrow_exception(run->error);
    co_return *run->result;
}

QCoro::Task<AppleSupportSetupResult> AppleSupportManager::runSetup(AppleSupportProgressCallback progress)
{
    const auto logger = AppleSupportLogger::create(m_context.logsFolder());
    AppleSupportDownloader downloader(logger, m_context);
    AppleSupportExtractor extractor(logger, m_context);
    AppleSupportInstaller installer(logger, detector, m_context);
    auto emitProgress = [&](const QString &stage, const QString &message) {
        logger->info(stage, message);
        if (progress)
            progress(AppleSupportProgress{stage, message});
    };

    emitProgress(QStringLiteral("init"), QStringLiteral("Apple support setup started. Log file: ") + logger->logFilePath());
    const AppleSupportStatus initial = co_await detector->detect();
    emitProgress(QStringLiteral("detect"), QStringLiteral("Initial status: ") + initial.toText());
    if (initial.installed && initial.serviceRunning)
        co_return AppleSupportSetupResult{AppleSupportSetupState::alreadyInstalled, false,
                                          QStringLiteral("Apple device support already installed and running.")};

    std::exception_ptr failure;
    try {
        const QString installerFile = co_await downloader.downloadInstaller(installerUri, progress);
        const AppleSupportMsiSet msis = co_await extractor.extractRequiredMsis(installerFile, progress);
        const AppleSupportInstallResult installed = co_await installer.installRequiredMsis(msis, progress);
        const AppleSupportStatus final = co_await detector->detect();
        emitProgress(QStringLiteral("verify"), QStringLiteral("Final status: ") + final.toText());
        if (final.installed)
            co_return AppleSupportSetupResult{AppleSupportSetupState::installedNow, installed.rebootRequired,
                                              QStringLiteral("Apple device support installed successfully.")};
        co_return AppleSupportSetupResult{AppleSupportSetupState::failed, installed.rebootRequired,
                                          QStringLiteral("Apple installer finished, but verification failed.")};
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        logger->error(currentErrorText());
    }
    co_return AppleSupportSetupResult{
        AppleSupportSetupState::failed, false,
        QStringLiteral("Failed to install Apple device support. See log file: ") + logger->logFilePath()};
}

} // namespace quorvix
