/*
 * Compiles an inline QML ApplicationWindow that takes the application's theme and holds only a
 * DialogLayer over the given host, with homeState left null.
 */
#include "support/dialog_window.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace quorvix::test {

std::unique_ptr<QQuickWindow> createDialogLayerWindow(QQmlEngine &engine, QObject *host, QString *error)
{
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix
ApplicationWindow {
    id: root
    required property var host
    color: Theme.surface
    Material.theme: Material.Dark
    Material.primary: Theme.surface
    Material.accent: Theme.primary
    Material.foreground: Theme.textOnSurface
    Material.background: Theme.surfaceContainerHigh
    DialogLayer { anchors.fill: parent; host: root.host; homeState: null }
})",
                      QUrl(QStringLiteral("qrc:/tests/DialogLayerWindow.qml")));
    // The host is passed as the required property at creation; when the result is null, the
    // component's error text goes to `error` if the caller gave one.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(
        component.createWithInitialProperties({{QStringLiteral("host"), QVariant::fromValue(host)}})));
    if (!window && error)
        *error = component.errorString();
    return window;
}

} // namespace quorvix::test
