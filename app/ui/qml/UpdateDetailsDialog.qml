import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The server's texts are shown as plain text.
HomeDialog {
    id: dialog
    objectName: "updateDetailsDialog"
    property var homeState
    property string serverTitle
    property string serverMessage
    property string latestVersion
    property string downloadUrl
    width: Math.min(420, parent ? parent.width - 32 : 420)

    header: Label {
        objectName: "titleLabel"
        padding: 24
        bottomPadding: 0
        font.pixelSize: 20
        elide: Text.ElideRight
        textFormat: Text.PlainText
        text: dialog.serverTitle !== "" ? dialog.serverTitle : Loc.tr("updateAvailableTitle")
    }

    contentItem: Label {
        objectName: "body"
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: (dialog.serverMessage !== "" ? dialog.serverMessage : Loc.tr("updateAvailableBody")) + "\n\n"
              + Loc.tr("latestVersion", { value: dialog.latestVersion }) + "\n"
              + Loc.tr("downloadLabel", { value: dialog.downloadUrl })
    }

    footer: DialogActions {
        FilledButton {
            font.capitalization: Font.MixedCase
            objectName: "closeButton"
            filled: false
            text: Loc.tr("close")
            onClicked: dialog.close()
        }
        FilledButton {
            font.capitalization: Font.MixedCase
            objectName: "openSiteButton"
            text: Loc.tr("openSite")
            onClicked: dialog.answer("openSite")
        }
    }
}
