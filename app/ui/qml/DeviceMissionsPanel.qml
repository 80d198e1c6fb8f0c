import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The left panel: the selected device's missions with refresh and add-to-local.
ColumnLayout {
    id: panel
    required property var homeState
    required property var view
    readonly property alias list: missionList
    spacing: 0

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 12
        Layout.preferredHeight: 52
        spacing: 4

        Label {
            objectName: "deviceMissionsTitle"
            text: Loc.tr("deviceMissions")
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Theme.textOnSurface
        }
        Item { Layout.preferredWidth: 4 }
        IconButton {
            objectName: "refreshMissionsButton"
            enabled: panel.view.hasSelectedDevice && !panel.homeState.missionsLoading
            iconName: "refresh"
            tip: Loc.tr("refreshMission")
            onClicked: panel.view.refreshMissions()
        }
        IconButton {
            objectName: "sendToLocalButton"
            enabled: panel.view.hasSelectedDevice && panel.view.hasSelectedDeviceMission
                     && !panel.homeState.downloadingFromDevice && !panel.homeState.sendFlowActive
                     && !panel.homeState.missionsLoading
            iconName: "arrow_forward"
            tip: Loc.tr("sendToLocalAdd")
            onClicked: panel.view.sendDeviceMissionToLocal()
        }
        Spinner {
            objectName: "deviceBusySpinner"
            size: 16
            visible: panel.homeState.refreshingDevices || panel.homeState.missionsLoading
                     || panel.homeState.downloadingFromDevice || panel.homeState.sendingToDevice
        }
        Item { Layout.fillWidth: true }
    }

    MissionCard {
        Layout.fillWidth: true
        Layout.fillHeight: true
        MissionList {
            id: missionList
            objectName: "deviceMissionList"
            anchors.fill: parent
            missions: panel.view.deviceMissions
            loading: panel.homeState.missionsLoading
            emptyText: panel.view.showConnectedIndicator ? "" : Loc.tr("connectDeviceToViewMissions")
            loadPreview: function (missionPath) { return panel.view.devicePreview(missionPath) }
            previewRevision: panel.view.devicePreviewRevision
            selectedPath: panel.view.selectedDeviceMissionPath
            onTapped: (missionPath) => panel.view.selectDeviceMission(missionPath)
            onContextMenuRequested: (missionPath, x, y) => panel.view.openDeviceMissionMenu(missionPath, x, y)
        }
    }
}
