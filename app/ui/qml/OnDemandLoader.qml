import QtQuick

// Makes its item the first time it is shown and keeps it from then on, so a part of the
// screen that starts hidden costs nothing until it is needed.
Loader {
    active: false
    onVisibleChanged: if (visible) active = true
    Component.onCompleted: if (visible) active = true
}
