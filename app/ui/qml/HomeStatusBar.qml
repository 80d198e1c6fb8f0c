import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The status bar of nerd mode, 28 high: the three counts and the local folder.
Rectangle {
    id: bar
    required property var homeState
    required property var view
    implicitHeight: 28
    color: Theme.surfaceContainer

    component Item_: Label {
        font.pixelSize: 12
        color: Theme.textOnSurfaceVariant
        textFormat: Text.PlainText
        maximumLineCount: 1
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 20
        Item_ {
            objectName: "devicesCountText"
            text: Loc.tr("devicesCount", { count: bar.view.deviceCount })
        }
        Item_ {
            objectName: "missionsCountText"
            text: Loc.tr("missionsCount", { count: bar.view.deviceMissions.count })
        }
        Item_ {
            objectName: "localCountText"
            text: Loc.tr("localCount", { count: bar.view.localMissions.count })
        }
        Item_ {
            objectName: "localPathText"
            Layout.fillWidth: true
            elide: Text.ElideRight
            text: Loc.tr("localPath", { path: bar.homeState.localFolderPath !== "" ? bar.homeState.localFolderPath : "-" })
        }
    }
}
