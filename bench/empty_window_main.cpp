// The baseline of the start-up benchmark: an empty dark Material ApplicationWindow, started
// the way the quorvix host starts its root window (same application object, engine, style
// and host window), so the difference is what the application adds.
#include "app_entry.h"
#include "core/branding.h"
#include "core/guarded_application.h"
#include "host_window.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char **argv)
{
    using namespace quorvix;
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-empty-window"));
    QuorvixGuiApplication app(argc, argv);
    auto engine = std::make_unique<QQmlApplicationEngine>();
    prepareQmlEngine(engine.get());
    engine->loadData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                     "ApplicationWindow { Material.theme: Material.Dark; color: \"#0f1417\" }\n");
    auto *window = engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine->rootObjects().first());
    if (!window)
        return 1;
    auto host = std::make_unique<HostWindow>(window, nullptr);
    host->show();
    const int code = app.exec();
    host.reset();
    engine.reset();
    return code;
}
