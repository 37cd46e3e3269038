import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import CppImport 1.0

Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var page: null

    FontLoader { id: latoRegular; source: "qrc:/fonts/Lato-Regular.ttf" }
    FontLoader { id: latoMedium; source: "qrc:/fonts/Lato-Medium.ttf" }
    FontLoader { id: latoBold; source: "qrc:/fonts/Lato-Bold.ttf" }
    FontLoader { id: regularFont; source: "qrc:/fonts/OpenSans-Regular.ttf" }

    SignalSpy { id: listSpy; target: gallery_manager; signalName: "galleryListRecieved" }
    SignalSpy { id: finishedSpy; target: gallery_manager; signalName: "copyFinished" }
    SignalSpy { id: progressSpy; target: gallery_manager; signalName: "progressCopyChanged" }
    SignalSpy { id: copyErrorSpy; target: gallery_manager; signalName: "copyError" }
    SignalSpy { id: renamedSpy; target: gallery_manager; signalName: "copyRenamed" }

    // Clicks a control of the copy panel at the first progress of a copy,
    // as a user would in its middle (no wait in between that a fast copy
    // could finish in).
    property string clickAtProgress: ""
    Connections {
        target: gallery_manager
        function onProgressCopyChanged(proc, bytes, totalBytes) {
            if (testRoot.clickAtProgress === "" || !main.loaderSettingsScreen.item)
                return
            var name = testRoot.clickAtProgress
            testRoot.clickAtProgress = ""
            t.mouseClick(t.findChild(main.loaderSettingsScreen.item, name))
        }
    }

    TestCase {
        id: t
        name: "Gallery"
        when: windowShown

        property var component: Qt.createComponent("qrc:/qml/main.qml")

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            gallery_test.settle()
            gallery_test.reset()
            // One at a time: a write while a listing runs is ignored.
            gallery_manager.currentScreenIndex = GalleryManager.ALL_ELEMENTS
            gallery_test.settle()
            gallery_manager.currentSortType = GalleryManager.SORT_BY_DATE
            gallery_test.settle()
            compare(gallery_manager.currentSortType, GalleryManager.SORT_BY_DATE)
            main = component.createObject(testRoot)
            verify(main)
            tryCompare(main.stackViewRoot, "busy", false)
            gallery_test.takeQmlWarnings()
        }
        function cleanup() {
            gallery_test.settle()
            page = null
            main.destroy()
            main = null
            wait(0)
            gallery_test.settle()
            // Whatever the test did, the documents never complained about it.
            compare(gallery_test.takeQmlWarnings(), [])
        }

        function video(name) { return gallery_test.videoFolder + "/" + name }
        function photo(name) { return gallery_test.snapshotFolder + "/" + name }
        function outside(name) { return gallery_test.outside + "/" + name }
        // Opens the page over the given files and waits for its sections.
        function openGallery(files) {
            for (var i = 0; i < files.length; ++i) {
                var name = files[i]
                var isPhoto = name.endsWith(".jpg") || name.endsWith(".jts")
                verify(gallery_test.writeFile(isPhoto ? photo(name) : video(name), 100 + i))
            }
            listSpy.clear()
            main.mainStackView.next("qrc:/qml/Gallery/GalleryScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
            page = main.stackViewRoot.currentItem
            compare(page.objectName, "GalleryScreen")
            tryVerify(function () { return listSpy.count > 0 }, 5000)
            // The listing has ended (a sort asked for meanwhile is ignored).
            gallery_test.settle()
            wait(0)
            return page
        }
        function relist() {
            listSpy.clear()
            gallery_manager.getList()
            tryVerify(function () { return listSpy.count > 0 }, 5000)
            gallery_test.settle()
            wait(0)
        }
        // The element of a file among the page's current sections.
        function shown(name) {
            var all = page.shownElements()
            for (var i = 0; i < all.length; ++i)
                if (all[i].filename === name)
                    return all[i]
            return null
        }
        // The tiles made now.
        function madeTiles() {
            var made = []
            for (var i = 0; i < page.rowRepeater.count; ++i) {
                var tiles = page.rowRepeater.itemAt(i).tiles
                for (var j = 0; j < tiles.count; ++j)
                    if (tiles.itemAt(j))
                        made.push(tiles.itemAt(j))
            }
            return made
        }
        // The tile of a file among the page's current sections, scrolled
        // into view (only tiles near the view are made); null when the page
        // does not show the file.
        function tile(name) {
            var element = shown(name)
            if (!element)
                return null
            verify(page.revealFile(element.pathToFile), "the page shows " + name)
            var made = page.tileOf(element.pathToFile)
            verify(made, "the tile in view is made: " + name)
            return made
        }
        // Scrolls the page so that a tile is in view, to be clicked.
        function reveal(item) {
            verify(page.revealFile(item.pathToFile), "the page shows " + item.filename)
            wait(0)
            var view = page.sectionsView
            var p = item.mapToItem(view, 0, 0)
            verify(p.y >= 0 && p.y + item.height <= view.height, "in view")
            return item
        }
        function clickIn(item, childName, x, y, button) {
            reveal(item)
            var child = findChild(item, childName)
            verify(child, childName)
            mouseClick(child, x === undefined ? child.width / 2 : x, y === undefined ? child.height / 2 : y,
                       button === undefined ? Qt.LeftButton : button)
        }
        function sectionTitles() {
            var titles = []
            for (var i = 0; i < page.itemsListModel.count; ++i)
                titles.push(page.sectionTitle(page.itemsListModel.get(i).key))
            return titles
        }
        function sectionNames(i) {
            return page.sectionData[page.itemsListModel.get(i).key].list.map(function (e) { return e.filename })
        }
        // The titles of the header rows made now, top to bottom.
        function madeHeaders() {
            var rows = []
            for (var i = 0; i < page.rowRepeater.count; ++i)
                rows.push(page.rowRepeater.itemAt(i))
            rows.sort(function (a, b) { return a.y - b.y })
            var titles = []
            for (i = 0; i < rows.length; ++i)
                if (findChild(rows[i], "sectionHeader").visible)
                    titles.push(findChild(rows[i], "sectionTitle").text)
            return titles
        }
        function messageText() {
            return main.messageShower.item ? findChild(main.messageShower.item, "messageText").text : ""
        }
        function dayBefore(days) {
            var d = new Date()
            d.setHours(12, 0, 0, 0)
            d.setDate(d.getDate() - days)
            return d
        }
        function element(name, date, index) {
            return { "filename": name, "pathToFile": video(name), "video": true, "isTS": name.endsWith(".ts"),
                     "date": date, "preview": "", "size": 1, "_index": index }
        }
        function dragFiles(urls) {
            gallery_test.dragFiles(page, urls)
            return gallery_test.dropFiles()
        }

        function test_columns_follow_the_width() {
            openGallery(["a.ts", "b.ts", "c.ts", "d.ts", "e.ts"])
            var cases = [{ w: 920, columns: 3 }, { w: 919, columns: 2 }, { w: 1200, columns: 3 }, { w: 1220, columns: 4 }]
            for (var i = 0; i < cases.length; ++i) {
                page.width = cases[i].w
                compare(page.columnCount, cases[i].columns, "width " + cases[i].w)
                compare(page.sectionsView.width, cases[i].columns * 300)
                compare(page.sectionsView.x, Math.round((cases[i].w - page.sectionsView.width) / 2), "centred")
                // The tile after a full row starts the next one.
                var first = tile(sectionNames(0)[0]).mapToItem(page.sectionsView.contentItem, 0, 0)
                var next = tile(sectionNames(0)[cases[i].columns])
                var p = next.mapToItem(page.sectionsView.contentItem, 0, 0)
                compare(p.x, first.x)
                compare(p.y, first.y + 300)
            }
            // A window squeezed to almost nothing still shows one column and
            // takes clicks, without a complaint in the log.
            page.width = 40
            page.height = 30
            compare(page.columnCount, 1)
            wait(50)
            mouseClick(page, 20, 20)
            page.width = 1200
            page.height = 700
            tryCompare(page.sectionsView, "height", 700 - 93)
            verify(page.sectionsView.interactive)

            // A menu open on a tile whose place another file takes (a tile
            // before it went, the columns changed) goes with its file.
            var names = sectionNames(0)
            clickIn(tile(names[2]), "dotsArea")
            verify(page.contextMenuElement)
            page.dropTiles([shown(names[0])._index])
            compare(sectionNames(0).length, 4)
            compare(page.contextMenuElement, 0)
            clickIn(tile(names[4]), "dotsArea")
            page.width = 1220
            compare(page.contextMenuElement, 0)
            var open = madeTiles().filter(function (t) { return t.contextMenu && t.contextMenu.visible })
            compare(open.length, 0)
        }

        function test_sections_by_date_and_kind() {
            openGallery(["a.ts", "b.mp4", "c.jpg"])
            // Files made now: one section of today.
            compare(sectionTitles(), ["Today"])

            // Consecutive days make sections in list order.
            page.buildSections([element("n1.ts", new Date(), 0), element("n2.ts", new Date(), 1),
                                element("y.ts", dayBefore(1), 2), element("o1.ts", dayBefore(3), 3),
                                element("o2.ts", dayBefore(3), 4)])
            var d1 = dayBefore(1), d3 = dayBefore(3)
            var c = Qt.locale("C")
            compare(sectionTitles(), ["Today", d1.toLocaleDateString(c, "MM-dd-yyyy"), d3.toLocaleDateString(c, "MM-dd-yyyy")])
            compare(sectionNames(2), ["o1.ts", "o2.ts"])
            compare(madeHeaders(), sectionTitles(), "every header is near the view")

            gallery_manager.currentSortType = GalleryManager.SORT_BY_KIND
            tryCompare(page.itemsListModel, "count", 3)
            compare(sectionTitles(), ["Converted", "Raw", "Photos"])
            compare(sectionNames(0), ["b.mp4"])

            gallery_manager.currentScreenIndex = GalleryManager.PHOTO_ELEMENTS
            tryVerify(function () { return sectionTitles().length === 1 && sectionTitles()[0] === "Photos" })
            gallery_test.settle()

            gallery_manager.currentScreenIndex = GalleryManager.ALL_ELEMENTS
            tryCompare(page.itemsListModel, "count", 3)
            gallery_test.settle()
            var flat = [GalleryManager.SORT_BY_NAME, GalleryManager.SORT_BY_SIZE]
            for (var i = 0; i < flat.length; ++i) {
                gallery_manager.currentSortType = flat[i]
                compare(sectionTitles(), [""], "one section without a header")
                compare(madeHeaders(), [])
                // The tiles start where the header would be.
                compare(madeTiles()[0].mapToItem(page.sectionsView.contentItem, 0, 0).y, 7)
                compare(sectionNames(0).length, 3)
            }

            // Nothing listed: the empty page.
            gallery_test.remove(video("a.ts")); gallery_test.remove(video("b.mp4")); gallery_test.remove(photo("c.jpg"))
            relist()
            compare(page.itemsListModel.count, 0)
            verify(findChild(page, "emptyGallery").visible)
        }

        function test_tile_shows_its_file() {
            openGallery(["clip.ts"])
            var tl = tile("clip.ts")
            compare(findChild(tl, "nameText").text, "clip.ts")
            // Read as in the C locale whatever the system's language.
            compare(findChild(tl, "dateText").text, tl.element.date.toLocaleDateString(Qt.locale("C"), "MM/dd"))
            compare(findChild(tl, "timeText").text, tl.element.date.toLocaleTimeString(Qt.locale("C"), "hh:mm AP"))
            verify(findChild(tl, "playSign").visible)
            // No preview yet: the stand-in picture; the player writes the
            // preview while the file is shown, and leaving the player shows it.
            verify(findChild(tl, "noPreview").visible)
            verify(gallery_test.writePicture(tl.element.preview))
            main.backClicked()
            tryVerify(function () { return !findChild(tl, "noPreview").visible }, 5000)
            compare(findChild(tl, "preview").status, Image.Ready)
        }

        // The colour of a tile's picture as drawn, beside the play sign in
        // its middle.
        function pictureColour(tl) {
            var picture = findChild(tl, "preview")
            return gallery_test.shownColour(picture, picture.width / 4, picture.height / 4)
        }
        function isColour(c, r, g, b) {
            return Math.abs(c.r - r) < 0.16 && Math.abs(c.g - g) < 0.16 && Math.abs(c.b - b) < 0.16
        }

        // A video nobody wrote a picture for gets one made from itself; a
        // made tile given another file (a newer clip listed before it) shows
        // that file's picture, also after the page reloaded its pictures.
        function test_each_tile_shows_its_own_files_picture() {
            // A full row of three, the red clip newest: a newer file keeps
            // the row's tiles and gives each the file before it.
            verify(gallery_test.writeFile(video("first.ts"), 2048))
            verify(gallery_test.writeFile(video("second.ts"), 2048))
            verify(gallery_test.makeClip(video("red.mp4"), "red"))
            openGallery([])
            compare(page.columnCount, 3)
            compare(sectionNames(0), ["red.mp4", "second.ts", "first.ts"])
            var red = tile("red.mp4")
            tryVerify(function () { return !findChild(red, "noPreview").visible }, 20000, "the red clip's picture")
            tryVerify(function () { return isColour(pictureColour(red), 1, 0, 0) }, 5000)
            // Back from the player: every tile loads its picture again.
            main.backClicked()
            tryVerify(function () { return findChild(red, "preview").status === Image.Ready }, 5000)

            // A newer file takes the first place on the page, and the tile
            // there: one that no picture can be made of shows none, not the
            // picture the tile showed before.
            verify(gallery_test.writeFile(video("unreadable.ts"), 2048))
            relist()
            compare(sectionNames(0), ["unreadable.ts", "red.mp4", "second.ts", "first.ts"])
            var unreadable = tile("unreadable.ts")
            gallery_test.settleThumbnails()
            wait(0)
            verify(findChild(unreadable, "noPreview").visible, "no picture of another file")
            compare(String(findChild(unreadable, "preview").source), "")
            red = tile("red.mp4")
            tryVerify(function () { return isColour(pictureColour(red), 1, 0, 0) }, 5000)

            // A clip cut from it, newer still, shows its own picture.
            verify(gallery_test.makeClip(video("cut.ts"), "blue"))
            relist()
            compare(sectionNames(0), ["cut.ts", "unreadable.ts", "red.mp4", "second.ts", "first.ts"])
            var cut = tile("cut.ts")
            tryVerify(function () { return findChild(cut, "preview").status === Image.Ready }, 20000,
                      "the cut clip's picture")
            tryVerify(function () { return isColour(pictureColour(cut), 0, 0, 1) }, 5000, "blue, its own")
            red = tile("red.mp4")
            tryVerify(function () { return isColour(pictureColour(red), 1, 0, 0) }, 5000)
            main.backClicked()
            tryVerify(function () { return findChild(cut, "preview").status === Image.Ready }, 5000)
            tryVerify(function () { return isColour(pictureColour(cut), 0, 0, 1) }, 5000)
        }

        // The Text under `root` that shows `text`.
        function textShowing(root, text) {
            for (var i = 0; i < root.children.length; ++i) {
                var child = root.children[i]
                if (child.lineCount !== undefined && child.text === text)
                    return child
                var found = textShowing(child, text)
                if (found)
                    return found
            }
            return null
        }
        // The lines `text` takes as plain text in the place and font of `item`.
        function plainLineCount(item, text) {
            var ref = Qt.createQmlObject("import QtQuick 2.15; Text { textFormat: Text.PlainText; wrapMode: Text.WordWrap }",
                                         testRoot)
            ref.width = item.width
            ref.font = item.font
            ref.text = text
            var lines = ref.lineCount
            ref.destroy()
            return lines
        }

        function test_names_show_as_written() {
            // Markup, an entity, and what a URL would take for its end.
            var odd = "<h1>a<br>b<br>c &amp; 100% #1 ?.ts"
            openGallery([odd])
            var tl = tile(odd)
            verify(tl)
            compare(findChild(tl, "nameText").text, odd)
            // Its preview loads under that name.
            verify(gallery_test.writePicture(tl.element.preview))
            main.backClicked()
            tryCompare(findChild(tl, "preview"), "status", Image.Ready, 5000)

            // The question names the file as it is written.
            clickIn(tl, "dotsArea")
            clickIn(tl, "deleteEntry")
            var question = textShowing(main.areYouSureScreen, main.areYouSureScreen.textMessage)
            verify(question)
            compare(question.lineCount, plainLineCount(question, "Are you sure you want to delete " + odd + "?"))
            mouseClick(findChild(main.areYouSureScreen, "confirmButton"))
            gallery_test.settle()
            verify(!gallery_test.exists(video(odd)))

            // So does a copy error.
            verify(page.copyPaths([outside(odd)]))
            tryVerify(function () { return main.messageShower.item !== null }, 10000)
            var shown = findChild(main.messageShower.item, "messageText")
            compare(shown.lineCount, plainLineCount(shown, "Cannot copy " + outside(odd)))
            mouseClick(findChild(main.messageShower.item, "okButton"))
            mouseClick(findChild(main.loaderSettingsScreen.item, "cancelButton"))
        }

        function test_failed_deletion_reaches_the_screen() {
            openGallery([])
            verify(gallery_test.useSmallDisk(64))
            verify(gallery_test.writeFile(video("held.ts"), 100))
            if (!gallery_test.freezeSmallDisk())
                skip("no file system of our own to make read-only")
            relist()
            var tl = tile("held.ts")
            clickIn(tl, "dotsArea")
            clickIn(tl, "deleteEntry")
            mouseClick(findChild(main.areYouSureScreen, "confirmButton"))
            compare(page.itemsListModel.count, 0)
            // After its retries the file stays, the user is told, and its
            // tile comes back.
            tryCompare(t, "shownMessage", "Cannot remove " + video("held.ts"), 15000)
            tryVerify(function () { return tile("held.ts") !== null }, 5000)
            verify(gallery_test.exists(video("held.ts")))
        }
        property string shownMessage: main && main.messageShower.item ? main.messageShower.item.message : ""

        function test_opening_tiles() {
            openGallery(["rec.ts", "conv.mp4", "shot.jpg", "missing.mp4"])
            var cases = [{ name: "rec.ts", state: "Video" }, { name: "conv.mp4", state: "EquirectangularVideo" },
                         { name: "shot.jpg", state: "Snapshot" }]
            for (var i = 0; i < cases.length; ++i) {
                var tl = tile(cases[i].name)
                clickIn(tl, "cardArea", 100, 60)
                compare(main.glitem1.state, cases[i].state, cases[i].name)
                compare(main.glitem1.currentVideoName, cases[i].name)
                compare(main.glitem1.videoUrl, tl.pathToFile)
                compare(main.glitem1.fileIndex, tl.fileIndex)
                compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
                compare(gallery_manager.getCurrentFileName(), cases[i].name)
                main.loaderPlayerScreen.source = ""
                main.glitem1.state = "Closed"
            }

            // A file gone since the listing: said so, and listed again.
            verify(gallery_test.remove(video("missing.mp4")))
            listSpy.clear()
            clickIn(tile("missing.mp4"), "cardArea", 100, 60)
            compare(messageText(), "This file does not exist.")
            compare(String(main.loaderPlayerScreen.source), "")
            tryVerify(function () { return listSpy.count > 0 })
            wait(0)
            compare(tile("missing.mp4"), null)
            compare(sectionNames(0).length, 3)
        }

        // A file that is no video, opened from its tile, ends with what is
        // wrong and the way back to the gallery, not an endless "Loading".
        function test_file_that_is_no_video_ends_with_a_message() {
            openGallery(["junk.ts", "junk.mp4"])
            var names = ["junk.ts", "junk.mp4"]
            for (var i = 0; i < names.length; ++i) {
                clickIn(tile(names[i]), "cardArea", 100, 60)
                compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
                tryCompare(main.glitem1, "state", "Closed", 20000)
                compare(messageText(),
                        "This file cannot be played: it is not a video this program can open, or it is damaged.")
                compare(String(main.loaderPlayerScreen.source), "")
                compare(main.stackViewRoot.currentItem, page, "back on the gallery")
                main.messageShower.source = ""
            }
        }

        function test_jts_is_converted_then_removed() {
            openGallery(["shot.jts"])
            var jts = photo("shot.jts")
            clickIn(tile("shot.jts"), "cardArea", 100, 60)
            compare(main.glitem1.state, "ConvertingSnapshot")
            compare(main.screenIndicator.message, "Converting to jpg...")
            compare(String(main.loaderPlayerScreen.source), "", "no player page while converting")

            // The player wrote the picture and stopped.
            verify(gallery_test.writeFile(photo("shot.jpg"), 10))
            main.glitem1.snapshotConverted()
            compare(main.glitem1.state, "Snapshot")
            compare(main.glitem1.videoUrl, photo("shot.jpg"))
            compare(main.glitem1.currentVideoName, "shot.jpg")
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            verify(gallery_test.exists(jts), "kept while its stream may be open")

            listSpy.clear()
            main.glitem1.streamEOF()
            verify(!gallery_test.exists(jts))
            verify(gallery_test.exists(photo("shot.jpg")))
            tryVerify(function () { return listSpy.count > 0 })
            wait(0)
            verify(tile("shot.jpg"))
            compare(tile("shot.jts"), null)
            // Only the one hand-over: a later end of stream deletes nothing.
            main.glitem1.videoUrl = photo("shot.jpg")
            main.glitem1.streamEOF()
            verify(gallery_test.exists(photo("shot.jpg")))
            main.loaderPlayerScreen.source = ""
            main.glitem1.state = "Closed"
        }

        // A conversion that said it was done but left no picture (its path
        // was taken by a folder) opens nothing: the user hears it failed and
        // the camera photo stays.
        function test_conversion_without_picture_opens_nothing() {
            openGallery(["held.jts"])
            verify(gallery_test.makeFolder(photo("held.jpg")))
            clickIn(tile("held.jts"), "cardArea", 100, 60)
            compare(main.glitem1.state, "ConvertingSnapshot")
            main.glitem1.snapshotConverted()
            compare(String(main.loaderPlayerScreen.source), "")
            compare(main.glitem1.state, "Closed")
            compare(main.screenIndicator.message, "")
            tryVerify(function () { return main.messageShower.item !== null }, 5000)
            compare(main.messageShower.item.message, "Cannot convert the snapshot.")
            main.glitem1.streamEOF()
            verify(gallery_test.exists(photo("held.jts")))
            main.messageShower.source = ""
        }

        function test_unanswered_conversion_frees_the_window() {
            openGallery(["lost.jts"])
            page.convertWaitMs = 200
            clickIn(tile("lost.jts"), "cardArea", 100, 60)
            compare(main.screenIndicator.message, "Converting to jpg...")
            tryCompare(main.glitem1, "state", "Closed", 5000)
            compare(main.screenIndicator.message, "")
            wait(0)
            compare(messageText(), "Cannot convert the snapshot.")
            verify(gallery_test.exists(photo("lost.jts")), "the snapshot is kept")
            mouseClick(findChild(main.messageShower.item, "okButton"))
            page.convertWaitMs = 30000
        }

        function test_drop_rules() {
            openGallery([])
            verify(gallery_test.writeFile(outside("a.ts"), 20000))
            verify(gallery_test.writeFile(outside("b.mp4"), 30000))
            verify(gallery_test.writeFile(outside("c.jpg"), 10))
            verify(gallery_test.writeFile(outside("reports"), 10))
            verify(gallery_test.writeFile(outside("my clip#1.ts"), 10))

            // Refused as a whole: one entry the gallery does not take.
            var refused = [[outside("a.ts"), outside("c.jpg")], [outside("reports")],
                           [outside("a.ts"), "http://127.0.0.1/x.ts"]]
            for (var i = 0; i < refused.length; ++i) {
                var urls = refused[i].map(function (p) { return p.startsWith("/") ? gallery_test.fileUrl(p) : p })
                compare(dragFiles(urls), Qt.IgnoreAction, refused[i].join(","))
                compare(String(main.loaderSettingsScreen.source), "")
            }

            // Not while another panel is open.
            main.loaderSettingsScreen.source = "qrc:/qml/AboutScreen.qml"
            dragFiles([gallery_test.fileUrl(outside("a.ts"))])
            page.filesChosen([gallery_test.fileUrl(outside("a.ts"))])
            main.loaderSettingsScreen.source = ""
            wait(50)
            compare(gallery_test.entries(gallery_test.videoFolder), [])

            // A refused drag is not shown as one the page would take.
            verify(!gallery_test.dragFiles(page, [gallery_test.fileUrl(outside("c.jpg"))]))
            verify(!page.dropHighlighted)
            gallery_test.leaveDrag()

            // The next drag, straight after a refused one, is judged on its own.
            finishedSpy.clear()
            listSpy.clear()
            verify(gallery_test.dragFiles(page, [gallery_test.fileUrl(outside("a.ts")), gallery_test.fileUrl(outside("b.mp4")),
                                                 gallery_test.fileUrl(outside("my clip#1.ts"))]))
            verify(page.dropHighlighted)
            verify(findChild(page, "dropHighlight").visible)
            compare(gallery_test.dropFiles(), Qt.CopyAction)
            verify(!page.dropHighlighted)
            compare(String(main.loaderSettingsScreen.source), "qrc:/qml/ShareVideo/CopyProgressScreen.qml")
            tryCompare(finishedSpy, "count", 1, 10000)
            compare(String(main.loaderSettingsScreen.source), "", "the panel goes when the copy is done")
            compare(gallery_test.entries(gallery_test.videoFolder), ["a.ts", "b.mp4", "my clip#1.ts"])
            verify(gallery_test.sameContent(video("b.mp4"), outside("b.mp4")))
            tryVerify(function () { return listSpy.count > 0 })
            wait(0)
            verify(tile("b.mp4"))
        }

        function test_file_dialog_copies_the_chosen_files() {
            openGallery([])
            verify(gallery_test.writeFile(outside("x.jts"), 500))
            verify(gallery_test.writeFile(outside("y.ts"), 500))
            // A name typed past the filter: a file the gallery would never show.
            verify(gallery_test.writeFile(outside("notes.txt"), 500))
            finishedSpy.clear()
            page.filesChosen([gallery_test.fileUrl(outside("x.jts")), gallery_test.fileUrl(outside("notes.txt")),
                              gallery_test.fileUrl(outside("y.ts"))])
            compare(String(main.loaderSettingsScreen.source), "qrc:/qml/ShareVideo/CopyProgressScreen.qml")
            tryCompare(finishedSpy, "count", 1, 10000)
            verify(gallery_test.exists(photo("x.jts")))
            compare(gallery_test.entries(gallery_test.videoFolder), ["y.ts"])
            // Nothing the gallery takes: no copy, no panel.
            verify(!page.filesChosen([gallery_test.fileUrl(outside("notes.txt"))]))
            compare(String(main.loaderSettingsScreen.source), "")

            // The dialog itself is made at its first use, with its filter.
            compare(page.fileDialog, null)
            page.openFileDialog()
            verify(page.fileDialog)
            compare(page.fileDialog.nameFilters, ["(*.ts *.mp4 *.jts)"])
            compare(page.fileDialog.title, "Please choose a path to videos")
            verify(page.fileDialog.selectMultiple)
            page.fileDialog.close()
        }

        function test_copy_panel_text_and_cancel() {
            openGallery([])
            main.loaderSettingsScreen.source = "qrc:/qml/ShareVideo/CopyProgressScreen.qml"
            var panel = main.loaderSettingsScreen.item
            compare(findChild(panel, "progressText").text, "0%   ()")
            gallery_manager.progressCopyChanged(42, 1500000, 3000001)
            compare(findChild(panel, "progressText").text, "42%   (2Mb/4Mb)")
            tryCompare(findChild(panel, "progressFill"), "width", 573 * 42 / 100)
            main.loaderSettingsScreen.source = ""

            // Cancel in the middle of a copy: the partial file goes, the
            // gallery is listed again.
            verify(gallery_test.writeSparse(outside("big.ts"), 1024 * 1024 * 1024))
            progressSpy.clear()
            finishedSpy.clear()
            listSpy.clear()
            testRoot.clickAtProgress = "cancelButton"
            verify(page.copyPaths([outside("big.ts")]))
            tryCompare(finishedSpy, "count", 1, 10000)
            compare(testRoot.clickAtProgress, "", "cancelled while copying")
            compare(String(main.loaderSettingsScreen.source), "")
            compare(gallery_test.entries(gallery_test.videoFolder), [])
            tryVerify(function () { return listSpy.count > 0 })

            // The close cross does the same.
            progressSpy.clear()
            finishedSpy.clear()
            testRoot.clickAtProgress = "closeArea"
            verify(page.copyPaths([outside("big.ts")]))
            tryCompare(finishedSpy, "count", 1, 10000)
            compare(testRoot.clickAtProgress, "", "closed while copying")
            compare(String(main.loaderSettingsScreen.source), "")
            compare(gallery_test.entries(gallery_test.videoFolder), [])
        }

        // A drop of a file whose name the gallery has: both stay, the panel
        // names the new one and stays until closed.
        function test_copy_beside_a_file_of_the_same_name() {
            openGallery([])
            verify(gallery_test.writeFile(video("clip.ts"), 1000))
            verify(gallery_test.writeFile(outside("clip.ts"), 3000))
            relist()
            finishedSpy.clear()
            renamedSpy.clear()
            verify(page.copyPaths([outside("clip.ts")]))
            tryCompare(finishedSpy, "count", 1, 10000)
            compare(renamedSpy.count, 1)
            compare(gallery_test.entries(gallery_test.videoFolder), ["clip.ts", "clip_2.ts"])
            compare(gallery_manager.getSizeFile(video("clip.ts")), 1000)
            verify(gallery_test.sameContent(video("clip_2.ts"), outside("clip.ts")))
            compare(String(main.loaderSettingsScreen.source), "qrc:/qml/ShareVideo/CopyProgressScreen.qml",
                    "the panel stays to say so")
            var note = findChild(main.loaderSettingsScreen.item, "renamedText")
            verify(note.visible)
            verify(note.text.indexOf("clip.ts \u2192 clip_2.ts") > 0, note.text)
            mouseClick(findChild(main.loaderSettingsScreen.item, "cancelButton"))
            compare(String(main.loaderSettingsScreen.source), "")
        }

        function test_copy_error_reaches_the_screen() {
            openGallery([])
            verify(gallery_test.useSmallDisk(64), "a small file system")
            verify(gallery_test.writeFile(video("keep.ts"), 1000))
            verify(gallery_test.writeFile(outside("keep.ts"), 200000))
            relist()
            copyErrorSpy.clear()
            verify(page.copyPaths([outside("keep.ts")]))
            tryCompare(copyErrorSpy, "count", 1, 10000)
            wait(0)
            compare(messageText(), "Cannot copy " + outside("keep.ts"))
            compare(String(main.loaderSettingsScreen.source), "qrc:/qml/ShareVideo/CopyProgressScreen.qml",
                    "the panel stays until closed")
            // What was saved before is untouched, no partial file is left.
            compare(gallery_test.entries(gallery_test.videoFolder), ["keep.ts"])
            compare(gallery_manager.getSizeFile(video("keep.ts")), 1000)

            mouseClick(findChild(main.messageShower.item, "okButton"))
            mouseClick(findChild(main.loaderSettingsScreen.item, "cancelButton"))
            compare(String(main.loaderSettingsScreen.source), "")

            // A missing source is named too.
            verify(page.copyPaths([outside("gone.ts")]))
            tryCompare(copyErrorSpy, "count", 2, 10000)
            wait(0)
            compare(messageText(), "Cannot copy " + outside("gone.ts"))
        }

        function test_edit_mode_deletes_the_selected() {
            openGallery(["a.mp4", "b.ts", "c.ts", "d.jpg"])
            gallery_manager.currentSortType = GalleryManager.SORT_BY_KIND
            wait(0) // the tiles of the old order go
            compare(sectionTitles(), ["Converted", "Raw", "Photos"])
            var edit = findChild(page, "editButton")
            var del = findChild(page, "deleteSelectedButton")
            compare(edit.textButton, "Edit gallery")
            mouseClick(edit)
            verify(page.editMode)
            compare(edit.textButton, "Cancel")
            verify(del.visible)
            verify(!findChild(page, "addFilesButton").visible)
            verify(!del.enabled, "nothing marked")
            compare(del.opacity, 0.5)
            verify(!page.sortTypeChooser.enabled)

            // Opening is off in edit mode; the picture toggles the mark.
            clickIn(tile("c.ts"), "markArea", 50, 50)
            clickIn(tile("a.mp4"), "markArea", 50, 50)
            clickIn(tile("d.jpg"), "markArea", 50, 50)
            clickIn(tile("d.jpg"), "markArea", 50, 50)
            compare(main.glitem1.state, "Closed")
            compare(page.editIndexArray.length, 2)
            verify(tile("c.ts").marked)
            verify(!tile("d.jpg").marked)
            verify(del.enabled)

            // A new listing numbers the files anew: the selection goes.
            relist()
            compare(page.editIndexArray.length, 0)
            verify(!del.enabled)
            verify(page.editMode)
            clickIn(tile("c.ts"), "markArea", 50, 50)
            verify(del.enabled)

            // Cancel clears every mark and the selection.
            mouseClick(edit)
            verify(!page.editMode)
            verify(!tile("c.ts").marked)
            compare(page.editIndexArray.length, 0)

            mouseClick(edit)
            clickIn(tile("c.ts"), "markArea", 50, 50)
            clickIn(tile("a.mp4"), "markArea", 50, 50)
            listSpy.clear()
            mouseClick(del)
            verify(!page.editMode)
            compare(sectionTitles(), ["Raw", "Photos"], "an emptied section goes")
            compare(sectionNames(0), ["b.ts"])
            tryVerify(function () { return !gallery_test.exists(video("c.ts")) && !gallery_test.exists(video("a.mp4")) })
            verify(gallery_test.exists(video("b.ts")))
            gallery_test.settle()
            compare(listSpy.count, 0, "not listed again")
        }

        function test_context_menu() {
            openGallery(["a.ts", "b.mp4", "c.jpg"])
            gallery_manager.currentSortType = GalleryManager.SORT_BY_KIND
            wait(0) // the tiles of the old order go
            var a = tile("a.ts"), b = tile("b.mp4")
            compare(a.contextMenu, null, "made when first opened")

            // The three dots open it up and to the left of (260, 260).
            clickIn(a, "dotsArea")
            var menuA = a.contextMenu
            verify(menuA.visible)
            compare(menuA.x, 260 - 178)
            compare(menuA.y, 260 - 97)
            compare(page.contextMenuElement, menuA)

            // A right click opens it at the pointer, only one menu at a time.
            var cases = [{ x: 20, y: 20, mx: 20, my: 20 }, { x: 200, y: 200, mx: 200 - 178, my: 200 - 97 },
                         { x: 250, y: 30, mx: 250 - 178, my: 30 }]
            var card = findChild(reveal(b), "cardArea")
            var menuB = null
            for (var i = 0; i < cases.length; ++i) {
                var p = b.mapToItem(card, cases[i].x, cases[i].y)
                mouseClick(card, p.x, p.y, Qt.RightButton)
                menuB = b.contextMenu
                verify(menuB.visible)
                verify(!menuA.visible)
                compare(menuB.x, cases[i].mx)
                compare(menuB.y, cases[i].my)
            }
            compare(main.glitem1.state, "Closed", "a right click opens nothing")

            // The entries: a raw recording converts, the others share.
            compare(findChild(a, "shareEntry").text, "Convert to mp4")
            compare(findChild(b, "shareEntry").text, "Sharing")
            compare(findChild(b, "showInFolderEntry").text, "Show in Folder")
            clickIn(b, "showInFolderEntry")
            verify(!menuB.visible)
            compare(gallery_test.openedUrls, [gallery_test.fileUrl(gallery_test.videoFolder)])
            compare(messageText(), "")
            // Without a program that opens folders the user is told, with
            // the folder to find the file in.
            gallery_test.refuseUrls(true)
            mouseClick(card, 20, 20, Qt.RightButton)
            clickIn(b, "showInFolderEntry")
            gallery_test.refuseUrls(false)
            compare(messageText(), "The folder could not be opened: no program on this computer took it. "
                    + "The file is in:\n" + gallery_test.videoFolder)
            compare(gallery_test.openedUrls.length, 1)
            main.messageShower.source = ""

            // A panel that cannot be opened leaves the settings layer free
            // (files can still be added).
            gallery_test.takeQmlWarnings()
            verify(!page.openPanel("qrc:/qml/ShareVideo/NoSuchScreen.qml", { "pathToVideo": "x" }))
            compare(String(main.loaderSettingsScreen.source), "")
            verify(gallery_test.takeQmlWarnings().length > 0, "the missing document is named in the log")

            // A click anywhere else closes it.
            clickIn(a, "dotsArea")
            verify(menuA.visible)
            mouseClick(findChild(page, "galleryHeader"), 600, 10)
            verify(!menuA.visible)
            compare(page.contextMenuElement, 0)

            // "Delete" asks first, then deletes that file wherever its tile is.
            clickIn(b, "dotsArea")
            clickIn(b, "deleteEntry")
            verify(main.areYouSureScreen.visible)
            compare(main.areYouSureScreen.textMessage, "Are you sure you want to delete b.mp4?")
            compare(main.areYouSureScreen.textDelete, "Remove")
            mouseClick(findChild(main.areYouSureScreen, "confirmButton"))
            tryVerify(function () { return !gallery_test.exists(video("b.mp4")) })
            verify(gallery_test.exists(video("a.ts")))
            compare(sectionTitles(), ["Raw", "Photos"])

            // Asked, then the gallery was listed anew (a copy ended): the
            // answer deletes the file asked about, under its new number.
            clickIn(tile("a.ts"), "dotsArea")
            clickIn(tile("a.ts"), "deleteEntry")
            compare(tile("a.ts").fileIndex, 1)
            relist()
            compare(tile("a.ts").fileIndex, 0)
            compare(tile("c.jpg").fileIndex, 1)
            mouseClick(findChild(main.areYouSureScreen, "confirmButton"))
            tryVerify(function () { return !gallery_test.exists(video("a.ts")) })
            gallery_test.settle()
            verify(gallery_test.exists(photo("c.jpg")))
        }

        function test_choosers() {
            openGallery(["B.ts", "a.ts"])
            var sort = page.sortTypeChooser
            compare(sort.currentName, "Date Created")
            compare(page.screenIndexChooser.currentName, "All Files")
            mouseClick(findChild(sort, "chooserButton"))
            verify(sort.listOpen)
            mouseClick(findChild(sort, "chooserRow1"))
            verify(!sort.listOpen)
            compare(gallery_manager.currentSortType, GalleryManager.SORT_BY_NAME)
            compare(sort.currentName, "Name")
            compare(sectionNames(0), ["B.ts", "a.ts"])

            var kinds = page.screenIndexChooser
            mouseClick(findChild(kinds, "chooserButton"))
            mouseClick(findChild(kinds, "chooserRow3"))
            compare(gallery_manager.currentScreenIndex, GalleryManager.PHOTO_ELEMENTS)
            tryCompare(page.itemsListModel, "count", 0)
            gallery_test.settle()

            // A write while a listing runs is ignored: the chooser keeps
            // showing what the gallery shows.
            gallery_manager.getList()
            mouseClick(findChild(kinds, "chooserButton"))
            mouseClick(findChild(kinds, "chooserRow1"))
            if (gallery_manager.currentScreenIndex === GalleryManager.PHOTO_ELEMENTS)
                compare(kinds.currentName, "Photo")
            else
                compare(kinds.currentName, "Raw") // the listing had ended already
            gallery_test.settle()
            gallery_manager.currentScreenIndex = GalleryManager.PHOTO_ELEMENTS
            compare(kinds.currentName, "Photo", "follows the gallery")
            gallery_test.settle()

            // A page opened later shows the manager's choice.
            main.mainStackView.next("qrc:/qml/AboutScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
            main.mainStackView.next("qrc:/qml/Gallery/GalleryScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
            page = main.stackViewRoot.currentItem
            compare(page.sortTypeChooser.currentName, "Name")
            compare(page.screenIndexChooser.currentName, "Photo")
        }

        // A gallery of 3,000 files (1,000 raw, converted and photos each).
        function openLarge(sortType) {
            verify(gallery_test.writeMany(gallery_test.videoFolder, "rec", ".ts", 1000))
            verify(gallery_test.writeMany(gallery_test.videoFolder, "conv", ".mp4", 1000))
            verify(gallery_test.writeMany(gallery_test.snapshotFolder, "shot", ".jpg", 1000))
            gallery_manager.currentSortType = sortType
            gallery_test.settle()
            openGallery([])
            compare(page.shownElements().length, 3000)
            return page.shownElements()
        }
        // The rows made cover the view, and none lies far from it.
        function verifyRowsNearView() {
            var view = page.sectionsView
            var top = view.contentHeight, bottom = 0
            verify(page.rowRepeater.count > 0)
            for (var i = 0; i < page.rowRepeater.count; ++i) {
                var row = page.rowRepeater.itemAt(i)
                verify(row.y + row.height >= view.contentY - 300 && row.y <= view.contentY + view.height + 300,
                       "row " + row.rowIndex + " near the view")
                top = Math.min(top, row.y)
                bottom = Math.max(bottom, row.y + row.height)
            }
            verify(top <= view.contentY && bottom >= Math.min(view.contentHeight, view.contentY + view.height),
                   "the view is covered")
        }

        function test_large_gallery_makes_tiles_near_the_view() {
            var all = openLarge(GalleryManager.SORT_BY_KIND)
            var view = page.sectionsView
            compare(sectionTitles(), ["Converted", "Raw", "Photos"])
            // The whole content is laid out exactly, made or not.
            compare(view.contentHeight, 7 + 3 * 44 + 3 * Math.ceil(1000 / 3) * 300)
            var made = madeTiles().length
            verify(made >= 6 && made < 200, made + " tiles made")
            compare(madeHeaders(), ["Converted"])

            // The wheel moves the view; the rows follow it.
            for (var w = 0; w < 10; ++w)
                mouseWheel(view, view.width / 2, view.height / 2, 0, -120)
            tryVerify(function () { return view.contentY > 600 && !view.moving }, 5000)
            verifyRowsNearView()
            view.contentY = 0
            wait(0)

            // A menu left open on a tile that is scrolled away is let go.
            clickIn(tile(all[0].filename), "dotsArea")
            verify(page.contextMenuElement)

            // At the end: the last tile is made where the content ends and
            // opens its own file.
            view.contentY = view.contentHeight - view.height
            wait(0)
            compare(page.contextMenuElement, 0)
            mouseClick(findChild(page, "galleryHeader"), 600, 10)
            made = madeTiles().length
            verify(made >= 6 && made < 200, made + " tiles made")
            compare(madeHeaders(), [])
            var last = all[all.length - 1]
            var tl = page.tileOf(last.pathToFile)
            verify(tl, "the last tile")
            compare(tl.mapToItem(view.contentItem, 0, 0).y + 300, view.contentHeight)
            clickIn(tl, "cardArea", 100, 60)
            compare(main.glitem1.state, "Snapshot")
            compare(main.glitem1.videoUrl, last.pathToFile)
            compare(main.glitem1.fileIndex, last._index)
            compare(gallery_manager.getCurrentFileName(), last.filename)
            main.loaderPlayerScreen.source = ""
            main.glitem1.state = "Closed"

            // Across a section boundary both sides are made.
            tile(all[999].filename)
            view.contentY += 150
            wait(0)
            compare(madeHeaders(), ["Raw"])
            verify(page.tileOf(all[999].pathToFile) && page.tileOf(all[1000].pathToFile))

            // A new listing keeps the place in the page.
            view.contentY = 200000
            wait(0)
            relist()
            compare(view.contentY, 200000)
            verifyRowsNearView()

            // The columns follow the width: rows of four, still few made.
            page.width = 1220
            compare(view.contentHeight, 7 + 3 * 44 + 3 * Math.ceil(1000 / 4) * 300)
            made = madeTiles().length
            verify(made >= 8 && made < 200, made + " tiles made")
            verifyRowsNearView()
            page.width = 1200
        }

        function test_selection_out_of_view_survives() {
            var all = openLarge(GalleryManager.SORT_BY_NAME)
            mouseClick(findChild(page, "editButton"))
            clickIn(tile(all[0].filename), "markArea", 50, 50)
            clickIn(tile(all[1].filename), "markArea", 50, 50)
            clickIn(tile(all[2999].filename), "markArea", 50, 50)
            clickIn(tile(all[1500].filename), "markArea", 50, 50)
            clickIn(tile(all[1500].filename), "markArea", 50, 50)
            compare(page.tileOf(all[0].pathToFile), null, "scrolled away")
            compare(page.editIndexArray.slice().sort(), [all[0]._index, all[1]._index, all[2999]._index].sort())

            // Made anew, the tiles show the marks their files have.
            verify(tile(all[1].filename).marked)
            verify(tile(all[0].filename).marked)
            verify(!tile(all[2].filename).marked)
            verify(!tile(all[1500].filename).marked)

            var del = findChild(page, "deleteSelectedButton")
            verify(del.enabled)
            listSpy.clear()
            mouseClick(del)
            verify(!page.editMode)
            compare(page.shownElements().length, 2997)
            compare(shown(all[2999].filename), null)
            tryVerify(function () {
                return !gallery_test.exists(all[0].pathToFile) && !gallery_test.exists(all[1].pathToFile)
                        && !gallery_test.exists(all[2999].pathToFile)
            }, 10000)
            gallery_test.settle()
            compare(gallery_test.entries(gallery_test.videoFolder).length
                    + gallery_test.entries(gallery_test.snapshotFolder).length, 2997, "only the marked files")
            compare(listSpy.count, 0, "not listed again")
            // The row that held the first file now starts with the third.
            compare(tile(all[2].filename).mapToItem(page.sectionsView.contentItem, 0, 0).y, 7)
        }
    }
}
