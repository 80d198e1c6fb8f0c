pragma Singleton
import QtQuick
import Quorvix

// Every visible text of every screen goes through Loc, so all of them change language at
// once, without a reload:
//     text: Loc.tr("settings")
//     text: Loc.tr("devicesCount", { count: devices.count })   // "{count}" filled in
// Each call reads `revision`, which makes the calling binding depend on the language; a
// text computed outside a binding (e.g. in a signal handler) does not follow a change.
QtObject {
    readonly property int revision: QuorvixApp.revision
    // The effective language code ("en", "it", ...) and the supported ones, in their order.
    readonly property string language: QuorvixApp.locale
    readonly property var languages: QuorvixApp.supportedLocales

    function tr(key, params) {
        return revision >= 0 ? QuorvixApp.tr(key, params === undefined ? {} : params) : key
    }
    function languageName(code) { return QuorvixApp.languageName(code) }
    function languageFlag(code) { return QuorvixApp.languageFlag(code) }
}
