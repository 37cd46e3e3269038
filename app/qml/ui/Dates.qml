pragma Singleton
import QtQuick 2.15

// The program speaks English, so its dates and month names do too whatever
// the system's language: the system's own locale put "Dez" or "12月" beside
// English texts. Screens write Dates.locale where Qt would take the
// system's, and Dates.shortMonth for a month picker.
QtObject {
    readonly property var locale: Qt.locale("en_EN")

    // "Jan" to "Dec" for 0 to 11.
    function shortMonth(index) { return locale.standaloneMonthName(index, Locale.ShortFormat) }
}
