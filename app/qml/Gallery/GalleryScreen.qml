import QtQuick 2.15
import QtQuick.Dialogs 1.3
import CppImport 1.0
import "../ui"
import "ShownAsWritten.js" as ShownAsWritten

// The gallery page: the account's recordings, converted videos and
// snapshots as tiles, in sections by day or kind, with choosers for the kind
// shown and the order, an edit mode for deleting several files, and files
// added by drag and drop or a file dialog.
Rectangle {
    id: galleryScreen
    objectName: "GalleryScreen"
    color: Theme.background

    readonly property int cellSize: 300
    // At least one column: a narrower page still shows its tiles.
    readonly property int columnCount: Math.max(1, Math.floor((width - 20) / cellSize))
    property var contextMenuElement: 0
    readonly property var today: new Date()
    property bool editMode: false
    property var editIndexArray: []

    // The sort type the sections were built for.
    property int sectionSortType: GalleryManager.SORT_BY_DATE
    // Section key -> { list, currDate, typeElement }; itemsListModel holds
    // the keys in page order. `list` is what the section shows now: a tile
    // taken off the page leaves it at once.
    property var sectionData: ({})
    property int nextSectionKey: 0

    // The page as rows: a section's header (when it has a title), then its
    // tiles, `columnCount` to a row. Only the rows in or near the view are
    // made (thousands of tiles would hold the window for seconds at every
    // listing), so everything that asks about files asks the sections, not
    // the tiles.
    readonly property int headerHeight: 44
    readonly property int topMargin: 7
    // How far beyond the view rows are made ahead of scrolling.
    readonly property int cacheBuffer: cellSize
    // Each row: { key, header, title, first, count, y, height }.
    property var layoutRows: []
    property real layoutHeight: topMargin
    // The rows made now: [windowFirst, windowLast] in layoutRows.
    property int windowFirst: 0
    property int windowLast: -1
    property bool layingOut: false

    // A ".jts" snapshot shown converted: deleted once its stream has ended.
    property string convertedSource: ""
    property bool removeConvertedSource: false
    // The player answers a conversion with snapshotConverted; without an
    // answer the busy indicator must not hold the window for ever.
    property int convertWaitMs: 30000

    property alias itemsListModel: itemsListModel
    property alias sectionsView: sectionsFlick
    property alias rowRepeater: rowRepeater
    property alias screenIndexChooser: screenIndexChooser
    property alias sortTypeChooser: sortTypeChooser
    property alias dropArea: dropArea
    readonly property bool dropHighlighted: dropArea.containsDrag && main.loaderSettingsScreen.source == ""
                                            && !scrollBar.mouseArea.pressed
    readonly property var fileDialog: fileDialogLoader.item

    signal mouseClicked()
    signal removeElements()
    signal cancelEdit()

    Component.onCompleted: gallery_manager.getList()

    onEditModeChanged: editIndexArray = []
    onColumnCountChanged: layoutSections()
    onMouseClicked: {
        screenIndexChooser.closeSortList()
        sortTypeChooser.closeSortList()
        if (contextMenuElement) {
            contextMenuElement.visible = false
            contextMenuElement = 0
        }
    }

    ListModel { id: itemsListModel }
    // One entry ({ row }) per made row, in page order.
    ListModel { id: rowWindow }

    Timer {
        id: convertTimeout
        interval: galleryScreen.convertWaitMs
        onTriggered: {
            if (main.glitem1.state !== "ConvertingSnapshot")
                return
            main.glitem1.state = "Closed"
            main.screenIndicator.message = ""
            galleryScreen.showMessage(qsTr("Cannot convert the snapshot."))
        }
    }

    Connections {
        target: gallery_manager
        function onGalleryListRecieved(videosList) { galleryScreen.buildSections(videosList) }
        // A file that could not be deleted stays in the gallery: its tile
        // comes back with the next listing.
        function onRemoveError(message) {
            galleryScreen.showMessage(message)
            gallery_manager.getList()
        }
    }

    Connections {
        target: main.glitem1
        function onSnapshotConverted() {
            var player = main.glitem1
            if (player.state !== "ConvertingSnapshot")
                return
            convertTimeout.stop()
            // The player may end without a picture it could write (its path
            // taken by a folder or a link): nothing to show, the photo stays.
            if (!gallery_manager.checkFile(galleryScreen.jpgName(player.videoUrl))) {
                player.state = "Closed"
                main.screenIndicator.message = ""
                galleryScreen.showMessage(qsTr("Cannot convert the snapshot."))
                gallery_manager.getList()
                return
            }
            galleryScreen.convertedSource = player.videoUrl
            player.currentVideoName = galleryScreen.jpgName(player.currentVideoName)
            player.videoUrl = galleryScreen.jpgName(player.videoUrl)
            player.state = "Snapshot"
            main.screenIndicator.message = ""
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            galleryScreen.removeConvertedSource = true
        }
        // The old ".jts" goes only once the player has closed its stream.
        function onStreamEOF() {
            if (!galleryScreen.removeConvertedSource)
                return
            if (main.glitem1.removeFile(galleryScreen.convertedSource)) {
                galleryScreen.removeConvertedSource = false
                galleryScreen.convertedSource = ""
                gallery_manager.getList()
            }
        }
    }

    // ---- sections ----

    function sameDay(a, b) {
        return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
    }
    function appendSection(list, currDate, typeElement) {
        var key = nextSectionKey++
        sectionData[key] = { "list": list, "currDate": currDate, "typeElement": typeElement }
        itemsListModel.append({ "key": key })
    }
    function clearSections() {
        itemsListModel.clear()
        sectionData = ({})
    }
    function buildSections(videosList) {
        main.screenIndicator.message = ""
        clearSections()
        // A new list numbers its files anew: a selection made on the old
        // one would name other files.
        editIndexArray = []
        // A tile made again for the new list shows no menu of the old one.
        if (contextMenuElement) {
            contextMenuElement.visible = false
            contextMenuElement = 0
        }
        var list = videosList ? videosList : []
        sectionSortType = gallery_manager.currentSortType
        if (list.length === 0) {
            layoutSections()
            return
        }
        var i
        if (sectionSortType === GalleryManager.SORT_BY_DATE) {
            var run = []
            var runDate = null
            for (i = 0; i < list.length; ++i) {
                var d = list[i].date instanceof Date && !isNaN(list[i].date) ? list[i].date : new Date(0)
                if (runDate !== null && sameDay(runDate, d)) {
                    run.push(list[i])
                    continue
                }
                if (run.length)
                    appendSection(run, sameDay(runDate, today) ? today : runDate, -1)
                run = [list[i]]
                runDate = d
            }
            appendSection(run, sameDay(runDate, today) ? today : runDate, -1)
        } else if (sectionSortType === GalleryManager.SORT_BY_KIND) {
            var converted = [], raw = [], photos = []
            i = 0
            while (i < list.length && list[i].video && !list[i].isTS)
                converted.push(list[i++])
            while (i < list.length && list[i].video && list[i].isTS)
                raw.push(list[i++])
            while (i < list.length)
                photos.push(list[i++])
            if (converted.length)
                appendSection(converted, null, GalleryManager.CONVERTED_ELEMENTS)
            if (raw.length)
                appendSection(raw, null, GalleryManager.RAW_ELEMENTS)
            if (photos.length)
                appendSection(photos, null, GalleryManager.PHOTO_ELEMENTS)
        } else {
            appendSection(list.slice(), null, -1)
        }
        layoutSections()
    }
    function sectionTitle(key) {
        var info = sectionData[key]
        if (!info)
            return ""
        if (sectionSortType === GalleryManager.SORT_BY_DATE)
            return sameDay(info.currDate, today) ? qsTr("Today")
                                                 : info.currDate.toLocaleDateString(Qt.locale("en_EN"), "MM-dd-yyyy")
        if (sectionSortType === GalleryManager.SORT_BY_KIND) {
            switch (info.typeElement) {
            case GalleryManager.CONVERTED_ELEMENTS: return qsTr("Converted")
            case GalleryManager.RAW_ELEMENTS: return qsTr("Raw")
            case GalleryManager.PHOTO_ELEMENTS: return qsTr("Photos")
            }
        }
        return ""
    }
    function removeSection(key) {
        for (var i = 0; i < itemsListModel.count; ++i) {
            if (itemsListModel.get(i).key === key) {
                itemsListModel.remove(i)
                delete sectionData[key]
                return
            }
        }
    }
    // The element of a file as the page shows it now, or null.
    function elementOf(path) {
        for (var s = 0; s < itemsListModel.count; ++s) {
            var info = sectionData[itemsListModel.get(s).key]
            for (var i = 0; info && i < info.list.length; ++i)
                if (info.list[i].pathToFile === path)
                    return info.list[i]
        }
        return null
    }
    // Every element the page shows, in page order.
    function shownElements() {
        var all = []
        for (var s = 0; s < itemsListModel.count; ++s) {
            var info = sectionData[itemsListModel.get(s).key]
            if (info)
                all = all.concat(info.list)
        }
        return all
    }
    // Deletes one file by the "_index" it has now: a listing since the
    // question was asked may have numbered it anew.
    function removeFile(path) {
        var element = elementOf(path)
        if (!element)
            return
        gallery_manager.removeElement(element._index)
        dropTiles([element._index])
    }
    // Takes the tiles of these "_index" values off the page (the gallery is
    // not listed again; the manager deletes the files).
    function dropTiles(indices) {
        // Looked up once per tile: thousands may be marked.
        var dropped = ({})
        for (var i = 0; i < indices.length; ++i)
            dropped[indices[i]] = true
        for (var s = itemsListModel.count - 1; s >= 0; --s) {
            var key = itemsListModel.get(s).key
            var info = sectionData[key]
            if (!info)
                continue
            info.list = info.list.filter(function (element) { return dropped[element._index] !== true })
            if (info.list.length === 0)
                removeSection(key)
        }
        layoutSections()
    }

    // ---- rows ----

    // The element at a column of a row ({} for none).
    function elementAt(row, column) {
        var info = row && !row.header ? sectionData[row.key] : null
        var element = info ? info.list[row.first + column] : null
        return element ? element : ({})
    }
    // Lays the sections out as rows, anew after every change of the
    // sections or of the column count; the rows already made are kept and
    // show what their place holds now.
    function layoutSections() {
        var rows = []
        var y = topMargin
        var columns = columnCount
        for (var s = 0; s < itemsListModel.count; ++s) {
            var key = itemsListModel.get(s).key
            var info = sectionData[key]
            if (!info)
                continue
            var title = sectionTitle(key)
            if (title !== "") {
                rows.push({ "key": key, "header": true, "title": title, "first": 0, "count": 0, "y": y,
                            "height": headerHeight })
                y += headerHeight
            }
            for (var first = 0; first < info.list.length; first += columns) {
                rows.push({ "key": key, "header": false, "title": "", "first": first,
                            "count": Math.min(columns, info.list.length - first), "y": y, "height": cellSize })
                y += cellSize
            }
        }
        // The view follows the new height (keeping its place where it can)
        // before the rows to make are chosen.
        layingOut = true
        layoutHeight = y
        layingOut = false
        applyWindow(rows)
    }
    // The last row starting at or above `pos` (0 when none does).
    function rowAt(rows, pos) {
        var lo = 0, hi = rows.length - 1
        while (lo < hi) {
            var mid = (lo + hi + 1) >> 1
            if (rows[mid].y <= pos)
                lo = mid
            else
                hi = mid - 1
        }
        return lo
    }
    // Makes the rows in or near the view and drops the others; `rows` is a
    // new layout (null: the same one, the view has moved).
    function applyWindow(rows) {
        if (layingOut)
            return
        var newLayout = rows !== null && rows !== undefined
        if (!newLayout)
            rows = layoutRows
        var first = 0, last = -1
        if (rows.length > 0) {
            var top = sectionsFlick.contentY - cacheBuffer
            var bottom = sectionsFlick.contentY + sectionsFlick.height + cacheBuffer
            first = rowAt(rows, top)
            last = Math.max(first, rowAt(rows, bottom))
        }
        if (!newLayout && first === windowFirst && last === windowLast)
            return
        // Rows outside the new range go first, so that no made row is
        // pointed at a place the new layout does not have.
        if (last < first || first > windowLast || last < windowFirst) {
            rowWindow.clear()
            windowFirst = first
            windowLast = first - 1
        } else {
            if (windowLast > last)
                rowWindow.remove(last - windowFirst + 1, windowLast - last)
            if (first > windowFirst)
                rowWindow.remove(0, first - windowFirst)
            windowFirst = Math.max(first, windowFirst)
            windowLast = Math.min(last, windowLast)
        }
        if (newLayout)
            layoutRows = rows
        var i
        for (i = windowFirst - 1; i >= first; --i)
            rowWindow.insert(0, { "row": i })
        for (i = windowLast + 1; i <= last; ++i)
            rowWindow.append({ "row": i })
        windowFirst = first
        windowLast = last
    }
    // The row that shows a file, or -1.
    function rowOfFile(path) {
        for (var r = 0; r < layoutRows.length; ++r) {
            var row = layoutRows[r]
            if (row.header)
                continue
            var list = sectionData[row.key].list
            for (var c = 0; c < row.count; ++c)
                if (list[row.first + c].pathToFile === path)
                    return r
        }
        return -1
    }
    // Scrolls the least that shows the tile of a file whole; whether the
    // page shows that file.
    function revealFile(path) {
        var r = rowOfFile(path)
        if (r < 0)
            return false
        var row = layoutRows[r]
        var view = sectionsFlick
        if (row.y < view.contentY)
            view.contentY = row.y
        else if (row.y + row.height > view.contentY + view.height)
            view.contentY = Math.max(0, Math.min(row.y + row.height - view.height, view.contentHeight - view.height))
        return true
    }
    // The made tile of a file, or null.
    function tileOf(path) {
        for (var r = 0; r < rowRepeater.count; ++r) {
            var tiles = rowRepeater.itemAt(r).tiles
            for (var c = 0; c < tiles.count; ++c)
                if (tiles.itemAt(c) && tiles.itemAt(c).pathToFile === path)
                    return tiles.itemAt(c)
        }
        return null
    }

    // ---- opening a file ----

    function jpgName(name) {
        var s = String(name)
        return s.endsWith(".jts") ? s.slice(0, -4) + ".jpg" : s
    }
    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": ShownAsWritten.message(text) })
    }
    function clickOnElement(data) {
        if (!gallery_manager.checkFile(data.pathToFile)) {
            showMessage(qsTr("This file does not exist."))
            gallery_manager.getList()
            return
        }
        var player = main.glitem1
        player.currentVideoName = data.filename
        player.videoUrl = data.pathToFile
        player.fileIndex = data._index
        gallery_manager.setCurrentVideo(data._index)
        var name = String(data.filename)
        if (name.endsWith(".jts")) {
            player.state = "ConvertingSnapshot"
            main.screenIndicator.message = qsTr("Converting to jpg...")
            convertTimeout.restart()
            player.playerScreenOpened()
            return
        }
        player.state = !data.video ? "Snapshot" : data.isTS ? "Video" : "EquirectangularVideo"
        main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
    }

    // A panel of the settings layer; one that cannot be loaded leaves the
    // layer free again.
    function openPanel(url, properties) {
        main.loaderSettingsScreen.setSource(url, properties ? properties : {})
        if (main.loaderSettingsScreen.status === Loader.Error) {
            console.warn("Cannot open " + url)
            main.loaderSettingsScreen.source = ""
            return false
        }
        return true
    }

    // ---- adding files ----

    // The local path of a file URL; "" for anything else.
    function localPath(url) {
        var s = String(url)
        if (!/^file:\/\//i.test(s))
            return ""
        s = s.substring(7)
        if (/^localhost\//i.test(s))
            s = s.substring(9)
        if (s.charAt(0) !== "/")
            return ""
        try {
            return decodeURIComponent(s)
        } catch (e) {
            return ""
        }
    }
    // Only files the gallery shows are taken, by their real ending.
    function isGalleryFile(path) {
        var name = path.substring(path.lastIndexOf("/") + 1)
        return /.\.(ts|mp4|jts)$/.test(name)
    }
    // The paths of a drag, or null when any entry may not be dropped.
    function acceptedDrop(urls) {
        if (!urls || urls.length === 0)
            return null
        var paths = []
        for (var i = 0; i < urls.length; ++i) {
            var path = localPath(urls[i])
            if (path === "" || !isGalleryFile(path))
                return null
            paths.push(path)
        }
        return paths
    }
    function copyPaths(paths) {
        if (main.loaderSettingsScreen.source != "" || !paths || paths.length === 0)
            return false
        // The panel first: it reports every answer of the copy, also one
        // given at once.
        if (!openPanel("qrc:/qml/ShareVideo/CopyProgressScreen.qml"))
            return false
        gallery_manager.copyFiles(paths)
        return true
    }
    // The dialog's filter is only an offer (a typed name passes it): files
    // the gallery would never list are left where they are.
    function addFiles(urls) {
        var paths = []
        for (var i = 0; i < urls.length; ++i) {
            var path = localPath(urls[i])
            if (path !== "" && isGalleryFile(path))
                paths.push(path)
        }
        return copyPaths(paths)
    }
    // What the file dialog does on acceptance.
    function filesChosen(urls) {
        console.log("You chose: " + urls)
        return addFiles(urls)
    }
    function openFileDialog() {
        fileDialogLoader.active = true
        fileDialogLoader.item.open()
    }

    // ---- edit mode ----

    function setEditMode(on) {
        if (editMode === on)
            return
        editMode = on
        if (!on)
            cancelEdit()
    }
    function setMarked(index, marked) {
        var chosen = editIndexArray.slice()
        var at = chosen.indexOf(index)
        if (marked && at < 0)
            chosen.push(index)
        else if (!marked && at >= 0)
            chosen.splice(at, 1)
        editIndexArray = chosen
    }
    function deleteSelected() {
        var chosen = editIndexArray.slice()
        if (chosen.length === 0)
            return
        removeElements()
        dropTiles(chosen)
        gallery_manager.removeElements(chosen)
        setEditMode(false)
    }

    Loader {
        id: fileDialogLoader
        active: false
        sourceComponent: FileDialog {
            title: qsTr("Please choose a path to videos")
            selectMultiple: true
            selectFolder: false
            selectExisting: true
            nameFilters: ["(*.ts *.mp4 *.jts)"]
            folder: shortcuts.movies
            onAccepted: {
                galleryScreen.filesChosen(fileUrls)
                close()
            }
        }
    }

    // Clicks on the background close menus and lists.
    MouseArea {
        id: backgroundArea
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: galleryScreen.mouseClicked()
    }

    // ---- the sections ----

    Flickable {
        id: sectionsFlick
        objectName: "sectionsView"
        y: 73
        height: parent.height - 73 - 20
        width: galleryScreen.columnCount * galleryScreen.cellSize
        anchors.horizontalCenter: parent.horizontalCenter
        contentWidth: width
        contentHeight: galleryScreen.layoutHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        onContentYChanged: galleryScreen.applyWindow(null)
        onHeightChanged: galleryScreen.applyWindow(null)

        Item {
            id: rowsLayer
            width: sectionsFlick.width
            height: galleryScreen.layoutHeight

            // Clicks between the tiles close menus and lists too.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: galleryScreen.mouseClicked()
            }

            Repeater {
                id: rowRepeater
                model: rowWindow
                delegate: Item {
                    id: rowItem
                    objectName: "row" + rowIndex
                    readonly property int rowIndex: model.row
                    // The place this row holds in the current layout.
                    readonly property var info: galleryScreen.layoutRows[rowIndex]
                    readonly property bool isHeader: info ? info.header : false
                    readonly property int sectionKey: info ? info.key : -1
                    readonly property int first: info ? info.first : 0
                    property alias tiles: tileRepeater
                    y: info ? info.y : 0
                    width: rowsLayer.width
                    height: info ? info.height : 0
                    visible: info !== undefined

                    Item {
                        id: sectionHeader
                        objectName: "sectionHeader"
                        visible: rowItem.isHeader
                        anchors.fill: parent
                        MouseArea { anchors.fill: parent; onClicked: galleryScreen.mouseClicked() }
                        Text {
                            id: headerText
                            objectName: "sectionTitle"
                            x: 12
                            anchors.verticalCenter: parent.verticalCenter
                            text: rowItem.info ? rowItem.info.title : ""
                            color: Theme.grey59
                            font.pixelSize: Theme.textLarge
                            font.family: latoBold.name
                        }
                        Rectangle {
                            anchors.left: headerText.right
                            anchors.leftMargin: 20
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            height: 1
                            color: Theme.grey205
                        }
                    }

                    Repeater {
                        id: tileRepeater
                        model: rowItem.info && !rowItem.info.header ? rowItem.info.count : 0
                        delegate: FileDelegate {
                            x: index * galleryScreen.cellSize
                            page: galleryScreen
                            section: rowItem.sectionKey
                            position: rowItem.first + index
                            element: galleryScreen.elementAt(rowItem.info, index)
                        }
                    }
                }
            }
        }
    }

    ScrollBarFlickable {
        id: scrollBar
        my_flickable: sectionsFlick
    }

    // ---- the empty gallery ----

    Column {
        objectName: "emptyGallery"
        anchors.centerIn: parent
        visible: itemsListModel.count === 0
        spacing: 10
        // A folder with a picture, drawn.
        Item {
            width: 120
            height: 96
            anchors.horizontalCenter: parent.horizontalCenter
            Rectangle {
                anchors.fill: parent
                anchors.margins: 8
                radius: 8
                color: "transparent"
                border.color: Theme.grey216
                border.width: 3
                Rectangle { x: 18; y: 16; width: 18; height: 18; radius: 9; color: Theme.accent }
                Rectangle { x: 14; y: 50; width: parent.width - 28; height: 3; color: Theme.grey216 }
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("The Gallery is still empty!")
            color: Theme.grey59
            font.pixelSize: Theme.textDisplay
            font.family: latoBold.name
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Your Photos and Videos will be here!")
            color: Theme.grey124
            font.pixelSize: Theme.textTitle
            font.family: latoBold.name
        }
    }

    // ---- dropping files ----

    DropArea {
        id: dropArea
        objectName: "dropArea"
        anchors.fill: parent
        anchors.margins: 25
        property var droppedPaths: []
        onEntered: {
            var paths = galleryScreen.acceptedDrop(drag.urls)
            if (paths === null) {
                // One entry the gallery does not take refuses the whole drag.
                // Only this drag: the next one, which may come straight from
                // another window without the pointer crossing the page, is
                // judged on its own.
                droppedPaths = []
                drag.accepted = false
                return
            }
            droppedPaths = paths
            drag.accept(Qt.CopyAction)
        }
        onDropped: {
            var paths = droppedPaths
            droppedPaths = []
            if (paths.length === 0)
                return
            drop.accept(Qt.CopyAction)
            galleryScreen.copyPaths(paths)
        }
    }

    Item {
        id: dropHighlight
        objectName: "dropHighlight"
        visible: galleryScreen.dropHighlighted
        anchors.fill: parent
        anchors.topMargin: 80 + 9
        anchors.bottomMargin: 9
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        z: 3
        Rectangle {
            anchors.fill: parent
            color: Theme.white
            opacity: 0.5
        }
        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.color: Theme.accent
            border.width: 2
        }
        Rectangle {
            width: 377
            height: 56
            radius: 5
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 32
            color: Theme.white
            border.color: Theme.accent
            border.width: 2
            Row {
                anchors.centerIn: parent
                spacing: 12
                // An upward arrow, drawn.
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2191"
                    color: Theme.accent
                    font.pixelSize: Theme.textHeading
                    font.bold: true
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Drop files to attach them to the gallery")
                    color: Theme.grey86
                    font.pixelSize: Theme.textBody
                    font.bold: true
                }
            }
        }
    }

    // ---- the header ----

    Rectangle {
        id: header
        objectName: "galleryHeader"
        width: parent.width
        height: 80
        color: Theme.background
        z: 2
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: galleryScreen.mouseClicked()
        }
        Rectangle {
            anchors.top: parent.bottom
            width: parent.width
            height: 5
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.background }
                GradientStop { position: 1; color: "transparent" }
            }
        }

        ZDButton {
            id: editButton
            objectName: "editButton"
            kind: "secondary"
            x: 50
            anchors.verticalCenter: parent.verticalCenter
            width: 120
            height: 41
            textButton: galleryScreen.editMode ? qsTr("Cancel") : qsTr("Edit gallery")
            onClicked: {
                galleryScreen.mouseClicked()
                galleryScreen.setEditMode(!galleryScreen.editMode)
            }
        }

        Rectangle {
            id: divider
            width: 1
            height: 40
            anchors.centerIn: parent
            color: Theme.separator
        }

        // The grid sign left of the kind chooser, drawn.
        Grid {
            anchors.right: screenIndexChooser.left
            anchors.rightMargin: 34
            anchors.verticalCenter: parent.verticalCenter
            columns: 2
            spacing: 3
            Repeater {
                model: 4
                Rectangle { width: 7; height: 7; radius: 1; color: Theme.grey155 }
            }
        }
        SortItem {
            id: screenIndexChooser
            objectName: "screenIndexChooser"
            state: "ScreenIndex"
            anchors.right: divider.left
            anchors.rightMargin: 22
            anchors.verticalCenter: parent.verticalCenter
            enabled: !galleryScreen.editMode
            opacity: enabled ? 1 : 0.5
        }
        SortItem {
            id: sortTypeChooser
            objectName: "sortTypeChooser"
            state: "SortType"
            anchors.left: divider.right
            anchors.leftMargin: 22
            anchors.verticalCenter: parent.verticalCenter
            enabled: !galleryScreen.editMode
            opacity: enabled ? 1 : 0.5
        }

        AddFileButton {
            id: addFilesButton
            objectName: "addFilesButton"
            visible: !galleryScreen.editMode
            anchors.right: parent.right
            anchors.rightMargin: 50
            anchors.verticalCenter: parent.verticalCenter
            onClicked: {
                galleryScreen.mouseClicked()
                galleryScreen.openFileDialog()
            }
        }
        ZDButton {
            id: deleteSelectedButton
            objectName: "deleteSelectedButton"
            kind: "destructive"
            visible: galleryScreen.editMode
            enabled: galleryScreen.editIndexArray.length > 0
            opacity: enabled ? 1 : 0.5
            anchors.right: parent.right
            anchors.rightMargin: 50
            anchors.verticalCenter: parent.verticalCenter
            width: 144
            height: 41
            textButton: qsTr("Delete selected")
            onClicked: galleryScreen.deleteSelected()
        }
    }
}
