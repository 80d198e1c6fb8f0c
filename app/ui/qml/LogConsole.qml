import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The log console: the UI log's lines (white monospace on black), oldest first; the list
// keeps its place while lines are added.
Rectangle {
    id: console_
    // The UiLog model: count, clear(), role "line".
    required property var uiLog
    signal copyRequested()
    implicitHeight: 150
    color: "black"

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                objectName: "logsTitle"
                text: Loc.tr("logs")
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: "#d0d0d0"
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "copyLogsButton"
                flat: true
                enabled: console_.uiLog.count > 0
                icon.source: "qrc:/Quorvix/icons/content_copy.svg"
                icon.width: 16
                icon.height: 16
                text: Loc.tr("copyLogs")
                font.capitalization: Font.MixedCase
                font.pixelSize: 12
                topInset: 0
                bottomInset: 0
                topPadding: 4
                bottomPadding: 4
                leftPadding: 8
                rightPadding: 8
                onClicked: console_.copyRequested()
            }
            Button {
                objectName: "clearLogsButton"
                flat: true
                enabled: console_.uiLog.count > 0
                icon.source: "qrc:/Quorvix/icons/delete_sweep.svg"
                icon.width: 16
                icon.height: 16
                text: Loc.tr("clear")
                font.capitalization: Font.MixedCase
                font.pixelSize: 12
                topInset: 0
                bottomInset: 0
                topPadding: 4
                bottomPadding: 4
                leftPadding: 8
                rightPadding: 8
                onClicked: console_.uiLog.clear()
            }
        }
        Item { Layout.preferredHeight: 6 }
        ListView {
            id: lines
            objectName: "logLines"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: console_.uiLog
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Text {
                required property string line
                width: ListView.view.width
                text: line
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: "white"
                font.family: "monospace"
                font.pixelSize: 12
            }
        }
    }
}
