import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The right panel: the local folder's missions with send, rescan and browse.
ColumnLayout {
    id: panel
    required property var homeState
    required property var view
    readonly property alias list: localList
    spacing: 0

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 16
        Layout.preferredHeight: 52
        spacing: 4

        Item { Layout.fillWidth: true }
        IconButton {
            objectName: "sendToDeviceButton"
            enabled: panel.view.hasSelectedDevice && panel.view.hasSelectedDeviceMission
                     && panel.view.hasSelectedLocalMission && !panel.homeState.sendFlowActive
                     && !panel.homeState.downloadingFromDevice
            iconName: "arrow_back"
            tip: Loc.tr("sendToDeviceOverwrite")
            onClicked: panel.view.sendLocalMissionToDevice()
        }
        IconButton {
            objectName: "refreshLocalButton"
            enabled: !panel.homeState.scanningLocalMissions
            iconName: "refresh"
            tip: Loc.tr("refreshLocalMissions")
            onClicked: panel.view.scanLocalMissions()
        }
        IconButton {
            objectName: "browseFolderButton"
            iconName: "folder_open"
            tip: Loc.tr("browseLocalFolder")
            onClicked: panel.view.browseLocalFolder()
        }
        Item { Layout.preferredWidth: 4 }
        Label {
            objectName: "localMissionsTitle"
            text: Loc.tr("localMissions")
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Theme.textOnSurface
            HoverHandler { id: titleHover }
            PlainToolTip {
                objectName: "localFolderToolTip"
                visible: titleHover.hovered && !underDialog
                text: panel.homeState.localFolderPath !== "" ? panel.homeState.localFolderPath
                                                              : Loc.tr("noLocalFolder")
            }
        }
    }

    MissionCard {
        Layout.fillWidth: true
        Layout.fillHeight: true
        LocalMissionList {
            id: localList
            objectName: "localMissionList"
            anchors.fill: parent
            missions: panel.view.localMissions
            loadPreview: function (path) { return panel.view.localPreview(path) }
            previewRevision: panel.view.localPreviewRevision
            selectedPath: panel.view.selectedLocalMissionPath
            onTapped: (path) => panel.view.selectLocalMission(path)
            onContextMenuRequested: (path, x, y) => panel.view.openLocalMissionMenu(path, x, y)
        }
    }
}
