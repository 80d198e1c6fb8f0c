import QtQuick
import QtQuick.Controls
import Quorvix

// A mission's pop-up menu, opened by the dialog layer (kind "contextMenu") with its corner
// at the pointer: `entries` are {value, textKey, enabled}; the chosen value is the answer,
// closing without a choice answers nothing.
Menu {
    id: menu
    objectName: "missionContextMenu"
    property int dialogId: 0
    property var homeState
    property bool hasAnswer: false
    property var answerValue
    property real globalX: 0
    property real globalY: 0
    property var entries: []

    // As wide as the widest entry: the default width cut the longer labels.
    width: {
        let widest = 0
        let padding = 0
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (!item)
                continue
            widest = Math.max(widest, item.contentItem.implicitWidth + item.leftPadding + item.rightPadding)
        }
        return Math.max(200, widest)
    }

    function answer(value) {
        if (hasAnswer)
            return
        hasAnswer = true
        answerValue = value
        close()
    }

    onAboutToShow: {
        if (parent) {
            const at = parent.mapFromGlobal(globalX, globalY)
            x = at.x
            y = at.y
        }
    }

    Instantiator {
        model: menu.entries
        delegate: MenuItem {
            required property var modelData
            objectName: "menuEntry_" + modelData.value
            text: Loc.tr(modelData.textKey)
            enabled: modelData.enabled
            onTriggered: menu.answer(modelData.value)
        }
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
