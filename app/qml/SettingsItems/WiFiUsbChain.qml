import QtQuick 2.15
import CppImport 1.0

// Moves an account camera attached over USB to another network; once it
// joined, the settings page reads the camera again over USB.
Item {
    id: chain
    property string blePassword: ""
    property var cameraId: 0
    property var passwordField: null
    property bool active: false

    function connect(name, password) {
        active = true
        main.screenIndicator.message = qsTr("Connecting to WiFi...")
        cam_manager.callMethod(CamAlg.M_CONNECT_NETWORK, { "nameWiFi": name, "passwordWiFi": password,
                                                           "blePassword": blePassword, "cameraId": cameraId })
    }
    function show(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }

    Connections {
        target: cam_manager
        enabled: chain.active
        function onMethodAnswered(name, data) {
            if (name !== CamAlg.M_CONNECT_NETWORK)
                return
            chain.active = false
            if (data.result === CamAlg.M_SUCCESS) {
                main.screenIndicator.message = qsTr("Getting settings of camera...")
                rootSettings.needUpdateSettingsViaUSB = true
                cam_manager.callMethod(CamAlg.M_GET_CAMERA, { "id": chain.cameraId, "localHost": 1 })
                rootSettings.subScreenLoader.source = ""
            } else if (data.result === CamAlg.M_NO_RESPONSE) {
                main.screenIndicator.message = ""
                chain.show(qsTr("No response"))
            } else {
                main.screenIndicator.message = ""
                if (chain.passwordField)
                    chain.passwordField.text = ""
                chain.show(qsTr("Incorrect password"))
            }
        }
    }
}
