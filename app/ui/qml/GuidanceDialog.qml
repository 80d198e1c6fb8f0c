import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// A title, a text and one button that closes the dialog. The texts are translation keys;
// fixedBody, when set, is shown as it is. noteKey's text follows the body after a blank
// line. Parameters (e.g. an error text) are shown literally.
HomeDialog {
    id: dialog
    objectName: "guidanceDialog"
    property var homeState
    property string titleKey
    property string bodyKey
    property var bodyParams: ({})
    property string noteKey
    property string fixedBody
    property int bodyWidth: 560
    property bool filledButton: false
    property string buttonKey: "close"
    title: Loc.tr(titleKey)
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight
        Label {
            id: body
            objectName: "body"
            width: scroll.availableWidth
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: (dialog.fixedBody !== "" ? dialog.fixedBody : Loc.tr(dialog.bodyKey, dialog.bodyParams))
                  + (dialog.noteKey !== "" ? "\n\n" + Loc.tr(dialog.noteKey) : "")
        }
    }

    footer: DialogActions {
        FilledButton {
            objectName: "closeButton"
            filled: dialog.filledButton
            text: Loc.tr(dialog.buttonKey)
            onClicked: dialog.close()
        }
    }
}
