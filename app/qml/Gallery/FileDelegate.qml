import QtQuick 2.15
import QtGraphicalEffects 1.15
import CppImport 1.0
import "ShownAsWritten.js" as ShownAsWritten
import "../ui"

// One tile of the gallery page: the preview of one gallery element with its
// name, date and a context menu.
Item {
    id: tile
    objectName: "tile_" + filename

    // The gallery page and the key of the section that holds the tile.
    property var page
    property var section
    // The tile's place in its section.
    property int position: -1
    property var element: ({})

    readonly property string filename: element.filename !== undefined ? String(element.filename) : ""
    readonly property string pathToFile: element.pathToFile !== undefined ? String(element.pathToFile) : ""
    readonly property bool video: element.video === true
    readonly property bool isTS: element.isTS === true
    readonly property int fileIndex: element._index !== undefined ? element._index : -1
    // The page keeps the selection: a tile made again after scrolling
    // shows the mark its file had.
    readonly property bool marked: page ? page.editIndexArray.indexOf(fileIndex) >= 0 : false
    readonly property bool editMode: page ? page.editMode : false
    readonly property int cellSize: page ? page.cellSize : 300
    // The context menu, made when first opened (few tiles ever open one).
    readonly property var contextMenu: menuLoader.menuItem
    readonly property string previewPath: element.preview ? String(element.preview) : ""

    width: cellSize
    height: cellSize
    // An open menu reaches over the neighbouring tiles.
    z: contextMenu && contextMenu.visible ? 10 : 0

    // A made tile may be given another file (a tile before it was taken
    // off, the columns changed): a menu opened for the old one goes.
    onPathToFileChanged: closeContextMenu()
    // The picture is set by hand, never bound: a reload would break a
    // binding, and the tile would keep the old file's picture when it is
    // given another file.
    onPreviewPathChanged: reloadPreview()
    Component.onCompleted: reloadPreview()
    // Scrolled away with its menu open: the page holds no menu of a tile
    // that is gone.
    Component.onDestruction: {
        if (page && contextMenu && page.contextMenuElement === contextMenu)
            page.contextMenuElement = 0
    }

    // A file URL whose every path segment is escaped: names with "#", "?"
    // or "%" still name the file.
    function localFileUrl(path) {
        var parts = path.split("/")
        for (var i = 0; i < parts.length; ++i)
            parts[i] = encodeURIComponent(parts[i])
        return "file://" + parts.join("/")
    }

    // The preview picture, when the player has written it or the gallery
    // has made it from the file.
    function previewSource() {
        if (previewPath === "" || (video && !gallery_manager.previewReady(pathToFile)))
            return ""
        return gallery_manager.checkFile(previewPath) ? localFileUrl(previewPath) : ""
    }
    function reloadPreview() {
        preview.source = ""
        preview.source = previewSource()
    }

    function openContextMenu(x, y) {
        menuLoader.active = true
        var menu = menuLoader.menuItem
        if (page && page.contextMenuElement && page.contextMenuElement !== menu)
            page.contextMenuElement.visible = false
        menu.x = x >= cellSize - menu.width ? x - menu.width : x
        menu.y = y >= 242 - menu.height ? y - menu.height : y
        menu.visible = true
        if (page)
            page.contextMenuElement = menu
    }
    function closeContextMenu() {
        var menu = menuLoader.menuItem
        if (!menu)
            return
        menu.visible = false
        if (page && page.contextMenuElement === menu)
            page.contextMenuElement = 0
    }
    function toggleMark() {
        if (page)
            page.setMarked(fileIndex, !marked)
    }
    function askToDelete() {
        var path = pathToFile
        var owner = page
        main.areYouSureScreen.textDelete = qsTr("Remove")
        main.areYouSureScreen.textMessage =
            ShownAsWritten.message(qsTr("Are you sure you want to delete ") + filename + "?")
        main.areYouSureScreen.removeFunction = function () {
            if (owner)
                owner.removeFile(path)
        }
        main.areYouSureScreen.visible = true
    }
    function shareOrConvert() {
        if (!page)
            return
        if (isTS)
            page.openPanel("qrc:/qml/ShareVideo/ConvertingProgressScreen.qml",
                           { "pathToVideo": pathToFile, "fileName": filename })
        else if (video)
            page.openPanel("qrc:/qml/ShareVideo/DescriptionScreen.qml", { "pathToVideo": pathToFile })
        else
            page.openPanel("qrc:/qml/ShareVideo/UploadPhotoScreen.qml", { "pathToVideo": pathToFile })
    }

    // One entry of the context menu.
    component MenuEntry: Rectangle {
        id: entry
        property string text: ""
        property alias buttons: entryArea.acceptedButtons
        signal activated()
        x: 0
        width: parent ? parent.width : 178
        height: 24
        color: entryArea.pressed ? Theme.menuRowPressed : entryArea.containsMouse ? Theme.menuRowHovered : "transparent"
        Text {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: entry.text
            color: entryArea.containsMouse ? Theme.black : Theme.controlText
            font.pixelSize: Theme.textBody
            font.family: latoRegular.name
        }
        MouseArea {
            id: entryArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: entry.activated()
        }
    }

    Connections {
        target: main
        function onBackClicked() { tile.reloadPreview() }
    }
    Connections {
        target: gallery_manager
        function onPreviewMade(pathToFile) {
            if (pathToFile === tile.pathToFile)
                tile.reloadPreview()
        }
    }

    RectangularGlow {
        anchors.fill: card
        anchors.topMargin: Theme.spacingTiny
        anchors.bottomMargin: -Theme.spacingTiny
        glowRadius: 5
        spread: 0
        color: Theme.black
        opacity: 0.5
        cornerRadius: 8
    }

    Rectangle {
        id: card
        width: 275
        height: 270
        anchors.centerIn: parent
        color: Theme.white

        MouseArea {
            id: cardArea
            objectName: "cardArea"
            anchors.fill: parent
            enabled: !tile.editMode
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                if (tile.page)
                    tile.page.mouseClicked()
                if (mouse.button === Qt.RightButton) {
                    var p = mapToItem(tile, mouse.x, mouse.y)
                    tile.openContextMenu(p.x, p.y)
                } else if (tile.page) {
                    tile.page.clickOnElement(tile.element)
                }
            }
        }

        Item {
            id: picture
            width: parent.width
            height: 188
            clip: true
            opacity: tile.editMode ? (tile.marked ? 0.6 : 0.4) : 1

            // Shown until the preview has loaded (the player writes it when
            // the file is first shown; the gallery makes one of a video
            // that has none).
            Rectangle {
                id: noPreview
                objectName: "noPreview"
                anchors.fill: parent
                visible: preview.status !== Image.Ready
                color: Theme.tileNoPreviewBackground
                Rectangle {
                    anchors.centerIn: parent
                    width: 56; height: 42; radius: 4
                    color: "transparent"
                    border.color: Theme.tileNoPreviewMark
                    border.width: 2
                    Rectangle { x: 10; y: 10; width: 10; height: 10; radius: 5; color: Theme.tileNoPreviewMark }
                }
            }
            Image {
                id: preview
                objectName: "preview"
                anchors.fill: parent
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
                cache: false
            }
            // The play sign of a video.
            Rectangle {
                objectName: "playSign"
                visible: tile.video
                anchors.centerIn: parent
                width: 56; height: 56; radius: 28
                color: Theme.playSign
                border.color: Theme.white
                border.width: 2
                Text {
                    anchors.centerIn: parent
                    anchors.horizontalCenterOffset: 2
                    text: "\u25b6"
                    color: Theme.white
                    font.pixelSize: Theme.textHeading
                }
            }
        }

        // The mark of edit mode, 12 pixels in from the picture's top right corner.
        Rectangle {
            id: mark
            objectName: "mark"
            visible: tile.editMode
            anchors.top: picture.top
            anchors.right: picture.right
            anchors.margins: Theme.spacingMedium
            width: 24; height: 24; radius: 12
            color: tile.marked ? Theme.accent : Theme.white
            border.color: tile.marked ? Theme.accent : Theme.tileBorder
            border.width: 2
            Text {
                anchors.centerIn: parent
                visible: tile.marked
                text: "\u2713"
                color: Theme.white
                font.pixelSize: Theme.textLabel
            }
        }
        MouseArea {
            id: markArea
            objectName: "markArea"
            anchors.fill: picture
            enabled: tile.editMode
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                if (tile.page)
                    tile.page.mouseClicked()
                tile.toggleMark()
            }
        }

        Rectangle {
            id: nameBar
            anchors.top: picture.bottom
            width: parent.width
            height: 42
            color: Theme.white
            Rectangle {
                id: kindIcon
                objectName: "kindIcon"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 34; height: 18; radius: 3
                color: tile.video ? (tile.isTS ? Theme.info : Theme.accent) : Theme.photoMark
                Text {
                    anchors.centerIn: parent
                    text: tile.video ? (tile.isTS ? "TS" : "MP4") : qsTr("IMG")
                    color: Theme.white
                    font.pixelSize: Theme.textTiny
                    font.family: latoBold.name
                }
            }
            Text {
                objectName: "nameText"
                anchors.left: kindIcon.right
                anchors.leftMargin: Theme.spacingSmall
                anchors.right: parent.right
                anchors.rightMargin: Theme.spacingSmall
                anchors.verticalCenter: parent.verticalCenter
                text: tile.filename
                // A name is shown as written, never as markup.
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: Theme.controlText
                font.pixelSize: Theme.textBody
                font.family: latoRegular.name
            }
        }

        Rectangle {
            id: dateBar
            anchors.top: nameBar.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            color: Theme.tileFooter
            Rectangle { width: parent.width; height: 1; color: Theme.separator }
            // A clock, drawn.
            Rectangle {
                id: clock
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 12; height: 12; radius: 6
                color: "transparent"
                border.color: Theme.icon
                border.width: 1
                Rectangle { x: 5.5; y: 2; width: 1; height: 4.5; color: Theme.icon }
                Rectangle { x: 5.5; y: 5.5; width: 3.5; height: 1; color: Theme.icon }
            }
            Text {
                id: dateText
                objectName: "dateText"
                anchors.left: clock.right
                anchors.leftMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: tile.element.date ? tile.element.date.toLocaleDateString(Dates.locale, "MM/dd") : ""
                color: Theme.tileText
                font.pixelSize: Theme.textNote
                font.family: latoBold.name
            }
            Text {
                objectName: "timeText"
                anchors.left: dateText.right
                anchors.leftMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: tile.element.date ? tile.element.date.toLocaleTimeString(Dates.locale, "hh:mm AP") : ""
                color: Theme.tileText
                font.pixelSize: Theme.textNote
                font.family: latoRegular.name
            }
            Rectangle {
                anchors.right: parent.right
                anchors.rightMargin: 45
                y: 1
                width: 1
                height: parent.height - 1
                color: Theme.separator
            }
            // The three-dot button.
            Item {
                anchors.right: parent.right
                width: 45
                height: parent.height
                Row {
                    anchors.centerIn: parent
                    spacing: 3
                    Repeater {
                        model: 3
                        Rectangle {
                            width: 4; height: 4; radius: 2
                            color: dotsArea.pressed ? Theme.accent : dotsArea.containsMouse ? Theme.iconHovered : Theme.icon
                        }
                    }
                }
                MouseArea {
                    id: dotsArea
                    objectName: "dotsArea"
                    anchors.fill: parent
                    enabled: !tile.editMode
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        if (tile.page)
                            tile.page.mouseClicked()
                        tile.openContextMenu(260, 260)
                    }
                }
            }
        }
    }

    Loader {
        id: menuLoader
        active: false
        z: 5
        sourceComponent: Item {
            // The menu and its shadow; the page hides and shows `menu`.
            property alias menu: menu
            RectangularGlow {
                anchors.fill: menu
                visible: menu.visible
                glowRadius: 5
                spread: 0
                color: Theme.black
                opacity: 0.3
                cornerRadius: menu.radius + glowRadius
            }
            Rectangle {
                id: menu
                objectName: "contextMenu"
                visible: false
                z: 5
                width: 178
                height: 97
                radius: 4
                color: Theme.menuBackground
                MouseArea { anchors.fill: parent; acceptedButtons: Qt.LeftButton | Qt.RightButton }

                MenuEntry {
                    objectName: "showInFolderEntry"
                    y: 10
                    text: Qt.platform.os === "osx" ? qsTr("Show in Finder") : qsTr("Show in Folder")
                    buttons: Qt.LeftButton | Qt.RightButton
                    onActivated: {
                        tile.closeContextMenu()
                        // Without a file manager nothing would happen: the
                        // folder is named instead.
                        if (!gallery_manager.tryShowInFinder(tile.pathToFile)) {
                            var path = String(tile.pathToFile)
                            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message":
                                qsTr("The folder could not be opened: no program on this computer took it. The file is in:")
                                + "\n" + path.substring(0, path.lastIndexOf("/")) })
                        }
                    }
                }
                MenuEntry {
                    objectName: "shareEntry"
                    y: 34
                    text: tile.isTS ? qsTr("Convert to mp4") : qsTr("Sharing")
                    buttons: Qt.LeftButton
                    onActivated: {
                        tile.closeContextMenu()
                        tile.shareOrConvert()
                    }
                }
                Rectangle { x: 0; y: 58; width: 177; height: 1; color: Theme.menuRule }
                MenuEntry {
                    objectName: "deleteEntry"
                    y: 69
                    text: qsTr("Delete")
                    buttons: Qt.LeftButton
                    onActivated: {
                        tile.closeContextMenu()
                        tile.askToDelete()
                    }
                }
            }
        }
        // The menu item itself stands for the loader's content.
        readonly property var menuItem: item ? item.menu : null
    }
}
