import QtQuick
import QtQuick.Controls
import Quorvix

// The box a preview tile shows without a picture; the icon says there is none.
Rectangle {
    property bool showIcon: true
    radius: 10
    color: Theme.surfaceContainerHighest

    TintedIcon {
        objectName: "placeholderIcon"
        visible: parent.showIcon
        anchors.centerIn: parent
        iconName: "image_not_supported"
        size: 28
        color: Theme.textOnSurfaceVariant
    }
}
