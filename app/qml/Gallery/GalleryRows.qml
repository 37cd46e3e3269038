import QtQuick 2.15
import "../ui"
import "GallerySections.js" as GallerySections

// The gallery's rows of tiles in a view of their own. The page lays its
// sections out as rows (GallerySections.layout); only the rows in or near
// the view are made, since thousands of tiles would hold the window for
// seconds at every listing. A made row shows whatever its place holds now.
Flickable {
    id: view
    objectName: "sectionsView"

    // The page the tiles belong to (their menus, marks and clicks).
    property var page
    property int cellSize: 300
    // How far beyond the view rows are made ahead of scrolling.
    property int cacheBuffer: cellSize
    // Each row: { key, header, title, first, count, y, height }.
    property var layoutRows: []
    property real layoutHeight: 0
    // The rows made now: [windowFirst, windowLast] in layoutRows.
    property int windowFirst: 0
    property int windowLast: -1
    property bool layingOut: false
    property alias repeater: rowRepeater

    contentWidth: width
    contentHeight: layoutHeight
    interactive: contentHeight > height
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    onContentYChanged: applyWindow(null)
    onHeightChanged: applyWindow(null)

    // Takes a new layout; the rows already made are kept.
    function show(rows, height) {
        // The view follows the new height (keeping its place where it can)
        // before the rows to make are chosen.
        layingOut = true
        layoutHeight = height
        layingOut = false
        applyWindow(rows)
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
            first = GallerySections.rowAt(rows, contentY - cacheBuffer)
            last = Math.max(first, GallerySections.rowAt(rows, contentY + height + cacheBuffer))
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
    // Scrolls the least that shows row r whole.
    function revealRow(r) {
        var row = layoutRows[r]
        if (row.y < contentY)
            contentY = row.y
        else if (row.y + row.height > contentY + height)
            contentY = Math.max(0, Math.min(row.y + row.height - height, contentHeight - height))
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

    // One entry ({ row }) per made row, in page order.
    ListModel { id: rowWindow }

    Item {
        id: rowsLayer
        width: view.width
        height: view.layoutHeight

        // Clicks between the tiles close menus and lists too.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: view.page.mouseClicked()
        }

        Repeater {
            id: rowRepeater
            model: rowWindow
            delegate: Item {
                id: rowItem
                objectName: "row" + rowIndex
                readonly property int rowIndex: model.row
                // The place this row holds in the current layout.
                readonly property var info: view.layoutRows[rowIndex]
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
                    MouseArea { anchors.fill: parent; onClicked: view.page.mouseClicked() }
                    Text {
                        id: headerText
                        objectName: "sectionTitle"
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: rowItem.info ? rowItem.info.title : ""
                        color: Theme.strongText
                        font.pixelSize: Theme.textLarge
                        font.family: latoBold.name
                    }
                    Rectangle {
                        anchors.left: headerText.right
                        anchors.leftMargin: Theme.spacingWide
                        anchors.right: parent.right
                        anchors.rightMargin: Theme.spacingNormal
                        anchors.verticalCenter: parent.verticalCenter
                        height: 1
                        color: Theme.sectionRule
                    }
                }

                Repeater {
                    id: tileRepeater
                    model: rowItem.info && !rowItem.info.header ? rowItem.info.count : 0
                    delegate: FileDelegate {
                        x: index * view.cellSize
                        page: view.page
                        section: rowItem.sectionKey
                        position: rowItem.first + index
                        element: view.page.elementAt(rowItem.info, index)
                    }
                }
            }
        }
    }
}
