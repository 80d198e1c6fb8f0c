import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix

// The root window. The window host sets its geometry and shows it once it exists.
ApplicationWindow {
    id: root
    objectName: "quorvixRoot"
    title: "Quorvix"
    visible: false
    color: Theme.surface
    Behavior on color { ColorAnimation { duration: Theme.colorAnimationMs } }

    Material.theme: Material.Dark
    Material.primary: Theme.surface      // tool bars in the surface colour
    Material.accent: Theme.primary
    Material.foreground: Theme.textOnSurface
    // What floats over the screen (dialogs, menus, Qt's own dialogs); screens paint their
    // background in Theme.surface.
    Material.background: Theme.surfaceContainerHigh

    // While a dialog is open the screen's tool tips stay closed: the dialog is over them.
    readonly property bool dialogOpen: HomeScreen.dialogs !== null && HomeScreen.dialogs.openCount > 0

    // The home screen. Its exit request answers the window's close requests.
    HomePage {
        anchors.fill: parent
    }
}
