import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Quorvix

// A dialog's buttons, right-aligned, in the given order, in mixed case (the Material style
// of this Qt would upper-case them). The dialog's keys start here: Enter and Return press
// the focused button, else the default one when it is enabled: the filled button (the
// dialog's main action), else the last. Escape presses `cancelButton` when the dialog has
// one and it is enabled; otherwise the dialog's close policy decides. A button that has the
// keyboard's focus wears a ring. (Controls' AbstractButton is a style's type, which the
// style's buttons do not derive from: the templates' is the one every button is.)
Control {
    id: actions
    default property alias buttons: row.data
    property T.AbstractButton cancelButton: null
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
        const item = Window.activeFocusItem
        const target = item && item.parent === row && item instanceof T.AbstractButton ? item : defaultButton()
        if (!target || !target.enabled)
            return
        event.accepted = true
        target.clicked()
    }
    Keys.onReturnPressed: (event) => press(event)
    Keys.onEnterPressed: (event) => press(event)
    Keys.onEscapePressed: (event) => {
        event.accepted = cancelButton !== null && cancelButton.enabled
        if (event.accepted)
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
