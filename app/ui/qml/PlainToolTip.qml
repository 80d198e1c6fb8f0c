import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix

// A tool tip that shows its text as it is (Qt's own renders rich text): for texts from
// outside, such as paths. It opens below its control, so that it never covers that control
// (it would take the pointer away and close again) nor the tool bar above a panel's buttons.
// The screen's tips add `!underDialog` to their visibility: the root window's dialogOpen.
ToolTip {
    id: tip
    readonly property bool underDialog: parent && parent.Window.window ? parent.Window.window.dialogOpen === true
                                                                      : false
    delay: 500
    y: parent ? parent.height + 4 : 0
    contentItem: Label {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: tip.font
        color: tip.Material.toolTextColor
    }
}
