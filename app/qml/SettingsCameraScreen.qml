import QtQuick 2.15
import CppImport 1.0
import "ui"
import "SettingsItems"
import "Gallery/ShownAsWritten.js" as ShownAsWritten
import "ui/CloudText.js" as CloudText

// The settings of one of the user's cameras. On opening it finds out
// whether the camera answers through the cloud (`security`) and directly
// (`event`), fills its rows from whichever works, and saves changes to
// both. A new access code reaches the camera before anything stores it.
Rectangle {
    id: rootSettings
    objectName: "SettingsCameraScreen"

    property var idCamera: 0
    property string phoneId: ""
    property string adbId: ""
    property bool usbMode: false
    property bool loadAboutScreen: false
    property bool needUpdateSettingsViaUSB: false
    property bool event: true
    property bool security: true
    property bool isAvailable: false
    property bool checkingCameraStatus: false
    property var dataSettings: ({ "title": "", "mode": 1, "networkName": "", "microphone": 1, "zelvo_speaker": 1,
                                  "orientation": 1, "sleep": 1, "blePassword": "" })
    property var camera_planSettings: ({})
    property var infraredSettings: ({ "autoEnabled": 1, "ledEnabled": 1, "deadzone_max": 1, "deadzone_min": 1 })
    property var aboutSettings: ({ "firmwareVersion": "", "license": "" })
    property alias subScreenLoader: subScreenLoader
    property alias header: header
    property alias titleItem: titleItem
    property alias modeItem: modeItem
    property alias irItem: irItem
    property alias passwordItem: passwordItem
    property alias banner: banner
    property alias rows: rows
    // The code the camera is being given before the settings go to the cloud.
    property string pendingCode: ""
    readonly property bool reachable: event || security
    readonly property bool codeChanged: passwordItem.code !== String(dataSettings.blePassword || "")

    color: Theme.background
    focus: true

    function indicator(text) { main.screenIndicator.message = text }
    function show(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }
    function close() {
        indicator("")
        main.loaderSettingsScreen.source = ""
    }
    function closeWith(text) {
        close()
        show(text)
    }

    function applySettings(settings) {
        dataSettings = settings
        titleItem.text = String(settings.title || "")
        modeItem.mode = Number(settings.mode) === ZDTypes.EVENT ? ZDTypes.EVENT : ZDTypes.SECURITY
        wifiItem.currentWiFi = String(settings.networkName || "")
        microphoneItem.checked = Number(settings.microphone) !== 0
        speakerItem.value = Number(settings.zelvo_speaker)
        sleepItem.checked = Number(settings.sleep) !== 0
        passwordItem.code = String(settings.blePassword || "")
    }
    function applyInfrared(settings) {
        infraredSettings = settings
        irItem.autoEnabled = Number(settings.autoEnabled) !== 0
        irItem.ledEnabled = Number(settings.ledEnabled) !== 0
        irItem.setThresholds(Number(settings.deadzone_max), Number(settings.deadzone_min))
    }
    function localHost() { return (usbMode || needUpdateSettingsViaUSB) ? 1 : 0 }

    function getCameraStatus() {
        indicator(qsTr("Getting settings of camera..."))
        checkingCameraStatus = true
        cloud_api_manager.callMethod(CloudApiManager.M_GET_STATUS, { "camID": idCamera })
    }
    function getCameraEventStatus() {
        indicator(qsTr("Getting settings of camera..."))
        security = false
        console.log("CAMERA CLOUD STATUS: FALSE")
        cam_manager.callMethod(CamAlg.M_GET_CAMERA, { "id": idCamera, "localHost": 0 })
    }
    function openAboutIfAsked() {
        if (!loadAboutScreen)
            return
        loadAboutScreen = false
        openAbout(false)
    }
    function openAbout(withLicense) {
        var properties = { "eventMode": event }
        if (withLicense)
            properties.licenseUrl = String(aboutSettings.license || "")
        subScreenLoader.setSource("qrc:/qml/SettingsItems/AboutScreen.qml", properties)
        if (subScreenLoader.item)
            subScreenLoader.item.forceActiveFocus()
    }
    function openWiFi(adb) {
        subScreenLoader.setSource("qrc:/qml/SettingsItems/WiFiConnectionUSB.qml",
            { "adbId": adb, "blePassword": String(dataSettings.blePassword || ""), "cameraId": idCamera })
    }
    function cameraNotAvailable() {
        indicator("")
        show(qsTr("Camera is not avaible"))
        getCameraStatus()
    }
    function updateStep() {
        if (event) {
            cam_manager.callMethod(CamAlg.M_UPDATE_SETTINGS_CAMERA,
                                   { "id": idCamera, "localHost": localHost(),
                                     "microphone": microphoneItem.checked ? 1 : 0, "sleep": sleepItem.checked ? 1 : 0,
                                     "speaker": speakerItem.value, "mode": modeItem.mode })
        } else {
            indicator(qsTr("Updating cameras list..."))
            cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST, {})
        }
    }

    function submit() {
        if (titleItem.text === "") {
            show(qsTr("Please enter a title for the camera."))
            return
        }
        indicator(qsTr("Saving settings..."))
        if (codeChanged) {
            // The camera must hold the new code before the cloud or this
            // computer store it.
            pendingCode = passwordItem.code
            cam_manager.callMethod(CamAlg.M_CREATE_PASSWORD,
                                   { "id": idCamera, "newPassword": pendingCode, "localHost": localHost() })
            return
        }
        saveToCloud()
    }
    function saveToCloud() {
        var settings = {
            "id": idCamera,
            "title": titleItem.text,
            "microphone": microphoneItem.checked ? 1 : 0,
            "sleep": sleepItem.checked ? 1 : 0,
            "speaker": speakerItem.value,
            "mode": modeItem.mode === ZDTypes.EVENT ? 2 : 1,
            "infraredAuto": irItem.autoEnabled ? 1 : 0,
            "infraredLed": irItem.ledEnabled ? 1 : 0,
            "deadzone_min": Math.max(0, irItem.nightThreshold),
            "deadzone_max": Math.min(400, irItem.dayThreshold)
        }
        console.log("Saving camera settings: mode " + settings.mode + ", microphone " + settings.microphone
                    + ", sleep " + settings.sleep + ", speaker " + settings.speaker)
        cloud_api_manager.callMethod(CloudApiManager.M_SET_CAMERA_SETTINGS, settings)
    }

    function remove() {
        // The title is the owner's text: shown as written.
        main.areYouSureScreen.textMessage = ShownAsWritten.message(qsTr("ARE YOU SURE?") + "\n"
                + qsTr("Do you want remove your Zelvo ") + "\"" + titleItem.text + "\"" + " ?")
        main.areYouSureScreen.removeFunction = function () {
            indicator(qsTr("Removing camera..."))
            cloud_api_manager.callMethod(CloudApiManager.M_DELETE_CAMERA, { "camID": idCamera })
        }
        main.areYouSureScreen.visible = true
    }

    Component.onCompleted: {
        event = true
        security = true
        applySettings(dataSettings)
        forceActiveFocus()
        // Opened without a camera: there is nothing to ask for.
        if (!(Number(idCamera) > 0))
            return
        if (usbMode) {
            indicator(qsTr("Getting settings of camera..."))
            checkingCameraStatus = false
            event = true
            cam_manager.callMethod(CamAlg.M_GET_CAMERA, { "id": idCamera, "localHost": 1 })
        } else {
            getCameraStatus()
        }
    }

    Keys.onReleased: {
        if (event.key === Qt.Key_Escape) {
            if (main.screenIndicator.message === "" && subScreenLoader.source == "")
                close()
        } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && main.messageShower.source != "") {
            main.messageShower.item.close()
        }
        event.accepted = true
    }

    Connections {
        target: zd_profile_manager
        function onCameraSettingsUpdated(camera) {
            if (Number(camera.id) !== Number(rootSettings.idCamera))
                return
            rootSettings.applySettings({
                "title": camera.title, "mode": camera.mode, "networkName": camera.networkName,
                "microphone": camera.microphone, "zelvo_speaker": camera.zelvo_speaker,
                "orientation": camera.orientation, "sleep": camera.sleep, "blePassword": camera.blePassword,
                "IpAddress": camera.camIp })
            rootSettings.camera_planSettings = camera.camera_plan || {}
            rootSettings.applyInfrared(camera.infrared || {})
            rootSettings.aboutSettings = camera.information || {}
            if (rootSettings.checkingCameraStatus) {
                rootSettings.security = camera.available === true
                console.log("CAMERA SECURITY STATUS: " + (rootSettings.security ? "TRUE" : "FALSE"))
                cam_manager.callMethod(CamAlg.M_GET_CAMERA, { "id": rootSettings.idCamera, "localHost": 0 })
                return
            }
            rootSettings.indicator("")
            rootSettings.openAboutIfAsked()
        }
    }

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) {
            var ok = data.result === CloudApiManager.M_SUCCESS
            var message = CloudText.message(data.message)
            switch (name) {
            case CloudApiManager.M_GET_STATUS:
                if (ok) {
                    irItem.currentIlluminance = Number(data.illuminance || 0)
                    irItem.irOn = data.irledon === true
                    cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_SETTINGS, { "camID": rootSettings.idCamera })
                } else if (data.result === CloudApiManager.M_ERROR && rootSettings.checkingCameraStatus) {
                    console.log("Can't get camera status, message: " + message)
                    cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_SETTINGS, { "camID": rootSettings.idCamera })
                } else {
                    rootSettings.closeWith(message)
                }
                break
            case CloudApiManager.M_GET_CAMERA_SETTINGS:
                if (ok)
                    break
                if (data.result === CloudApiManager.M_ERROR && rootSettings.checkingCameraStatus) {
                    console.log("Can't get camera status, message: " + message)
                    rootSettings.getCameraEventStatus()
                } else {
                    rootSettings.closeWith(message)
                }
                break
            case CloudApiManager.M_SET_CAMERA_SETTINGS:
                if (ok)
                    rootSettings.updateStep()
                else
                    rootSettings.closeWith(message)
                break
            case CloudApiManager.M_NEW_PASSWORD:
                if (ok)
                    rootSettings.saveToCloud()
                else
                    rootSettings.closeWith(message)
                break
            case CloudApiManager.M_GET_CAMERA_LIST:
                if (ok) {
                    rootSettings.close()
                    zd_profile_manager.saveCurrentProfile()
                    main.updateCameraList()
                } else if (data.result !== undefined) {
                    rootSettings.closeWith(message)
                }
                break
            case CloudApiManager.M_DELETE_CAMERA:
                if (ok) {
                    rootSettings.indicator(qsTr("Updating cameras list..."))
                    cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST, {})
                } else {
                    rootSettings.closeWith(message)
                }
                break
            case CloudApiManager.M_GET_USER:
                if (subScreenLoader.source != "")
                    break
                rootSettings.indicator("")
                if (ok)
                    subScreenLoader.setSource("qrc:/qml/CloudRecordingScreen.qml",
                        { "payment": data.payment, "trial": data.trial, "subscription": data.subscription,
                          "cameras": data.cameras, "bonus_hours": data.bonus_hours, "onHeader": false })
                else
                    rootSettings.show(message)
                break
            }
        }
    }

    Connections {
        target: cam_manager
        function onMethodAnswered(name, data) {
            var ok = data.result === CamAlg.M_SUCCESS
            var noResponse = data.result === CamAlg.M_NO_RESPONSE
            switch (name) {
            case CamAlg.M_GET_CAMERA:
                if (rootSettings.checkingCameraStatus) {
                    rootSettings.checkingCameraStatus = false
                    if (!ok) {
                        rootSettings.event = false
                        console.log("CAMERA EVENT STATUS: FALSE")
                        rootSettings.indicator("")
                        // A camera reached only through the cloud updates
                        // through it: the firmware mark still leads to About.
                        rootSettings.openAboutIfAsked()
                        break
                    }
                    rootSettings.event = true
                    console.log("CAMERA EVENT STATUS: TRUE")
                    rootSettings.indicator("")
                    if (rootSettings.security) {
                        rootSettings.indicator(qsTr("Getting system information..."))
                        cam_manager.callMethod(CamAlg.M_GET_SYSTEM, { "id": rootSettings.idCamera })
                        break
                    }
                }
                if (!ok) {
                    rootSettings.cameraNotAvailable()
                    break
                }
                rootSettings.indicator("")
                rootSettings.applySettings({
                    "title": String(data.title || "") !== "" ? data.title : "ZelvoCam",
                    "mode": String(data.mode) === "1" ? 1 : 2,
                    "networkName": data.wifi, "microphone": data.microphone, "zelvo_speaker": data.speaker,
                    "sleep": data.sleep, "orientation": 1, "blePassword": data.blePassword, "IpAddress": data.IpAddress })
                rootSettings.indicator(qsTr("Getting current firmware version..."))
                cam_manager.callMethod(CamAlg.M_GET_FOTA_STATUS,
                                       { "id": rootSettings.idCamera, "localHost": rootSettings.localHost() })
                break
            case CamAlg.M_GET_FOTA_STATUS:
                if (!ok) {
                    rootSettings.cameraNotAvailable()
                    break
                }
                var about = rootSettings.aboutSettings
                about.firmwareVersion = data.currentVersion
                rootSettings.aboutSettings = about
                rootSettings.indicator(qsTr("Getting IR settings of camera..."))
                cam_manager.callMethod(CamAlg.M_GET_IR, { "id": rootSettings.idCamera, "localHost": rootSettings.localHost() })
                break
            case CamAlg.M_GET_IR:
                if (!ok) {
                    rootSettings.indicator("")
                    rootSettings.show(qsTr("Camera is not avaible"))
                    if (!rootSettings.needUpdateSettingsViaUSB)
                        rootSettings.getCameraStatus()
                    break
                }
                if (rootSettings.needUpdateSettingsViaUSB) {
                    zd_profile_manager.updateSettingsForEventMode({
                        "id": rootSettings.idCamera, "mode": modeItem.mode === ZDTypes.EVENT ? 2 : 1,
                        "bluetoothPassword": passwordItem.code, "network": rootSettings.dataSettings.networkName,
                        "IpAddress": rootSettings.dataSettings.IpAddress })
                    main.updateCameraList()
                    rootSettings.needUpdateSettingsViaUSB = false
                    rootSettings.getCameraStatus()
                } else {
                    rootSettings.indicator("")
                }
                rootSettings.applyInfrared({ "autoEnabled": data.autoEnabled, "ledEnabled": data.irLedEnabled,
                                             "deadzone_max": data.dayThreshold, "deadzone_min": data.nightThreshold })
                rootSettings.openAboutIfAsked()
                break
            case CamAlg.M_GET_SYSTEM:
                if (!ok) {
                    rootSettings.cameraNotAvailable()
                    break
                }
                rootSettings.indicator("")
                irItem.currentIlluminance = Number(data.illuminance || 0)
                irItem.irOn = data.irledon === true
                rootSettings.openAboutIfAsked()
                break
            case CamAlg.M_CREATE_PASSWORD:
                if (rootSettings.pendingCode === "")
                    break
                if (!ok) {
                    // The camera kept its code: nothing else is saved.
                    rootSettings.pendingCode = ""
                    passwordItem.code = String(rootSettings.dataSettings.blePassword || "")
                    rootSettings.indicator("")
                    rootSettings.show(noResponse ? qsTr("Camera is not avaible")
                                                 : qsTr("The camera refused the new access code.") + "\n" + String(data.message || ""))
                    break
                }
                var settings = rootSettings.dataSettings
                settings.blePassword = rootSettings.pendingCode
                rootSettings.dataSettings = settings
                rootSettings.indicator(qsTr("Saving password..."))
                cloud_api_manager.callMethod(CloudApiManager.M_NEW_PASSWORD,
                                             { "newPassword": rootSettings.pendingCode, "camID": rootSettings.idCamera })
                rootSettings.pendingCode = ""
                break
            case CamAlg.M_UPDATE_SETTINGS_CAMERA:
                if (!ok && !noResponse)
                    break
                rootSettings.indicator(qsTr("Updating cameras list..."))
                cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST, {})
                break
            }
        }
    }

    Connections {
        target: search_manager
        function onCameraFound(camFound, data) {
            if (subScreenLoader.source != "" || main.screenIndicator.message !== qsTr("Searching for camera..."))
                return
            rootSettings.indicator("")
            if (camFound)
                rootSettings.openWiFi(data.adbId)
            else
                rootSettings.show(qsTr("Your camera should be connected via USB"))
        }
    }

    Connections {
        target: main
        function onBackClicked() {
            if (String(subScreenLoader.source).indexOf("CloudPlanScreen") >= 0) {
                rootSettings.indicator(qsTr("Getting user data..."))
                cloud_api_manager.callMethod(CloudApiManager.M_GET_USER, {})
            } else if (String(subScreenLoader.source).indexOf("CloudRecordingScreen") >= 0) {
                subScreenLoader.source = ""
            }
        }
    }

    // Nothing under the page reacts to the mouse.
    MouseArea { anchors.fill: parent }

    Rectangle {
        id: header
        objectName: "settingsHeader"
        width: parent.width
        height: 56
        color: Theme.white
        z: 2
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
        IconButton {
            objectName: "backButton"
            glyph: "\u2039"
            tip: qsTr("Back")
            visible: subScreenLoader.source != ""
            anchors.left: parent.left; anchors.leftMargin: Theme.spacingLarge
            anchors.verticalCenter: parent.verticalCenter
            onClicked: main.backClicked()
        }
        Text {
            anchors.centerIn: parent
            text: String(subScreenLoader.source).indexOf("CloudPlanScreen") >= 0 ? qsTr("Select Plan")
                : String(subScreenLoader.source).indexOf("CloudRecordingScreen") >= 0 ? qsTr("Cloud storage")
                : qsTr("Camera Settings")
            color: Theme.text
            font.pixelSize: Theme.textHeading
            font.family: latoRegular.name
        }
        IconButton {
            objectName: "closeButton"
            glyph: "\u00D7"
            tip: qsTr("Close")
            anchors.right: parent.right; anchors.rightMargin: Theme.spacingLarge
            anchors.verticalCenter: parent.verticalCenter
            onClicked: rootSettings.close()
        }
    }

    Flickable {
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left; anchors.leftMargin: Theme.spacingHuge
        anchors.right: parent.right; anchors.rightMargin: Theme.spacingHuge
        contentHeight: rows.height + 40
        clip: true
        Column {
            id: rows
            y: 20
            width: parent.width
            spacing: 14
            Column {
                id: banner
                objectName: "unavailableBanner"
                visible: !rootSettings.security
                width: parent.width
                spacing: Theme.spacingTiny
                Text {
                    text: qsTr("Zelvo IS NOT AVAILABLE")
                    color: Theme.errorStrong
                    font.pixelSize: Theme.textLarge
                    font.family: latoBold.name
                }
                Text {
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: qsTr("Verify that Zelvo has solid green or blue light indicator ON.") + "\n"
                          + qsTr("Verify that WiFi router has connected to the Internet, and you can access website.")
                    color: Theme.text
                    font.pixelSize: Theme.textBody
                    font.family: latoRegular.name
                }
            }
            TitleItem { id: titleItem }
            ModeItem { id: modeItem; objectName: "modeItem"; enabled: rootSettings.reachable }
            SelectPlanItem {
                onSelectPlanClicked: {
                    rootSettings.indicator(qsTr("Getting user data..."))
                    cloud_api_manager.callMethod(CloudApiManager.M_GET_USER, {})
                }
            }
            SetWiFiItem {
                id: wifiItem
                onClicked: {
                    if (rootSettings.usbMode) {
                        rootSettings.openWiFi(rootSettings.adbId)
                        return
                    }
                    rootSettings.indicator(qsTr("Searching for camera..."))
                    search_manager.getDevices(rootSettings.phoneId)
                }
            }
            MicrophoneItem { id: microphoneItem; enabled: rootSettings.reachable }
            SpeakerItem { id: speakerItem; enabled: rootSettings.reachable }
            SleepItem { id: sleepItem; enabled: rootSettings.reachable }
            IrItem { id: irItem; objectName: "irItem"; enabled: rootSettings.reachable }
            AboutItem {
                objectName: "aboutItem"
                enabled: rootSettings.reachable
                firmwareVersion: String(rootSettings.aboutSettings.firmwareVersion || "")
                onClicked: rootSettings.openAbout(true)
            }
            PasswordItem {
                id: passwordItem
                enabled: rootSettings.reachable
                // Only a camera that answers here can be given a new code.
                canRegenerate: rootSettings.event
            }
            Row {
                spacing: Theme.spacingWide
                ZDButton {
                    objectName: "removeButton"
                    kind: "destructive"
                    textButton: qsTr("Remove Zelvo")
                    onClicked: rootSettings.remove()
                }
                ZDButton {
                    objectName: "submitButton"
                    textButton: qsTr("Submit")
                    onClicked: rootSettings.submit()
                }
            }
        }
    }

    Loader {
        id: subScreenLoader
        objectName: "subScreenLoader"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        z: 1
        visible: source != ""
        onSourceChanged: if (source == "") rootSettings.forceActiveFocus()
    }
}
