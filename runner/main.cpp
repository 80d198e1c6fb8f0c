// The window host: makes the application object and the engine, hands them to the
// application library's entry, and shows its root window until the user closes it.
#include "app_channel.h"
#include "app_entry.h"
#include "core/branding.h"
#include "core/guarded_application.h"
#include "host_platform.h"
#include "host_window.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>

#include <memory>

Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

int main(int argc, char **argv)
{
    using namespace quorvix;
    // Before anything asks QStandardPaths for a folder.
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(versionWithBuild());

    QuorvixGuiApplication app(argc, argv);
    auto engine = std::make_unique<QQmlApplicationEngine>();
    AppChannel channel;

    AppEntryContext context;
    context.engine = engine.get();
    context.channel = &channel;
    context.arguments = collectEntryArguments(argc, argv);
    // Tests start the program with a root that cannot be created.
    const QString testRoot = qEnvironmentVariable("QUORVIX_TEST_ROOT_QML");
    if (!testRoot.isEmpty())
        context.rootUrl = QUrl::fromUserInput(testRoot, QDir::currentPath(), QUrl::AssumeLocalFile);

    std::unique_ptr<AppRun> run = appMain(context);
    if (!run->window)
        return 1;

    auto host = std::make_unique<HostWindow>(run->window, &channel);
    host->show();
    const int code = app.exec();

    // The engine (and the window with it) goes first, while the objects its QML reads
    // still exist; the channel outlives the host that answers on it.
    host.reset();
    engine.reset();
    run.reset();
    return code;
}
