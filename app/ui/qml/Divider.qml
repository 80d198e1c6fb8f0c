import QtQuick
import Quorvix

// A 1-pixel line across (or, with vertical, down) its parent.
Rectangle {
    property bool vertical: false
    implicitHeight: vertical ? 0 : 1
    implicitWidth: vertical ? 1 : 0
    color: Theme.outlineVariant
}
