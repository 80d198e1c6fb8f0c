import QtQuick
import QtQuick.Controls
import Quorvix

// The current snack bar at the bottom of the screen; the queue decides what and how long.
Item {
    id: host
    required property var queue

    Rectangle {
        objectName: "snackBar"
        visible: host.queue.visible
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width - 32, Math.max(240, text.implicitWidth + 32))
        height: text.implicitHeight + 28
        radius: 4
        color: "#dfe3e7"

        Label {
            id: text
            objectName: "snackBarText"
            anchors.fill: parent
            anchors.margins: 14
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: "#2c3134"
            text: host.queue.current
        }
        TapHandler { onTapped: host.queue.dismissCurrent() }
    }
}
