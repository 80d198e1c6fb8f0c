import QtQuick
import QtQuick.Dialogs

// The About box of the window host: Yes or No, answered once when it closes.
MessageDialog {
    signal answered(bool yes)
    property bool yes: false

    buttons: MessageDialog.Yes | MessageDialog.No
    onButtonClicked: (button, role) => { yes = button === MessageDialog.Yes }
    onVisibleChanged: if (!visible) answered(yes)
}
