import QtQuick
import QtQuick.Controls
import QtTest
import Quorvix

Item {
    id: top
    width: 1280
    height: 800

    Component { id: stateComponent; FakeHomeState {} }
    Component { id: viewComponent; FakeHomeView {} }
    Component { id: homeComponent; HomeView { width: 1280; height: 800 } }
    Component { id: handleComponent; QtObject { property int status: 0; property string source: "" } }
    Component { id: menuComponent; MissionContextMenu {} }

    readonly property string html: "<b>x</b><img src=file:///etc/passwd>"

    TestCase {
        id: test
        name: "HomeView"
        when: windowShown

        // The screen settles without binding loops (rows with tags included).
        function init() { failOnWarning(/Binding loop detected/) }

        function makeHome(stateProps, viewProps) {
            // Owned by the screen's references, so they go after it.
            const s = stateComponent.createObject(null, stateProps || {})
            const v = viewComponent.createObject(null, viewProps || {})
            const h = createTemporaryObject(homeComponent, top, { homeState: s, view: v })
            verify(h)
            return { state: s, view: v, home: h }
        }
        function item(h, name) {
            const found = findChild(h.home, name)
            verify(found, name)
            return found
        }
        function addDeviceMission(v, path, previewAvailable, storageTag) {
            v.deviceMissions.append({ uuid: "UUID-" + path, missionPath: path, modified: "t-" + path,
                                      age: "age of t-" + path, waypointText: "7", storageTag: storageTag || "",
                                      previewAvailable: previewAvailable })
        }
        function addLocalMission(v, path, directoryLabel) {
            v.localMissions.append({ fileName: path.split("/").pop(), path: path, modified: "t-" + path,
                                     age: "age of t-" + path, waypointText: "-", directoryLabel: directoryLabel || "" })
        }
        function rows(list) {
            const view = findChild(list, list.objectName === "deviceMissionList" ? "missionListView"
                                                                                    : "localMissionListView")
            view.forceLayout()
            return view
        }

        function test_refreshButtonVisibility_data() {
            const rows = []
            for (const smart of [false, true])
                for (const auto_ of [false, true])
                    for (const paused of [false, true])
                        rows.push({ tag: "smart " + smart + " auto " + auto_ + " paused " + paused,
                                    smartMode: smart, autoUsbRefreshEnabled: auto_, autoRefreshPaused: paused,
                                    shown: !(smart && auto_ && !paused) })
            return rows
        }
        function test_refreshButtonVisibility(data) {
            const h = makeHome({ smartMode: data.smartMode, autoUsbRefreshEnabled: data.autoUsbRefreshEnabled,
                                 autoRefreshPaused: data.autoRefreshPaused })
            const button = item(h, "refreshDevicesButton")
            compare(button.visible, data.shown)
            verify(button.enabled)
            h.state.deviceRefreshRunning = true
            verify(!button.enabled)
        }

        function test_smartModeHidesTheNerdControls() {
            const h = makeHome({ smartMode: false, logsVisible: true })
            const names = ["connectionHelpButton", "logToggle", "logConsole", "homeStatusBar"]
            for (const name of names)
                verify(item(h, name).visible, name)
            h.state.smartMode = true
            for (const name of names)
                verify(!item(h, name).visible, name)
        }

        // The console, the status bar and the buttons' tips are made when first needed,
        // and then stay.
        function test_partsMadeWhenFirstShown() {
            const h = makeHome({ smartMode: true }, { deviceCount: 1 })
            compare(findChild(h.home, "logsTitle"), null)
            compare(findChild(h.home, "devicesCountText"), null)
            h.state.smartMode = false
            compare(item(h, "devicesCountText").text, "Devices: 1")
            compare(findChild(h.home, "logsTitle"), null)
            h.state.logsVisible = true
            compare(item(h, "logsTitle").text, "Logs")
            h.state.uiLog.append({ line: "[09:05:03] kept" })
            h.state.smartMode = true
            h.state.smartMode = false
            verify(item(h, "logConsole").visible)
            verify(item(h, "copyLogsButton").enabled)

            // A button below the tool bar, so that its tip, drawn above it, leaves it hovered.
            const browse = item(h, "browseFolderButton")
            compare(findChild(browse, "iconButtonToolTip"), null)
            browse.hoverEnabled = true // off where the platform has no hover effects
            mouseMove(browse, browse.width / 2, browse.height / 2)
            tryVerify(() => browse.hovered)
            const tip = findChild(browse, "iconButtonToolTip")
            verify(tip)
            compare(tip.text, "Browse local folder")
            tryVerify(() => tip.visible)
            mouseMove(h.home, 640, 600)
            tryVerify(() => !tip.visible)
        }

        function test_logToggle() {
            const h = makeHome({ smartMode: false })
            const toggle = item(h, "logToggle")
            verify(!item(h, "logConsole").visible)
            compare(toggle.iconName, "visibility")
            mouseClick(toggle)
            compare(h.view.calls, ["toggleLogs"])
            h.state.logsVisible = true
            compare(toggle.iconName, "visibility_off")
            verify(item(h, "logConsole").visible)
        }

        function test_headerButtons_data() {
            const all = { hasSelectedDevice: true, hasSelectedDeviceMission: true, hasSelectedLocalMission: true }
            return [
                { tag: "all selected, idle", view: all, state: {},
                  enabled: { refreshMissionsButton: true, sendToLocalButton: true, sendToDeviceButton: true,
                             refreshLocalButton: true, browseFolderButton: true } },
                { tag: "nothing selected", view: {}, state: {},
                  enabled: { refreshMissionsButton: false, sendToLocalButton: false, sendToDeviceButton: false,
                             refreshLocalButton: true, browseFolderButton: true } },
                { tag: "no device mission", view: { hasSelectedDevice: true, hasSelectedLocalMission: true }, state: {},
                  enabled: { refreshMissionsButton: true, sendToLocalButton: false, sendToDeviceButton: false } },
                { tag: "no local mission", view: { hasSelectedDevice: true, hasSelectedDeviceMission: true }, state: {},
                  enabled: { sendToLocalButton: true, sendToDeviceButton: false } },
                { tag: "missions loading", view: all, state: { missionsLoading: true },
                  enabled: { refreshMissionsButton: false, sendToLocalButton: false, sendToDeviceButton: true } },
                // One transfer at a time: each one's button follows the other's mark.
                { tag: "downloading", view: all, state: { downloadingFromDevice: true },
                  enabled: { refreshMissionsButton: true, sendToLocalButton: false, sendToDeviceButton: false } },
                { tag: "send at its gates", view: all, state: { sendFlowActive: true },
                  enabled: { sendToLocalButton: false, sendToDeviceButton: false } },
                { tag: "sending", view: all, state: { sendFlowActive: true, sendingToDevice: true },
                  enabled: { sendToLocalButton: false, sendToDeviceButton: false } },
                { tag: "scanning", view: all, state: { scanningLocalMissions: true },
                  enabled: { refreshLocalButton: false, browseFolderButton: true } },
            ]
        }
        function test_headerButtons(data) {
            const h = makeHome(data.state, data.view)
            for (const name in data.enabled)
                compare(item(h, name).enabled, data.enabled[name], name)
        }

        function test_headerSpinner_data() {
            return ["refreshingDevices", "missionsLoading", "downloadingFromDevice", "sendingToDevice"].map(
                        flag => ({ tag: flag, flag: flag }))
        }
        // Busy from the first frame on (the first device refresh): the spinner sits after the
        // header's buttons, on the title's line.
        function test_headerSpinnerFromTheStart() {
            const h = makeHome({ refreshingDevices: true })
            const spinner = item(h, "deviceBusySpinner")
            const send = item(h, "sendToLocalButton")
            const title = item(h, "deviceMissionsTitle")
            waitForRendering(h.home)
            verify(spinner.visible)
            const s = spinner.mapToItem(h.home, 0, 0)
            const b = send.mapToItem(h.home, 0, 0)
            const t = title.mapToItem(h.home, 0, 0)
            verify(s.x >= b.x + send.width, "spinner at " + s.x + ", send button ends at " + (b.x + send.width))
            fuzzyCompare(s.y + spinner.height / 2, t.y + title.height / 2, 1)
            compare(spinner.width, 16)
        }
        function test_headerSpinner(data) {
            const h = makeHome()
            verify(!item(h, "deviceBusySpinner").visible)
            h.state[data.flag] = true
            verify(item(h, "deviceBusySpinner").visible)
        }

        function test_noDevice() {
            const h = makeHome()
            const combo = item(h, "deviceCombo")
            verify(combo.visible)
            verify(!combo.enabled)
            compare(item(h, "deviceComboText").text, "Select device")
            verify(!item(h, "singleDeviceBox").visible)
            const list = item(h, "deviceMissionList")
            compare(findChild(list, "emptyText").text, "Connect a device to view missions.")
            verify(!item(h, "sendToLocalButton").enabled)
            verify(!item(h, "sendToDeviceButton").enabled)
        }

        function test_emptyDeviceList_data() {
            return [
                { tag: "connected", connected: true, loading: false, text: "No missions found for the selected device.", spinner: false },
                { tag: "loading", connected: true, loading: true, text: "Loading missions from device...", spinner: true },
                { tag: "not connected", connected: false, loading: false, text: "Connect a device to view missions.", spinner: false },
            ]
        }
        function test_emptyDeviceList(data) {
            const h = makeHome({ missionsLoading: data.loading }, { showConnectedIndicator: data.connected })
            const list = item(h, "deviceMissionList")
            compare(findChild(list, "emptyText").text, data.text)
            compare(findChild(list, "loadingSpinner").visible, data.spinner)
            compare(findChild(item(h, "localMissionList"), "emptyText").text, "No KMZ files found in the selected folder.")
        }

        function test_singleEntryBox() {
            const h = makeHome({}, { selectorLabels: [top.html], singleSelectorLabel: top.html, selectorIndex: 0 })
            verify(item(h, "singleDeviceBox").visible)
            verify(!item(h, "deviceCombo").visible)
            const label = item(h, "singleDeviceLabel")
            compare(label.text, top.html)
            compare(label.textFormat, Text.PlainText)
        }

        function test_comboShowsTheStateAndReportsPicks() {
            const h = makeHome({}, { selectorLabels: ["MTP - Pixel 7", top.html], selectorIndex: 1 })
            const combo = item(h, "deviceCombo")
            verify(combo.enabled)
            compare(item(h, "deviceComboText").text, top.html)
            compare(item(h, "deviceComboText").textFormat, Text.PlainText)
            combo.popup.open()
            tryVerify(() => combo.popup.opened)
            const entry = combo.popup.contentItem.itemAtIndex(1)
            verify(entry)
            compare(entry.contentItem.text, top.html)
            compare(entry.contentItem.textFormat, Text.PlainText)
            mouseClick(combo.popup.contentItem.itemAtIndex(0))
            compare(h.view.calls, ["pickDevice 0"])
            // The state has not moved the selection: the box still shows it.
            compare(combo.currentIndex, 1)
            h.view.selectorIndex = 0
            compare(combo.currentIndex, 0)
            h.state.deviceRefreshRunning = true
            verify(!combo.enabled)
        }

        function test_statusIcons() {
            const h = makeHome({}, { showConnectedIndicator: true, connectedTooltip: "USB connected" })
            mouseClick(item(h, "appIcon"))
            verify(item(h, "connectedIndicator").visible)
            verify(!item(h, "mtpUnreadableIndicator").visible)
            verify(!item(h, "djiFlyIndicator").visible)
            h.view.showMtpUnreadableIndicator = true
            verify(!item(h, "connectedIndicator").visible)
            mouseClick(item(h, "mtpUnreadableIndicator"))
            h.view.showDjiFlyIndicator = true
            const fly = item(h, "djiFlyIndicator")
            compare(fly.tip, "DJI Fly state cannot be verified")
            h.view.djiFlyOpen = true
            compare(fly.tip, "DJI Fly detected open")
            mouseClick(fly)
            compare(h.view.calls, ["openAbout", "openMtpReadabilityInfo", "openDjiFlyState"])
        }

        function test_rowClicks() {
            const h = makeHome()
            addDeviceMission(h.view, "/w/a.kmz", true)
            addDeviceMission(h.view, "/w/b.kmz", true)
            addLocalMission(h.view, "/m/a.kmz")
            addLocalMission(h.view, "/m/b.kmz")
            const deviceRows = rows(item(h, "deviceMissionList"))
            mouseClick(deviceRows.itemAtIndex(1))
            mouseClick(deviceRows.itemAtIndex(0), 10, 10, Qt.RightButton)
            const localRows = rows(item(h, "localMissionList"))
            mouseClick(localRows.itemAtIndex(0), 10, 10, Qt.RightButton)
            mouseClick(localRows.itemAtIndex(1))
            compare(h.view.calls, ["selectDeviceMission /w/b.kmz", "openDeviceMissionMenu /w/a.kmz",
                                   "openLocalMissionMenu /m/a.kmz", "selectLocalMission /m/b.kmz"])
        }

        function test_highlight() {
            const h = makeHome({}, { selectedDeviceMissionPath: "/w/b.kmz" })
            addDeviceMission(h.view, "/w/a.kmz", true)
            addDeviceMission(h.view, "/w/b.kmz", true)
            const view = rows(item(h, "deviceMissionList"))
            verify(!findChild(view.itemAtIndex(0), "rowHighlight").visible)
            verify(findChild(view.itemAtIndex(1), "rowHighlight").visible)
            h.view.selectedDeviceMissionPath = ""
            verify(!findChild(view.itemAtIndex(1), "rowHighlight").visible)
        }

        function test_deviceTiles() {
            const h = makeHome()
            const pending = createTemporaryObject(handleComponent, top, { status: 0 })
            h.view.previews = { "/w/a.kmz": pending }
            addDeviceMission(h.view, "/w/a.kmz", true)
            addDeviceMission(h.view, "/w/none.kmz", false)
            const view = rows(item(h, "deviceMissionList"))
            compare(h.view.previewAsks.indexOf("/w/none.kmz"), -1)
            const without = findChild(view.itemAtIndex(1), "devicePreviewTile")
            verify(findChild(without, "placeholderIcon").visible)
            verify(!findChild(without, "tileSpinner").visible)
            const tile = findChild(view.itemAtIndex(0), "devicePreviewTile")
            verify(findChild(tile, "tileSpinner").visible)
            verify(!findChild(tile, "placeholderIcon").visible)
            pending.status = 2
            verify(!findChild(tile, "tileSpinner").visible)
            verify(findChild(tile, "placeholderIcon").visible)
        }

        function test_localTiles() {
            const h = makeHome()
            const pending = createTemporaryObject(handleComponent, top, { status: 0 })
            h.view.previews = { "/m/a.kmz": pending }
            addLocalMission(h.view, "/m/a.kmz")
            const tile = findChild(rows(item(h, "localMissionList")).itemAtIndex(0), "localPreviewTile")
            verify(findChild(tile, "tilePlaceholder").visible)
            verify(!findChild(tile, "placeholderIcon").visible)
            compare(findChild(tile, "tileSpinner"), null)
            pending.status = 2
            verify(findChild(tile, "placeholderIcon").visible)
        }

        function test_tags() {
            const h = makeHome()
            addDeviceMission(h.view, "/w/a.kmz", true, "SD")
            addDeviceMission(h.view, "/w/b.kmz", true, "")
            const view = rows(item(h, "deviceMissionList"))
            verify(findChild(view.itemAtIndex(0), "storageTag").visible)
            verify(!findChild(view.itemAtIndex(1), "storageTag").visible)
            const longLabel = "a folder label that is far too long to fit in two hundred and twenty pixels"
            addLocalMission(h.view, "/m/" + longLabel + "/" + top.html + ".kmz", longLabel)
            addLocalMission(h.view, "/m/top.kmz")
            const local = rows(item(h, "localMissionList"))
            const tag = findChild(local.itemAtIndex(0), "directoryTag")
            verify(tag.visible)
            compare(tag.width, 220)
            verify(findChild(tag, "tagText").truncated)
            const tip = findChild(tag, "directoryTagToolTip")
            compare(tip.text, "/m/" + longLabel + "/" + top.html + ".kmz")
            compare(tip.contentItem.textFormat, Text.PlainText)
            verify(!findChild(local.itemAtIndex(1), "directoryTag").visible)
            compare(findChild(local.itemAtIndex(0), "rowName").textFormat, Text.PlainText)
        }

        function test_localFolderToolTip() {
            const h = makeHome()
            const tip = item(h, "localFolderToolTip")
            compare(tip.text, "No local folder selected")
            h.state.localFolderPath = "/m/" + top.html
            compare(tip.text, "/m/" + top.html)
            compare(tip.contentItem.textFormat, Text.PlainText)
        }

        function test_logConsole() {
            const h = makeHome({ smartMode: false, logsVisible: true })
            const copy = item(h, "copyLogsButton")
            const clear = item(h, "clearLogsButton")
            compare(item(h, "logsTitle").text, "Logs")
            verify(!copy.enabled)
            verify(!clear.enabled)
            h.state.uiLog.append({ line: "[09:05:03] " + top.html })
            verify(copy.enabled)
            mouseClick(copy)
            compare(h.view.calls, ["copyLogs"])
            mouseClick(clear)
            compare(h.state.uiLog.count, 0)
            verify(!copy.enabled)
        }

        function test_statusBar() {
            const h = makeHome({ smartMode: false }, { deviceCount: 2 })
            addDeviceMission(h.view, "/w/a.kmz", true)
            compare(item(h, "devicesCountText").text, "Devices: 2")
            compare(item(h, "missionsCountText").text, "Missions: 1")
            compare(item(h, "localCountText").text, "Local: 0")
            compare(item(h, "localPathText").text, "Local path: -")
            h.state.localFolderPath = "/m/" + top.html
            compare(item(h, "localPathText").text, "Local path: /m/" + top.html)
            compare(item(h, "localPathText").textFormat, Text.PlainText)
        }

        function test_contextMenu() {
            const menu = createTemporaryObject(menuComponent, top, {
                globalX: 0, globalY: 0,
                entries: [{ value: "download_kmz", textKey: "sendToLocalAdd", enabled: true },
                          { value: "details", textKey: "details", enabled: true },
                          { value: "download_preview", textKey: "downloadPreviewImage", enabled: false }] })
            menu.open()
            tryVerify(() => menu.opened)
            compare(menu.count, 3)
            compare(menu.itemAt(0).text, "Send to local missions (add)")
            verify(!menu.itemAt(2).enabled)
            menu.itemAt(1).triggered()
            verify(menu.hasAnswer)
            compare(menu.answerValue, "details")
        }
    }
}
