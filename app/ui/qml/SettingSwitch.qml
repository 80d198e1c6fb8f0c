import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A switch line: a title, its explanation below, the switch on the right.
RowLayout {
    id: line
    property alias title: titleLabel.text
    property alias body: bodyLabel.text
    property bool checked
    signal toggled(bool on)
    Layout.fillWidth: true
    spacing: 12

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            id: titleLabel
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
        Label {
            id: bodyLabel
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            opacity: 0.7
            font.pixelSize: 12
        }
    }
    Switch {
        objectName: line.objectName + "Control"
        checked: line.checked
        onToggled: line.toggled(checked)
    }
}
