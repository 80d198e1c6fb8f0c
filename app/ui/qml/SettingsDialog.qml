import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The settings: UI mode, USB auto-refresh, sub-folders of the local missions, language.
// Each change takes effect at once; the dialog keeps its own copies so that it shows a
// change before its effect completes. Closing it undoes nothing.
HomeDialog {
    id: dialog
    objectName: "settingsDialog"
    property var homeState
    property string mode: "smart"
    property string languageCode: ""
    property bool autoUsbRefresh: true
    property bool includeLocalMissionSubfolders: true

    title: Loc.tr("settings")
    width: 420
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)

    // A drop-down whose model is rebuilt (language switch) resets its index; these put
    // the chosen entries back.
    function modeIndex() { return mode === "nerd" ? 1 : 0 }
    function languageIndex() {
        for (let i = 0; i < languageModel.length; ++i) {
            if (languageModel[i].code === languageCode)
                return i
        }
        return 0
    }
    readonly property var modeModel: [
        { value: "smart", text: Loc.tr("smart") },
        { value: "nerd", text: Loc.tr("nerd") }
    ]
    // The state's list, made again when the language changes.
    readonly property var languageModel: (Loc.revision, dialog.homeState.languageEntries())

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight

        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 12

            RowLayout {
                spacing: 4
                Label {
                    objectName: "modeLabel"
                    text: Loc.tr("mode")
                }
                ToolButton {
                    id: infoButton
                    objectName: "smartModeInfoButton"
                    contentItem: Item {
                        implicitWidth: 18
                        implicitHeight: 18
                        Rectangle {
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            radius: 8
                            color: "transparent"
                            border.width: 1.5
                            border.color: Theme.textOnSurfaceVariant
                            Label {
                                anchors.centerIn: parent
                                text: "i"
                                font.pixelSize: 11
                                font.bold: true
                                color: Theme.textOnSurfaceVariant
                            }
                        }
                    }
                    // The info dialog opens over this one and takes the pointer, and the
                    // button never sees the pointer leave: its hover (highlight and tool tip)
                    // is dropped when it is covered (a control that is hidden, even for no
                    // frame at all, is not hovered) and comes back only with the pointer.
                    hoverEnabled: !dialog.covered
                    // Below the button: above it the tip would cover the dialog's title.
                    PlainToolTip {
                        visible: infoButton.hovered && !dialog.covered
                        text: Loc.tr("smartModeInfoTooltip")
                    }
                    Connections {
                        target: dialog
                        function onCoveredChanged() {
                            if (dialog.covered) {
                                infoButton.visible = false
                                infoButton.visible = true
                            }
                        }
                    }
                    onClicked: dialog.homeState.openSmartModeInfoDialog()
                }
            }
            ComboBox {
                id: modeCombo
                objectName: "modeCombo"
                Layout.fillWidth: true
                model: dialog.modeModel
                textRole: "text"
                delegate: ComboEntry {
                    required property var modelData
                    dropDown: modeCombo
                    label: modelData.text
                }
                currentIndex: dialog.modeIndex()
                onModelChanged: Qt.callLater(function () { modeCombo.currentIndex = dialog.modeIndex() })
                onActivated: function (index) {
                    dialog.mode = dialog.modeModel[index].value
                    currentIndex = Qt.binding(dialog.modeIndex)
                    dialog.homeState.setSmartMode(dialog.mode === "smart")
                }
            }

            SettingSwitch {
                objectName: "autoUsbRefreshSwitch"
                title: Loc.tr("autoUsbRefresh")
                body: Loc.tr("autoUsbRefreshBody")
                checked: dialog.autoUsbRefresh
                onToggled: function (on) {
                    dialog.autoUsbRefresh = on
                    dialog.homeState.setAutoUsbRefreshEnabled(on)
                }
            }
            SettingSwitch {
                objectName: "includeLocalMissionSubfoldersSwitch"
                title: Loc.tr("includeLocalMissionSubfolders")
                body: Loc.tr("includeLocalMissionSubfoldersBody")
                checked: dialog.includeLocalMissionSubfolders
                onToggled: function (on) {
                    dialog.includeLocalMissionSubfolders = on
                    dialog.homeState.setIncludeLocalMissionSubfolders(on)
                }
            }

            Label {
                objectName: "languageLabel"
                text: Loc.tr("language")
            }
            ComboBox {
                id: languageCombo
                objectName: "languageCombo"
                Layout.fillWidth: true
                model: dialog.languageModel
                textRole: "text"
                delegate: ComboEntry {
                    required property var modelData
                    dropDown: languageCombo
                    label: modelData.text
                }
                currentIndex: dialog.languageIndex()
                onModelChanged: Qt.callLater(function () { languageCombo.currentIndex = dialog.languageIndex() })
                onActivated: function (index) {
                    dialog.languageCode = dialog.languageModel[index].code
                    currentIndex = Qt.binding(dialog.languageIndex)
                    dialog.homeState.setLanguage(dialog.languageCode)
                }
            }
        }
    }

    footer: DialogActions {
        FilledButton {
            font.capitalization: Font.MixedCase
            objectName: "closeButton"
            filled: false
            text: Loc.tr("close")
            onClicked: dialog.close()
        }
    }
}
