import QtQuick 2.15
import QtQuick.Dialogs 1.3
import CppImport 1.0
import "../ui"

// The About page of one camera inside the camera settings: identity and
// firmware, the firmware update over the network, and the update over USB
// when a newer firmware is offered than the camera has.
Rectangle {
    id: about
    objectName: "CameraAboutScreen"

    property bool eventMode: false
    property string licenseUrl: ""
    property bool updateViaUSB: false
    property bool selectFileMode: false
    property string newVersionFirmware: ""
    property bool needUpdateSettingsAfterClose: false
    property string adbId: ""
    property string urlsString: ""
    property string packagePath: ""
    property alias statusLine: status.text
    property alias updateButton: updateButton
    property alias selectButton: selectButton
    property alias infoModel: infoModel
    property alias statusTimer: statusTimer
    readonly property int idCamera: rootSettings.idCamera
    readonly property bool busy: main.screenIndicator.message !== ""

    color: Theme.background
    focus: true
    state: "no_working"
    states: [
        State { name: "no_working" },
        State { name: "downloading" },
        State { name: "updating" }
    ]
    onStateChanged: if (rootSettings.header) rootSettings.header.enabled = state === "no_working"

    function showMessage(text, afterOk) {
        var properties = { "message": text }
        if (afterOk)
            properties.before_ok_function = afterOk
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", properties)
    }

    function leave() {
        if (busy || state !== "no_working")
            return
        rootSettings.subScreenLoader.source = ""
        if (needUpdateSettingsAfterClose)
            rootSettings.getCameraStatus()
    }

    function closeSettings() {
        fota_manager.deinit()
        main.loaderSettingsScreen.source = ""
    }

    // Addresses from outside go into the markup only as escaped text.
    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                           .replace(/"/g, "&quot;")
    }
    function link(url, label) { return "<a href=\"" + escaped(url) + "\">" + label + "</a>" }

    // "Download firmware manually from link 1, link 2 or link 3 and select *.zip file."
    function manualLinks(firmwareUrl, mirrors) {
        var html = qsTr("Download firmware manually from ") + link(firmwareUrl, qsTr("link 1"))
        for (var i = 0; i < mirrors.length; ++i) {
            html += (i === mirrors.length - 1 ? qsTr(" or ") : ", ")
            html += link(mirrors[i], qsTr("link ") + (i + 2))
        }
        return html + qsTr(" and select *.zip file.")
    }

    function fillInformation(currentVersion) {
        var s = rootSettings.aboutSettings || {}
        infoModel.clear()
        infoModel.append({ "label": qsTr("Camera SN:"), "value": String(s.serialNumber || "") })
        infoModel.append({ "label": qsTr("Camera BSP:"), "value": String(currentVersion || "") })
        infoModel.append({ "label": qsTr("Camera app version:"), "value": String(s.appVersion || "") })
        infoModel.append({ "label": qsTr("IP Address:"), "value": String(s.ipAddress || "") })
        infoModel.append({ "label": qsTr("MAC Address:"), "value": String(s.MacAddress || "") })
    }

    function startUpdate() {
        if (!updateButton.enabled)
            return
        if (!updateViaUSB) {
            selectFileMode = false
            updateButton.enabled = false
            fota_manager.startUpgrade(idCamera)
            main.screenIndicator.message = qsTr("Requesting update information")
            return
        }
        var refusal = download_manager.checkStorageForFirmware(1200)
        if (refusal !== "") {
            showMessage(refusal)
            return
        }
        selectFileMode = false
        updateButton.enabled = false
        search_manager.getDevices(rootSettings.phoneId)
        main.screenIndicator.message = qsTr("Searching for camera...")
    }

    function selectAndUpdate() {
        selectFileMode = true
        var refusal = download_manager.checkStorageForFirmware(800)
        if (refusal !== "") {
            showMessage(refusal)
            return
        }
        fileDialog.open()
    }

    function usePickedFile(url) {
        var path = String(url).replace(/^file:\/\//, "")
        updateButton.enabled = false
        packagePath = decodeURIComponent(path)
        search_manager.getDevices(rootSettings.phoneId)
        main.screenIndicator.message = qsTr("Searching for camera...")
    }

    function flash(folder) {
        if (!firmware_updater.update(adbId, folder)) {
            state = "no_working"
            statusLine = ""
            updateButton.enabled = true
            showMessage(qsTr("A camera is being updated already."))
            return
        }
        statusLine = qsTr("Updating...")
        state = "updating"
    }

    Component.onCompleted: {
        // The firmware service is shared by every camera: a version another
        // camera's page left must not judge this camera's firmware.
        download_manager.setCameraVersion("")
        fota_manager.init(eventMode)
        fota_manager.getFotaStatus(idCamera)
        main.screenIndicator.message = qsTr("Getting camera status...")
        urlsString = manualLinks(download_manager.getFirmwareUrl(), download_manager.getMirrors())
        forceActiveFocus()
    }
    Component.onDestruction: {
        fota_manager.deinit()
        if (rootSettings.header)
            rootSettings.header.enabled = true
    }

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (main.messageShower.source != "")
                main.messageShower.item.close()
            else if (updateButton.enabled)
                startUpdate()
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            leave()
            event.accepted = true
        }
    }
    Connections {
        target: main
        function onBackClicked() { about.leave() }
    }

    Timer {
        id: statusTimer
        objectName: "statusTimer"
        interval: 3000
        onTriggered: fota_manager.getFotaStatus(about.idCamera)
    }

    Connections {
        target: fota_manager
        function onFotaStatusRecieved(result, data) {
            main.screenIndicator.message = ""
            if (about.newVersionFirmware === "")
                about.newVersionFirmware = data.newVersion || ""
            if (data.state !== undefined && data.state !== ZDTypes.NO_UPDATE && data.state !== ZDTypes.UPDATE_AVAILABLE)
                about.needUpdateSettingsAfterClose = true
            if (result === ZDTypes.FOTA_SUCCESS) {
                about.fillInformation(data.currentVersion)
                download_manager.setCameraVersion(data.currentVersion || "")
                updateButton.enabled = data.state === ZDTypes.UPDATE_AVAILABLE
                switch (data.state) {
                case ZDTypes.DOWNLOADING:
                    about.statusLine = qsTr("Downloading...")
                    about.state = "downloading"
                    statusTimer.restart()
                    break
                case ZDTypes.READY_TO_UPGRADE:
                case ZDTypes.UPGRADING:
                    about.statusLine = qsTr("Updating...")
                    about.state = "updating"
                    statusTimer.restart()
                    break
                case ZDTypes.UPGRADE_FAILED:
                    about.statusLine = ""
                    about.state = "no_working"
                    about.showMessage(qsTr("Update error"))
                    break
                case ZDTypes.UPDATE_AVAILABLE:
                    about.statusLine = ""
                    about.state = "no_working"
                    break
                default:
                    about.state = "no_working"
                    if (about.newVersionFirmware !== "" && about.newVersionFirmware === data.currentVersion) {
                        about.showMessage(qsTr("Update success"))
                        about.statusLine = ""
                    }
                    if (is_production && download_manager.isNewerThan(data.currentVersion || "")) {
                        about.updateViaUSB = true
                        updateButton.enabled = true
                        about.statusLine = qsTr("Update Camera BSP to ") + download_manager.getAvailableString()
                    }
                }
            } else if (result === ZDTypes.FOTA_TIMEOUT_ERROR) {
                if (!about.eventMode) {
                    about.showMessage(qsTr("Please check internet connection"))
                    about.closeSettings()
                } else if (about.state === "no_working") {
                    about.showMessage(qsTr("Failed to connect to Zelvo"))
                    about.closeSettings()
                } else {
                    about.state = "updating"
                    about.statusLine = qsTr("Camera rebooting...")
                    statusTimer.restart()
                }
            } else {
                about.showMessage(data.message || "")
                about.statusLine = ""
                about.state = "no_working"
            }
        }
        function onUpgradeStarted(result, message) {
            main.screenIndicator.message = ""
            if (result === ZDTypes.FOTA_SUCCESS) {
                statusTimer.restart()
                about.state = "downloading"
                about.statusLine = qsTr("Downloading...")
            } else if (result === ZDTypes.FOTA_ERROR) {
                about.showMessage(message)
                main.screenIndicator.message = qsTr("Getting camera status...")
                fota_manager.getFotaStatus(about.idCamera)
            } else {
                about.showMessage(about.eventMode ? qsTr("Failed to connect to Zelvo")
                                                  : qsTr("Please check internet connection"))
                about.closeSettings()
            }
        }
    }

    Connections {
        target: search_manager
        function onCameraFound(camFound, data) {
            if (main.screenIndicator.message !== qsTr("Searching for camera..."))
                return
            main.screenIndicator.message = ""
            if (!camFound) {
                updateButton.enabled = true
                about.showMessage(qsTr("Your camera should be connected via USB"))
                return
            }
            about.adbId = data.adbId
            if (about.selectFileMode) {
                about.statusLine = qsTr("Unzipping...")
                about.state = "updating"
                var folder = download_manager.unzipFirmware(about.packagePath)
                if (folder === "") {
                    about.state = "no_working"
                    about.statusLine = ""
                    updateButton.enabled = true
                    about.showMessage(download_manager.lastError)
                    return
                }
                about.flash(folder)
            } else {
                download_manager.downloadFirmware()
                about.statusLine = qsTr("Downloading 0%...")
                about.state = "downloading"
            }
        }
    }

    Connections {
        target: download_manager
        enabled: about.updateViaUSB
        function onProcess(progress) { about.statusLine = qsTr("Downloading ") + progress + "%..." }
        function onDownloadError() {
            about.statusLine = ""
            about.state = "no_working"
            updateButton.enabled = true
            var why = download_manager.lastError
            about.showMessage(why !== "" ? qsTr("Download firmware error") + "\n" + why
                                         : qsTr("Download firmware error"))
        }
        function onLoadSuccess(path) { about.flash(path) }
    }

    Connections {
        target: firmware_updater
        enabled: about.updateViaUSB
        function onFinished() {
            about.statusLine = ""
            about.state = "no_working"
            download_manager.removeFirmware()
            about.closeSettings()
            main.mainStackView.next("qrc:/qml/FindCameraScreen.qml", { "dontSkanWiFi": true })
            about.showMessage(qsTr("Success! Please wait while your camera will reboot. Then, select it in the list to connect to WiFi network."))
        }
        function onUpdatingError(error) {
            about.statusLine = ""
            about.state = "no_working"
            updateButton.enabled = true
            download_manager.removeFirmware()
            about.showMessage(qsTr("Update error"))
        }
        function onCantWriteImage(imageName) {
            about.showMessage(qsTr("Unable to write image ") + imageName
                              + qsTr(". Make sure the camera is properly connected to computer with USB cable. Click «OK», to try again."),
                              function () { firmware_updater.continueWriteImage() })
        }
        function onWriteTakesLong(imageName) {
            about.statusLine = qsTr("Writing %1 takes longer than expected. Please keep the camera connected.").arg(imageName)
        }
    }

    FileDialog {
        id: fileDialog
        title: qsTr("Please choose a firmware")
        nameFilters: ["(*.zip)"]
        selectMultiple: false
        folder: shortcuts.home
        onAccepted: about.usePickedFile(fileUrl)
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: Theme.spacingExtraWide
        contentHeight: column.height
        clip: true
        Column {
            id: column
            width: parent.width
            spacing: Theme.spacingMedium
            Repeater {
                model: ListModel { id: infoModel }
                Row {
                    spacing: Theme.spacingMedium
                    Text {
                        width: 220
                        text: model.label
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: Theme.textNormal
                        font.family: latoBold.name
                    }
                    Text {
                        objectName: "infoValue"
                        text: model.value
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: Theme.textNormal
                        font.family: latoRegular.name
                    }
                }
            }
            Row {
                spacing: Theme.spacingMedium
                visible: about.licenseUrl !== ""
                Text {
                    width: 220
                    text: qsTr("License information:")
                    color: Theme.text
                    font.pixelSize: Theme.textNormal
                    font.family: latoBold.name
                }
                Text {
                    objectName: "licenseLink"
                    text: about.link(about.licenseUrl, qsTr("Link"))
                    textFormat: Text.StyledText
                    linkColor: Theme.link
                    font.pixelSize: Theme.textNormal
                    font.family: latoRegular.name
                    onLinkActivated: main.openLink(link)
                }
            }
            Row {
                spacing: Theme.spacingMedium
                height: 32
                ZDIndicator {
                    width: 24
                    height: 24
                    running: about.state !== "no_working"
                    visible: running
                }
                Text {
                    id: status
                    objectName: "statusLine"
                    width: column.width - 40
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: Theme.textNormal
                    font.family: latoMedium.name
                }
            }
            Text {
                objectName: "usbWarning"
                visible: about.updateViaUSB && about.state !== "no_working"
                width: column.width
                wrapMode: Text.WordWrap
                text: qsTr("Please don’t turn off the power of camera, don't unplug the USB cable!")
                color: Theme.accent
                font.pixelSize: Theme.textNormal
                font.family: latoBold.name
            }
            ZDButton {
                id: updateButton
                objectName: "updateButton"
                kind: "secondary"
                enabled: false
                textButton: about.updateViaUSB ? qsTr("Download and Update") : qsTr("Update")
                onClicked: about.startUpdate()
            }
            Column {
                visible: about.updateViaUSB
                width: column.width
                spacing: Theme.spacingMedium
                Text {
                    text: qsTr("or")
                    color: Theme.hintText
                    font.pixelSize: Theme.textNormal
                    font.family: latoRegular.name
                }
                Text {
                    objectName: "manualLinks"
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: about.urlsString
                    textFormat: Text.StyledText
                    linkColor: Theme.link
                    color: Theme.text
                    font.pixelSize: Theme.textNormal
                    font.family: latoRegular.name
                    onLinkActivated: main.openLink(link)
                }
                ZDButton {
                    id: selectButton
                    objectName: "selectButton"
                    kind: "secondary"
                    enabled: updateButton.enabled
                    textButton: qsTr("Select and Update")
                    onClicked: about.selectAndUpdate()
                }
            }
        }
    }
}
