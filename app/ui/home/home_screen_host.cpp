/*
 * Builds the home screen's state over the application's real services and exposes it, with its
 * dialog host and snack bar queue, to QML as a singleton. The constructor gathers the app's
 * transports and its own adapters (ADB control, folder picker, locale control, channel endpoint)
 * into an owned Services bundle. It then hands their addresses to a new HomePageState. start()
 * attaches the root window and runs the state's start-up. dispose() shuts down the state, snack
 * bars and dialogs, on quit and again from the destructor.
 */
#include "ui/home/home_screen_host.h"

#include "app_channel.h"
#include "core/detached_task.h"
#include "quorvix_app.h"
#include "services/adb/adb_transport.h"
#include "services/locale_settings_controller.h"
#include "services/net/service_address.h"
#include "services/net/usage_analytics.h"
#include "ui/home/home_platform_services.h"
#include "ui/qml_instance.h"

#include <QCoreApplication>
#include <QQuickWindow>

namespace quorvix {

namespace {

class ChannelEndpoint final : public AppChannelEndpoint {
public:
    explicit ChannelEndpoint(AppChannel *channel) : m_channel(channel) {}
    void setMethodCallHandler(AppChannelHandler handler) override
    {
        if (!m_channel)
            return;
        // An empty handler clears the channel's handler rather than installing a wrapper around a
        // function that cannot be called.
        if (!handler) {
            m_channel->setAppHandler({});
            return;
        }
        m_channel->setAppHandler([handler](QString method, QVariant argument) -> QCoro::Task<MethodReply> {
            return answer(handler, std::move(method), std::move(argument));
        });
    }

private:
    static QCoro::Task<MethodReply> answer(AppChannelHandler handler, QString method, QVariant argument)
    {
        auto handling = handler(std::move(method), std::move(argument));
        const QVariant value = co_await std::move(handling);
        // An invalid QVariant, the handler's "no result", becomes a success reply without a value.
        co_return value.isValid() ? MethodReply::success(value) : MethodReply::success();
    }

    // Becomes null when the channel object is destroyed, after which setMethodCallHandler does
    // nothing.
    QPointer<AppChannel> m_channel;
};

} // namespace

// Owns the adapters whose raw addresses HomeServices holds. m_state is declared after this bundle,
// so it is destroyed first.
struct HomeScreen::Services {
    std::unique_ptr<AdbTransportControl> adb;
    StandardHomePaths paths;
    BuildVersionSource version;
    BackgroundPreviewRenderer renderer;
    std::unique_ptr<DialogFolderPicker> folderPicker;
    std::unique_ptr<AppLocaleControl> locale;
    std::unique_ptr<ChannelEndpoint> channel;
    FolderAssetStore assets{QCoreApplication::applicationDirPath()};
};

HomeScreen::HomeScreen(QuorvixApp &app, AppChannel *channel, QObject *parent)
    : QObject(parent), m_services(std::make_unique<Services>())
{
    HomeServices services;
    for (const auto &[type, transport] : app.transports())
        services.transports[type] = transport.get();
    // The ADB control exists only when an adb transport is registered and it is an AdbTransport.
    // Otherwise services.adb stays null.
    if (const auto adb = app.transports().find(ConnectionType::adb); adb != app.transports().end()) {
        if (auto *adbTransport = dynamic_cast<AdbTransport *>(adb->second.get()))
            m_services->adb = std::make_unique<AdbTransportControl>(*adbTransport);
    }
    m_services->folderPicker = std::make_unique<DialogFolderPicker>(m_dialogs);
    m_services->locale = std::make_unique<AppLocaleControl>(app);
    m_services->channel = std::make_unique<ChannelEndpoint>(channel);
    services.adb = m_services->adb.get();
    services.dialogs = &m_dialogs;
    services.snackBar = &m_snackBar;
    services.usage = &UsageAnalytics::instance();
    services.folderPicker = m_services->folderPicker.get();
    services.renderer = &m_services->renderer;
    services.assets = &m_services->assets;
    services.paths = &m_services->paths;
    services.versionSource = &m_services->version;
    services.locale = m_services->locale.get();
    services.appChannel = m_services->channel.get();
    services.serviceBaseUrl = serviceBaseUrl();
    m_state = std::make_unique<HomePageState>(std::move(services));
    // create() hands QML the most recently constructed instance.
    s_instance = this;
}

HomeScreen::~HomeScreen()
{
    dispose();
    // Cleared only if no later instance has replaced it.
    if (s_instance == this)
        s_instance = nullptr;
}

HomeScreen *HomeScreen::create(QQmlEngine *, QJSEngine *engine)
{
    return qmlInstance(s_instance, engine);
}

void HomeScreen::start(QQuickWindow *window)
{
    m_state->attachWindow(window);
    m_state->initState();
    // After the life-cycle listener, so that its detach line comes first.
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &HomeScreen::dispose);
}

void HomeScreen::dispose()
{
    if (!m_state)
        return;
    // The state goes first, then the snack bar queue and dialog host it was given pointers to.
    m_state->dispose();
    m_snackBar.shutdown();
    m_dialogs.shutdown();
}

} // namespace quorvix
