import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix

// The 14 language names with their flags, as the language list shows them.
ApplicationWindow {
    width: 520
    height: 760
    visible: true
    color: Theme.surface
    Material.theme: Material.Dark
    Material.accent: Theme.primary
    Material.foreground: Theme.textOnSurface

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 4
        Repeater {
            model: Loc.languages
            Row {
                spacing: 14
                height: 48
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 44
                    text: Loc.languageFlag(modelData)
                    font.pixelSize: 30
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Loc.languageName(modelData) + "  (" + modelData + ")"
                    font.pixelSize: 22
                }
            }
        }
    }
}
