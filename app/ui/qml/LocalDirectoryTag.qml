import QtQuick
import Quorvix

// The sub-folder of a local mission, at most 220 wide; the tool tip holds the full path.
StorageTag {
    id: tag
    property string path
    maxWidth: 220

    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "directoryTagToolTip"
        visible: hover.hovered && !underDialog
        text: tag.path
    }
}
