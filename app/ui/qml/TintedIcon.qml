import QtQuick
import QtQuick.Controls.impl
import Quorvix

// One of our icons (qrc:/Quorvix/icons/<name>.svg) in a colour.
IconImage {
    property string iconName
    property int size: 24
    width: size
    height: size
    sourceSize: Qt.size(size, size)
    source: iconName !== "" ? "qrc:/Quorvix/icons/" + iconName + ".svg" : ""
    color: Theme.textOnSurface
}
