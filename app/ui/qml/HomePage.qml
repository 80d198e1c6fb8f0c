import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The home screen with the dialogs and the snack bars of its state.
Item {
    id: home
    objectName: "homePage"
    readonly property var homeState: HomeScreen.state

    HomeView {
        anchors.fill: parent
        homeState: home.homeState
        view: HomeViewModel { state: home.homeState }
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
