import QtQuick
import QtQuick.Dialogs

// The folder picker in the dialog layer: answers the chosen folder's URL, or nothing when
// it is cancelled or closed. It starts in `initialFolder` (a local path) when one is given.
Item {
    id: picker
    objectName: "folderPickerDialog"
    property int dialogId: 0
    property var homeState
    property string initialFolder
    property string acceptLabel
    property bool hasAnswer: false
    property var answerValue
    readonly property bool opened: folderDialog.visible
    property bool finished: false
    signal closed()

    function open() { folderDialog.open() }
    function close() { folderDialog.close() }
    function finish() {
        if (finished)
            return
        finished = true
        closed()
    }
    // A local path as a file URL, each segment escaped ('#', '?', '%' and blanks included),
    // a drive letter kept as it is.
    function folderUrl(path) {
        const segments = path.replace(/\\/g, "/").split("/")
            .map(segment => /^[A-Za-z]:$/.test(segment) ? segment : encodeURIComponent(segment))
        const joined = segments.join("/")
        return "file://" + (joined.startsWith("/") ? "" : "/") + joined
    }

    FolderDialog {
        id: folderDialog
        currentFolder: picker.initialFolder !== "" ? picker.folderUrl(picker.initialFolder) : ""
        acceptLabel: picker.acceptLabel
        onAccepted: {
            picker.hasAnswer = true
            picker.answerValue = selectedFolder.toString()
            picker.finish()
        }
        onRejected: picker.finish()
        onVisibleChanged: if (!visible) Qt.callLater(picker.finish)
    }
}
