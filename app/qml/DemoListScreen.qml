import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// "Demos": the cloud service's public demo videos; a click plays one. The
// same screen is reached from the sign-in screen before sign-in, named
// "DemoListScreenPublic" there; Escape then goes back to signing in. Who
// opens the screen asks the cloud for the list; the screen shows what the
// registry holds and the cloud's refusal.
Rectangle {
    id: demoListScreen
    objectName: "DemoListScreen"
    color: Theme.background
    focus: true

    property var publicCamList: []
    readonly property int cellWidth: 291
    readonly property int cellHeight: 272
    property int widthColumn: Math.max(1, Math.floor(width / cellWidth))
    readonly property var player: main.glitem1
    readonly property bool onTop: QQC.StackView.view ? QQC.StackView.index === QQC.StackView.view.depth - 1 : true

    property alias grid: grid

    function readList() {
        publicCamList = zd_profile_manager.getPublicCameraList()
    }

    function playDemo(index) {
        var demo = publicCamList[index]
        if (!demo)
            return
        player.state = "Demo"
        player.currentVideoName = CloudText.of(demo.title)
        player.videoUrl = CloudText.of(demo.video_url)
        main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
        player.currentVideoDemo = index
    }

    Component.onCompleted: readList()

    Keys.onPressed: {
        if (event.key !== Qt.Key_Escape)
            return
        event.accepted = true
        if (objectName === "DemoListScreenPublic")
            main.mainStackView.back("qrc:/qml/LoginScreen.qml")
    }

    Connections {
        target: zd_profile_manager
        function onPublicCamListGetted() {
            main.screenIndicator.message = ""
            demoListScreen.readList()
        }
    }

    Connections {
        target: cloud_api_manager
        enabled: demoListScreen.onTop
        function onMethodAnswered(name, data) {
            if (name !== CloudApiManager.M_GET_PUBLIC_CAMERA_LIST || !data)
                return
            // Over a playing video, or once another screen took it, the
            // answer is not this screen's to show.
            if (main.loaderPlayerScreen.source != "" || demoListScreen.player.state !== "Closed"
                    || cloud_api_manager.eventAccepted)
                return
            cloud_api_manager.eventAccepted = true
            if (data.result === CloudApiManager.M_ERROR || data.result === CloudApiManager.M_TIMEOUT_ERROR) {
                main.screenIndicator.message = ""
                main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                                             { "message": CloudText.message(data.message) })
            }
        }
    }

    GridView {
        id: grid
        objectName: "demoGrid"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: Theme.spacingWide
        anchors.bottomMargin: Theme.spacingWide
        anchors.horizontalCenter: parent.horizontalCenter
        width: demoListScreen.widthColumn * cellWidth
        cellWidth: demoListScreen.cellWidth
        cellHeight: demoListScreen.cellHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        // The whole list is made once it is there: scrolling makes nothing.
        cacheBuffer: Math.max(0, Math.ceil(count / demoListScreen.widthColumn) * cellHeight)
        model: demoListScreen.publicCamList
        delegate: Item {
            width: grid.cellWidth
            height: grid.cellHeight
            Rectangle {
                id: demoTile
                objectName: "demoTile"
                anchors.centerIn: parent
                width: 275
                height: 242
                radius: 6
                color: Theme.white
                border.color: Theme.cardBorder
                clip: true
                CachedImage {
                    id: thumbnail
                    objectName: "thumbnail"
                    x: 1
                    y: 1
                    width: parent.width - 2
                    height: 188
                    clip: true
                    fillMode: Image.PreserveAspectCrop
                    imageSource: CloudText.of(modelData.thumb_url)
                    // Hover and press shade the picture.
                    Rectangle {
                        anchors.fill: parent
                        color: Theme.black
                        opacity: playArea.pressed ? 0.25 : playArea.containsMouse ? 0.1 : 0
                    }
                }
                // The video mark: a play triangle in a circle.
                Rectangle {
                    objectName: "videoIcon"
                    x: 12
                    anchors.verticalCenter: titleText.verticalCenter
                    width: 24
                    height: 24
                    radius: 12
                    color: Theme.accent
                    Text {
                        anchors.centerIn: parent
                        anchors.horizontalCenterOffset: 1
                        text: "\u25B6"
                        color: Theme.white
                        font.pixelSize: Theme.textSmall
                    }
                }
                Text {
                    id: titleText
                    objectName: "titleText"
                    anchors.left: parent.left
                    anchors.leftMargin: 44
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spacingMedium
                    anchors.top: thumbnail.bottom
                    anchors.bottom: parent.bottom
                    verticalAlignment: Text.AlignVCenter
                    text: CloudText.oneLine(modelData.title)
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.strongText
                    font.pixelSize: Theme.textBody
                    font.bold: true
                    font.family: latoBold.name
                }
                MouseArea {
                    id: playArea
                    objectName: "playArea"
                    hoverEnabled: true
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: demoListScreen.playDemo(index)
                }
            }
        }
    }

    ScrollBar {
        objectName: "scrollBar"
        mainListView: grid
        visible: grid.contentHeight > grid.height
        // Beside the grid, but never out of the window when the margin
        // beside the columns is narrow.
        x: Math.min(grid.x + grid.width + 8, demoListScreen.width - width - 2)
    }
}
