/*
 * Polls the device transports on a timer to notice USB changes and refresh the device list, pauses
 * that polling after a quiet stretch, and resumes it on user activity, on returning to the
 * foreground or on a manual Refresh. startAutoDeviceRefreshWatcher recreates the periodic timer,
 * whose ticks run runAutoDeviceRefreshTick. A tick compares a signature built from all transports
 * with lastDeviceSignature, and either refreshes devices or, once the quiet time reaches a limit,
 * sets autoRefreshPaused and stops the timer. markDeviceActivity stamps the time that limit counts
 * from, while markUserActivity and UserActivityFilter, which watches a window's input, lift the
 * pause. onRefreshPressed also counts rapid presses to show a warning dialog, and reloads the
 * selected device's missions after two unchanged refreshes in a row.
 */
#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "services/startup_diagnostics.h"
#include "ui/home/home_text.h"

#include <QEvent>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvix {

namespace {

using namespace std::chrono_literals;

// The timer ticks every 4 s in the foreground and every 8 s in the background.
constexpr auto kForegroundPeriod = 4s;
constexpr auto kBackgroundPeriod = 8s;
// Polling pauses after this much monotonic time without activity: 80 s in the foreground, 40 s in
// the background.
constexpr qint64 kForegroundPauseMs = 80'000;
constexpr qint64 kBackgroundPauseMs = 40'000;
// More than kRapidPressLimit manual refreshes within 25 s, meaning the sixth press, triggers the
// warning, shown at most once per 20 s.
constexpr qint64 kRapidWindowMs = 25'000;
constexpr int kRapidPressLimit = 5;
constexpr qint64 kRapidWarningSpacingMs = 20'000;
// This many unchanged manual refreshes in a row lead to a mission reload.
constexpr int kUnchangedRefreshesForReload = 2;
constexpr int kRapidDialogWidth = 520;

// Pointer presses, wheel turns and touches on the window count as the user being there.
// A press that ends the watcher's pause would hide the toolbar's Refresh button (shown only
// while paused in smart mode) under the pointer before its release reaches it: such a press
// ends the pause once its release has been delivered, so that the click lands.
class UserActivityFilter final : public QObject {
public:
    UserActivityFilter(HomePageState *state) : QObject(state), m_state(state) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
            // While polling is paused, a press only arms the flag and activity is marked on its
            // release; otherwise activity is marked at once.
            if (m_state->autoUsbRefreshEnabled && m_state->autoRefreshPaused)
                m_pauseEndsOnRelease = true;
            else
                m_state->markUserActivity();
            break;
        case QEvent::MouseButtonRelease:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
            // std::exchange clears the flag in every case, so only the release after an armed
            // press counts. The queued call runs markUserActivity after the release event has been
            // delivered to its target.
            if (std::exchange(m_pauseEndsOnRelease, false))
                QMetaObject::invokeMethod(m_state, [state = m_state] { state->markUserActivity(); }, Qt::QueuedConnection);
            break;
        // A wheel turn has no release to wait for, so it marks activity at once.
        case QEvent::Wheel:
            m_state->markUserActivity();
            break;
        default:
            break;
        }
        // Events are never consumed here; they all continue to their targets.
        return QObject::eventFilter(watched, event);
    }

private:
    // The filter is a child of the state, so Qt deletes it with the state and this pointer never
    // outlives it.
    HomePageState *m_state;
    bool m_pauseEndsOnRelease = false;
};

// Splits on "||", trims each part and drops empty ones. For example, "a || b||" gives {a, b}, and
// repeated parts collapse into one.
QSet<QString> signatureParts(const QString &signature)
{
    QSet<QString> parts;
    for (const QString &part : signature.split(QStringLiteral("||"))) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            parts.insert(trimmed);
    }
    return parts;
}

