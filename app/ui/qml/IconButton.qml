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

    PlainToolTip {
        visible: button.hovered && button.tip !== ""
        text: button.tip
    }
}
