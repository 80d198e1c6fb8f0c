import QtQuick
import QtQuick.Controls
import Quorvix

// A flat, left-aligned text link without inner spacing; its label is shown as plain text.
AbstractButton {
    id: link
    padding: 0
    hoverEnabled: true
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    contentItem: Label {
        id: label
        text: link.text
        textFormat: Text.PlainText
        color: Theme.primary
        font.underline: link.hovered
        elide: Text.ElideRight
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
