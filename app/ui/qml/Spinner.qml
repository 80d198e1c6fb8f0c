import QtQuick
import QtQuick.Controls
import Quorvix

// A busy ring of a fixed size, turning while it is shown. The ring sits in a box of its
// own: the style animates the ring's node, and a ring placed by a layout or anchors after
// it started turning would keep being drawn where it started (at the top left of its
// parent); inside the box it never moves, only the box does.
Item {
    id: spinner
    property int size: 16
    implicitWidth: size
    implicitHeight: size

    BusyIndicator {
        objectName: "spinnerRing"
        width: spinner.size
        height: spinner.size
        padding: 0
        running: spinner.visible
    }
}
