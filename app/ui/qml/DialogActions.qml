import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Quorvix

// A dialog's buttons, right-aligned, in the given order, in mixed case (the Material style
// of this Qt would upper-case them). The dialog's keys start here: Enter and Return press
// the focused button, else the default one when it is enabled: the filled button (the
// dialog's main action), else the last. A dialog whose main action cannot be taken back
// (it deletes, overwrites, installs, stops an app, lets a transfer past a gate) sets
// `enterNeedsFocus`: there Enter presses only a button the user focused, so an Enter meant
// for something else does not act. Escape presses `cancelButton` when the dialog has one and
// it is enabled; otherwise the dialog's close policy decides. A held key's repeats press
// nothing: they would land on the next dialog. A button that has the keyboard's focus
// wears a ring; only that one is the focused button Enter presses. (Controls' AbstractButton
// is a style's type, which the style's buttons do not derive from: the templates' is the one
// every button is.)
Control {
    id: actions
    default property alias buttons: row.data
    property T.AbstractButton cancelButton: null
    property bool enterNeedsFocus: false
    readonly property Item focusedButton: {
        const item = Window.activeFocusItem
        return item && item.parent === row && item.visualFocus ? item : null
    }
    leftPadding: 24
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    font.capitalization: Font.MixedCase
    focus: true

    function defaultButton() {
        let last = null
        for (let i = 0; i < row.children.length; ++i) {
            const child = row.children[i]
            if (!(child instanceof T.AbstractButton) || !child.visible)
                continue
            if (child.highlighted)
                return child
            last = child
        }
        return last
    }
    function press(event) {
        const focused = focusedButton instanceof T.AbstractButton ? focusedButton : null
        const target = focused ? focused : enterNeedsFocus ? null : defaultButton()
        const pressing = !event.isAutoRepeat && target !== null && target.enabled
        // Taken even when it presses nothing, so that nothing behind the dialog acts on it.
        event.accepted = pressing || event.isAutoRepeat || enterNeedsFocus
        if (pressing)
            target.clicked()
    }
    Keys.onReturnPressed: (event) => press(event)
    Keys.onEnterPressed: (event) => press(event)
    Keys.onEscapePressed: (event) => {
        // A repeat is taken here, so that the close policy does not act on it either.
        event.accepted = event.isAutoRepeat || (cancelButton !== null && cancelButton.enabled)
        if (event.accepted && !event.isAutoRepeat)
            cancelButton.clicked()
    }

    contentItem: RowLayout {
        id: row
        spacing: 8
        Item { Layout.fillWidth: true }
    }

    Rectangle {
        objectName: "focusRing"
        visible: actions.focusedButton !== null
        x: actions.focusedButton ? row.x + actions.focusedButton.x - 2 : 0
        y: actions.focusedButton ? row.y + actions.focusedButton.y + 4 : 0
        width: actions.focusedButton ? actions.focusedButton.width + 4 : 0
        height: actions.focusedButton ? actions.focusedButton.height - 8 : 0
        radius: 6
        color: "transparent"
        border.width: 2
        border.color: Theme.textOnSurface
    }
}
