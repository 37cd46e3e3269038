import QtQuick 2.15
import QtQuick.Window 2.15
import "ui"
import "player"
import "SettingsItems"

// The content of the one window: the frame with the screen stack, the one
// player item and the overlay loaders every screen opens its pages through.
Item {
    id: main
    visible: true

    property int minHeight: Screen.desktopAvailableHeight * 0.8
    property int margin: minHeight * 0.015
    property int headerTextSize: minHeight * 0.04
    property int normalTextSize: headerTextSize * 0.6
    property color mainTextColor: Theme.text
    property color orangeColor: Theme.accent
    property color blueColor: Theme.link

    property alias mainStackView: rootScreen.stackViewFunctions
    property alias stackViewRoot: rootScreen.stackView
    property alias basicScreen: rootScreen
    property alias glitem1: glitem1
    property alias loaderPlayerScreen: loaderPlayerScreen
    property alias loaderSettingsScreen: loaderSettingsScreen
    property alias loaderUpdate: loaderUpdate
    property alias youtubeStreamingLoader: youtubeStreamingLoader
    property alias messageShower: messageShower
    property alias screenIndicator: screenIndicator
    property alias areYouSureScreen: areYouSureScreen

    property var currState: 0
    property bool message: false
    property string currentPassword: ""
    property string camId: ""
    property bool backButtonEnabled: true
    property bool pinch1: false
    property bool pinch2: false
    property real touchX: 0.0
    property real touchY: 0.0
    property bool ctrlPressed: false
    property real touch1PrevX: -1
    property real touch1PrevY: -1
    property bool cameraListScreenActive: rootScreen.currentScreenName === "CameraListScreen"
                                          && loaderPlayerScreen.source == ""
                                          && loaderSettingsScreen.source == ""

    signal updateCameraList()
    signal backClicked()
    signal deleteClicked()
    signal newVersionAvaible()
    signal startUpdate()
    signal startLiveStream()
    signal startRTMPStream()

    Component.onCompleted: {
        width = 1200
        height = 700
        if (!editor_app)
            mainStackView.next("qrc:/qml/LoginScreen.qml")
        else
            mainStackView.next("qrc:/qml/Gallery/GalleryScreen.qml")
    }

    // Camera-list polling and preview fetching run only while the camera
    // list is the visible page.
    onCameraListScreenActiveChanged: {
        console.log("onCameraListScreenActiveChanged " + cameraListScreenActive)
        if (cameraListScreenActive && !zd_profile_manager.updatePreviewIsStarted())
            zd_profile_manager.startUpdatePreview()
        else if (!cameraListScreenActive && zd_profile_manager.updatePreviewIsStarted())
            zd_profile_manager.stopUpdatePreview()
    }

    onStartUpdate: loaderUpdate.source = "qrc:/qml/DownloadUpdateScreen.qml"

    // Opens an address in the desktop's program for it. When no program
    // takes it, the user is told so and given the address to copy.
    function openLink(url) {
        var address = url === undefined || url === null ? "" : String(url)
        if (address !== "" && lib360utils.tryOpenUrl(address))
            return true
        messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message":
            qsTr("The link could not be opened: no program on this computer took it.") + "\n" + address })
        return false
    }

    // The shell's keys while a player page is loaded. They come from the
    // page's loader, or up through the player from a control of it that took
    // the keyboard (a time line that was dragged): with that control
    // focused, Escape would otherwise never reach the loader.
    function playerKeyReleased(event) {
        if (loaderPlayerScreen.source == "")
            return
        if (event.key === Qt.Key_Escape) {
            if (full_screen_manager.isFullScreen())
                glitem1.doubleClick()
            else
                main.backClicked()
            event.accepted = true
        } else if (event.key === Qt.Key_Delete) {
            main.deleteClicked()
            event.accepted = true
        }
    }

    Connections {
        target: cam_manager
        function onCamManagerStateChanged(camManagerState) { main.currState = camManagerState }
    }

    BasicScreen {
        id: rootScreen
        anchors.fill: parent
    }

    GLItem {
        id: glitem1
        Keys.onReleased: main.playerKeyReleased(event)
    }

    Loader {
        id: loaderPlayerScreen
        objectName: "loaderPlayerScreen"
        anchors.fill: parent
        anchors.topMargin: Theme.headerHeight
        anchors.bottomMargin: Theme.footerHeight
        visible: source != ""
        onSourceChanged: source != "" ? forceActiveFocus() : rootScreen.stackView.forceActiveFocus()
        Keys.onReleased: main.playerKeyReleased(event)
    }

    Loader {
        id: loaderSettingsScreen
        objectName: "loaderSettingsScreen"
        anchors.fill: parent
        anchors.bottomMargin: Theme.footerHeight
        clip: true
        visible: source != ""
        onSourceChanged: source != "" ? forceActiveFocus() : rootScreen.stackView.forceActiveFocus()
    }

    Rectangle {
        id: streamingBackdrop
        anchors.fill: parent
        color: Theme.black
        opacity: 0.4
        visible: youtubeStreamingLoader.source != ""
        enabled: visible
        MouseArea {
            anchors.fill: parent
            onClicked: youtubeStreamingLoader.source = ""
        }
    }

    Rectangle {
        // Drawn shadow of the streaming dialog.
        x: youtubeStreamingLoader.x - 8
        y: youtubeStreamingLoader.y - 5
        width: youtubeStreamingLoader.width + 16
        height: youtubeStreamingLoader.height + 13
        radius: 6
        color: Theme.popupHalo
        visible: streamingBackdrop.visible
    }

    Loader {
        id: youtubeStreamingLoader
        width: 619
        height: 635
        anchors.centerIn: parent
    }

    Loader {
        id: loaderUpdate
        anchors.fill: parent
        visible: source != ""
    }

    ZDScreenIndicator {
        id: screenIndicator
        enabled: message != ""
        visible: enabled
    }

    Loader {
        id: messageShower
        objectName: "messageShower"
        anchors.fill: parent
        onSourceChanged: main.message = source != ""
    }

    AreYouSureScreen {
        id: areYouSureScreen
        anchors.fill: parent
    }

    SocialSignInScreen {
        id: socialSignInScreen
        anchors.fill: parent
    }

    FontLoader { id: regularFont; source: "qrc:/fonts/OpenSans-Regular.ttf" }
    FontLoader { id: boldFont; source: "qrc:/fonts/OpenSans-Bold.ttf" }
    FontLoader { id: latoBold; source: "qrc:/fonts/Lato-Bold.ttf" }
    FontLoader { id: latoMedium; source: "qrc:/fonts/Lato-Medium.ttf" }
    FontLoader { id: latoRegular; source: "qrc:/fonts/Lato-Regular.ttf" }
}
