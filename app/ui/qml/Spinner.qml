import QtQuick
import QtQuick.Controls
import Quorvix

// A busy ring of a fixed size.
BusyIndicator {
    property int size: 16
    implicitWidth: size
    implicitHeight: size
    padding: 0
    running: visible
}
