import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// "My Zelvo": the user's own cameras and, under their own header, the
// cameras other people share with him. A click on a camera plays it: the
// cloud recording of a camera away from home, the live stream of one at
// home (directly on the LAN, else through the frame's cloud fallback). The
// lists are the registry's; they are read again whenever it or the frame
// says they changed.
Rectangle {
    id: cameraListScreen
    objectName: "CameraListScreen"
    color: Theme.background
    focus: true

    property var camList: []
    property var sharedCamList: []
    property int widthColumn: Math.max(1, Math.floor(width / cellWidth))
    // Opened by a camera found on USB, closed again by the first finished
    // adb chain after it: a chain started elsewhere opens no player.
    property bool ignoreAdbSignals: true
    // A USB search of this screen waits for its answer.
    property bool usbSearchPending: false
    // The whole USB connection (search, then port forward) is given up
    // after this long: a search or an adb chain that never ends must not
    // leave the window under the busy notice.
    property int usbBoundMs: 30000

    readonly property int cellWidth: 291
    readonly property int cellHeight: 272
    readonly property var player: main.glitem1
    readonly property bool playerLoaded: main.loaderPlayerScreen.source != ""
    readonly property bool settingsLoaded: main.loaderSettingsScreen.source != ""
    // A screen opened over this one keeps it alive beneath: only the top
    // screen follows the services.
    readonly property bool onTop: QQC.StackView.view ? QQC.StackView.index === QQC.StackView.view.depth - 1 : true
    // One own camera alone gets one big tile with the add button under it.
    readonly property bool oneBigCamera: camList.length === 1 && sharedCamList.length === 0
    // One own entry beside shared cameras is the add entry: a low row.
    readonly property bool addRowOnly: camList.length === 1 && sharedCamList.length > 0

    property alias ownGrid: ownGrid
    property alias sharedGrid: sharedGrid
    property alias sharedHeader: sharedHeader
    property alias addZelvoButton: addZelvoButton
    property alias bigAddButton: bigAddButton
    property alias zelvoImage: zelvoImage
    property alias tileMenu: tileMenu
    property alias flickable: flickable

    signal itemClicked()

    function readLists() {
        var own = zd_profile_manager.getCameraList()
        var shared = zd_profile_manager.getSharedCameraList()
        // Every poll reports: an unchanged list keeps its tiles (and their
        // pictures and an open menu) as they are.
        var changed = false
        if (JSON.stringify(own) !== JSON.stringify(camList)) {
            camList = own
            changed = true
        }
        if (JSON.stringify(shared) !== JSON.stringify(sharedCamList)) {
            sharedCamList = shared
            changed = true
        }
        // The tiles were made anew: a menu would point at another camera.
        if (changed)
            closeMenu()
        state = camList.length === 0 && sharedCamList.length === 0 ? "showAddZelvo" : "hasOwnCameras"
    }

    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                                     { "message": CloudText.of(text) })
    }

    function loadPlayer() {
        main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
    }

    // What the player's settings menu needs of a camera.
    function settingsDataOf(cam) {
        return {
            "idCamera": cam.id,
            "phoneId": cam.phoneId,
            "zelvo_microphone": cam.zelvo_microphone,
            "event": cam.mode !== ZDTypes.SECURITY,
            "isAvailable": cam.available
        }
    }

    function openCamera(cam) {
        // Every click that opens a camera leaves a line: a report of a click
        // that seemed to do nothing can then tell a lost click from a slow
        // camera.
        console.log("[CameraList]: opening camera " + cam.id)
        itemClicked()
        player.sound_is_active = cam.sound_is_active === true
        player.settingsData = settingsDataOf(cam)
        player.sharedData = {
            "is_shared": cam.is_shared,
            "record_video": cam.record_video,
            "two_way_talk": cam.two_way_talk,
            "yt_streaming": cam.yt_streaming
        }
        player.setCameraName(CloudText.of(cam.phoneId))
        if (cam.mode === ZDTypes.SECURITY) {
            player.cameraData = { "id": cam.id }
            player.state = "CameraSecurity"
            player.videoUrl = CloudText.of(cam.video_url)
            player.currentVideoName = CloudText.of(cam.title)
            loadPlayer()
        } else {
            player.cameraData = {
                "camIp": cam.camIp,
                "blePassword": cam.blePassword,
                "networkName": cam.networkName,
                "id": cam.id
            }
            player.currentVideoName = CloudText.of(cam.title)
            requestLiveStream()
        }
    }

    // Asks the player's camera for its live stream; the answer (below)
    // plays it or hands the camera to the frame's cloud fallback. The
    // player's retry of a camera given up comes here too: a camera that
    // came back may stream from another address.
    function requestLiveStream() {
        // Shown first: the answer that clears it may come at once.
        main.screenIndicator.message = qsTr("Requesting video url...")
        cam_manager.callMethod(CamAlg.M_START_LIVE_STREAM, player.cameraData)
    }

    function connectUsb(cam) {
        if (cam.mode === ZDTypes.SECURITY) {
            showMessage(qsTr("Your camera must be in Home mode"))
            return
        }
        player.settingsData = settingsDataOf(cam)
        player.phoneId = CloudText.of(cam.phoneId)
        player.currentVideoName = CloudText.of(cam.title)
        main.screenIndicator.message = qsTr("Searching for camera...")
        usbSearchPending = true
        usbBound.restart()
        search_manager.getDevices(CloudText.of(cam.phoneId))
    }

    function openSettings(cam, aboutFirst) {
        var properties = {
            "idCamera": cam.id,
            "phoneId": CloudText.of(cam.phoneId),
            "event": cam.mode !== ZDTypes.SECURITY,
            "isAvailable": cam.available === true
        }
        if (aboutFirst)
            properties.loadAboutScreen = true
        main.loaderSettingsScreen.setSource("qrc:/qml/SettingsCameraScreen.qml", properties)
    }

    function removeShared(cam) {
        var id = cam.id
        main.areYouSureScreen.textMessage = qsTr("Are you sure you want to delete shared camera?")
        main.areYouSureScreen.removeFunction = function () {
            if (main.loaderSettingsScreen.source != "" || main.loaderPlayerScreen.source != "")
                return
            cloud_api_manager.callMethod(CloudApiManager.M_UNLINK_SHARED_CAMERA, { "camID": id })
            main.screenIndicator.message = qsTr("Removing shared camera...")
        }
        main.areYouSureScreen.visible = true
    }

    function addZelvo() {
        main.mainStackView.next("qrc:/qml/FindCameraScreen.qml")
    }

    // The tile menu at a tile's menu button.
    function openMenu(tile) {
        var cam = tile.camera
        tileMenu.camera = cam
        tileMenu.currentModel = tile.shared ? sharedMenuModel : ownMenuModel
        var at = tile.menuButton.mapToItem(cameraListScreen, 0, tile.menuButton.height)
        tileMenu.x = Math.max(0, Math.min(at.x, width - tileMenu.width))
        tileMenu.y = Math.max(0, Math.min(at.y, height - tileMenu.height))
        tileMenu.visible = true
    }

    // The menu stays where it opened: once its tile moves away (scrolled,
    // laid out anew) it would sit over another camera, so it closes.
    function closeMenu() {
        tileMenu.visible = false
    }

    function menuChosen(name) {
        var cam = tileMenu.camera
        tileMenu.visible = false
        if (!cam)
            return
        if (name === "share")
            main.loaderSettingsScreen.setSource("qrc:/qml/ShareCameraUsers.qml",
                                                { "urlPreview": CloudText.of(cam.thumb_url), "idCameras": cam.id })
        else if (name === "usb")
            connectUsb(cam)
        else if (name === "settings")
            openSettings(cam, false)
        else if (name === "remove")
            removeShared(cam)
    }

    onItemClicked: closeMenu()
    onWidthChanged: closeMenu()
    onHeightChanged: closeMenu()

    Component.onCompleted: {
        readLists()
        if (update_manager.hasNewVersion())
            main.newVersionAvaible()
    }

    Keys.onPressed: {
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return
        event.accepted = true
        // Closed the box's own way, so a follow-up it carries still runs.
        if (main.message && main.messageShower.item && main.messageShower.item.close)
            main.messageShower.item.close()
        else if (main.message)
            main.messageShower.source = ""
        // The busy notice and the confirmation dialog take the mouse, not
        // the keys: leaving now would strand the notice of a request (or the
        // dialog that sends one) whose answer no screen then takes.
        else if (main.screenIndicator.message === "" && !main.areYouSureScreen.visible)
            addZelvo()
    }

    Connections {
        target: main
        function onUpdateCameraList() { cameraListScreen.readLists() }
    }
    Connections {
        target: zd_profile_manager
        function onCameraListUpdated() { cameraListScreen.readLists() }
    }

    // The live-stream answer of the camera opened here: played at once, or
    // handed to the frame's cloud fallback. An answer after the player was
    // opened by something else, or already taken, is left alone.
    Connections {
        target: cam_manager
        enabled: cameraListScreen.onTop
        function onMethodAnswered(name, data) {
            // A settings screen over the list asks the camera itself.
            if (cameraListScreen.playerLoaded || cameraListScreen.settingsLoaded
                    || cameraListScreen.player.state !== "Closed" || cam_manager.eventAccepted)
                return
            cam_manager.eventAccepted = true
            if (name !== CamAlg.M_START_LIVE_STREAM)
                return
            var result = data ? data.result : undefined
            if (result === CamAlg.M_SUCCESS) {
                main.screenIndicator.message = ""
                cameraListScreen.player.state = "CameraEvent"
                cameraListScreen.player.videoUrl = CloudText.of(data.url)
                cameraListScreen.loadPlayer()
            } else if (result === CamAlg.M_NO_RESPONSE || result === CamAlg.M_ERROR) {
                var id = cameraListScreen.player.cameraData ? cameraListScreen.player.cameraData.id : undefined
                console.log("Can't connect to Zelvo via tcp, try get p2p url. Cam id: " + id)
                cloud_api_manager.callMethod(CloudApiManager.M_GET_P2P_URL, { "camID": id })
            }
        }
    }

    Connections {
        target: search_manager
        enabled: cameraListScreen.onTop
        function onCameraFound(camFound, data) {
            if (!cameraListScreen.usbSearchPending || cameraListScreen.player.state !== "Closed"
                    || cameraListScreen.settingsLoaded)
                return
            cameraListScreen.usbSearchPending = false
            if (!camFound || !data) {
                usbBound.stop()
                main.screenIndicator.message = ""
                cameraListScreen.showMessage(qsTr("Your camera should be connected via USB"))
                return
            }
            console.log("onDevicesGot")
            cameraListScreen.ignoreAdbSignals = false
            adb_manager.getCommandAdb(AdbManager.ADB_FORWARD_2000, data.adbId)
        }
    }

    Connections {
        target: adb_manager
        enabled: cameraListScreen.onTop
        function onFinishedAdbSignal() {
            if (cameraListScreen.player.state !== "Closed" || cameraListScreen.settingsLoaded
                    || cameraListScreen.ignoreAdbSignals)
                return
            cameraListScreen.ignoreAdbSignals = true
            usbBound.stop()
            console.log("onFinishedAdbSignal")
            main.screenIndicator.message = ""
            cameraListScreen.player.state = "CameraUSB"
            cameraListScreen.loadPlayer()
        }
    }

    Timer {
        id: usbBound
        interval: cameraListScreen.usbBoundMs
        onTriggered: {
            if (!cameraListScreen.usbSearchPending && cameraListScreen.ignoreAdbSignals)
                return
            console.log("USB connection given up")
            cameraListScreen.usbSearchPending = false
            cameraListScreen.ignoreAdbSignals = true
            if (cameraListScreen.player.state !== "Closed" || cameraListScreen.settingsLoaded)
                return
            main.screenIndicator.message = ""
            cameraListScreen.showMessage(qsTr("Your camera should be connected via USB"))
        }
    }

    ListModel {
        id: ownMenuModel
        ListElement { name: "share"; buttonText: QT_TRANSLATE_NOOP("SettingsCameraMenu", "Share Camera") }
        ListElement { name: "usb"; buttonText: QT_TRANSLATE_NOOP("SettingsCameraMenu", "Connect via USB") }
        ListElement { name: "settings"; buttonText: QT_TRANSLATE_NOOP("SettingsCameraMenu", "Camera settings") }
    }
    ListModel {
        id: sharedMenuModel
        ListElement { name: "remove"; buttonText: QT_TRANSLATE_NOOP("SettingsCameraMenu", "Remove") }
    }

    // Any click on the screen outside a tile.
    MouseArea {
        anchors.fill: parent
        onClicked: cameraListScreen.itemClicked()
    }

    states: [
        State { name: "showAddZelvo" },
        State { name: "hasOwnCameras" }
    ]

    // No camera at all: only the way to add one.
    Item {
        id: emptyView
        anchors.fill: parent
        visible: cameraListScreen.state === "showAddZelvo"
        ZDButton {
            id: addZelvoButton
            objectName: "addZelvoButton"
            width: 141
            height: 41
            anchors.horizontalCenter: parent.horizontalCenter
            y: 50
            textButton: qsTr("Add Zelvo")
            onClicked: { cameraListScreen.itemClicked(); cameraListScreen.addZelvo() }
        }
        // The product: a camera body with its two lenses.
        Item {
            id: zelvoImage
            objectName: "zelvoImage"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: addZelvoButton.bottom
            anchors.topMargin: 50
            width: 220
            height: 220
            Rectangle {
                anchors.centerIn: parent
                width: 110
                height: 200
                radius: 55
                color: Theme.cameraBody
                Column {
                    anchors.centerIn: parent
                    spacing: 30
                    Repeater {
                        model: 2
                        Rectangle {
                            width: 60; height: 60; radius: 30
                            color: Theme.cameraLens
                            border.color: Theme.cameraLensRim
                            border.width: 4
                            Rectangle { anchors.centerIn: parent; width: 22; height: 22; radius: 11; color: Theme.info; opacity: 0.6 }
                        }
                    }
                }
            }
        }
    }

    Flickable {
        id: flickable
        anchors.fill: parent
        visible: cameraListScreen.state === "hasOwnCameras"
        clip: true
        contentWidth: width
        contentHeight: content.height
        // Scrolls only when there is more than fits.
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: cameraListScreen.closeMenu()

        Column {
            id: content
            width: flickable.width
            topPadding: Theme.spacingWide
            bottomPadding: Theme.spacingWide

            GridView {
                id: ownGrid
                objectName: "ownGrid"
                interactive: false
                anchors.horizontalCenter: parent.horizontalCenter
                cellWidth: cameraListScreen.oneBigCamera ? 420 : cameraListScreen.cellWidth
                cellHeight: cameraListScreen.oneBigCamera ? 380 : cameraListScreen.addRowOnly ? 150 : cameraListScreen.cellHeight
                width: cameraListScreen.oneBigCamera ? 420 : cameraListScreen.widthColumn * cameraListScreen.cellWidth
                height: Math.ceil(count / Math.max(1, Math.floor(width / cellWidth))) * cellHeight
                model: cameraListScreen.camList
                delegate: Item {
                    width: ownGrid.cellWidth
                    height: ownGrid.cellHeight
                    CameraTile {
                        id: ownTile
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.verticalCenter: parent.verticalCenter
                        // The low row holds only the add button: centred in it.
                        anchors.verticalCenterOffset: cameraListScreen.addRowOnly ? (height - thumbHeight) / 2 : 0
                        camera: modelData
                        shared: false
                        big: cameraListScreen.oneBigCamera
                        onOpened: cameraListScreen.openCamera(camera)
                        onMenuClicked: { cameraListScreen.itemClicked(); cameraListScreen.openMenu(ownTile) }
                        onFotaClicked: { cameraListScreen.itemClicked(); cameraListScreen.openSettings(camera, true) }
                        onAddClicked: { cameraListScreen.itemClicked(); cameraListScreen.addZelvo() }
                    }
                }
            }

            // Under the one big tile.
            Item {
                width: parent.width
                height: 50 + bigAddButton.height
                visible: cameraListScreen.oneBigCamera
                ZDButton {
                    id: bigAddButton
                    objectName: "bigAddButton"
                    width: 141
                    height: 41
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    textButton: qsTr("Add Zelvo")
                    onClicked: { cameraListScreen.itemClicked(); cameraListScreen.addZelvo() }
                }
            }

            Item {
                id: sharedHeader
                objectName: "sharedHeader"
                width: sharedGrid.width
                height: visible ? 44 : 0
                anchors.horizontalCenter: parent.horizontalCenter
                visible: cameraListScreen.sharedCamList.length > 0
                Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Theme.listRule }
                Text {
                    anchors.centerIn: parent
                    text: qsTr("Shared Cameras")
                    color: Theme.secondaryText
                    font.pixelSize: Theme.textNormal
                    font.family: latoRegular.name
                }
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.listRule }
            }

            GridView {
                id: sharedGrid
                objectName: "sharedGrid"
                interactive: false
                anchors.horizontalCenter: parent.horizontalCenter
                cellWidth: cameraListScreen.cellWidth
                cellHeight: cameraListScreen.cellHeight
                width: cameraListScreen.widthColumn * cellWidth
                height: Math.ceil(count / cameraListScreen.widthColumn) * cellHeight
                visible: count > 0
                model: cameraListScreen.sharedCamList
                delegate: Item {
                    width: sharedGrid.cellWidth
                    height: sharedGrid.cellHeight
                    CameraTile {
                        id: sharedTile
                        anchors.centerIn: parent
                        camera: modelData
                        shared: true
                        onOpened: cameraListScreen.openCamera(camera)
                        onMenuClicked: { cameraListScreen.itemClicked(); cameraListScreen.openMenu(sharedTile) }
                    }
                }
            }
        }
    }

    ScrollBarFlickable {
        my_flickable: flickable
        visible: flickable.visible && flickable.contentHeight > flickable.height
    }

    // A click outside the open menu closes it.
    MouseArea {
        anchors.fill: parent
        visible: tileMenu.visible
        z: 9
        onClicked: cameraListScreen.itemClicked()
    }

    SettingsCameraMenu {
        id: tileMenu
        objectName: "tileMenu"
        property var camera: null
        visible: false
        z: 10
        onButtonClicked: cameraListScreen.menuChosen(name)
    }
}
