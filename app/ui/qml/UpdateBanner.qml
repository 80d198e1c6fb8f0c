import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quorvix

// The update strip between the tool bar and the panels, while there is update info.
Rectangle {
    id: banner
    objectName: "updateBanner"
    required property var homeState
    visible: homeState.updateBannerVisible
    implicitHeight: visible ? row.implicitHeight + 16 : 0
    color: homeState.updateBannerColor !== "" ? homeState.updateBannerColor : "transparent"
    Behavior on color { ColorAnimation { duration: 200 } }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8

        Label {
            objectName: "bannerText"
            Layout.fillWidth: true
            // The versions come from the server: a long one breaks anywhere and ends elided.
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            color: banner.homeState.updateBannerTextColor !== "" ? banner.homeState.updateBannerTextColor : "white"
            text: banner.homeState.updateBannerTextKey !== ""
                  ? Loc.tr(banner.homeState.updateBannerTextKey, banner.homeState.updateBannerParams) : ""
            TapHandler { onTapped: banner.homeState.openUpdateDetails() }
        }
        ToolButton {
            objectName: "closeBannerButton"
            visible: !banner.homeState.updateBannerMandatory
            text: "\u2715"
            Material.foreground: banner.homeState.updateBannerTextColor !== "" ? banner.homeState.updateBannerTextColor : "white"
            ToolTip.visible: hovered
            ToolTip.text: Loc.tr("closeUpdateBanner")
            onClicked: banner.homeState.dismissUpdateBanner()
        }
    }
}
