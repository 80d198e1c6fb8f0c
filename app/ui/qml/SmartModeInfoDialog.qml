import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

HomeDialog {
    id: dialog
    objectName: "smartModeInfoDialog"
    property var homeState
    title: Loc.tr("smartModeInfoTitle")
    width: Math.min(420, parent ? parent.width - 32 : 420)

    contentItem: Label {
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
        text: Loc.tr("smartModeInfoBody")
    }

    footer: DialogActions {
        FilledButton {
            font.capitalization: Font.MixedCase
            objectName: "closeButton"
            filled: false
            text: Loc.tr("close")
            onClicked: dialog.close()
        }
    }
}
