import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The KMZ files of the local folder. `missions` is the list model (roles fileName, path,
// age, waypointText, directoryLabel); the preview inputs are those of MissionList.
Item {
    id: list
    property var missions
    property var loadPreview: function (path) { return null }
    property int previewRevision: 0
    property string selectedPath: ""
    readonly property int count: missions ? missions.count : 0
    readonly property alias listView: view
    signal tapped(string path)
    signal contextMenuRequested(string path, real globalX, real globalY)

    // Up and Down (the list has the focus once a row was clicked, or by Tab) move the
    // selection by one row and keep its row in view.
    function moveSelection(by) {
        const next = missions ? missions.keyBeside(selectedPath, by) : ""
        if (next === "")
            return
        view.positionViewAtIndex(missions.rowOfKey(next), ListView.Contain)
        if (next !== selectedPath)
            tapped(next)
    }

    Label {
        objectName: "emptyText"
        visible: list.count === 0
        anchors.centerIn: parent
        width: parent.width - 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        color: Theme.textOnSurfaceVariant
        text: Loc.tr("noKmz")
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: list.count > 0

        MissionListHeader {
            Layout.fillWidth: true
            titleKeys: ["preview", "file", "modified", "wp"]
        }
        Divider { Layout.fillWidth: true }
        ListView {
            id: view
            objectName: "localMissionListView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: list.missions
            boundsBehavior: Flickable.StopAtBounds
            cacheBuffer: 0
            reuseItems: true
            ScrollBar.vertical: ScrollBar {}
            activeFocusOnTab: true
            keyNavigationEnabled: false
            Keys.onUpPressed: list.moveSelection(-1)
            Keys.onDownPressed: list.moveSelection(1)

            delegate: MissionRow {
                id: row
                required property int index
                required property string fileName
                required property string path
                required age
                required waypointText
                required property string directoryLabel
                width: ListView.view.width
                key: path
                name: fileName
                selected: list.selectedPath !== "" && list.selectedPath === path
                highlightInside: true
                lastRow: index === list.count - 1
                hasTag: directoryLabel !== ""
                onTapped: {
                    view.forceActiveFocus()
                    list.tapped(path)
                }
                onContextMenuRequested: (x, y) => list.contextMenuRequested(path, x, y)

                LocalPreviewTile {
                    objectName: "localPreviewTile"
                    anchors.fill: parent
                    handle: {
                        list.previewRevision
                        return list.loadPreview(row.path)
                    }
                }
                tagSlot: LocalDirectoryTag {
                    objectName: "directoryTag"
                    label: row.directoryLabel
                    path: row.path
                }
            }
        }
    }
}