// Sorted case-sensitively so the log line is stable; "-" stands for an empty set.
QString joinedOrDash(QSet<QString> parts)
{
    if (parts.isEmpty())
        return QStringLiteral("-");
    QStringList sorted(parts.cbegin(), parts.cend());
    sorted.sort(Qt::CaseSensitive);
    return sorted.join(QStringLiteral(", "));
}

} // namespace

void HomePageState::startAutoDeviceRefreshWatcher()
{
    // Any running timer is cancelled first, so at most one runs. Returning without starting a new
    // one is how pausing or disabling stops the polling.
    if (autoDeviceRefreshTimer) {
        autoDeviceRefreshTimer->cancel();
        autoDeviceRefreshTimer.reset();
    }
    if (!autoUsbRefreshEnabled || autoRefreshPaused)
        return;
    const LifetimeToken life = lifetime.token();
    // The period is fixed when the timer starts; onAppLifecycleStateChanged restarts the watcher,
    // so foreground changes take effect. The life token makes a tick that fires after the state's
    // lifetime has ended do nothing.
    autoDeviceRefreshTimer = PeriodicTimer::start(appInForeground ? kForegroundPeriod : kBackgroundPeriod,
                                                  [this, life] {
                                                      if (life.alive())
                                                          startDetached(runAutoDeviceRefreshTick(),
                                                                        QStringLiteral("Auto USB refresh"));
                                                  });
}

QCoro::Task<> HomePageState::runAutoDeviceRefreshTick()
{
    // A tick is skipped while another tick, a device refresh, a send or a download is running, so
    // ticks never overlap when a refresh takes longer than the period.
    if (!mounted || !startupDone || !autoUsbRefreshEnabled || autoRefreshPaused || autoTickRunning
        || deviceRefreshRunning || backgroundFetchesPaused || sendingToDevice || downloadingFromDevice)
        co_return;
    const LifetimeToken life = lifetime.token();
    autoTickRunning = true;
    // The guard clears autoTickRunning on every exit, early returns and exceptions included, but
    // only while the state's lifetime is still alive.
    const auto finish = qScopeGuard([this, life] {
        if (life.alive())
            autoTickRunning = false;
    });

    const QString live = co_await buildConnectedDevicesSignatureFromTransports();
    life.check();
    if (!mounted)
        co_return;
    // An unchanged signature pauses polling once the quiet time reaches the limit. For example, in
    // the foreground with last activity at 10 000 ms and now at 90 000 ms, 80 000 ≥ 80 000, so
    // polling pauses and the log says 80 seconds.
    if (live == lastDeviceSignature) {
        const qint64 limitMs = appInForeground ? kForegroundPauseMs : kBackgroundPauseMs;
        if (Clock::instance().monotonicMs() - lastDeviceActivityMs >= limitMs) {
            autoRefreshPaused = true;
            rebuild();
            // Since autoRefreshPaused is now true, this call only cancels the timer.
            startAutoDeviceRefreshWatcher();
            log(homeText(services, QStringLiteral("autoUsbRefreshPausedAfterNoChanges"),
                         {{QStringLiteral("seconds"), QString::number(limitMs / 1000)}}));
        }
        co_return;
    }
    const QString previous = lastDeviceSignature;
    debugLog(QStringLiteral("[AUTO_USB] signature changed\nprev=%1\nlive=%2\n%3")
                 .arg(previous, live, describeSignatureDiff(previous, live)));
    log(QStringLiteral("USB change detected. Refreshing devices automatically..."));
    // The detected change counts as activity, so the quiet time starts again from now.
    markDeviceActivity();
    co_await refreshDevices();
    life.check();
    // An automatic refresh breaks any run of unchanged manual refreshes.
    unchangedRefreshCount = 0;
}

