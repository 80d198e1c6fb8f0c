import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix

// An entry of a drop-down. As in the style, the current entry is in the primary colour,
// except under the highlight, which that colour does not stand out from enough: there it
// is in the text colour, the highlight marking it. Labels are shown as they are.
ItemDelegate {
    id: entry
    required property int index
    property ComboBox dropDown
    property string label
    width: ListView.view ? ListView.view.width : implicitWidth
    highlighted: dropDown.highlightedIndex === index
    hoverEnabled: dropDown.hoverEnabled
    Material.foreground: dropDown.currentIndex === index && !highlighted ? Theme.primary : Theme.textOnSurface
    contentItem: Label {
        text: entry.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        verticalAlignment: Text.AlignVCenter
        color: entry.Material.foreground
    }
}
