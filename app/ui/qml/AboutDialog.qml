import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The product, its version and its maker. "Change Log" and "Settings" answer their name,
// and whoever opened the dialog opens the next one once it has closed.
HomeDialog {
    id: dialog
    objectName: "aboutDialog"
    property var homeState
    property string versionText
    property string website
    property string copyright
    readonly property int bodyWidth: 420
    title: "Quorvix"
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)

    ColumnLayout {
        width: parent ? parent.width : dialog.bodyWidth
        spacing: 8
        Label {
            objectName: "versionLabel"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: Loc.tr("version", { value: dialog.versionText })
        }
        LinkButton {
            objectName: "websiteButton"
            Layout.alignment: Qt.AlignLeft
            text: dialog.website
            onClicked: dialog.homeState.openExternalLink(dialog.website)
        }
        Label {
            objectName: "copyrightLabel"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            color: Theme.textOnSurfaceVariant
            text: dialog.copyright
        }
    }

    footer: DialogActions {
        FilledButton {
            objectName: "changeLogButton"
            filled: false
            text: Loc.tr("changeLog")
            onClicked: dialog.answer("changeLog")
        }
        FilledButton {
            objectName: "settingsButton"
            filled: false
            text: Loc.tr("settings")
            onClicked: dialog.answer("settings")
        }
        FilledButton {
            objectName: "closeButton"
            filled: false
            text: Loc.tr("close")
            onClicked: dialog.close()
        }
    }
}
