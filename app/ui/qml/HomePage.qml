import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The home screen's frame: the update banner above the panels, the dialogs and the
// snack bars of the home screen state.
Item {
    id: home
    objectName: "homePage"
    readonly property var homeState: HomeScreen.state

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        UpdateBanner {
            Layout.fillWidth: true
            homeState: home.homeState
        }
        PlaceholderPage {
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    DialogLayer {
        objectName: "dialogLayer"
        host: HomeScreen.dialogs
        homeState: home.homeState
    }

    SnackBarHost {
        anchors.fill: parent
        queue: HomeScreen.snackBar
    }
}