QCoro::Task<QString> HomePageState::buildConnectedDevicesSignatureFromTransports()
{
    // With no transports the signature is an empty string.
    if (services.transports.empty())
        co_return QString();
    const LifetimeToken life = lifetime.token();
    // De-duplicated by device key like the refresh's merge, so that a device a transport
    // lists twice matches the committed signature.
    QList<Device> collected;
    QSet<QString> seen;
    // Transports are copied out first, skipping null entries, so the awaits below do not iterate
    // services.transports itself.
    QList<DeviceTransport *> transports;
    for (const auto &entry : services.transports)
        if (entry.second)
            transports << entry.second;
    for (DeviceTransport *transport : transports) {
        QList<Device> listed;
        // A transport that throws counts as listing no devices, so its devices drop out of the
        // signature instead of ending the tick.
        try {
            QList<Device> answer = co_await transport->getConnectedDevices();
            listed = std::move(answer);
        } catch (...) {
            listed.clear();
        }
        life.check();
        for (const Device &device : std::as_const(listed)) {
            if (seen.contains(device.key()))
                continue;
            seen.insert(device.key());
            collected.append(device);
        }
    }
    QString signature = deviceListSignature(collected);
    co_return signature;
}

// Example: previous "A||B" and live "B||C" give "added=C removed=A".
QString HomePageState::describeSignatureDiff(const QString &previous, const QString &live)
{
    const QSet<QString> before = signatureParts(previous);
    const QSet<QString> after = signatureParts(live);
    return QStringLiteral("[AUTO_USB] added=%1 removed=%2")
        .arg(joinedOrDash(after - before), joinedOrDash(before - after));
}

void HomePageState::onAppLifecycleStateChanged(AppLifecycleState state)
{
    StartupDiagnostics::instance().log(QStringLiteral("[LIFECYCLE] ") + appLifecycleStateName(state));
    // Only resumed counts as foreground. A notification that does not change the foreground status
    // returns here after being logged.
    const bool foreground = state == AppLifecycleState::resumed;
    if (foreground == appInForeground)
        return;
    appInForeground = foreground;
    // Coming to the foreground lifts the pause and resets the activity time. Going to the
    // background keeps the pause as it is but restarts the timer with the 8 s period.
    if (foreground && autoUsbRefreshEnabled) {
        autoRefreshPaused = false;
        markDeviceActivity();
    }
    rebuild();
    startAutoDeviceRefreshWatcher();
    // On resume a tick runs at once, so a change made while in the background shows without
    // waiting a full period.
    if (foreground && autoUsbRefreshEnabled)
        startDetached(runAutoDeviceRefreshTick(), QStringLiteral("Auto USB refresh"));
}

void HomePageState::markUserActivity()
{
    markDeviceActivity();
    if (autoUsbRefreshEnabled && autoRefreshPaused) {
        autoRefreshPaused = false;
        rebuild();
        startAutoDeviceRefreshWatcher();
    }
}

void HomePageState::markDeviceActivity()
{
    lastDeviceActivityAt = Clock::instance().now();
    lastDeviceActivityMs = Clock::instance().monotonicMs();
}

void HomePageState::watchUserActivity(QObject *target)
{
    if (!target)
        return;
    // One filter per state is shared by every watched window. Qt does not install the same filter
    // on one object twice.
    auto *filter = findChild<UserActivityFilter *>(QString(), Qt::FindDirectChildrenOnly);
    if (!filter)
        filter = new UserActivityFilter(this);
    target->installEventFilter(filter);
}

