import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import "ui"
import "ui/CloudText.js" as CloudText

// The "How to?" tab: the maker's how-to videos as a grid of tiles; a tile
// opens its video in the web browser.
Rectangle {
    id: screen
    objectName: "HowToScreen"
    color: Theme.background

    property var playListModel: []
    readonly property int widthColumn: Math.max(1, Math.floor(width / 291))
    property alias howToListView: howToListView

    // The list is on its way. Its busy notice covers the whole window and
    // takes every click: it is shown only while this screen is the one in
    // view, and it goes with the screen, which the answer would not reach.
    property bool loading: false
    readonly property string loadingText: qsTr("Loading play list...")
    function showLoading(shown) {
        if (!main || !main.screenIndicator)
            return
        if (shown && loading)
            main.screenIndicator.message = loadingText
        else if (main.screenIndicator.message === loadingText)
            main.screenIndicator.message = ""
    }

    Component.onCompleted: {
        loading = true
        showLoading(true)
        youtubeplaylist.getPlaylistHowTo()
    }
    Component.onDestruction: showLoading(false)
    QQC.StackView.onActivated: showLoading(true)
    QQC.StackView.onDeactivated: showLoading(false)

    Connections {
        target: youtubeplaylist
        function onPlayListGot(playList) {
            screen.playListModel = playList
            screen.loading = false
            screen.showLoading(false)
        }
        function onPlayListError(message) {
            screen.loading = false
            screen.showLoading(false)
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": CloudText.of(message) })
        }
    }

    GridView {
        id: howToListView
        objectName: "howToListView"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: screen.widthColumn * 291
        cellWidth: 291
        cellHeight: 224
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        model: screen.playListModel
        QQC.ScrollBar.vertical: QQC.ScrollBar { width: 6 }
        delegate: Item {
            objectName: "tile" + index
            width: 291
            height: 209
            Rectangle {
                anchors.centerIn: parent
                width: 275
                height: 209
                color: Theme.white
                CachedImage {
                    width: parent.width
                    height: 155
                    fillMode: Image.PreserveAspectCrop
                    clip: true
                    imageSource: modelData.url || ""
                }
                Row {
                    x: 10
                    y: 163
                    spacing: Theme.spacingSmall
                    Rectangle {
                        // The platform's mark: a red play sign.
                        width: 28; height: 20; radius: 5
                        color: Theme.youtubeRed
                        anchors.verticalCenter: parent.verticalCenter
                        Text { anchors.centerIn: parent; text: "\u25B6"; color: Theme.white; font.pixelSize: Theme.textTiny }
                    }
                    Text {
                        width: 220
                        height: 40
                        text: modelData.title || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        elide: Text.ElideRight
                        maximumLineCount: 2
                        font.pixelSize: Theme.textBody
                        font.family: latoRegular.name
                        color: Theme.strongText
                    }
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: if (modelData.id) main.openLink(modelData.id)
            }
        }
    }
}
