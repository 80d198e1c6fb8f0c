import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// A download whose file exists: answers "cancel", "add" or "overwrite".
HomeDialog {
    id: dialog
    objectName: "existingFileDialog"
    property var homeState
    property string fileName
    title: Loc.tr("fileAlreadyExists")
    width: Math.min(460, parent ? parent.width - 32 : 460)

    Label {
        objectName: "body"
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: Loc.tr("fileAlreadyExistsBody", { file: dialog.fileName })
    }

    footer: DialogActions {
        enterNeedsFocus: true
        cancelButton: cancelAction
        FilledButton {
            id: cancelAction
            objectName: "cancelButton"
            filled: false
            text: Loc.tr("cancel")
            onClicked: dialog.answer("cancel")
        }
        FilledButton {
            objectName: "addButton"
            filled: false
            text: Loc.tr("add")
            onClicked: dialog.answer("add")
        }
        FilledButton {
            objectName: "overwriteButton"
            text: Loc.tr("overwrite")
            onClicked: dialog.answer("overwrite")
        }
    }
}
