import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Quorvix

// A dialog's main action: filled with the primary colour, its text in the on-primary
// colour. The style picks the text colour of a highlighted button from its own primary
// colour (the window's is the surface colour), not from the fill, so the label is ours.
// With `filled` off it is a plain text button. Every button of a dialog is one: the repeats
// of a held Space, Enter or Return do not press it again (they would land on the next
// dialog); the key's first press and its release make the one click. Only the keyboard
// gives it the focus: a press dragged off it would leave it focused without the ring, for a
// later Enter or Space to press.
Button {
    id: button
    property bool filled: true
    focusPolicy: Qt.TabFocus
    function isPressKey(key) {
        return key === Qt.Key_Space || key === Qt.Key_Return || key === Qt.Key_Enter || key === Qt.Key_Select
    }
    Keys.onPressed: (event) => { event.accepted = event.isAutoRepeat && isPressKey(event.key) }
    Keys.onReleased: (event) => { event.accepted = event.isAutoRepeat && isPressKey(event.key) }
    highlighted: filled
    flat: !filled
    Material.foreground: filled ? Theme.textOnPrimary : Theme.textOnSurface
    readonly property color labelColor: !enabled ? Material.hintTextColor
                                        : filled ? Theme.textOnPrimary : Material.foreground
    icon.color: labelColor

    contentItem: IconLabel {
        id: label
        spacing: button.spacing
        mirrored: button.mirrored
        display: button.display
        icon: button.icon
        text: button.text
        font: button.font
        color: button.labelColor
    }
}
