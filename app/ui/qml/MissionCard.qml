import QtQuick
import QtQuick.Layouts
import Quorvix

// The card a mission list sits on.
Rectangle {
    default property alias content: inner.data
    Layout.margins: 12
    Layout.topMargin: 0
    radius: 12
    color: Theme.surfaceContainerLow
    border.width: 1
    border.color: Theme.outlineVariant
    clip: true

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: 1
    }
}
