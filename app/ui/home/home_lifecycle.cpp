/*
 * Ties HomePageState to the application's lifecycle. initState installs the native-channel,
 * lifecycle and mission-service hooks and starts initialize, which runs the start-up steps in a
 * fixed order; dispose takes the hooks down again. Exit requests go through onExitRequested, which
 * refuses to quit while transfers run. Each TransferRun counts one transfer, and when the last one
 * ends, transferEnded requests the exit that was held. The callbacks reach the state through a
 * QPointer, so they do nothing once it is destroyed.
 */
#include "ui/home/home_page_state.h"

#include "core/with_timeout.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/setting_file.h"
#include "services/startup_diagnostics.h"
#include "ui/home/home_text.h"

#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace quorvix {

namespace {

// Relative times shown in the window are refreshed once a minute.
constexpr std::chrono::milliseconds kRelativeTimeInterval{60000};
// Up to three kill-server runs of 5 s each may be tried; the exit waits for none of
// them longer than this in all.
constexpr std::chrono::milliseconds kExitAdbShutdownLimit{5000};
// Start-up goes on after this; the first update check runs on to its own bound.
constexpr std::chrono::milliseconds kStartupUpdateCheckWait{2000};
// How long the exit waits for setting and language writes still on their way.
constexpr std::chrono::milliseconds kSettingFlushLimit{1000};

// An already finished task, for steps in initialize that do their work synchronously.
QCoro::Task<> completed()
{
    co_return;
}

// waitAtMost's answer of whether the task ended in time is discarded: a bounded step simply stops
// being waited for.
QCoro::Task<> waitBriefly(QCoro::Task<> task, std::chrono::milliseconds limit, QString what)
{
    auto waiting = waitAtMost(std::move(task), limit, std::move(what));
    co_await std::move(waiting);
}

} // namespace

void HomePageState::initState()
{
    // A second call, or a call after dispose, does nothing: the listener's presence marks the
    // hooks as already installed.
    if (m_disposed || lifecycleListener)
        return;
    uiLogLines.attachToStartupLog();
    if (services.adb)
        services.adb->setSelectedDeviceUsesAdb(false);

    QPointer<HomePageState> self(this);
    if (services.appChannel) {
        services.appChannel->setMethodCallHandler([self](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
            // With the state gone, the call is answered with an empty QVariant.
            if (!self)
                return []() -> QCoro::Task<QVariant> { co_return QVariant(); }();
            return self->handleNativeAppMethodCall(std::move(method), std::move(arguments));
        });
    }

    AppLifecycleListener::Callbacks callbacks;
    callbacks.onStateChange = [self](AppLifecycleState state) {
        if (self)
            self->onAppLifecycleStateChanged(state);
    };
    callbacks.onExitRequested = [self]() -> QCoro::Task<bool> {
        // With the state gone, nothing holds the exit, so the answer is to quit.
        if (!self)
            return []() -> QCoro::Task<bool> { co_return true; }();
        return self->onExitRequested();
    };
    callbacks.onDetach = [] { StartupDiagnostics::instance().log(QStringLiteral("[LIFECYCLE] detach")); };
    lifecycleListener = std::make_unique<AppLifecycleListener>(std::move(callbacks));
    // A window attached before this call is handed to the new listener here; attachWindow hands
    // over any later one.
    if (m_window)
        lifecycleListener->attachWindow(m_window);

    // Built only once, one service per transport that is present. Their log lines reach this state
    // only while it lives.
    if (missionServices.empty() && services.missionServiceFactory) {
        for (const auto &[type, transport] : services.transports) {
            if (!transport)
                continue;
            missionServices.emplace(type, services.missionServiceFactory(type, *transport, [self](const QString &line) {
                                        if (self)
                                            self->log(line);
                                    }));
        }
    }

    startRelativeTimeRefresh();
    // Runs detached, so initState returns at once.
    startDetached(initialize(), QStringLiteral("Startup initialization"));
}

