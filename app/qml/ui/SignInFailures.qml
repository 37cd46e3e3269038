import QtQuick 2.15

// A screen that starts a video platform's sign-in shows in the window why
// it did not start or failed (a build without the platform's client id, a
// refused sign-in), as the account settings do: the console alone would
// leave its button silent. Disabled while its screen is not shown.
Connections {
    target: social_network_manager
    function onAuthorizationError(message) {
        var text = String(message)
        // Told once, when the page under the screen already shows it.
        if (main.message && main.messageShower.item && main.messageShower.item.message === text)
            return
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }
}
