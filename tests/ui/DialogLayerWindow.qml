import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix

// The dialog layer over an empty screen, styled as the root window is.
ApplicationWindow {
    id: window
    required property var host
    required property var homeState
    width: 1280
    height: 800
    visible: true
    color: Theme.surface
    Material.theme: Material.Dark
    Material.primary: Theme.surface
    Material.accent: Theme.primary
    Material.foreground: Theme.textOnSurface
    Material.background: Theme.surfaceContainerHigh

    DialogLayer {
        objectName: "dialogLayer"
        anchors.fill: parent
        host: window.host
        homeState: window.homeState
    }
}