QCoro::Task<> HomePageState::initialize()
{
    const LifetimeToken life = lifetime.token();
    using Step = std::pair<const char *, std::function<QCoro::Task<>()>>;
    // The order matters. Preference files are resolved before their values load, and the first
    // update check is bounded at 2 s before periodic checks start. The local folder and leftover
    // sweep start without waiting, so refreshDevices is not held up.
    const std::vector<Step> steps{
        {"initUiModePreferenceFile", [this] { return initUiModePreferenceFile(); }},
        {"initAutoUsbRefreshPreferenceFile", [this] { return initAutoUsbRefreshPreferenceFile(); }},
        {"initLocalMissionSubfoldersPreferenceFile", [this] { return initLocalMissionSubfoldersPreferenceFile(); }},
        {"loadPersistedUiModePreference", [this] { return loadPersistedUiModePreference(); }},
        {"loadPersistedAutoUsbRefreshPreference", [this] { return loadPersistedAutoUsbRefreshPreference(); }},
        {"loadPersistedLocalMissionSubfoldersPreference",
         [this] { return loadPersistedLocalMissionSubfoldersPreference(); }},
        {"startAutoDeviceRefreshWatcher",
         [this] {
             startAutoDeviceRefreshWatcher();
             return completed();
         }},
        {"resolveAppVersionWithRetry", [this] { return resolveAppVersionWithRetry(); }},
        {"trackAppOpenOnce",
         [this] {
             trackAppOpenOnce();
             return completed();
         }},
        {"checkForUpdates",
         [this] { return waitBriefly(checkForUpdates(), kStartupUpdateCheckWait, QStringLiteral("Update check")); }},
        {"startUpdateChecks",
         [this] {
             startUpdateChecks();
             return completed();
         }},
        {"initPreviewDiskCacheDir", [this] { return initPreviewDiskCacheDir(); }},
        {"initNonQuorvTransferCounter", [this] { return initNonQuorvTransferCounter(); }},
        {"initMandatoryUpdateTransferCounter", [this] { return initMandatoryUpdateTransferCounter(); }},
        // The local folder's own work (its first scan, its leftovers) runs beside the device
        // refresh: a missions folder on a share that stopped answering holds up nothing.
        {"initLocalFolder", [this] { return initLocalFolder(false); }},
        {"sweepEarlierRunLeftovers", [this] { return sweepEarlierRunLeftovers(false); }},
        {"refreshDevices", [this] { return refreshDevices(true); }},
    };
    std::optional<QString> failure;
    try {
        for (const auto &[name, step] : steps) {
            // Each step's name is reported before the step starts, so a hang can be traced to the
            // step that began last.
            if (onStartupStep)
                onStartupStep(QString::fromLatin1(name));
            auto running = step();
            co_await std::move(running);
            life.check();
        }
    } catch (const AbandonedError &) {
        // An AbandonedError ends the run silently when the state is gone. If the state still
        // lives, it counts as a start-up error like any other.
        if (!life.alive())
            co_return;
        failure = currentErrorText();
    } catch (...) {
        failure = currentErrorText();
    }
    if (!life.alive())
        co_return;
    if (failure)
        log(QStringLiteral("Startup initialization error: %1").arg(*failure));
    // Set even after a failed step. The remaining steps are skipped, but start-up still counts as
    // done.
    startupDone = true;
    // The watcher's signature is taken from the device list as start-up left it.
    lastDeviceSignature = autoWatcherSignatureFromDeviceList(devices);
}

void HomePageState::dispose()
{
    if (m_disposed)
        return;
    // Set first, so any repeated call returns at once.
    m_disposed = true;
    StartupDiagnostics::instance().log(QStringLiteral("[UI] HomePage dispose"));
    mounted = false;
    uiLogLines.detachFromStartupLog();
    uiLogLines.setMounted(false);
    if (services.adb)
        startDetached(services.adb->shutdownServerIfRunning(), QStringLiteral("adb shutdown"));
    if (lifecycleListener)
        lifecycleListener->dispose();
    // Each of the three timers is cancelled when it exists.
    for (auto *timer : {&updateCheckTimer, &relativeTimeTimer, &autoDeviceRefreshTimer}) {
        if (*timer)
            (*timer)->cancel();
    }
    ++waypointBackgroundGeneration;
    // The last choice of a setting or language reaches its file even when the event loop
    // stops right after.
    flushSettingWrites(kSettingFlushLimit);
    // Cleared last, so native calls get no handler from here on.
    if (services.appChannel)
        services.appChannel->setMethodCallHandler({});
}

void HomePageState::attachWindow(QWindow *window)
{
    m_window = window;
    if (lifecycleListener)
        lifecycleListener->attachWindow(window);
    // Presses, wheel turns and touches anywhere in the window count as user activity.
    watchUserActivity(window);
}

QCoro::Task<QVariant> HomePageState::handleNativeAppMethodCall(QString method, QVariant arguments)
{
    Q_UNUSED(arguments);
    // Only this method is handled, and it answers true whether or not a dialog closed. Any other
    // method gets an empty QVariant.
    if (method == QLatin1String("requestCloseDetailsDialog")) {
        auto closing = closeTopMissionDetailsDialogIfOpen();
        co_await std::move(closing);
        co_return QVariant(true);
    }
    co_return QVariant();
}

