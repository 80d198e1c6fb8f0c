import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The selected device's missions. `missions` is the list model (roles uuid, missionPath,
// age, waypointText, storageTag, previewAvailable); `loadPreview(missionPath)` gives a
// tile its preview handle and is asked again whenever `previewRevision` moves on.
Item {
    id: list
    property var missions
    property bool loading: false
    // Empty: the list's own text.
    property string emptyText: ""
    property var loadPreview: function (missionPath) { return null }
    property int previewRevision: 0
    property string selectedPath: ""
    readonly property int count: missions ? missions.count : 0
    readonly property alias listView: view
    signal tapped(string missionPath)
    signal contextMenuRequested(string missionPath, real globalX, real globalY)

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

    Column {
        objectName: "emptyState"
        visible: list.count === 0
        anchors.centerIn: parent
        width: parent.width - 32
        spacing: 12
        Spinner {
            objectName: "loadingSpinner"
            visible: list.loading
            size: 18
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Label {
            objectName: "emptyText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.textOnSurfaceVariant
            text: list.loading ? Loc.tr("loadingMissions")
                               : (list.emptyText !== "" ? list.emptyText : Loc.tr("noMissions"))
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: list.count > 0

        MissionListHeader {
            Layout.fillWidth: true
            titleKeys: ["preview", "mission", "modified", "wp"]
        }
        Divider { Layout.fillWidth: true }
        ListView {
            id: view
            objectName: "missionListView"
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
                required property string uuid
                required property string missionPath
                required age
                required waypointText
                required property string storageTag
                required property bool previewAvailable
                width: ListView.view.width
                key: missionPath
                name: uuid
                selected: list.selectedPath !== "" && list.selectedPath === missionPath
                lastRow: index === list.count - 1
                hasTag: storageTag !== ""
                onTapped: {
                    view.forceActiveFocus()
                    list.tapped(missionPath)
                }
                onContextMenuRequested: (x, y) => list.contextMenuRequested(missionPath, x, y)

                DevicePreviewTile {
                    objectName: "devicePreviewTile"
                    anchors.fill: parent
                    previewAvailable: row.previewAvailable
                    handle: {
                        list.previewRevision
                        return row.previewAvailable ? list.loadPreview(row.missionPath) : null
                    }
                }
                tagSlot: StorageTag {
                    objectName: "storageTag"
                    label: row.storageTag
                    maxWidth: parent ? parent.width : 100
                }
            }
        }
    }
}
