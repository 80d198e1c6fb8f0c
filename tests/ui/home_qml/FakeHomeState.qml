import QtQuick

// The flags and texts of HomePageState that the home screen reads.
QtObject {
    property bool smartMode: false
    property bool autoUsbRefreshEnabled: true
    property bool autoRefreshPaused: false
    property bool deviceRefreshRunning: false
    property bool refreshingDevices: false
    property bool missionsLoading: false
    property bool scanningLocalMissions: false
    property bool downloadingFromDevice: false
    property bool sendingToDevice: false
    property bool sendFlowActive: false
    property bool logsVisible: false
    property string localFolderPath: ""
    property bool updateBannerVisible: false
    property bool updateBannerMandatory: false
    property string updateBannerTextKey: ""
    property var updateBannerParams: ({})
    property string updateBannerColor: ""
    property string updateBannerTextColor: "#ffffff"
    property ListModel uiLog: ListModel {}

}
