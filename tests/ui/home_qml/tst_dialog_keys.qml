import QtQuick
import QtQuick.Controls
import QtTest
import Quorvix

// The keys of every dialog (HomeDialog with its DialogActions): Enter presses the focused
// button, else the filled one (where the dialog lets it), never a disabled one; Escape
// presses the cancel button; the focused button wears the ring.
Item {
    id: top
    width: 800
    height: 600
    property var answers: []

    Component {
        id: dialogComponent
        HomeDialog {
            id: dialog
            property bool proceedEnabled: true
            property bool needsFocus: false
            width: 420
            closePolicy: Popup.CloseOnEscape
            onAnswered: (value) => top.answers = top.answers.concat([value])
            Label { text: "body" }
            footer: DialogActions {
                cancelButton: cancelAction
                enterNeedsFocus: dialog.needsFocus
                Button { id: cancelAction; objectName: "cancel"; flat: true; text: "Cancel"; onClicked: dialog.answer("cancel") }
                Button { objectName: "other"; flat: true; text: "Other"; onClicked: dialog.answer("other") }
                FilledButton { objectName: "main"; enabled: dialog.proceedEnabled; text: "Main"; onClicked: dialog.answer("main") }
            }
        }
    }

    TestCase {
        name: "DialogKeys"
        when: windowShown

        function opened(props) {
            top.answers = []
            const dialog = createTemporaryObject(dialogComponent, top, props || {})
            dialog.open()
            tryCompare(dialog, "opened", true)
            return dialog
        }

        function test_keys_data() {
            return [
                { tag: "Enter: the filled button", keys: [Qt.Key_Enter], answer: "main" },
                { tag: "Return on a focused button", keys: [Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Return], answer: "other" },
                { tag: "Escape: the cancel button", keys: [Qt.Key_Escape], answer: "cancel" },
                { tag: "Escape with a button focused", keys: [Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Escape], answer: "cancel" },
                { tag: "focus needed: Enter, Return, then Escape", props: { needsFocus: true },
                  keys: [Qt.Key_Enter, Qt.Key_Return, Qt.Key_Escape], answer: "cancel" },
                { tag: "focus needed: Enter on the focused filled button", props: { needsFocus: true },
                  keys: [Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Enter], answer: "main" },
            ]
        }
        function test_keys(data) {
            const dialog = opened(data.props)
            for (const key of data.keys)
                keyClick(key)
            tryCompare(dialog, "visible", false)
            compare(top.answers, [data.answer])
        }

        function test_disabledDefaultWaits() {
            const dialog = opened({ proceedEnabled: false })
            keyClick(Qt.Key_Enter)
            wait(50)
            verify(dialog.visible)
            compare(top.answers, [])
            dialog.proceedEnabled = true
            keyClick(Qt.Key_Return)
            tryCompare(dialog, "visible", false)
            compare(top.answers, ["main"])
        }

        function test_focusRingOnTheFocusedButton() {
            const dialog = opened()
            const ring = findChild(dialog.footer, "focusRing")
            verify(ring)
            verify(!ring.visible)
            keyClick(Qt.Key_Tab)
            const focused = top.Window.activeFocusItem
            compare(focused.objectName, "cancel")
            verify(ring.visible)
            const around = ring.mapToItem(top, 0, 0, ring.width, ring.height)
            const button = focused.mapToItem(top, 0, 0, focused.width, focused.height)
            fuzzyCompare(around.x + around.width / 2, button.x + button.width / 2, 1)
            verify(around.width >= button.width)
            keyClick(Qt.Key_Tab)
            compare(top.Window.activeFocusItem.objectName, "other")
            verify(ring.visible)
        }
    }
}
