#include "ui/home/home_page_state.h"

#include "core/clock.h"
#include "core/debug_output.h"
#include "windows/apple_support/apple_support_manager.h"


namespace quorvix {

namespace {

// Stands in for a missing dialog host: every dialog answers nothing at once.
class NoDialogs final : public DialogHost {
public:
    // Every dialog ends at once with an invalid QVariant, which openDialog passes on as "no
    // answer".
    QCoro::Task<QVariant> open(QString, QVariantMap) override { co_return QVariant(); }
    bool canCloseTop() const override { return false; }
    void closeTop() override {}
};

class NoSnackBar final : public SnackBar {
public:
    void showSnackBar(QString, SnackDuration) override {}
};

} // namespace

MissionServiceFactory defaultMissionServiceFactory()
{
    // The connection type is ignored: each type gets a plain MissionService over the given
    // transport.
    return [](ConnectionType, DeviceTransport &transport, MissionService::LogSink log) {
        return std::make_unique<MissionService>(transport, std::move(log));
    };
}

HomePageState::HomePageState(HomeServices servicesIn, QObject *parent)
    : QObject(parent), services(std::move(servicesIn))
{
    appleSupport = services.appleSupport;
    // Two lanes, each seeded with an already finished task, so the first render on either lane
    // waits for nothing.
    for (int lane = 0; lane < 2; ++lane)
        previewRenderLanes.append(SharedFuture<void>::start([]() -> QCoro::Task<> { co_return; }()));
    // nowTick starts at the same instant, so relative ages read zero until the timer moves it.
    lastDeviceActivityAt = Clock::instance().now();
    nowTick = lastDeviceActivityAt;
}

HomePageState::~HomePageState()
{
    dispose();
}

AppleSupportManager &HomePageState::appleSupportManager()
{
    // Made once and kept, so later calls return the same manager.
    if (!appleSupport) {
        AppleSupportContext context = defaultAppleSupportContext();
        auto detector = std::make_shared<AppleSupportDetector>(context);
        appleSupport = std::make_shared<AppleSupportManager>(defaultAppleInstallerUri(), std::move(detector), context);
    }
    return *appleSupport;
}

void HomePageState::rebuild()
{
    if (mounted)
        Q_EMIT changed();
}

void HomePageState::log(const QString &message)
{
    uiLogLines.log(message);
}

void HomePageState::mirrorDiagnosticsToUiLog(const QString &line)
{
    uiLogLines.mirrorDiagnostics(line);
}

void HomePageState::debugLog(const QString &line)
{
    // An injected sink replaces writeDebugLine; the line is not written in both places.
    if (services.debugLog) {
        services.debugLog(line);
        return;
    }
    writeDebugLine(line);
}

DialogHost &HomePageState::dialogs()
{
    if (services.dialogs)
        return *services.dialogs;
    if (!m_noDialogs)
        m_noDialogs = std::make_unique<NoDialogs>();
    return *m_noDialogs;
}

SnackBar &HomePageState::snackBar()
{
    if (services.snackBar)
        return *services.snackBar;
    if (!m_noSnackBar)
        m_noSnackBar = std::make_unique<NoSnackBar>();
    return *m_noSnackBar;
}

QCoro::Task<QVariant> HomePageState::openDialog(QString kind, QVariantMap properties)
{
    if (!mounted)
        co_return QVariant();
    const LifetimeToken life = lifetime.token();
    auto answering = dialogs().open(std::move(kind), std::move(properties));
    QVariant answer = co_await std::move(answering);
    // dispose may have run during the wait; the answer is then dropped.
    if (!life.alive() || !mounted)
        co_return QVariant();
    co_return answer;
}

void HomePageState::showSnackBar(const QString &text, SnackDuration duration)
{
    if (mounted)
        snackBar().showSnackBar(text, duration);
}

} // namespace quorvix
