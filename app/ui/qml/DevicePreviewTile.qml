import QtQuick
import Quorvix

// A device mission's preview: the placeholder when it has none (the loader is not asked),
// a small ring while its load runs, then the picture or the placeholder.
Item {
    id: tile
    property bool previewAvailable: false
    // A PreviewHandle (status Pending 0, Ready 1, Empty 2; source), or null.
    property var handle: null
    readonly property int status: !previewAvailable || !handle ? 2 : handle.status
    implicitWidth: 120
    implicitHeight: 90

    PreviewPlaceholder {
        objectName: "tilePlaceholder"
        anchors.fill: parent
        showIcon: tile.status === 2 || (tile.status === 1 && picture.status === Image.Error)
        visible: tile.status !== 1 || picture.status !== Image.Ready
    }
    Spinner {
        objectName: "tileSpinner"
        anchors.centerIn: parent
        size: 14
        visible: tile.status === 0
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
