import QtQuick 2.15
import "ui"

// The licences of the libraries the program is built with.
Rectangle {
    id: page
    objectName: "ThirdPartyLicensesScreen"
    color: Theme.background
    MouseArea { anchors.fill: parent }

    readonly property var entries: [
        { "title": "FFmpeg", "site": "https://ffmpeg.org",
          "statement": qsTr("FFmpeg is used under the GNU Lesser General Public License, version 2.1 or later, as shared libraries of the operating system."),
          "licence": "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html" },
        { "title": "x264", "site": "https://www.videolan.org/developers/x264.html",
          "statement": qsTr("x264 encodes H.264 video (through FFmpeg and the Encodra library) under the GNU General Public License, version 2 or later, as a shared library of the operating system."),
          "licence": "https://www.gnu.org/licenses/old-licenses/gpl-2.0.html" },
        { "title": "OpenCV", "site": "https://opencv.org",
          "statement": qsTr("OpenCV 4 is used under the Apache License, version 2.0."),
          "licence": "https://www.apache.org/licenses/LICENSE-2.0" },
        { "title": "Exiv2", "site": "https://exiv2.org",
          "statement": qsTr("Exiv2 writes the photo metadata of snapshots under the GNU General Public License, version 2 or later, as a shared library of the operating system."),
          "licence": "https://www.gnu.org/licenses/old-licenses/gpl-2.0.html" },
        { "title": "Protocol Buffer (protobuf)", "site": "https://protobuf.dev",
          "statement": qsTr("Protocol Buffers are used under the BSD 3-Clause License."),
          "licence": "https://opensource.org/licenses/BSD-3-Clause" },
        { "title": "Qt", "site": "https://www.qt.io",
          "statement": qsTr("Qt 5.15 is used under the GNU Lesser General Public License, version 3, as shared libraries of the operating system."),
          "licence": "https://www.gnu.org/licenses/lgpl-3.0.html" },
        { "title": "libcurl", "site": "https://curl.se",
          "statement": qsTr("libcurl is used under the curl license, a permissive MIT-style license."),
          "licence": "https://curl.se/docs/copyright.html" },
        { "title": "OpenSSL", "site": "https://www.openssl.org",
          "statement": qsTr("OpenSSL 3 is used under the Apache License, version 2.0."),
          "licence": "https://www.apache.org/licenses/LICENSE-2.0" },
        { "title": "pugixml", "site": "https://pugixml.org",
          "statement": qsTr("pugixml is used under the MIT License."),
          "licence": "https://opensource.org/licenses/MIT" },
        { "title": "libzip", "site": "https://libzip.org",
          "statement": qsTr("libzip is used under the BSD 3-Clause License."),
          "licence": "https://opensource.org/licenses/BSD-3-Clause" }
    ]

    Rectangle {
        id: pageHeader
        width: parent.width
        height: 56
        color: Theme.background
        z: 2
        Text {
            anchors.centerIn: parent
            text: qsTr("Third-Party Licenses")
            font.pixelSize: Theme.textLarge
            color: Theme.labelText
            font.family: latoRegular.name
        }
        IconButton {
            id: closeButton
            objectName: "closeButton"
            glyph: "\u00D7"
            anchors.right: parent.right; anchors.rightMargin: Theme.spacingEdge
            anchors.verticalCenter: parent.verticalCenter
            onClicked: main.loaderSettingsScreen.source = ""
        }
        Separator { anchors.right: closeButton.left; anchors.rightMargin: Theme.spacingEdge }
        Rectangle { anchors.bottom: parent.bottom; anchors.bottomMargin: 1; width: parent.width; height: 1; color: Theme.separator }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.white }
    }

    Flickable {
        id: flick
        anchors.top: pageHeader.bottom; anchors.topMargin: 30
        anchors.bottom: parent.bottom; anchors.bottomMargin: 30
        anchors.left: parent.left; anchors.right: parent.right
        contentHeight: column.height
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: column
            width: 502
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 30
            Repeater {
                model: page.entries
                delegate: Column {
                    width: 502
                    spacing: Theme.spacingNormal
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: modelData.title; font.pixelSize: Theme.textHeading; font.family: latoBold.name; font.bold: true; color: Theme.accentLink }
                    Link { text: modelData.site; pixelSize: Theme.textLarge; normalColor: Theme.accentLink; family: latoBold.name }
                    Text { width: parent.width; text: modelData.statement; wrapMode: Text.WordWrap; font.pixelSize: Theme.textNormal; font.family: latoRegular.name; color: Theme.strongText }
                    Link { text: modelData.licence; pixelSize: Theme.textNormal; normalColor: Theme.strongText; family: latoRegular.name }
                }
            }
        }
    }
    ScrollBarFlickable { my_flickable: flick }

    component Link: Text {
        property int pixelSize: Theme.textNormal
        property color normalColor: Theme.strongText
        property string family: ""
        font.pixelSize: pixelSize
        font.bold: true
        font.family: family
        color: linkArea.containsMouse ? Theme.linkHovered : normalColor
        MouseArea {
            id: linkArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: main.openLink(parent.text)
        }
    }
}
