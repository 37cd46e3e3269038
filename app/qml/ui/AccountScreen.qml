import QtQuick 2.15
import QtQuick.Window 2.15

// What the account screens share: the shell's busy notice and message box,
// and whether the main stack still shows the screen.
FocusScope {
    id: accountScreen

    // A screen the stack has replaced may outlive its place for a while (a
    // replace during the slide-in): from then on it acts on nothing. A
    // screen never shown by the stack (a sub-screen) stays current.
    readonly property bool isCurrent: !replaced
    property bool shown: false
    property bool replaced: false
    readonly property bool busy: main.screenIndicator.message !== ""
    readonly property bool compact: Screen.desktopAvailableHeight < 700

    function showMessage(text) {
        var plain = text === undefined || text === null ? "" : String(text)
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": plain })
    }
    function closeMessage() {
        if (main.messageShower.item && main.messageShower.item.close)
            main.messageShower.item.close()
        else
            main.messageShower.source = ""
    }

    Connections {
        target: main.stackViewRoot
        function onCurrentItemChanged() {
            if (main.stackViewRoot.currentItem === accountScreen)
                accountScreen.shown = true
            else if (accountScreen.shown)
                accountScreen.replaced = true
        }
    }
}