QCoro::Task<> HomePageState::closeTopMissionDetailsDialogIfOpen()
{
    // Closes only while mounted, with a details dialog counted as open, and when the dialog stack
    // allows closing the top.
    if (mounted && openMissionDetailsDialogs > 0 && dialogs().canCloseTop())
        dialogs().closeTop();
    co_return;
}

QCoro::Task<> HomePageState::syncMissionDetailsOpenStateToNative()
{
    // Nothing to sync here; the task completes at once.
    co_return;
}

QCoro::Task<> HomePageState::showNativeAboutPanel()
{
    auto showing = showWindowsAboutDialog();
    co_await std::move(showing);
}

void HomePageState::startRelativeTimeRefresh()
{
    // Cancelling any earlier timer keeps a single refresh running.
    if (relativeTimeTimer)
        relativeTimeTimer->cancel();
    QPointer<HomePageState> self(this);
    relativeTimeTimer = PeriodicTimer::start(kRelativeTimeInterval, [self] {
        // Ticks while unmounted skip both the time update and the rebuild.
        if (!self || !self->mounted)
            return;
        self->nowTick = Clock::instance().now();
        self->rebuild();
    });
}

QCoro::Task<bool> HomePageState::onExitRequested()
{
    StartupDiagnostics::instance().log(QStringLiteral("[LIFECYCLE] onExitRequested"));
    // Quitting now would leave the device file half written and its backup unrestored.
    if (deferExitForTransfers())
        co_return false;
    // The exit promised while a transfer ran goes on, whatever was opened meanwhile.
    const bool promised = std::exchange(exitAfterTransfers, false);
    // Without a promised exit, a close request while a details dialog is open closes that dialog
    // instead and keeps the app running.
    if (!promised && mounted && openMissionDetailsDialogs > 0 && dialogs().canCloseTop()) {
        dialogs().closeTop();
        co_return false;
    }
    // Without adb there is no server to stop, so the exit goes ahead at once.
    if (!services.adb)
        co_return true;
    const LifetimeToken life = lifetime.token();
    auto waiting = waitAtMost(services.adb->shutdownServerIfRunning(), kExitAdbShutdownLimit,
                              QStringLiteral("adb shutdown on exit"));
    // False when the shutdown took longer than 5 s. Either way the exit continues.
    const bool inTime = co_await std::move(waiting);
    if (!inTime)
        StartupDiagnostics::instance().log(QStringLiteral("[LIFECYCLE] adb shutdown timed out"));
    // With the state gone, nothing can hold the exit.
    if (!life.alive())
        co_return true;
    // A transfer confirmed while the server was being stopped holds the exit again.
    co_return !deferExitForTransfers();
}

bool HomePageState::deferExitForTransfers()
{
    // A count below 1 means no transfer runs. The return value says whether the exit was held.
    if (transfersRunning < 1)
        return false;
    // Remembered so that transferEnded can request the exit once the last transfer ends.
    exitAfterTransfers = true;
    StartupDiagnostics::instance().log(QStringLiteral("[LIFECYCLE] exit deferred until the transfer has ended"));
    showSnackBar(homeText(services, QStringLiteral("exitAfterTransfer")), SnackDuration::standard);
    return true;
}

void HomePageState::transferEnded(bool failed)
{
    // Clamped at zero, so an extra call cannot drive the count negative.
    transfersRunning = std::max(0, transfersRunning - 1);
    // Quitting now would hide the failure shown a moment ago; the next close exits.
    if (failed && std::exchange(exitAfterTransfers, false))
        StartupDiagnostics::instance().log(QStringLiteral("[LIFECYCLE] deferred exit called off: the transfer failed"));
    // A held exit is requested only when this was the last running transfer.
    if (transfersRunning > 0 || !exitAfterTransfers)
        return;
    // From the event loop, once the transfer's own coroutine has unwound.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Checked again when the queued call runs. A dispose, a newly started transfer or a
            // called-off exit in between stops the request.
            if (!m_disposed && exitAfterTransfers && transfersRunning < 1 && lifecycleListener)
                lifecycleListener->requestExit();
        },
        Qt::QueuedConnection);
}

// Records how many exceptions are in flight at construction, so the destructor can tell whether it
// runs while a newer exception unwinds this scope.
TransferRun::TransferRun(HomePageState *state) : m_state(state), m_exceptions(std::uncaught_exceptions())
{
    if (m_state)
        ++m_state->transfersRunning;
}

TransferRun::~TransferRun()
{
    // The run counts as failed when m_failed is set or when an exception thrown after construction
    // is leaving the scope. Each run built with a state calls transferEnded once.
    if (m_state)
        m_state->transferEnded(m_failed || std::uncaught_exceptions() > m_exceptions);
}

} // namespace quorvix
