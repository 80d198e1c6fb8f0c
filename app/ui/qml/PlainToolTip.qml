import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix

// A tool tip that shows its text as it is (Qt's own renders rich text): for texts from
// outside, such as paths.
ToolTip {
    id: tip
    delay: 500
    contentItem: Label {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: tip.font
        color: tip.Material.toolTextColor
    }
}
