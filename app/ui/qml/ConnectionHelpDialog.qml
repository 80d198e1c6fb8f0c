import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvix

// The three ways of connecting a device, and tips. Nothing in it is a link.
HomeDialog {
    id: dialog
    objectName: "connectionHelpDialog"
    property var homeState
    readonly property int bodyWidth: 620
    readonly property var sections: [
        { heading: "helpAdbTitle", body: "helpAdbBody", bullets: ["helpAdbBullet1", "helpAdbBullet2", "helpAdbBullet3"] },
        { heading: "helpMtpTitle", body: "helpMtpBody", bullets: ["helpMtpBullet1", "helpMtpBullet2", "helpMtpBullet3"] },
        { heading: "helpIosTitle", body: "helpIosBody", bullets: ["helpIosBullet1", "helpIosBullet2", "helpIosBullet3"] },
        { heading: "helpTipsTitle", body: "",
          bullets: ["helpTipsBullet1", "helpTipsBullet2", "helpTipsBullet3", "helpTipsBullet4"] }
    ]
    title: Loc.tr("connectionGuideTitle")
    width: Math.min(bodyWidth + leftPadding + rightPadding, parent ? parent.width - 32 : Infinity)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight
        // A guide taller than the window shows that it scrolls, beside the text.
        ScrollBar.vertical.policy: column.implicitHeight > scroll.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        ColumnLayout {
            id: column
            width: scroll.availableWidth - 18
            spacing: 14
            Repeater {
                model: dialog.sections
                ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "helpHeading"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        textFormat: Text.PlainText
                        font.pixelSize: 15
                        font.bold: true
                        text: Loc.tr(modelData.heading)
                    }
                    Label {
                        objectName: "helpBody"
                        Layout.fillWidth: true
                        visible: modelData.body !== ""
                        wrapMode: Text.WordWrap
                        textFormat: Text.PlainText
                        text: modelData.body !== "" ? Loc.tr(modelData.body) : ""
                    }
                    Repeater {
                        model: modelData.bullets
                        RowLayout {
                            required property string modelData
                            Layout.fillWidth: true
                            spacing: 0
                            Label {
                                Layout.alignment: Qt.AlignTop
                                textFormat: Text.PlainText
                                text: "\u2022 "
                            }
                            Label {
                                objectName: "helpBullet"
                                Layout.fillWidth: true
                                wrapMode: Text.WordWrap
                                textFormat: Text.PlainText
                                text: Loc.tr(modelData)
                            }
                        }
                    }
                }
            }
        }
    }

    footer: DialogActions {
        FilledButton {
            objectName: "closeButton"
            filled: false
            text: Loc.tr("close")
            onClicked: dialog.close()
        }
    }
}
