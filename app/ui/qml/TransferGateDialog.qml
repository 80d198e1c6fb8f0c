import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The update gate and the mission-source warning: a text, a link that leaves the dialog
// open, and a proceed button that waits for the countdown. Only its buttons (and Escape,
// its cancel) close it; both stop the countdown. Answers true (proceed) or false (cancel).
HomeDialog {
    id: dialog
    objectName: "transferGateDialog"
    property var homeState
    property string titleKey
    property string bodyKey
    // The link's label: the literal text, or the translation of linkLabelKey.
    property string linkLabel
    property string linkLabelKey
    property string link
    property var countdown
    readonly property int remaining: countdown ? countdown.remaining : 0
    readonly property int bodyWidth: 520
    title: Loc.tr(titleKey)
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)
    closePolicy: Popup.CloseOnEscape

    onOpened: if (countdown) countdown.start()

    ColumnLayout {
        width: parent ? parent.width : dialog.bodyWidth
        spacing: 8
        Label {
            objectName: "body"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            text: Loc.tr(dialog.bodyKey)
        }
        LinkButton {
            objectName: "linkButton"
            Layout.alignment: Qt.AlignLeft
            Layout.maximumWidth: parent.width
            text: dialog.linkLabelKey !== "" ? Loc.tr(dialog.linkLabelKey) : dialog.linkLabel
            onClicked: dialog.homeState.openExternalLink(dialog.link)
        }
    }

    footer: DialogActions {
        enterNeedsFocus: true
        cancelButton: cancelAction
        FilledButton {
            id: cancelAction
            objectName: "cancelButton"
            filled: false
            text: Loc.tr("cancel")
            onClicked: {
                if (dialog.countdown)
                    dialog.countdown.stop()
                dialog.answer(false)
            }
        }
        FilledButton {
            objectName: "proceedButton"
            enabled: dialog.remaining === 0
            text: dialog.remaining === 0 ? Loc.tr("proceedMissionTransfer")
                                         : Loc.tr("proceedMissionTransferCountdown", { seconds: String(dialog.remaining) })
            onClicked: {
                if (dialog.countdown)
                    dialog.countdown.stop()
                dialog.answer(true)
            }
        }
    }
}
