import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// Apple's USB drivers are missing: offers their set-up and shows its progress, bound to
// the session object. Its owner closes it when the set-up has ended.
HomeDialog {
    id: dialog
    objectName: "appleDriverDialog"
    property var homeState
    property var session
    readonly property bool installRunning: session ? session.installRunning : false
    readonly property int bodyWidth: 600
    title: Loc.tr("iphoneSupportRequired")
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)

    Connections {
        target: dialog.session
        function onCloseRequested() { dialog.close() }
    }

    ColumnLayout {
        width: parent ? parent.width : dialog.bodyWidth
        spacing: 16
        Label {
            objectName: "body"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            text: dialog.session ? Loc.tr(dialog.session.bodyKey, dialog.session.bodyParams) : ""
        }
        RowLayout {
            objectName: "installRow"
            visible: dialog.installRunning && dialog.session.showInstallRow
            spacing: 12
            BusyIndicator {
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                padding: 0
                running: parent.visible
            }
            Label {
                textFormat: Text.PlainText
                text: Loc.tr("installing")
            }
        }
    }

    footer: DialogActions {
        enterNeedsFocus: true
        cancelButton: cancelAction
        FilledButton {
            objectName: "installButton"
            enabled: !dialog.installRunning
            text: dialog.installRunning ? Loc.tr("installing") : Loc.tr("install")
            onClicked: dialog.session.install()
        }
        FilledButton {
            id: cancelAction
            objectName: "cancelButton"
            filled: false
            enabled: !dialog.installRunning
            text: Loc.tr("cancel")
            onClicked: dialog.close()
        }
    }
}
