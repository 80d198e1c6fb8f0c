import QtQuick
import QtQuick.Controls
import Quorvix

// The base of every dialog the dialog host opens: answer(value) sends the answer and
// closes; closing any other way answers nothing (the layer sees hasAnswer false).
// A dialog that fits its width to the window writes it as
// `Math.min(<width>, parent ? parent.width - 32 : Infinity)`: until the overlay becomes its
// parent the dialog has its full width already, so its wrapped texts are not laid out
// twice while its height is worked out (a binding loop on implicitHeight).
Dialog {
    id: dialog
    property int dialogId: 0
    property bool hasAnswer: false
    property var answerValue
    // Set by the dialog layer while another dialog is over this one.
    property bool covered: false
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
    // The keyboard works in the dialog on top (its buttons, see DialogActions).
    focus: true
    modal: true
    Overlay.modal: Scrim {}
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
}
