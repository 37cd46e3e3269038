import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// "Select the Camera": the first step of adding a camera. It searches the
// cameras attached over USB, then those on the local network, and lists
// them. An attached camera without access code goes on to its Wi-Fi set-up,
// an attached camera of the user to its settings over USB. A new camera on
// the network joins the account itself: once the user agrees, it is given
// the account's sign-in (after showing itself a new camera once more), its
// new access code is stored with the account before the camera takes it, so
// that no code is ever lost, and the account's camera list is read again.
// A camera with an access code that is not the user's belongs to another
// account.
Rectangle {
    id: findCameraScreen
    objectName: "FindCameraScreen"
    color: Theme.background
    focus: true

    // Only the USB search (after a firmware update over USB).
    property bool dontSkanWiFi: false
    property alias model: cameraModel
    property alias list: cameraList
    property alias rescanButton: rescanButton
    property alias rescanTimer: rescanTimer
    property alias statusText: statusText
    readonly property bool onTop: QQC.StackView.view ? QQC.StackView.index === QQC.StackView.view.depth - 1 : true

    readonly property string defaultName: qsTr("Zelvo Camera")
    readonly property string otherAccountText: qsTr("This camera is already connected to another account\n"
        + "Please remove the Zelvo from the connected account before attempting to connect to the Zelvo.")
    // The network camera being added: its address, the id the cloud gave
    // it and the access code it is to take.
    property var adding: null

    state: "usb_scanning"
    states: [
        State { name: "usb_scanning" },
        State { name: "network_scanning" },
        State { name: "no_working" }
    ]

    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }
    function searchUsb() {
        state = "usb_scanning"
        search_manager.getDevices()
    }
    function rescan() {
        cameraModel.clear()
        rescanTimer.stop()
        searchUsb()
    }
    function leave() {
        if (state === "usb_scanning")
            search_manager.stopSearching()
        else if (state === "network_scanning")
            network_scanner.stopScanning()
        rescanTimer.stop()
        main.mainStackView.back("qrc:/qml/CameraListScreen.qml")
    }
    // What the last search covered when it found nothing, so that an
    // empty list never stands without a word; kept through the rescans.
    property string emptyNote: ""
    function searchEnded(note) {
        state = "no_working"
        if (cameraModel.count === 0) {
            emptyNote = note || ""
            rescanTimer.start()
        }
    }
    function networkSearchEnded() {
        if (state !== "network_scanning")
            return
        var range = network_scanner.scannedRange ? network_scanner.scannedRange() : ""
        var port = network_scanner.cameraPort ? network_scanner.cameraPort() : 5000
        searchEnded(qsTr("No camera answered on USB or on the network %1 (port %2).").arg(range).arg(port))
    }

    function onUsbDevices(list) {
        cameraModel.clear()
        for (var i = 0; i < list.length; ++i) {
            var d = list[i]
            cameraModel.append({ "name": defaultName, "registred": d.registred === true,
                                 "adbId": CloudText.of(d.adbId), "phone_id": CloudText.of(d.phone_id),
                                 "cam_ip": "", "type": "usb" })
        }
        if (dontSkanWiFi) {
            searchEnded(qsTr("No camera answered on USB."))
        } else {
            state = "network_scanning"
            network_scanner.startScanning()
        }
    }
    function onNetworkCamera(data) {
        if (state !== "network_scanning")
            return
        var ip = CloudText.of(data.ip)
        if (data.result === Requester.SUCCESS) {
            var title = CloudText.of(data.title)
            cameraModel.append({ "name": title !== "" ? title : defaultName, "registred": false,
                                 "adbId": "", "phone_id": ip, "cam_ip": ip, "type": "wifi" })
        } else if (data.result === Requester.ACCESS_DENIED) {
            cameraModel.append({ "name": defaultName, "registred": true,
                                 "adbId": "", "phone_id": ip, "cam_ip": ip, "type": "wifi" })
        }
    }

    function choose(index) {
        var cam = cameraModel.get(index)
        if (cam.registred) {
            var id = zd_profile_manager.getCameraIdOfPhoneId(cam.phone_id)
            if (id === 0) {
                showMessage(otherAccountText)
                return
            }
            rescanTimer.stop()
            network_scanner.stopScanning()
            state = "no_working"
            main.loaderSettingsScreen.setSource("qrc:/qml/SettingsCameraScreen.qml",
                { "idCamera": id, "adbId": cam.adbId, "usbMode": true })
            return
        }
        network_scanner.stopScanning()
        rescanTimer.stop()
        state = "no_working"
        if (cam.type === "usb")
            main.mainStackView.next("qrc:/qml/WiFiConnectionScreen.qml",
                { "adbId": cam.adbId, "phoneId": cam.phone_id })
        else
            askToAdd(cam.cam_ip)
    }

    // The account's e-mail and password leave this computer for the camera,
    // so the user says yes first.
    function askToAdd(ip) {
        var dialog = main.areYouSureScreen
        dialog.textMessage = qsTr("The camera at %1 joins your account by signing in to the cloud with your "
            + "e-mail and password. Add it?").arg(ip)
        dialogLabel = dialog.textDelete
        dialog.textDelete = qsTr("Add camera")
        dialog.removeFunction = function () { findCameraScreen.addNetworkCamera(ip) }
        dialog.visible = true
    }
    function addNetworkCamera(ip) {
        var account = zd_profile_manager.getCloudLoginAndPassword()
        adding = { "ip": ip, "cameraId": "", "code": "" }
        main.screenIndicator.message = qsTr("Getting camera id...")
        cam_manager.callMethod(CamAlg.M_LOGIN_TO_CLOUD, { "loginCloud": account.login || "",
                                                          "passwordCloud": account.password || "", "cam_ip": ip })
    }
    function addingFailed(text) {
        adding = null
        main.screenIndicator.message = ""
        showMessage(text)
    }
    function onCameraAnswer(name, data) {
        if (!adding)
            return
        var result = data ? data.result : undefined
        if (name === CamAlg.M_LOGIN_TO_CLOUD) {
            if (result === CamAlg.M_SUCCESS) {
                adding.cameraId = CloudText.of(data.cameraId)
                adding.code = cam_manager.generatePassword()
                main.screenIndicator.message = qsTr("Generating access code...")
                cloud_api_manager.callMethod(CloudApiManager.M_NEW_PASSWORD,
                                             { "camID": adding.cameraId, "newPassword": adding.code })
            } else if (result === CamAlg.M_ERROR) {
                addingFailed(CloudText.of(data.message))
            } else if (result === CamAlg.M_NO_RESPONSE) {
                addingFailed(qsTr("No response"))
            }
        } else if (name === CamAlg.M_CREATE_PASSWORD) {
            if (result === CamAlg.M_SUCCESS) {
                main.screenIndicator.message = qsTr("Getting cameras list...")
                cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST, {})
            } else if (result === CamAlg.M_ERROR) {
                addingFailed(CloudText.of(data.message))
            } else if (result === CamAlg.M_NO_RESPONSE) {
                addingFailed(qsTr("No response"))
            }
        }
    }
    function onCloudAnswer(name, data) {
        var ok = data && data.result === CloudApiManager.M_SUCCESS
        if (name === CloudApiManager.M_NEW_PASSWORD && adding && adding.code !== "") {
            if (ok) {
                cam_manager.callMethod(CamAlg.M_CREATE_PASSWORD,
                                       { "newPassword": adding.code, "newCam": 1, "localHost": 0 })
            } else {
                // The camera keeps its factory code and stays new: adding
                // it again starts over.
                addingFailed(CloudText.message(data ? data.message : ""))
            }
        } else if (name === CloudApiManager.M_GET_CAMERA_LIST) {
            adding = null
            main.screenIndicator.message = ""
            if (ok) {
                zd_profile_manager.saveCurrentProfile()
            } else {
                showMessage(CloudText.message(data ? data.message : ""))
            }
            main.mainStackView.back("qrc:/qml/CameraListScreen.qml")
        }
    }

    Keys.onEscapePressed: {
        event.accepted = true
        leave()
    }
    Keys.onPressed: {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && main.messageShower.source != "") {
            main.messageShower.source = ""
            event.accepted = true
        }
    }
    Component.onCompleted: {
        forceActiveFocus()
        searchUsb()
    }

    Connections {
        target: search_manager
        enabled: findCameraScreen.onTop
        function onDevicesGot(data) { findCameraScreen.onUsbDevices(data) }
    }
    Connections {
        target: network_scanner
        enabled: findCameraScreen.onTop
        function onCamDetected(data) { findCameraScreen.onNetworkCamera(data) }
        function onScanningFinished() { findCameraScreen.networkSearchEnded() }
        function onCantScanThisNetwork() {
            if (findCameraScreen.state === "network_scanning")
                findCameraScreen.searchEnded(qsTr("No camera answered on USB, and this computer has no network "
                    + "to search for cameras: connect it to the camera's network and rescan."))
        }
    }
    Connections {
        target: cam_manager
        enabled: findCameraScreen.onTop && findCameraScreen.adding !== null
        function onMethodAnswered(name, data) {
            if (cam_manager.eventAccepted)
                return
            cam_manager.eventAccepted = true
            findCameraScreen.onCameraAnswer(name, data)
        }
    }
    Connections {
        target: cloud_api_manager
        enabled: findCameraScreen.onTop
        function onMethodAnswered(name, data) {
            if (cloud_api_manager.eventAccepted || (name !== CloudApiManager.M_GET_CAMERA_LIST
                                                    && name !== CloudApiManager.M_NEW_PASSWORD))
                return
            cloud_api_manager.eventAccepted = true
            findCameraScreen.onCloudAnswer(name, data)
        }
    }
    // The confirmation dialog is the frame's; its button gets back the label
    // it had, which the other screens expect.
    property var dialogLabel: undefined
    Connections {
        target: main.areYouSureScreen
        function onVisibleChanged() {
            if (!main.areYouSureScreen.visible && findCameraScreen.dialogLabel !== undefined) {
                main.areYouSureScreen.textDelete = findCameraScreen.dialogLabel
                findCameraScreen.dialogLabel = undefined
            }
        }
    }
    Connections {
        target: main
        enabled: findCameraScreen.onTop
        function onBackClicked() {
            if (main.loaderSettingsScreen.source == "")
                findCameraScreen.leave()
        }
    }

    Timer {
        id: rescanTimer
        interval: 5000
        repeat: false
        onTriggered: findCameraScreen.searchUsb()
    }

    Text {
        id: title
        objectName: "title"
        text: qsTr("Select the Camera")
        textFormat: Text.PlainText
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: Theme.spacingHuge
        color: Theme.listText
        font.pixelSize: Theme.textBanner
        font.family: latoRegular.name
    }

    Row {
        id: statusRow
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: title.bottom
        anchors.topMargin: Theme.spacingWide
        spacing: Theme.spacingMedium
        visible: findCameraScreen.state !== "no_working"
        ZDIndicator {
            objectName: "indicator"
            running: statusRow.visible
            width: 24
            height: 24
        }
        Text {
            id: statusText
            objectName: "statusText"
            text: findCameraScreen.state === "usb_scanning" ? qsTr("Usb Devices Scanning...") : qsTr("WiFi Devices Scanning...")
            textFormat: Text.PlainText
            color: Theme.hintText
            font.pixelSize: Theme.textLarge
            font.family: latoRegular.name
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    ZDButton {
        id: rescanButton
        objectName: "rescanButton"
        textButton: qsTr("Rescan")
        visible: findCameraScreen.state === "no_working"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: title.bottom
        anchors.topMargin: 14
        onClicked: findCameraScreen.rescan()
    }

    ListModel { id: cameraModel }

    ListView {
        id: cameraList
        objectName: "cameraList"
        anchors.top: statusRow.bottom
        anchors.topMargin: Theme.spacingHuge
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingWide
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(600, parent.width - 40)
        clip: true
        model: cameraModel
        delegate: Rectangle {
            id: row
            objectName: "camera_" + index
            width: cameraList.width
            height: 64
            color: rowArea.pressed ? Theme.listRowPressed : Theme.white
            // A network camera with an access code is drawn faded until hovered.
            opacity: rowArea.pressed || (model.type === "wifi" && model.registred && !rowArea.containsMouse) ? 0.3 : 1
            Text {
                objectName: "typeIcon"
                text: model.type === "wifi" ? "\u25CE" : "\u2B0C"
                color: Theme.accent
                font.pixelSize: Theme.textHeadline
                anchors.left: parent.left
                anchors.leftMargin: Theme.spacingLarge
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "name"
                text: model.name
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                width: parent.width * 0.5
                color: Theme.listText
                font.pixelSize: Theme.textLarge
                font.family: latoRegular.name
                anchors.left: parent.left
                anchors.leftMargin: 60
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "phoneId"
                text: model.phone_id
                textFormat: Text.PlainText
                color: Theme.hintText
                font.pixelSize: Theme.textLabel
                font.family: latoRegular.name
                anchors.right: parent.right
                anchors.rightMargin: Theme.spacingLarge
                anchors.verticalCenter: parent.verticalCenter
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.listRowRule
            }
            MouseArea {
                id: rowArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: findCameraScreen.choose(index)
            }
        }
    }

    Text {
        id: zelvoImage
        objectName: "zelvoImage"
        visible: cameraModel.count === 0
        anchors.centerIn: cameraList
        text: "\u25EF"
        color: Theme.emptyPictogram
        font.pixelSize: Theme.textPlaceholderGlyph
    }
    Text {
        objectName: "emptyNote"
        visible: cameraModel.count === 0 && findCameraScreen.emptyNote !== ""
        text: findCameraScreen.emptyNote
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        width: cameraList.width
        anchors.top: zelvoImage.bottom
        anchors.topMargin: Theme.spacingMedium
        anchors.horizontalCenter: cameraList.horizontalCenter
        color: Theme.hintText
        font.pixelSize: Theme.textLarge
        font.family: latoRegular.name
    }
}
