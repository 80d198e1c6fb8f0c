import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The home screen's tool bar, 72 high: the app icon (About), the device refresh, the
// device selector and its status icons; in nerd mode also help and the log toggle.
Rectangle {
    id: toolbar
    required property var homeState
    required property var view
    readonly property bool nerd: !homeState.smartMode
    implicitHeight: 72
    color: Theme.surface

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 8

        Image {
            id: appIcon
            objectName: "appIcon"
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            sourceSize: Qt.size(40, 40)
            source: "image://preview/asset/app_icon.png?w=40&h=40&r=10"
            TapHandler { onTapped: toolbar.view.openAbout() }
            HoverHandler { id: appIconHover; cursorShape: Qt.PointingHandCursor }
            PlainToolTip { visible: appIconHover.hovered && !underDialog; text: Loc.tr("about") }
        }
        Item { Layout.preferredWidth: 4 }
        IconButton {
            objectName: "refreshDevicesButton"
            visible: !(toolbar.homeState.smartMode && toolbar.homeState.autoUsbRefreshEnabled
                       && !toolbar.homeState.autoRefreshPaused)
            enabled: !toolbar.homeState.deviceRefreshRunning
            iconName: "refresh"
            tip: Loc.tr("refreshDevices")
            onClicked: toolbar.view.refreshDevices()
        }
        DeviceSelector {
            objectName: "deviceSelector"
            Layout.preferredWidth: 300
            homeState: toolbar.homeState
            view: toolbar.view
        }
        IconButton {
            objectName: "mtpUnreadableIndicator"
            visible: toolbar.view.showMtpUnreadableIndicator
            iconName: "error"
            tint: "#f44336"
            tip: Loc.tr("mtpNotReadableShort")
            onClicked: toolbar.view.openMtpReadabilityInfo()
        }
        IconButton {
            objectName: "connectedIndicator"
            visible: !toolbar.view.showMtpUnreadableIndicator && toolbar.view.showConnectedIndicator
            iconName: "check_circle"
            tint: "#4caf50"
            tip: (Loc.revision, toolbar.view.connectedTooltip)
        }
        IconButton {
            objectName: "djiFlyIndicator"
            visible: toolbar.view.showDjiFlyIndicator
            iconName: toolbar.view.djiFlyOpen ? "error_outline" : "help"
            tint: "#ffc107"
            tip: toolbar.view.djiFlyOpen ? Loc.tr("djiFlyDetectedOpen") : Loc.tr("djiFlyStateCannotVerify")
            onClicked: toolbar.view.openDjiFlyState()
        }
        Item { Layout.fillWidth: true }
        IconButton {
            objectName: "connectionHelpButton"
            visible: toolbar.nerd
            iconName: "help_outline"
            tip: Loc.tr("connectionHelp")
            onClicked: toolbar.view.openConnectionHelp()
        }
        IconButton {
            objectName: "logToggle"
            visible: toolbar.nerd
            iconName: toolbar.homeState.logsVisible ? "visibility_off" : "visibility"
            tip: toolbar.homeState.logsVisible ? Loc.tr("hideLogs") : Loc.tr("showLogs")
            onClicked: toolbar.view.toggleLogs()
        }
    }
}
