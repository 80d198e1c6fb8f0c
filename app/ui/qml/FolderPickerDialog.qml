import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Quorvix

// The folder picker: the folder on screen is the answer unless one of its sub-folders is
// selected, so a folder without sub-folders can be chosen as well. A click selects a
// sub-folder (again: no longer), a double click or Enter opens it. Answers the chosen
// folder's URL, or nothing when cancelled. Starts in `initialFolder` (a local path).
HomeDialog {
    id: dialog
    objectName: "folderPickerDialog"
    property var homeState
    property string initialFolder
    property string acceptLabel
    readonly property int bodyWidth: 560
    // The folder on screen; the model follows it (its own folder is told late).
    property url shownFolder: initialFolder !== "" ? folderUrl(initialFolder) : ""
    readonly property int selectedIndex: list.currentIndex
    title: Loc.tr("browseLocalFolder")
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)
    height: Math.min(560, parent ? parent.height - 32 : 560)

    // A local path as a file URL, each segment escaped ('#', '?', '%' and blanks included),
    // a drive letter kept as it is.
    function folderUrl(path) {
        const segments = path.replace(/\\/g, "/").split("/")
            .map(segment => /^[A-Za-z]:$/.test(segment) ? segment : encodeURIComponent(segment))
        const joined = segments.join("/")
        return "file://" + (joined.startsWith("/") ? "" : "/") + joined
    }
    // "file:///C:/x" is "C:/x", "file:///home/x" is "/home/x".
    function localPath(url) {
        const path = decodeURIComponent(url.toString().replace(/^file:\/\//, ""))
        return /^\/[A-Za-z]:/.test(path) ? path.slice(1) : path
    }
    // The folder above, or "" at a root ("file:///", "file:///C:/").
    function parentOf(url) {
        const path = url.toString().replace(/^file:\/\//, "").replace(/\/+$/, "")
        if (path === "" || /^\/[A-Za-z]:$/.test(path))
            return ""
        const parent = path.slice(0, path.lastIndexOf("/"))
        return "file://" + (parent === "" ? "/" : /^\/[A-Za-z]:$/.test(parent) ? parent + "/" : parent)
    }
    function openFolder(url) {
        shownFolder = url
        list.currentIndex = -1
    }
    function choose() {
        answer(list.currentIndex >= 0 ? folders.get(list.currentIndex, "fileUrl").toString()
                                      : shownFolder.toString())
    }

    FolderListModel {
        id: folders
        folder: dialog.shownFolder
        showFiles: false
        showHidden: false
        showDotAndDotDot: false
        sortCaseSensitive: false
    }

    contentItem: ColumnLayout {
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            IconButton {
                objectName: "upButton"
                iconName: "arrow_upward"
                enabled: dialog.parentOf(dialog.shownFolder) !== ""
                onClicked: dialog.openFolder(dialog.parentOf(dialog.shownFolder))
            }
            // The whole path, wrapped rather than cut.
            Label {
                objectName: "folderPath"
                Layout.fillWidth: true
                wrapMode: Text.WrapAnywhere
                textFormat: Text.PlainText
                text: dialog.localPath(dialog.shownFolder)
            }
        }
        Divider { Layout.fillWidth: true }
        ListView {
            id: list
            objectName: "folderList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            clip: true
            model: folders
            currentIndex: -1
            keyNavigationEnabled: true
            focus: true
            highlightFollowsCurrentItem: false
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            Keys.onReturnPressed: if (currentIndex >= 0) dialog.openFolder(folders.get(currentIndex, "fileUrl"))
            delegate: ItemDelegate {
                id: entry
                required property int index
                required property string fileName
                required property url fileUrl
                required property date fileModified
                readonly property bool selected: ListView.isCurrentItem
                objectName: "folder_" + fileName
                width: ListView.view.width
                highlighted: selected
                background: Rectangle {
                    color: entry.selected ? Theme.secondaryContainer
                                          : entry.hovered ? Theme.surfaceContainerHighest : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 12
                    TintedIcon {
                        iconName: "folder"
                        color: entry.selected ? Theme.textOnSecondaryContainer : Theme.textOnSurfaceVariant
                    }
                    Label {
                        Layout.fillWidth: true
                        elide: Text.ElideMiddle
                        textFormat: Text.PlainText
                        text: entry.fileName
                        color: entry.selected ? Theme.textOnSecondaryContainer : Theme.textOnSurface
                    }
                    Label {
                        objectName: "modified"
                        textFormat: Text.PlainText
                        text: Loc.revision >= 0
                              ? entry.fileModified.toLocaleString(Qt.locale(Loc.language), Locale.ShortFormat) : ""
                        color: entry.selected ? Theme.textOnSecondaryContainer : Theme.textOnSurfaceVariant
                    }
                }
                // The click that ends a double click has opened the folder already: it
                // selects nothing in there.
                property url pressedIn
                onPressed: pressedIn = dialog.shownFolder
                onClicked: if (pressedIn.toString() === dialog.shownFolder.toString()) list.currentIndex = selected ? -1 : index
                // Counted by the handler itself: the list would take a double click's event.
                TapHandler { onDoubleTapped: dialog.openFolder(entry.fileUrl) }
            }
        }
    }

    footer: DialogActions {
        cancelButton: cancelAction
        // The list takes the keys first.
        focus: false
        FilledButton {
            id: cancelAction
            objectName: "cancelButton"
            filled: false
            text: Loc.tr("cancel")
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "acceptButton"
            text: dialog.acceptLabel
            enabled: dialog.shownFolder.toString() !== ""
            onClicked: dialog.choose()
        }
    }
}
