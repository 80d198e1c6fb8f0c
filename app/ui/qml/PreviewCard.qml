import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import QtQuick.Shapes
import Quorvix

// A caption over a 4:3 box with rounded corners: a small ring while the preview loads,
// the missing-image icon when there is none, else the image covering the box.
ColumnLayout {
    id: card
    // A PreviewHandle (status Pending 0, Ready 1, Empty 2; source), or null while none is given.
    property var source
    property string caption
    // What the card sits on: the rounded corners are cut out in this colour.
    property color backdrop: Theme.surfaceContainerHigh
    readonly property string state: !source || source.status === 0 ? "pending"
                                                                    : (source.status === 1 ? "image" : "missing")
    spacing: 8

    Label {
        objectName: "previewCaption"
        text: card.caption
        textFormat: Text.PlainText
        font.weight: 600
    }
    Rectangle {
        id: box
        objectName: "previewBox"
        Layout.fillWidth: true
        Layout.preferredHeight: width * 3 / 4
        radius: 8
        color: Theme.surfaceContainerHighest
        clip: true

        BusyIndicator {
            objectName: "previewSpinner"
            anchors.centerIn: parent
            width: 22
            height: 22
            padding: 0
            visible: card.state === "pending"
            running: visible
        }
        IconImage {
            objectName: "previewMissingIcon"
            anchors.centerIn: parent
            width: 36
            height: 36
            sourceSize: Qt.size(36, 36)
            source: "qrc:/Quorvix/icons/image_not_supported.svg"
            color: Theme.textOnSurfaceVariant
            visible: card.state === "missing"
        }
        Image {
            objectName: "previewImage"
            anchors.fill: parent
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            source: card.state === "image" ? card.source.source : ""
            visible: card.state === "image"
        }
        // The four corners outside the rounded rectangle, painted over the image.
        Shape {
            anchors.fill: parent
            visible: card.state === "image"
            ShapePath {
                id: corners
                readonly property real r: box.radius
                readonly property real w: box.width
                readonly property real h: box.height
                strokeWidth: -1
                fillColor: card.backdrop
                fillRule: ShapePath.OddEvenFill
                startX: 0; startY: 0
                PathLine { x: corners.w; y: 0 }
                PathLine { x: corners.w; y: corners.h }
                PathLine { x: 0; y: corners.h }
                PathLine { x: 0; y: 0 }
                PathMove { x: corners.r; y: 0 }
                PathLine { x: corners.w - corners.r; y: 0 }
                PathArc { x: corners.w; y: corners.r; radiusX: corners.r; radiusY: corners.r }
                PathLine { x: corners.w; y: corners.h - corners.r }
                PathArc { x: corners.w - corners.r; y: corners.h; radiusX: corners.r; radiusY: corners.r }
                PathLine { x: corners.r; y: corners.h }
                PathArc { x: 0; y: corners.h - corners.r; radiusX: corners.r; radiusY: corners.r }
                PathLine { x: 0; y: corners.r }
                PathArc { x: corners.r; y: 0; radiusX: corners.r; radiusY: corners.r }
            }
        }
    }
}
