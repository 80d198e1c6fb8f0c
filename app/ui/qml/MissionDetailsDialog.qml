import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Quorvix

// The details of one mission: preview, name, date, path and counts above a map of its
// route. Names and paths come from files and devices: they are shown as plain text.
HomeDialog {
    id: dialog
    objectName: "missionDetailsDialog"
    property var homeState
    property var previewBytes
    property string missionTitle
    property string modifiedText
    property string path
    // A MissionDetailsData.
    property var details
    readonly property alias map: map

    width: Math.min(1220, Overlay.overlay ? Overlay.overlay.width - 56 : 1220)
    height: Math.min(860, Overlay.overlay ? Overlay.overlay.height - 48 : 860)
    padding: 16
    topPadding: 16
    Overlay.modal: Scrim {}

    contentItem: ColumnLayout {
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            PreviewImageItem {
                id: preview
                objectName: "preview"
                Layout.preferredWidth: 180
                Layout.preferredHeight: 120
                Layout.alignment: Qt.AlignTop
                radius: 12
                bytes: dialog.previewBytes ? dialog.previewBytes : new ArrayBuffer(0)
                fillColor: Theme.surfaceContainerHighest

                IconImage {
                    objectName: "previewPlaceholder"
                    anchors.centerIn: parent
                    visible: !preview.hasImage
                    width: 34
                    height: 34
                    sourceSize: Qt.size(34, 34)
                    source: "qrc:/Quorvix/icons/image_not_supported.svg"
                    color: Theme.textOnSurfaceVariant
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 4

                Label {
                    objectName: "titleLabel"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 16
                    font.bold: true
                    text: dialog.missionTitle
                }
                Label {
                    objectName: "modifiedLabel"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.textOnSurfaceVariant
                    text: Loc.tr("modifiedAt", { value: dialog.modifiedText })
                }
                Label {
                    objectName: "pathLabel"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.textOnSurfaceVariant
                    text: Loc.tr("path", { value: dialog.path })
                }
                Label {
                    objectName: "waypointsLabel"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Theme.textOnSurfaceVariant
                    text: Loc.tr("waypoints", { value: map.waypointCount })
                }
                Label {
                    objectName: "poisLabel"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Theme.textOnSurfaceVariant
                    text: Loc.tr("pois", { value: map.poiCount })
                }
            }

            ToolButton {
                objectName: "closeButton"
                Layout.alignment: Qt.AlignTop
                icon.source: "qrc:/Quorvix/icons/close.svg"
                icon.color: Theme.textOnSurface
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: Loc.tr("close")
                onClicked: dialog.close()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.outlineVariant
        }

        MissionMapItem {
            id: map
            objectName: "map"
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            backgroundColor: Theme.surfaceContainerHighest
            details: dialog.details
        }
    }
}