QCoro::Task<> HomePageState::onRefreshPressed()
{
    // A press during a running device refresh is ignored and is not counted as a rapid press
    // either.
    if (deviceRefreshRunning)
        co_return;
    const LifetimeToken life = lifetime.token();
    // The device list is recorded before the refresh so the result can be compared with it.
    const bool hadDevices = !devices.isEmpty();
    const QString signatureBefore = deviceListSignature(devices);
    trackRapidRefreshesAndWarnIfNeeded();
    co_await refreshDevices();
    life.check();
    // A manual refresh lifts the pause and restarts polling; the snack bar appears only in smart
    // mode.
    if (autoUsbRefreshEnabled && autoRefreshPaused) {
        autoRefreshPaused = false;
        rebuild();
        markDeviceActivity();
        startAutoDeviceRefreshWatcher();
        if (smartMode && mounted)
            snackBar().showSnackBar(homeText(services, QStringLiteral("autoRefreshRestarted")));
    }
    co_await refreshDjiFlyCheckState();
    life.check();
    // An empty list before the refresh, or a changed list after it, restarts the count. For
    // example, two presses with the same non-empty list take the count to 1 and then 2, which
    // resets it and reloads missions.
    if (!hadDevices || deviceListSignature(devices) != signatureBefore) {
        unchangedRefreshCount = 0;
        co_return;
    }
    ++unchangedRefreshCount;
    log(QStringLiteral("Device list unchanged after refresh (%1/%2).")
            .arg(QString::number(unchangedRefreshCount), QString::number(kUnchangedRefreshesForReload)));
    if (unchangedRefreshCount < kUnchangedRefreshesForReload)
        co_return;
    // The count is reset even when the reload is skipped because no device is selected or missions
    // are already loading.
    unchangedRefreshCount = 0;
    if (selectedDevice && !missionsLoading) {
        log(QStringLiteral("Device list unchanged for 2 consecutive refreshes. Refreshing missions."));
        co_await loadMissionsForSelectedDevice();
        life.check();
    }
}

void HomePageState::trackRapidRefreshesAndWarnIfNeeded()
{
    // Kept as wall-clock times in the field; the window is measured on monotonic time.
    const Clock &clock = Clock::instance();
    const QDateTime now = clock.now();
    const qint64 nowMs = clock.monotonicMs();
    // Wall-clock and monotonic times are kept in parallel lists and pruned together, so their
    // indexes stay matched.
    manualRefreshTimes.append(now);
    m_manualRefreshMs.append(nowMs);
    // Presses more than 25 s old are dropped. For example, presses at 0, 3, 6, 9, 12 and 15 s are
    // all kept, and 6 > 5 triggers the warning.
    while (!m_manualRefreshMs.isEmpty() && nowMs - m_manualRefreshMs.first() > kRapidWindowMs) {
        m_manualRefreshMs.removeFirst();
        manualRefreshTimes.removeFirst();
    }
    if (manualRefreshTimes.size() <= kRapidPressLimit)
        return;
    if (m_lastRapidWarningMs && nowMs - *m_lastRapidWarningMs < kRapidWarningSpacingMs)
        return;
    lastRapidRefreshWarningAt = now;
    m_lastRapidWarningMs = nowMs;
    log(QStringLiteral("Frequent refresh detected. MTP can fail if Google Drive or Apple Preview is using USB "
                       "resources."));
    // The warning is always logged, but only one dialog is open at a time and only while mounted.
    if (rapidRefreshDialogOpen || !mounted)
        return;
    rapidRefreshDialogOpen = true;
    const LifetimeToken life = lifetime.token();
    // The coroutine takes its inputs as parameters instead of captures, so they live in its frame
    // after this function returns.
    auto show = [](HomePageState *self, LifetimeToken token, QVariantMap properties) -> QCoro::Task<> {
        const QVariant answer = co_await self->dialogs().open(QStringLiteral("message"), properties);
        Q_UNUSED(answer);
        // The flag is cleared when the dialog answers, but only if the state is still alive.
        if (token.alive())
            self->rapidRefreshDialogOpen = false;
    };
    // A message dialog: its texts by key (shown in the current language), one Close button,
    // closed by a click beside it as well.
    const QVariantMap properties{
        {QStringLiteral("titleKey"), QStringLiteral("deviceNotFoundTitle")},
        {QStringLiteral("bodyKey"), QStringLiteral("deviceNotFoundBody")},
        {QStringLiteral("bodyWidth"), kRapidDialogWidth},
    };
    startDetached(show(this, life, properties), QStringLiteral("Frequent refresh dialog"));
}

} // namespace quorvix
