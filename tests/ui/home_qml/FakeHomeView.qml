import QtQuick

// HomeViewModel's properties, with every action recorded in `calls`.
QtObject {
    property var selectorLabels: []
    property int selectorIndex: -1
    property string singleSelectorLabel: ""
    property bool showMtpUnreadableIndicator: false
    property bool showConnectedIndicator: false
    property string connectedTooltip: ""
    property bool showDjiFlyIndicator: false
    property bool djiFlyOpen: false
    property bool hasSelectedDevice: false
    property bool hasSelectedDeviceMission: false
    property bool hasSelectedLocalMission: false
    property string selectedDeviceMissionPath: ""
    property string selectedLocalMissionPath: ""
    property int deviceCount: 0
    property int devicePreviewRevision: 0
    property int localPreviewRevision: 0
    property ListModel deviceMissions: ListModel {}
    property ListModel localMissions: ListModel {}
    // Preview handles by key ({status, source} objects); asked keys in order.
    property var previews: ({})
    property var previewAsks: []
    property var calls: []

    function record(call) { calls = calls.concat([call]) }
    // push, not a new list: a tile's binding calls these, and must not depend on what they write
    function devicePreview(key) { previewAsks.push(key); return previews[key] || null }
    function localPreview(key) { previewAsks.push(key); return previews[key] || null }
    function pickDevice(index) { record("pickDevice " + index) }
    function refreshAges() {}
    function refreshDevices() { record("refreshDevices") }
    function refreshMissions() { record("refreshMissions") }
    function sendDeviceMissionToLocal() { record("sendDeviceMissionToLocal") }
    function sendLocalMissionToDevice() { record("sendLocalMissionToDevice") }
    function scanLocalMissions() { record("scanLocalMissions") }
    function browseLocalFolder() { record("browseLocalFolder") }
    function openAbout() { record("openAbout") }
    function openConnectionHelp() { record("openConnectionHelp") }
    function openMtpReadabilityInfo() { record("openMtpReadabilityInfo") }
    function openDjiFlyState() { record("openDjiFlyState") }
    function toggleLogs() { record("toggleLogs") }
    function selectDeviceMission(path) { record("selectDeviceMission " + path) }
    function selectLocalMission(path) { record("selectLocalMission " + path) }
    function openDeviceMissionMenu(path, x, y) { record("openDeviceMissionMenu " + path) }
    function openLocalMissionMenu(path, x, y) { record("openLocalMissionMenu " + path) }
    function copyLogs() { record("copyLogs") }
    function watchUserActivity(window) {}
}
