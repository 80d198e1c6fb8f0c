import QtQuick
import QtQuick.Controls
import Quorvix

// Opens the dialogs the dialog host asks for, by kind, and sends their answers back.
// A kind this layer does not know is logged as an error and answers nothing at once.
// Dialogs are destroyed once closed. Every dialog but the one opened last is `covered`, so
// that it lets go of hover highlights and tool tips while another dialog is over it.
Item {
    id: layer
    required property var host
    required property var homeState
    property var openDialogs: ({})
    // Kinds the layer knows; later screens add theirs here.
    property var components: ({
        "settings": settingsComponent,
        "smartModeInfo": smartModeInfoComponent,
        "mandatoryUpdate": mandatoryUpdateComponent,
        "updateDetails": updateDetailsComponent,
        "confirmOverwrite": confirmOverwriteComponent,
        "confirmSinglePreview": singlePreviewComponent,
        "existingFile": existingFileComponent,
        "transferGate": transferGateComponent,
        "message": guidanceComponent,
        "usbModeHint": guidanceComponent,
        "mtpUnreadableHint": guidanceComponent,
        "djiRcUnsupported": guidanceComponent,
        "iosToolsMissing": guidanceComponent,
        "iosDriverSetupResult": guidanceComponent,
        "appleDriverMissing": appleDriverComponent,
        "djiFlyState": djiFlyComponent,
        "connectionHelp": connectionHelpComponent,
        "about": aboutComponent,
        "changeLog": changeLogComponent,
        "missionDetails": missionDetailsComponent,
        "contextMenu": contextMenuComponent,
        "folderPicker": folderPickerComponent
    })

    Component { id: settingsComponent; SettingsDialog {} }
    Component { id: smartModeInfoComponent; SmartModeInfoDialog {} }
    Component { id: mandatoryUpdateComponent; MandatoryUpdateDialog {} }
    Component { id: updateDetailsComponent; UpdateDetailsDialog {} }
    Component { id: confirmOverwriteComponent; ConfirmOverwriteDialog {} }
    Component { id: singlePreviewComponent; SinglePreviewDialog {} }
    Component { id: existingFileComponent; ExistingFileDialog {} }
    Component { id: transferGateComponent; TransferGateDialog {} }
    Component { id: guidanceComponent; GuidanceDialog {} }
    Component { id: appleDriverComponent; AppleDriverDialog {} }
    Component { id: djiFlyComponent; DjiFlyDialog {} }
    Component { id: connectionHelpComponent; ConnectionHelpDialog {} }
    Component { id: aboutComponent; AboutDialog {} }
    Component { id: changeLogComponent; ChangeLogDialog {} }
    Component { id: missionDetailsComponent; MissionDetailsDialog {} }
    Component { id: contextMenuComponent; MissionContextMenu {} }
    Component { id: folderPickerComponent; FolderPickerDialog {} }

    // The dialog opened last is on top.
    function updateCovered() {
        let top = -1
        for (const key in openDialogs)
            top = Math.max(top, Number(key))
        for (const key in openDialogs) {
            const dialog = openDialogs[key]
            if (dialog.covered !== undefined)
                dialog.covered = Number(key) !== top
        }
    }

    function openKind(id, kind, properties) {
        const component = components[kind]
        if (!component) {
            console.error("Dialog layer: no dialog of kind \"" + kind + "\"")
            host.dismissed(id)
            return
        }
        const initial = Object.assign({ dialogId: id, homeState: layer.homeState }, properties)
        const dialog = component.createObject(layer, initial)
        if (!dialog) {
            console.error("Dialog layer: the dialog of kind \"" + kind + "\" could not be made")
            host.dismissed(id)
            return
        }
        openDialogs[id] = dialog
        updateCovered()
        dialog.closed.connect(function () {
            if (!layer)
                return // the window is going away, the host has answered every dialog
            delete layer.openDialogs[id]
            layer.updateCovered()
            if (dialog.hasAnswer)
                layer.host.answer(id, dialog.answerValue)
            else
                layer.host.dismissed(id)
            dialog.destroy()
        })
        dialog.open()
    }

    Connections {
        target: layer.host
        function onOpenRequested(id, kind, properties) { layer.openKind(id, kind, properties) }
        function onCloseRequested(id) {
            const dialog = layer.openDialogs[id]
            if (dialog)
                dialog.close()
        }
    }
}
