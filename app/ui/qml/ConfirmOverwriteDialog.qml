import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Quorvix

// The device mission's preview on the left, the local one on the right, and an arrow
// from the local to the device image. Answers true (Yes) or false (No).
HomeDialog {
    id: dialog
    objectName: "confirmOverwriteDialog"
    property var homeState
    property var deviceSource
    property var localSource
    readonly property int bodyWidth: 760
    title: Loc.tr("confirmOverwriteTitle")
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)

    ColumnLayout {
        width: parent ? parent.width : dialog.bodyWidth
        spacing: 12
        RowLayout {
            spacing: 0
            PreviewCard {
                objectName: "deviceCard"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                caption: Loc.tr("device")
                source: dialog.deviceSource
            }
            IconImage {
                objectName: "overwriteArrow"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 110
                Layout.bottomMargin: 110
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                sourceSize: Qt.size(36, 36)
                source: "qrc:/Quorvix/icons/arrow_back.svg"
                color: Theme.textOnSurface
            }
            PreviewCard {
                objectName: "localCard"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                caption: Loc.tr("local")
                source: dialog.localSource
            }
        }
        Label {
            objectName: "body"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            text: Loc.tr("confirmOverwriteBody")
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
