import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quorvix

// A dialog's main action: filled with the primary colour, its text in the on-primary
// colour (the style's own white on the light primary is barely readable). With `filled`
// off it is a plain text button.
Button {
    property bool filled: true
    highlighted: filled
    flat: !filled
    Material.foreground: filled ? Theme.textOnPrimary : Theme.textOnSurface
}
