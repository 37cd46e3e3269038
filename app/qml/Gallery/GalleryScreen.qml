import QtQuick 2.15
import QtQuick.Dialogs 1.3
import CppImport 1.0
import "../ui"
import "GallerySections.js" as GallerySections

// The gallery page: the account's recordings, converted videos and
// snapshots as tiles, in sections by day or kind, with choosers for the kind
// shown and the order, an edit mode for deleting several files, and files
// added by drag and drop or a file dialog. The sections' arithmetic is in
// GallerySections.js, the rows of tiles in GalleryRows, the drop in
// GalleryDropArea.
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

    // The page as rows (GalleryRows): a section's header when it has a
    // title, then its tiles, `columnCount` to a row. Only the rows near the
    // view are made, so everything that asks about files asks the sections,
    // not the tiles.
    readonly property int headerHeight: 44
    readonly property int topMargin: 7

    // A ".jts" snapshot shown converted: deleted once its stream has ended.
    property string convertedSource: ""
    property bool removeConvertedSource: false
    // The player answers a conversion with snapshotConverted; without an
    // answer the busy indicator must not hold the window for ever.
    property int convertWaitMs: 30000

    property alias itemsListModel: itemsListModel
    property alias sectionsView: tileRows
    property alias rowRepeater: tileRows.repeater
    property alias screenIndexChooser: screenIndexChooser
    property alias sortTypeChooser: sortTypeChooser
    property alias dropArea: dropLayer.area
    readonly property bool dropHighlighted: dropLayer.highlighted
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
        return GallerySections.sameDay(a, b)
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
        var sections = GallerySections.group(list, sectionSortType, today, {
            "byDate": GalleryManager.SORT_BY_DATE, "byKind": GalleryManager.SORT_BY_KIND,
            "converted": GalleryManager.CONVERTED_ELEMENTS, "raw": GalleryManager.RAW_ELEMENTS,
            "photos": GalleryManager.PHOTO_ELEMENTS })
        for (var i = 0; i < sections.length; ++i)
            appendSection(sections[i].list, sections[i].currDate, sections[i].typeElement)
        layoutSections()
    }
    function sectionTitle(key) {
        var info = sectionData[key]
        if (!info)
            return ""
        if (sectionSortType === GalleryManager.SORT_BY_DATE)
            return sameDay(info.currDate, today) ? qsTr("Today")
                                                 : info.currDate.toLocaleDateString(Dates.locale, "MM-dd-yyyy")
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
    // sections or of the column count.
    function layoutSections() {
        var sections = []
        for (var s = 0; s < itemsListModel.count; ++s) {
            var key = itemsListModel.get(s).key
            var info = sectionData[key]
            if (info)
                sections.push({ "key": key, "title": sectionTitle(key), "list": info.list })
        }
        var laid = GallerySections.layout(sections, columnCount,
                                          { "topMargin": topMargin, "headerHeight": headerHeight, "cellSize": cellSize })
        tileRows.show(laid.rows, laid.height)
    }
    // The row that shows a file, or -1.
    function rowOfFile(path) {
        var layoutRows = tileRows.layoutRows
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
        tileRows.revealRow(r)
        return true
    }
    // The made tile of a file, or null.
    function tileOf(path) {
        return tileRows.tileOf(path)
    }

    // ---- opening a file ----

    function jpgName(name) {
        var s = String(name)
        return s.endsWith(".jts") ? s.slice(0, -4) + ".jpg" : s
    }
    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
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

    // The paths of a drag, or null when any entry may not be dropped.
    function acceptedDrop(urls) {
        return GallerySections.acceptedDrop(urls)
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
        return copyPaths(GallerySections.chosenPaths(urls))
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

    GalleryRows {
        id: tileRows
        page: galleryScreen
        y: 73
        height: parent.height - 73 - 20
        width: galleryScreen.columnCount * galleryScreen.cellSize
        anchors.horizontalCenter: parent.horizontalCenter
        cellSize: galleryScreen.cellSize
        layoutHeight: galleryScreen.topMargin
    }

    ScrollBarFlickable {
        id: scrollBar
        my_flickable: tileRows
    }

    // ---- the empty gallery ----

    Column {
        objectName: "emptyGallery"
        anchors.centerIn: parent
        visible: itemsListModel.count === 0
        spacing: Theme.spacingNormal
        // A folder with a picture, drawn.
        Item {
            width: 120
            height: 96
            anchors.horizontalCenter: parent.horizontalCenter
            Rectangle {
                anchors.fill: parent
                anchors.margins: Theme.spacingSmall
                radius: 8
                color: "transparent"
                border.color: Theme.emptyPictogram
                border.width: 3
                Rectangle { x: 18; y: 16; width: 18; height: 18; radius: 9; color: Theme.accent }
                Rectangle { x: 14; y: 50; width: parent.width - 28; height: 3; color: Theme.emptyPictogram }
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("The Gallery is still empty!")
            color: Theme.strongText
            font.pixelSize: Theme.textDisplay
            font.family: latoBold.name
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Your Photos and Videos will be here!")
            color: Theme.emptyListText
            font.pixelSize: Theme.textTitle
            font.family: latoBold.name
        }
    }

    // ---- dropping files ----

    GalleryDropArea {
        id: dropLayer
        anchors.fill: parent
        z: 3
        blocked: main.loaderSettingsScreen.source != "" || scrollBar.mouseArea.pressed
        onFilesDropped: galleryScreen.copyPaths(paths)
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
                Rectangle { width: 7; height: 7; radius: 1; color: Theme.icon }
            }
        }
        SortItem {
            id: screenIndexChooser
            objectName: "screenIndexChooser"
            state: "ScreenIndex"
            anchors.right: divider.left
            anchors.rightMargin: Theme.spacingEdge
            anchors.verticalCenter: parent.verticalCenter
            enabled: !galleryScreen.editMode
            opacity: enabled ? 1 : 0.5
        }
        SortItem {
            id: sortTypeChooser
            objectName: "sortTypeChooser"
            state: "SortType"
            anchors.left: divider.right
            anchors.leftMargin: Theme.spacingEdge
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
