import QtQuick 2.15
import CppImport 1.0
import "CloudText.js" as CloudText

// The header of the frame: tabs, back and close, the profile menu, the
// cloud-account button and the program-update pop-up. It also follows the
// cloud answers that belong to no single screen, among them the chain by
// which a camera that cannot be reached directly is played: P2P address,
// else router mapping with the local relay, else the restream server.
Rectangle {
    id: header
    height: 56
    color: Theme.background
    z: 5

    readonly property string screenName: main.basicScreen.currentScreenName
    readonly property bool playerOpen: main.loaderPlayerScreen.source != ""
    readonly property var tabsHiddenOn: ["LoginScreen", "CreateAccountScreen", "DemoListScreenPublic",
        "ResetPasswordScreen", "WiFiConnectionScreen", "WiFiPassInputScreen", "OtherWiFiScreen",
        "FindCameraScreen", "ExtCamStreamScreen"]
    readonly property bool tabsVisible: tabsHiddenOn.indexOf(screenName) < 0 && !playerOpen && !editor_app
    readonly property bool backVisible: (screenName === "DemoListScreenPublic" && !playerOpen)
        || ["CreateAccountScreen", "ResetPasswordScreen", "WiFiConnectionScreen", "WiFiPassInputScreen",
            "OtherWiFiScreen"].indexOf(screenName) >= 0
        || (screenName === "FindCameraScreen" && main.stackViewRoot.currentItem
            && !main.stackViewRoot.currentItem.dontSkanWiFi)
    property alias tabs: tabRow
    property alias profileMenu: profileMenu
    property alias updatePopup: updatePopup
    property alias newVersionDot: newVersionDot
    property QtObject mapperP2P: MapperP2P {}

    function selectTab(index) {
        for (var i = 0; i < tabRepeater.count; ++i)
            tabRepeater.itemAt(i).pressed = (i === index)
    }
    function tab(index) { return tabRepeater.itemAt(index) }
    function tabAction(index) {
        switch (index) {
        case 0: main.mainStackView.open("qrc:/qml/CameraListScreen.qml"); break
        case 1: main.mainStackView.open("qrc:/qml/Gallery/GalleryScreen.qml"); break
        case 2:
            main.mainStackView.open("qrc:/qml/DemoListScreen.qml", { objectName: "DemoListScreen" })
            main.screenIndicator.message = qsTr("Load demo list...")
            cloud_api_manager.callMethod(CloudApiManager.M_GET_PUBLIC_CAMERA_LIST, {})
            break
        case 3: main.mainStackView.open("qrc:/qml/HowToScreen.qml", { objectName: "HowToScreen" }); break
        case 4: main.mainStackView.open("qrc:/qml/AboutScreen.qml"); break
        }
    }
    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                                     { "message": CloudText.of(text) })
    }
    function cameraId() { return main.glitem1.cameraData ? main.glitem1.cameraData.id : undefined }
    function openPlayer(state, url) {
        main.glitem1.state = state
        main.glitem1.videoUrl = url
        main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
    }
    function askRestream() {
        cloud_api_manager.callMethod(CloudApiManager.M_GET_RESTREAM_SERVER, { "camID": cameraId() })
    }
    // The camera whose remote view waits for the router mapping (undefined:
    // none waits).
    property var mappingFor: undefined
    function mappingAnswered(mapped) {
        var id = mappingFor
        mappingFor = undefined
        if (id === undefined || id !== cameraId() || main.glitem1.state !== "Closed")
            return
        if (mapped && mapped.result) {
            main.glitem1.setInternalPort(Number(mapped.internal_port))
            // Besides public addresses (a camera behind a router of its own),
            // the relay takes the camera only from the address it is known by.
            main.glitem1.setCameraPeerAddress(mapped.camera_address || "")
            cloud_api_manager.callMethod(CloudApiManager.M_CONNECT_P2P,
                { "camID": id, "host": mapped.host, "port": mapped.external_port })
            main.screenIndicator.message = qsTr("Requesting video url...")
        } else {
            console.log("Trying start restream server...")
            askRestream()
        }
    }
    Connections {
        target: header.mapperP2P
        ignoreUnknownSignals: true
        function onExternalIpMapped(result) { header.mappingAnswered(result) }
    }
    // The store's key of the last offered version the user answered (Install,
    // Later or the close mark): that version is not offered again.
    readonly property string answeredVersionKey: "updateAnsweredVersion"
    function announceNewVersion() {
        var version = update_manager.getAvailableVersion()
        if (version !== "" && String(settings_manager.getValue(answeredVersionKey) || "") === version)
            return
        updatePopup.version = version
        updatePopup.visible = true
    }
    function answerUpdate() {
        settings_manager.setValue(answeredVersionKey, updatePopup.version)
        updatePopup.visible = false
    }
    function failed(data) { return data.result === CloudApiManager.M_ERROR || data.result === CloudApiManager.M_TIMEOUT_ERROR }

    // Answers that belong to no single screen.
    function route(name, data) {
        if (main.loaderSettingsScreen.source != "" || main.glitem1.state !== "Closed"
                || cloud_api_manager.eventAccepted)
            return
        var ok = data.result === CloudApiManager.M_SUCCESS
        if (name === CloudApiManager.M_GET_USER) {
            cloud_api_manager.eventAccepted = true
            console.log("M_GET_USER")
            if (ok) {
                main.screenIndicator.message = ""
                main.loaderSettingsScreen.setSource("qrc:/qml/CloudRecordingScreen.qml", {
                    "payment": data.payment, "trial": data.trial, "subscription": data.subscription,
                    "cameras": data.cameras, "bonus_hours": data.bonus_hours, "onHeader": true })
            } else if (failed(data)) {
                main.screenIndicator.message = ""
                showMessage(CloudText.message(data.message))
            }
            return
        }
        var chain = [CloudApiManager.M_GET_P2P_URL, CloudApiManager.M_CONNECT_P2P,
                     CloudApiManager.M_GET_RESTREAM_SERVER, CloudApiManager.M_UNLINK_SHARED_CAMERA,
                     CloudApiManager.M_GET_CAMERA_LIST]
        if (chain.indexOf(name) < 0 || screenName !== "CameraListScreen")
            return
        cloud_api_manager.eventAccepted = true
        if (name === CloudApiManager.M_GET_P2P_URL) {
            var p2pUrl = CloudText.of(data.p2p_url)
            // A success without an address leaves nothing to play: the
            // road goes on as after a failure.
            if (ok && p2pUrl !== "") {
                main.screenIndicator.message = ""
                console.log("p2p url recieved: " + lib360utils.maskedAddress(p2pUrl) + ", play video")
                openPlayer("CameraP2P", p2pUrl)
            } else if (ok || failed(data)) {
                console.log("Can't get p2p url, message: " + data.message)
                console.log("Trying get external IP...")
                // The router is asked off the GUI thread; its answer
                // continues the chain (mappingAnswered).
                main.screenIndicator.message = qsTr("Requesting video url...")
                mappingFor = cameraId()
                var cam = main.glitem1.cameraData
                mapperP2P.mapExternalIp(cam && cam.camIp ? String(cam.camIp) : "")
            }
        } else if (name === CloudApiManager.M_CONNECT_P2P) {
            if (ok) {
                main.glitem1.connectToLocalHost()
                main.screenIndicator.message = ""
                openPlayer("CameraP2P", "tcp://127.0.0.1:8888")
            } else if (failed(data)) {
                main.screenIndicator.message = qsTr("Starting restream server...")
                console.log("Can't start revers stream. message: " + data.message)
                console.log("Trying start restream server...")
                askRestream()
            }
        } else if (name === CloudApiManager.M_GET_RESTREAM_SERVER) {
            if (ok) {
                main.screenIndicator.message = ""
                console.log("Restream url recieved: " + lib360utils.maskedAddress(data.restream_url))
                openPlayer("ReStream", data.restream_url)
            } else if (failed(data)) {
                main.screenIndicator.message = ""
                console.log("Can't get restream server, message: " + data.message)
                showMessage(qsTr("Failed to connect to Zelvo"))
            }
        } else if (name === CloudApiManager.M_UNLINK_SHARED_CAMERA) {
            if (ok) {
                cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST)
            } else if (failed(data)) {
                main.screenIndicator.message = ""
                showMessage(CloudText.message(data.message))
            }
        } else if (name === CloudApiManager.M_GET_CAMERA_LIST) {
            if (ok) {
                main.screenIndicator.message = ""
                zd_profile_manager.saveCurrentProfile()
                main.updateCameraList()
            } else if (failed(data)) {
                main.screenIndicator.message = ""
                showMessage(CloudText.message(data.message))
            }
        }
    }

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) { header.route(name, data) }
    }
    Connections {
        target: main
        function onNewVersionAvaible() { header.announceNewVersion() }
    }

    Rectangle { anchors.bottom: parent.bottom; anchors.bottomMargin: 1; width: parent.width; height: 1; color: Theme.separator }
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.white }

    Row {
        id: tabRow
        visible: header.tabsVisible && !header.backVisible
        height: parent.height
        Repeater {
            id: tabRepeater
            model: [QT_TR_NOOP("My Zelvo"), QT_TR_NOOP("My Gallery"), QT_TR_NOOP("Demos"), QT_TR_NOOP("How to?"), QT_TR_NOOP("About")]
            delegate: Rectangle {
                id: tabItem
                property bool pressed: index === 0
                objectName: "tab_" + modelData
                width: 113
                height: 56
                color: pressed ? Theme.accent : tabArea.pressed ? Theme.accentPressed : tabArea.containsMouse ? Theme.accentHovered : "transparent"
                function click() {
                    if (pressed)
                        return
                    header.selectTab(index)
                    header.tabAction(index)
                }
                Text {
                    anchors.centerIn: parent
                    text: qsTr(modelData)
                    color: tabItem.pressed || tabArea.pressed || tabArea.containsMouse ? Theme.white : Theme.strongText
                    font.pixelSize: Theme.textNormal
                    font.family: latoRegular.name
                }
                MouseArea {
                    id: tabArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: tabItem.click()
                }
            }
        }
    }

    IconButton {
        id: backButton
        objectName: "backButton"
        glyph: "\u2039"
        width: 60
        height: 56
        visible: header.backVisible
        enabled: main.backButtonEnabled
        opacity: enabled ? 1 : 0.4
        onClicked: {
            if (["DemoListScreenPublic", "CreateAccountScreen", "ResetPasswordScreen"].indexOf(header.screenName) >= 0)
                main.mainStackView.back("qrc:/qml/LoginScreen.qml")
            main.backClicked()
        }
        Separator { anchors.right: parent.right }
    }

    Text {
        anchors.centerIn: parent
        width: parent.width - 150
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        // The player goes before the window when the program quits.
        text: main.glitem1 && main.glitem1.state !== "Closed" && main.glitem1.state !== "Encoding"
              ? main.glitem1.currentVideoName : ""
        textFormat: Text.PlainText
        font.pixelSize: Theme.textNormal
        font.family: latoRegular.name
        color: Theme.strongText
    }

    IconButton {
        id: cloudButton
        objectName: "cloudButton"
        glyph: "\u2601"
        tip: qsTr("Cloud recording")
        anchors.right: profileSeparator.left
        anchors.rightMargin: Theme.spacingWide
        anchors.verticalCenter: parent.verticalCenter
        visible: profileButton.visible
        onClicked: {
            main.screenIndicator.message = qsTr("Getting user data...")
            cloud_api_manager.callMethod(CloudApiManager.M_GET_USER, {})
        }
    }

    Separator {
        id: profileSeparator
        anchors.right: profileButton.left
        anchors.rightMargin: Theme.spacingEdge
        visible: profileButton.visible
    }

    IconButton {
        id: profileButton
        objectName: "profileButton"
        glyph: "\u263A"
        tip: qsTr("Account")
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingEdge
        anchors.verticalCenter: parent.verticalCenter
        visible: header.tabsVisible
        onVisibleChanged: if (visible) newVersionDot.visible = update_manager.hasNewVersion()
        Component.onCompleted: if (visible) newVersionDot.visible = update_manager.hasNewVersion()
        onClicked: profileMenu.visible = !profileMenu.visible
        Rectangle {
            id: newVersionDot
            width: 12; height: 12; radius: 6
            color: Theme.done
            visible: false
            x: parent.width / 2 + 3
            y: parent.height / 2 - 3 - height
        }
    }

    IconButton {
        id: settingsButton
        glyph: "\u2699"
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingEdge
        anchors.verticalCenter: parent.verticalCenter
        visible: !!editor_app && !header.playerOpen
        onClicked: main.loaderSettingsScreen.source = "qrc:/qml/SettingsAccountScreen.qml"
    }

    IconButton {
        id: shareButton
        glyph: "\u21AA"
        anchors.right: closeButton.left
        anchors.rightMargin: Theme.spacingEdge
        anchors.verticalCenter: parent.verticalCenter
        visible: !!main.glitem1 && main.glitem1.isYoutubeStreaming
        onClicked: main.messageShower.setSource("qrc:/qml/ShareVideo/YoutubeLiveStreamLink.qml",
                                                { "urlYoutubeStream": live_stream_manager.getUrlCurrentStream() })
    }

    IconButton {
        id: closeButton
        objectName: "closeButton"
        glyph: "\u00D7"
        width: 60
        height: 56
        anchors.right: parent.right
        visible: header.playerOpen
        onClicked: main.backClicked()
        Separator { anchors.left: parent.left }
    }

    // Closes the menu and the pop-up on a click anywhere else. It lies in
    // the frame under the header (z 5), so the menu's and the pop-up's own
    // rows, children of the header, take their clicks first.
    MouseArea {
        parent: main.basicScreen
        anchors.fill: parent
        z: 4
        enabled: profileMenu.visible || updatePopup.visible
        onClicked: { profileMenu.visible = false; updatePopup.visible = false }
    }

    Rectangle {
        id: profileMenu
        objectName: "profileMenu"
        visible: false
        z: 21
        width: 160
        height: 84
        radius: 4
        color: Theme.white
        border.color: Theme.menuBorder
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingSmall
        y: parent.height - 6
        function settings() {
            main.loaderSettingsScreen.source = "qrc:/qml/SettingsAccountScreen.qml"
            visible = false
        }
        function logOut() {
            // A call of the signed-out account still running would make the
            // client drop the next user's sign-in calls.
            cloud_api_manager.cancelMethod()
            zd_profile_manager.rememberCloudLoginAndPassword("", "")
            zd_profile_manager.logout()
            social_network_manager.endSession()
            main.mainStackView.back("qrc:/qml/LoginScreen.qml")
            visible = false
        }
        Column {
            anchors.fill: parent
            anchors.topMargin: Theme.spacingHairline
            Repeater {
                model: [{ "text": QT_TR_NOOP("Settings"), "glyph": "\u2699" }, { "text": QT_TR_NOOP("LogOut"), "glyph": "\u21E5" }]
                delegate: Item {
                    width: profileMenu.width
                    height: 40
                    Text {
                        anchors.left: parent.left; anchors.leftMargin: Theme.spacingLarge
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr(modelData.text)
                        color: Theme.secondaryText
                        font.pixelSize: Theme.textBody
                        font.family: latoRegular.name
                    }
                    Text {
                        anchors.right: parent.right; anchors.rightMargin: Theme.spacingLarge
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.glyph
                        color: rowArea.pressed ? Theme.accent : rowArea.containsMouse ? Theme.accentHovered : Theme.secondaryText
                        font.pixelSize: Theme.textNormal
                    }
                    MouseArea {
                        id: rowArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: index === 0 ? profileMenu.settings() : profileMenu.logOut()
                    }
                }
            }
        }
        Rectangle { x: 2; width: parent.width - 4; height: 1; color: Theme.separator; anchors.bottom: parent.bottom; anchors.bottomMargin: Theme.spacingHuge }
    }

    Rectangle {
        id: updatePopup
        objectName: "updatePopup"
        property string version: ""
        visible: false
        z: 22
        width: 316
        height: 208
        radius: 4
        anchors.right: parent.right
        anchors.rightMargin: 15
        y: 5
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.white }
            GradientStop { position: 1; color: Theme.separator }
        }
        MouseArea { anchors.fill: parent }
        Text {
            id: updateTitle
            x: 19; y: 14
            text: qsTr("Software Update")
            font.pixelSize: Theme.textBody
            font.family: latoBold.name
            color: Theme.black
        }
        IconButton {
            objectName: "updateCloseButton"
            glyph: "\u00D7"
            tip: qsTr("Close")
            anchors.right: parent.right; anchors.rightMargin: 19
            anchors.verticalCenter: updateTitle.verticalCenter
            onClicked: header.answerUpdate()
        }
        Rectangle { id: updateDivider; anchors.horizontalCenter: parent.horizontalCenter; width: 284; height: 2; color: Theme.dialogRule; anchors.top: updateTitle.bottom; anchors.topMargin: Theme.spacingSmall }
        Text {
            id: updateText
            width: 282
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: updateDivider.bottom; anchors.topMargin: Theme.spacingMedium
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Available the new version of the software. Want to install it now?")
            font.pixelSize: Theme.textEmphasis
            font.family: latoMedium.name
            color: Theme.dialogText
        }
        Text {
            id: versionText
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: updateText.bottom; anchors.topMargin: Theme.spacingNormal
            textFormat: Text.StyledText
            text: qsTr("Version: <b>%1</b>").arg(updatePopup.version)
            font.pixelSize: Theme.textNormal
            font.family: latoMedium.name
        }
        ZDButton {
            objectName: "updateInstallButton"
            width: 129; height: 41
            anchors.left: parent.left; anchors.leftMargin: Theme.spacingEdge
            anchors.top: versionText.bottom; anchors.topMargin: 19
            textButton: qsTr("Install")
            onClicked: { header.answerUpdate(); main.startUpdate() }
        }
        ZDButton {
            objectName: "updateLaterButton"
            kind: "secondary"
            width: 129; height: 41
            anchors.right: parent.right; anchors.rightMargin: Theme.spacingEdge
            anchors.top: versionText.bottom; anchors.topMargin: 19
            textButton: qsTr("Later")
            onClicked: header.answerUpdate()
        }
    }
}
