import QtQuick
import QtQuick.Controls
import Quorvix

// The device selector, 300 wide: a fixed box for a single entry, else a drop-down whose
// hint shows while nothing is chosen. Labels are device names: shown as they are.
Item {
    id: selector
    required property var homeState
    required property var view
    readonly property var labels: (Loc.revision, view.selectorLabels)
    implicitWidth: 300
    implicitHeight: 48

    Rectangle {
        objectName: "singleDeviceBox"
        visible: selector.labels.length === 1
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: 40
        radius: 6
        color: "transparent"
        border.width: 1
        border.color: Theme.outline

        Label {
            objectName: "singleDeviceLabel"
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            verticalAlignment: Text.AlignVCenter
            text: (Loc.revision, selector.view.singleSelectorLabel)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.textOnSurface
        }
    }

    ComboBox {
        id: combo
        objectName: "deviceCombo"
        visible: selector.labels.length !== 1
        anchors.fill: parent
        model: selector.labels
        enabled: !selector.homeState.deviceRefreshRunning && selector.labels.length > 0
        currentIndex: selector.view.selectorIndex
        displayText: currentIndex < 0 ? Loc.tr("selectDevice") : currentText

        contentItem: Label {
            objectName: "deviceComboText"
            leftPadding: 12
            rightPadding: combo.indicator.width + 4
            verticalAlignment: Text.AlignVCenter
            text: combo.displayText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: combo.currentIndex < 0 ? Theme.textOnSurfaceVariant : Theme.textOnSurface
        }
        delegate: ComboEntry {
            required property var modelData
            dropDown: combo
            label: modelData
        }
        // The state decides what is shown: a pick goes to it and the binding stays.
        onActivated: (index) => {
            currentIndex = Qt.binding(() => selector.view.selectorIndex)
            selector.view.pickDevice(index)
        }
    }
}
