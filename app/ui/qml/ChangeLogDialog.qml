import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The change log as selectable text. TextEdit has no line height in this Qt, so the text
// goes in as escaped rich text with a CSS line height.
HomeDialog {
    id: dialog
    objectName: "changeLogDialog"
    property var homeState
    property string text
    readonly property int bodyWidth: 640
    title: Loc.tr("changeLog")
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)

    function escaped(value) {
        return value.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\n/g, "<br>")
    }

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        implicitHeight: Math.min(textEdit.implicitHeight, 480)
        TextEdit {
            id: textEdit
            objectName: "changeLogText"
            width: scroll.availableWidth
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.RichText
            color: Theme.textOnSurface
            selectionColor: Theme.primaryContainer
            selectedTextColor: Theme.textOnPrimaryContainer
            font.pixelSize: 14
            text: "<div style=\"line-height:135%; white-space:pre-wrap\">" + dialog.escaped(dialog.text) + "</div>"
        }
    }

    footer: DialogActions {
        FilledButton {
            objectName: "closeButton"
            filled: false
            text: Loc.tr("close")
            onClicked: dialog.close()
        }
    }
}
