import QtQuick
import QtQuick.Controls
import Quorvix

// A small chip with one line of text (a storage or folder name, shown as it is).
Rectangle {
    id: tag
    property string label
    property real maxWidth: 100000
    implicitWidth: Math.min(maxWidth, text.implicitWidth + 12)
    implicitHeight: text.implicitHeight + 4
    width: implicitWidth
    height: implicitHeight
    radius: 6
    color: Theme.tertiaryContainer

    Label {
        id: text
        objectName: "tagText"
        // Across the chip but not down it: the chip's height follows the text's.
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        text: tag.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 11
        font.weight: Font.Bold
        color: Theme.textOnTertiaryContainer
    }
}
