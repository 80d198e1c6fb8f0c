import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A dialog's buttons, right-aligned, in the given order.
RowLayout {
    spacing: 8
    Item { Layout.fillWidth: true }
}
