import QtQuick
import QtQuick.Controls
import Quorvix

// A tool button that shows one of our icons (qrc:/Quorvix/icons/<iconName>.svg) and a tool tip.
ToolButton {
    id: button
    property string iconName
    property string tip
    property color tint: Theme.textOnSurface

    display: AbstractButton.IconOnly
    icon.source: iconName !== "" ? "qrc:/Quorvix/icons/" + iconName + ".svg" : ""
    icon.color: tint
    icon.width: 24
    icon.height: 24
    opacity: enabled ? 1 : 0.38

    // The tip is made at the first hover: a screen full of buttons starts without them.
    onHoveredChanged: if (hovered) tipLoader.active = true
    Loader {
        id: tipLoader
        active: false
        sourceComponent: PlainToolTip {
            objectName: "iconButtonToolTip"
            parent: button
            text: button.tip
        }
        // Bound once made: a tip made already visible would not open.
        onLoaded: item.visible = Qt.binding(() => button.hovered && button.tip !== "" && !item.underDialog)
    }
}
