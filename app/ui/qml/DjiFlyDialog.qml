import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// Whether DJI Fly runs on the device. When it does, "Close DJI Fly" answers "closeDjiFly"
// (which closes the dialog first); it needs the ADB serial of the last check.
HomeDialog {
    id: dialog
    objectName: "djiFlyDialog"
    property var homeState
    property bool djiFlyOpen: false
    property bool canCloseDjiFly: false
    readonly property int bodyWidth: 560
    title: djiFlyOpen ? Loc.tr("djiFlyOpen") : Loc.tr("djiFlyUnknown")
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)

    ColumnLayout {
        width: parent ? parent.width : dialog.bodyWidth
        Label {
            objectName: "body"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            text: dialog.djiFlyOpen ? Loc.tr("djiFlyOpenBody") : Loc.tr("djiFlyUnknownBody")
        }
    }

    footer: DialogActions {
        // Its filled button stops the app on the device.
        enterNeedsFocus: dialog.djiFlyOpen
        FilledButton {
            objectName: "closeButton"
            filled: false
            text: Loc.tr("close")
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "closeDjiFlyButton"
            visible: dialog.djiFlyOpen
            enabled: dialog.canCloseDjiFly
            text: Loc.tr("closeDjiFly")
            onClicked: dialog.answer("closeDjiFly")
        }
    }
}
