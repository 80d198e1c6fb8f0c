// The baselines of the start-up benchmark: an empty dark Material ApplicationWindow, started
// the way the quorvix host starts its root window (same application object, engine, style
// and host window), so the difference is what the application adds. With "--drawn" the
// window also holds one item of each kind the home screen's first frame draws (a plain and a
// rounded rectangle, a text, an image): on a display whose OpenGL is compiled on the CPU
// (Mesa's llvmpipe), the empty window draws nothing and compiles no shader, so this is the
// least any drawn first frame costs there.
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
    const bool drawn = QCoreApplication::arguments().contains(QStringLiteral("--drawn"));
    const QByteArray items = drawn ? QByteArrayLiteral(
                                         "Rectangle { width: 1280; height: 72; color: \"#1b2327\" }\n"
                                         "Rectangle { x: 16; y: 88; width: 600; height: 580; radius: 8;"
                                         " color: \"#182024\"; border.color: \"#2e383c\" }\n"
                                         "Text { x: 32; y: 24; text: \"Quorvix\"; color: \"#e6edf0\" }\n"
                                         "Image { x: 660; y: 100; source: \"qrc:/branding/app_icon_48.png\" }\n")
                                   : QByteArray();
    engine->loadData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                     "ApplicationWindow { Material.theme: Material.Dark; color: \"#0f1417\"\n" +
                     items + "}\n");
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
