import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// Shown once per latest version and run; only its button closes it.
HomeDialog {
    id: dialog
    objectName: "mandatoryUpdateDialog"
    property var homeState
    property string latestVersion
    title: Loc.tr("mandatoryUpdateAvailable")
    width: Math.min(420, parent ? parent.width - 32 : 420)
    closePolicy: Popup.NoAutoClose

    contentItem: Label {
        objectName: "body"
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: Loc.tr("mandatoryUpdateBody") + "\n\n" + Loc.tr("latestVersion", { value: dialog.latestVersion })
    }

    footer: DialogActions {
        FilledButton {
            font.capitalization: Font.MixedCase
            objectName: "okButton"
            text: Loc.tr("ok")
            onClicked: dialog.answer(true)
        }
    }
}
