import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// One preview card and a question; answers true (Yes) or false (No). The texts are
// translation keys; a blank message shows none.
HomeDialog {
    id: dialog
    objectName: "singlePreviewDialog"
    property var homeState
    property var previewSource
    property string titleKey
    property string captionKey
    property string messageKey
    readonly property int bodyWidth: 460
    title: Loc.tr(titleKey)
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight
        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 12
            PreviewCard {
                objectName: "previewCard"
                Layout.fillWidth: true
                caption: Loc.tr(dialog.captionKey)
                source: dialog.previewSource
            }
            Label {
                objectName: "message"
                Layout.fillWidth: true
                visible: dialog.messageKey !== ""
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: dialog.messageKey !== "" ? Loc.tr(dialog.messageKey) : ""
            }
        }
    }

    footer: DialogActions {
        enterNeedsFocus: true
        cancelButton: noButton
        FilledButton {
            id: noButton
            objectName: "noButton"
            filled: false
            text: Loc.tr("no")
            onClicked: dialog.answer(false)
        }
        FilledButton {
            objectName: "yesButton"
            text: Loc.tr("yes")
            onClicked: dialog.answer(true)
        }
    }
}
