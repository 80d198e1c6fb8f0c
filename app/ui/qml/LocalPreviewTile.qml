import QtQuick
import Quorvix

// A local mission's preview: an empty box while it renders, then the picture, or the
// placeholder with its icon when there is none.
Item {
    id: tile
    // A PreviewHandle (status Pending 0, Ready 1, Empty 2; source), or null.
    property var handle: null
    readonly property int status: !handle ? 2 : handle.status
    implicitWidth: 120
    implicitHeight: 90

    PreviewPlaceholder {
        objectName: "tilePlaceholder"
        anchors.fill: parent
        showIcon: tile.status === 2 || (tile.status === 1 && picture.status === Image.Error)
        visible: tile.status !== 1 || picture.status !== Image.Ready
    }
    Image {
        id: picture
        objectName: "tileImage"
        anchors.fill: parent
        visible: tile.status === 1 && status === Image.Ready
        asynchronous: true
        sourceSize: Qt.size(tile.width, tile.height)
        source: tile.status === 1 ? tile.handle.source : ""
    }
}
