import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The home screen, top to bottom: the tool bar, the update banner, the two mission
// panels side by side, and in nerd mode the log console (when shown) and the status bar.
// `homeState` is the HomePageState, `view` its HomeViewModel.
Item {
    id: home
    objectName: "homeView"
    required property var homeState
    required property var view
    readonly property bool nerd: !homeState.smartMode
    readonly property var hostWindow: Window.window
    onHostWindowChanged: if (hostWindow) view.watchUserActivity(hostWindow)
    // The ages are texts of the lists' models: a new language makes them again.
    Connections {
        target: Loc
        function onRevisionChanged() { home.view.refreshAges() }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.surface
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        HomeToolbar {
            objectName: "homeToolbar"
            Layout.fillWidth: true
            Layout.preferredHeight: 72
            homeState: home.homeState
            view: home.view
        }
        UpdateBanner {
            Layout.fillWidth: true
            homeState: home.homeState
        }
        Divider { Layout.fillWidth: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            DeviceMissionsPanel {
                objectName: "deviceMissionsPanel"
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: Math.floor((parent.width - 1) / 2)
                homeState: home.homeState
                view: home.view
            }
            Divider {
                vertical: true
                x: Math.floor((parent.width - 1) / 2)
                height: parent.height
            }
            LocalMissionsPanel {
                objectName: "localMissionsPanel"
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: parent.width - Math.floor((parent.width - 1) / 2) - 1
                homeState: home.homeState
                view: home.view
            }
        }
        Divider {
            Layout.fillWidth: true
            visible: logConsole.visible
        }
        // The console and the status bar are made when first shown: most starts show neither.
        OnDemandLoader {
            id: logConsole
            objectName: "logConsole"
            Layout.fillWidth: true
            Layout.preferredHeight: 150
            visible: home.nerd && home.homeState.logsVisible
            sourceComponent: LogConsole {
                uiLog: home.homeState.uiLog
                onCopyRequested: home.view.copyLogs()
            }
        }
        Divider {
            Layout.fillWidth: true
            visible: statusBar.visible
        }
        OnDemandLoader {
            id: statusBar
            objectName: "homeStatusBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            visible: home.nerd
            sourceComponent: HomeStatusBar {
                homeState: home.homeState
                view: home.view
            }
        }
    }
}
