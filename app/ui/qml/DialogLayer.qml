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
    // Kinds the layer knows, by the file of their dialog; later screens add theirs here.
    // A dialog's file is compiled when its kind is first opened, not with the screen.
    property var components: ({
        "settings": "SettingsDialog.qml",
        "smartModeInfo": "SmartModeInfoDialog.qml",
        "mandatoryUpdate": "MandatoryUpdateDialog.qml",
        "updateDetails": "UpdateDetailsDialog.qml",
        "confirmOverwrite": "ConfirmOverwriteDialog.qml",
        "confirmSinglePreview": "SinglePreviewDialog.qml",
        "existingFile": "ExistingFileDialog.qml",
        "transferGate": "TransferGateDialog.qml",
        "message": "GuidanceDialog.qml",
        "usbModeHint": "GuidanceDialog.qml",
        "mtpUnreadableHint": "GuidanceDialog.qml",
        "djiRcUnsupported": "GuidanceDialog.qml",
        "iosToolsMissing": "GuidanceDialog.qml",
        "iosDriverSetupResult": "GuidanceDialog.qml",
        "appleDriverMissing": "AppleDriverDialog.qml",
        "djiFlyState": "DjiFlyDialog.qml",
        "connectionHelp": "ConnectionHelpDialog.qml",
        "about": "AboutDialog.qml",
        "changeLog": "ChangeLogDialog.qml",
        "missionDetails": "MissionDetailsDialog.qml",
        "contextMenu": "MissionContextMenu.qml",
        "folderPicker": "FolderPickerDialog.qml"
    })
    property var loadedComponents: ({})

    function componentFor(kind) {
        const file = components[kind]
        if (!file)
            return null
        let component = loadedComponents[file]
        if (!component) {
            component = Qt.createComponent(file)
            if (component.status === Component.Error)
                console.error("Dialog layer: " + component.errorString())
            loadedComponents[file] = component
        }
        return component
    }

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
        const component = layer.componentFor(kind)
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
