import QtQuick

// The column grid of the mission lists, for a row of this width: preview 120, a gap of
// 10, the name (weight 5) and the age (weight 2) sharing the rest, the waypoint count 60.
QtObject {
    property real width: 0
    readonly property real margin: 12
    readonly property real previewWidth: 120
    readonly property real gap: 10
    readonly property real waypointWidth: 60
    readonly property real flexible: Math.max(0, width - 2 * margin - previewWidth - gap - waypointWidth)
    readonly property real nameWidth: flexible * 5 / 7
    readonly property real ageWidth: flexible * 2 / 7
}
