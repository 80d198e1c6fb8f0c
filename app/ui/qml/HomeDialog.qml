import QtQuick
import QtQuick.Controls
import Quorvix

// The base of every dialog the dialog host opens: answer(value) sends the answer and
// closes; closing any other way answers nothing (the layer sees hasAnswer false).
Dialog {
    id: dialog
    property int dialogId: 0
    property bool hasAnswer: false
    property var answerValue
    signal answered(var value)

    function answer(value) {
        if (hasAnswer)
            return
        hasAnswer = true
        answerValue = value
        answered(value)
        close()
    }

    parent: Overlay.overlay
    modal: true
    Overlay.modal: Scrim {}
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
}
