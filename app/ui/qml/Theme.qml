pragma Singleton
import QtQuick

// The Material 3 dark colour roles of the seed colour #607D8B (the application is always
// dark). The root window maps them onto Qt's Material style; screens read them directly.
// The "on<Role>" roles are named textOn<Role>: QML takes "on<Name>" for a signal handler.
QtObject {
    readonly property color primary: "#8bd0ef"
    readonly property color textOnPrimary: "#003546"
    readonly property color primaryContainer: "#004d64"
    readonly property color textOnPrimaryContainer: "#bde9ff"
    readonly property color secondary: "#b4cad6"
    readonly property color secondaryContainer: "#354a53"
    readonly property color textOnSecondaryContainer: "#d0e6f2"
    readonly property color tertiary: "#c6c2ea"
    readonly property color tertiaryContainer: "#454364"
    readonly property color textOnTertiaryContainer: "#e3dfff"
    readonly property color error: "#ffb4ab"
    readonly property color textOnError: "#690005"
    readonly property color errorContainer: "#93000a"
    readonly property color surface: "#0f1417"
    readonly property color textOnSurface: "#dfe3e7"
    readonly property color surfaceVariant: "#40484c"
    readonly property color textOnSurfaceVariant: "#c0c8cd"
    readonly property color surfaceContainerLow: "#171c1f"
    readonly property color surfaceContainer: "#1b2023"
    readonly property color surfaceContainerHigh: "#262b2d"
    readonly property color surfaceContainerHighest: "#303538"
    readonly property color outline: "#8a9297"
    readonly property color outlineVariant: "#40484c"
    readonly property color inverseSurface: "#dfe3e7"
    readonly property color inversePrimary: "#116682"
    // Behind modal dialogs.
    readonly property color scrim: "#99000000"

    // Where a colour animates, it changes over this time.
    readonly property int colorAnimationMs: 200
}
