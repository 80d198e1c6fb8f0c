#include "app_entry.h"

#include "core/guarded_application.h"
#include "core/instance_lock.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "services/startup_diagnostics.h"
#include "ui/dialogs/popup_wheel_router.h"
#include "ui/home/home_screen_host.h"
#include "ui/models/preview_image_provider.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickStyle>
#include <QQuickWindow>

// Outside the namespace: the resource's initialiser is a global function, and naming it
// keeps the linker from dropping the resource out of the static library.
static void initAssetResource()
{
    Q_INIT_RESOURCE(app_assets);
}

namespace quorvix {

AppRun::~AppRun() = default;

void prepareQmlEngine(QQmlEngine *engine)
{
    // Qt 6.4 puts the module's files at qrc:/Quorvix/ but does not search qrc:/ for modules.
    engine->addImportPath(QStringLiteral("qrc:/"));
    initAssetResource();
    if (!engine->imageProvider(QString::fromLatin1(PreviewImageProvider::kName)))
        engine->addImageProvider(QString::fromLatin1(PreviewImageProvider::kName), new PreviewImageProvider);
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    installPopupWheelRouter();
}

void installErrorHooks(QQmlEngine *engine)
{
    // Qt still prints the QML errors and warnings to standard error.
    if (engine)
        QObject::connect(engine, &QQmlEngine::warnings, engine, [](const QList<QQmlError> &errors) {
            for (const QQmlError &error : errors)
                StartupDiagnostics::instance().logError(QString::fromLatin1(kQmlErrorLabel), error.toString());
        });
    // Exceptions that escape a slot or an event handler; detached tasks log their own
    // (startDetached).
    QuorvixGuiApplication::setUncaughtHandler([](const QString &error) {
        StartupDiagnostics::instance().logError(QString::fromLatin1(kUncaughtErrorLabel), error);
    });
}

std::unique_ptr<AppRun> appMain(AppEntryContext context)
{
    Q_ASSERT_X(qobject_cast<QGuiApplication *>(QCoreApplication::instance()) && context.engine, "appMain",
               "the host makes the application object and the engine first");
    prepareQmlEngine(context.engine);

    auto &diagnostics = StartupDiagnostics::instance();
    diagnostics.initialize();
    diagnostics.log(QStringLiteral("App startup: cwd=%1 exec=%2")
                        .arg(QDir::toNativeSeparators(QDir::currentPath()),
                             QDir::toNativeSeparators(QCoreApplication::applicationFilePath())));

    installErrorHooks(context.engine);
    // Held for the whole run: other windows of this program leave what this one uses.
    if (!InstanceLock::acquire())
        diagnostics.log(QStringLiteral("Instance lock not taken: other windows cannot see this one"));

    auto run = std::make_unique<AppRun>();
    run->localeController = LocaleSettingsController::load();
    run->app = std::make_unique<QuorvixApp>(run->localeController.get());
    run->app->initState();
    QObject::connect(run->app.get(), &QuorvixApp::rebuilt, context.engine, &QQmlEngine::retranslate);
    run->home = std::make_unique<HomeScreen>(*run->app, context.channel);

    const QUrl url = context.rootUrl.isEmpty() ? QUrl(QString::fromLatin1(kRootQmlUrl)) : context.rootUrl;
    context.engine->load(url);
    const QList<QObject *> roots = context.engine->rootObjects();
    run->window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (!run->window) {
        diagnostics.log(QStringLiteral("Root QML could not be created: %1").arg(url.toString()));
        return run;
    }
    run->home->start(run->window);
    return run;
}

} // namespace quorvix
