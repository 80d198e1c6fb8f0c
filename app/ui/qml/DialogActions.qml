import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A dialog's buttons, right-aligned, in the given order, in mixed case (the Material style
// of this Qt would upper-case them).
Control {
    default property alias buttons: row.data
    leftPadding: 24
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    font.capitalization: Font.MixedCase
    contentItem: RowLayout {
        id: row
        spacing: 8
        Item { Layout.fillWidth: true }
    }
}
