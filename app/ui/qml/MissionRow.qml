import QtQuick
import QtQuick.Controls
import Quorvix

// One row of a mission list: the tile, the name with its tag below, the relative age (the
// model's, which moves on with the clock) and the waypoint count. A click selects it, a secondary press asks for its menu (with the
// pointer's position on the screen). `highlightInside`: the selection covers only the
// content inside the margin (local rows) instead of the whole row.
Item {
    id: row
    property string key
    property string name
    property string age
    property string waypointText
    property bool selected: false
    property bool highlightInside: false
    property bool lastRow: false
    // The tag slot holds a tag to show.
    property bool hasTag: false
    default property alias tileSlot: tileHolder.data
    property alias tagSlot: tagHolder.data
    readonly property MissionColumns columns: MissionColumns { width: row.width }
    signal tapped()
    signal contextMenuRequested(real globalX, real globalY)

    implicitHeight: 90 + 2 * 8 + (lastRow ? 0 : 1)

    MouseArea {
        objectName: "rowMouseArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onPressed: (mouse) => {
            if (mouse.button === Qt.RightButton) {
                const at = mapToGlobal(mouse.x, mouse.y)
                row.contextMenuRequested(at.x, at.y)
            }
        }
        onClicked: (mouse) => {
            if (mouse.button === Qt.LeftButton)
                row.tapped()
        }
    }

    Rectangle {
        objectName: "rowHighlight"
        visible: row.selected
        x: row.highlightInside ? row.columns.margin : 0
        y: row.highlightInside ? 8 : 0
        width: row.width - 2 * x
        height: (row.highlightInside ? 90 : row.height - (row.lastRow ? 0 : 1))
        radius: row.highlightInside ? 10 : 0
        color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.28)
    }

    Row {
        x: row.columns.margin
        y: 8
        height: 90
        Item {
            id: tileHolder
            width: row.columns.previewWidth
            height: 90
        }
        Item { width: row.columns.gap; height: 1 }
        Column {
            width: row.columns.nameWidth
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Label {
                objectName: "rowName"
                width: parent.width - 8
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 14
                color: Theme.textOnSurface
            }
            Item {
                id: tagHolder
                width: parent.width - 8
                height: row.hasTag ? childrenRect.height : 0
                visible: row.hasTag
            }
        }
        Label {
            objectName: "rowAge"
            width: row.columns.ageWidth
            anchors.verticalCenter: parent.verticalCenter
            text: row.age
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            color: Theme.textOnSurfaceVariant
        }
        Label {
            objectName: "rowWaypoints"
            width: row.columns.waypointWidth
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            text: row.waypointText
            font.pixelSize: 13
            color: Theme.textOnSurface
        }
    }

    Divider {
        visible: !row.lastRow
        anchors.bottom: parent.bottom
        width: parent.width
    }
}
