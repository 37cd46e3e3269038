import QtQuick 2.15
import "../ui"

// The running broadcast's watch link, with a copy button.
Item {
    id: box
    objectName: "YoutubeLiveStreamLink"
    property string urlYoutubeStream: ""
    anchors.fill: parent
    function close() { main.messageShower.source = "" }

    Rectangle {
        anchors.fill: parent
        color: Theme.black
        opacity: 0.5
        MouseArea { anchors.fill: parent; onClicked: box.close() }
    }
    Rectangle {
        width: 560
        height: column.height + 4 * 18
        radius: 4
        anchors.centerIn: parent
        MouseArea { anchors.fill: parent }
        Column {
            id: column
            y: 18
            spacing: 18
            anchors.horizontalCenter: parent.horizontalCenter
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Live Stream")
                color: Theme.text
                font.pixelSize: Theme.textEmphasis
                font.family: latoBold.name
            }
            LinkRow {
                link: box.urlYoutubeStream
                logo: "\u25b6"
                logoColor: Theme.youtubeRed
            }
            ZDButton {
                objectName: "okButton"
                anchors.horizontalCenter: parent.horizontalCenter
                textButton: qsTr("Ok")
                onClicked: box.close()
            }
        }
    }
}
