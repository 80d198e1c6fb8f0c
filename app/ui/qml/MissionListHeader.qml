import QtQuick
import QtQuick.Controls
import Quorvix

// The header row of a mission list: the four column titles (keys) on the highest surface.
Rectangle {
    id: header
    property var titleKeys: ["preview", "mission", "modified", "wp"]
    readonly property MissionColumns columns: MissionColumns { width: header.width }
    implicitHeight: 36
    color: Theme.surfaceContainerHighest

    component Title: Label {
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        font.pixelSize: 12
        font.weight: Font.Bold
        elide: Text.ElideRight
        color: Theme.textOnSurfaceVariant
    }

    Row {
        x: header.columns.margin
        height: parent.height
        Title { width: header.columns.previewWidth + header.columns.gap; text: Loc.tr(header.titleKeys[0]) }
        Title { width: header.columns.nameWidth; text: Loc.tr(header.titleKeys[1]) }
        Title { width: header.columns.ageWidth; text: Loc.tr(header.titleKeys[2]) }
        Title {
            width: header.columns.waypointWidth
            horizontalAlignment: Text.AlignHCenter
            text: Loc.tr(header.titleKeys[3])
        }
    }
}
