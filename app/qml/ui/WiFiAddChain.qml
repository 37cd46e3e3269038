import QtQuick 2.15
import CppImport 1.0

// Adds a camera attached over USB to the signed-in account once it joined
// a network: the camera signs in to the cloud, gets a new access code (kept
// as pending by the camera front until the account's list holds it), is
// read back with that code and added to the account; the cloud's record
// learns the code too, so the account's list, reloaded last, keeps it.
// Every step follows the answer of the one before.
Item {
    id: chain
    // The network the camera joined, recorded with the camera.
    property string networkName: ""
    property string currentBlePassword: ""
    property string cameraId: ""
    // The password screen also sets the camera's time zone before the list.
    property bool setsTimeZone: false
    // Emptied when the camera refuses the network's password.
    property var passwordField: null
    property bool active: false

    function indicator(text) { main.screenIndicator.message = text }
    function show(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }
    function stop(text) {
        active = false
        indicator("")
        show(text)
    }

    function connect(name, password) {
        networkName = name
        active = true
        indicator(qsTr("Connecting to WiFi..."))
        cam_manager.callMethod(CamAlg.M_CONNECT_NETWORK, { "nameWiFi": name, "passwordWiFi": password })
    }

    function storeCodeInCloud() {
        indicator(qsTr("Saving password..."))
        cloud_api_manager.callMethod(CloudApiManager.M_NEW_PASSWORD,
                                     { "newPassword": currentBlePassword, "camID": cameraId })
    }

    function reloadCameras() {
        indicator(qsTr("Getting list of cameras..."))
        cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST, {})
    }

    Connections {
        target: cam_manager
        enabled: chain.active
        function onMethodAnswered(name, data) {
            var ok = data.result === CamAlg.M_SUCCESS
            var noResponse = data.result === CamAlg.M_NO_RESPONSE
            switch (name) {
            case CamAlg.M_CONNECT_NETWORK:
                if (ok) {
                    var account = zd_profile_manager.getCloudLoginAndPassword()
                    chain.indicator(qsTr("Adding camera to cloud..."))
                    cam_manager.callMethod(CamAlg.M_LOGIN_TO_CLOUD,
                                           { "loginCloud": account.login, "passwordCloud": account.password })
                } else if (noResponse) {
                    chain.stop(qsTr("No response"))
                } else {
                    if (chain.passwordField)
                        chain.passwordField.text = ""
                    chain.stop(qsTr("Incorrect password"))
                }
                break
            case CamAlg.M_LOGIN_TO_CLOUD:
                if (ok) {
                    chain.indicator(qsTr("Generating new access code..."))
                    chain.currentBlePassword = cam_manager.generatePassword()
                    cam_manager.callMethod(CamAlg.M_CREATE_PASSWORD, { "newPassword": chain.currentBlePassword,
                                                                      "newCam": 1, "localHost": 1 })
                } else {
                    chain.stop(noResponse ? qsTr("No response") : String(data.message || ""))
                }
                break
            case CamAlg.M_CREATE_PASSWORD:
                if (ok) {
                    chain.indicator(qsTr("Get camera data..."))
                    cam_manager.callMethod(CamAlg.M_GET_NO_ADDED_CAMERA,
                                           { "currentBlePassword": chain.currentBlePassword })
                } else {
                    // The camera kept its old code: nothing was stored.
                    chain.stop(noResponse ? qsTr("No response") : String(data.message || qsTr("No response")))
                }
                break
            case CamAlg.M_GET_NO_ADDED_CAMERA:
                if (ok) {
                    console.log("No added camera getted: title: " + data.title + " ip: " + data.IpAddress
                                + " mode: " + data.mode + " currentID: " + data.currentID)
                    chain.cameraId = String(data.currentID)
                    zd_profile_manager.addOneCamera(data.IpAddress, data.currentID, chain.currentBlePassword,
                                                    chain.networkName)
                    if (chain.setsTimeZone) {
                        chain.indicator(qsTr("Set camera timezone..."))
                        cam_manager.callMethod(CamAlg.M_UPDATE_SETTINGS_CAMERA,
                                               { "localHost": 1, "currentBlePassword": chain.currentBlePassword })
                    } else {
                        chain.storeCodeInCloud()
                    }
                } else if (chain.setsTimeZone) {
                    chain.stop(qsTr("No response"))
                } else {
                    chain.reloadCameras()
                }
                break
            case CamAlg.M_UPDATE_SETTINGS_CAMERA:
                if (ok)
                    chain.storeCodeInCloud()
                else
                    chain.stop(qsTr("No response"))
                break
            }
        }
    }

    Connections {
        target: cloud_api_manager
        enabled: chain.active
        function onMethodAnswered(name, data) {
            if (name === CloudApiManager.M_NEW_PASSWORD) {
                // The account's list is read whatever the cloud answered.
                chain.reloadCameras()
                return
            }
            if (name !== CloudApiManager.M_GET_CAMERA_LIST)
                return
            if (data.result === CloudApiManager.M_SUCCESS) {
                chain.active = false
                chain.indicator("")
                zd_profile_manager.saveCurrentProfile()
                main.mainStackView.back("qrc:/qml/CameraListScreen.qml")
            } else {
                // A cloud that does not answer leaves no busy text behind.
                chain.active = false
                chain.indicator("")
                chain.show(String(data.message || qsTr("No response")))
                main.mainStackView.back("qrc:/qml/CameraListScreen.qml")
            }
        }
    }
}
