import QtQuick
import Quorvix

// The dark scrim behind a modal popup: `Overlay.modal: Scrim {}` in every modal Popup or
// Dialog. The Material style's own dims towards the background colour, which lightens a
// dark screen.
Rectangle {
    color: Theme.scrim
    Behavior on opacity { NumberAnimation { duration: Theme.colorAnimationMs } }
}
