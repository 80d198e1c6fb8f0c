import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// Stands in for the home screen until it is built.
Page {
    background: Rectangle { color: Theme.surface }

    header: ToolBar {
        Label {
            objectName: "pageTitle"
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: Loc.tr("deviceMissions")
            font.pixelSize: 20
        }
    }

    Label {
        objectName: "pageBody"
        anchors.centerIn: parent
        text: Loc.tr("connectDeviceToViewMissions")
        color: Theme.textOnSurfaceVariant
    }
}
