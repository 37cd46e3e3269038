import QtQuick 2.15
import QtGraphicalEffects 1.15
import CppImport 1.0
import "../ui"

// A drop-down chooser of the gallery's header: the order of the files
// (state "SortType") or the kind shown (state "ScreenIndex").
Item {
    id: chooser
    width: 153
    height: 40
    z: listOpen ? 10 : 0

    property bool listOpen: false
    property int currentRow: 0
    readonly property var rows: state === "ScreenIndex" ? screenIndexRows : sortTypeRows
    readonly property string currentName: rows.length > currentRow ? rows[currentRow].name : ""

    readonly property var sortTypeRows: [
        { "name": qsTr("Date Created"), "value": GalleryManager.SORT_BY_DATE },
        { "name": qsTr("Name"), "value": GalleryManager.SORT_BY_NAME },
        { "name": qsTr("Kind"), "value": GalleryManager.SORT_BY_KIND },
        { "name": qsTr("Size"), "value": GalleryManager.SORT_BY_SIZE }
    ]
    readonly property var screenIndexRows: [
        { "name": qsTr("All Files"), "value": GalleryManager.ALL_ELEMENTS },
        { "name": qsTr("Raw"), "value": GalleryManager.RAW_ELEMENTS },
        { "name": qsTr("Converted"), "value": GalleryManager.CONVERTED_ELEMENTS },
        { "name": qsTr("Photo"), "value": GalleryManager.PHOTO_ELEMENTS }
    ]

    states: [
        State { name: "SortType" },
        State { name: "ScreenIndex" }
    ]

    function managerValue() {
        return state === "ScreenIndex" ? gallery_manager.currentScreenIndex : gallery_manager.currentSortType
    }
    function rowOf(value) {
        for (var i = 0; i < rows.length; ++i)
            if (rows[i].value === value)
                return i
        return -1
    }
    // Shows the manager's value: it keeps the old one when a write comes
    // while a listing runs, and the chooser must not claim otherwise.
    function showManagerValue() {
        var row = rowOf(managerValue())
        if (row >= 0)
            currentRow = row
    }
    function openSortList() { listOpen = true }
    function closeSortList() { listOpen = false }
    function choose(row) {
        if (row < 0 || row >= rows.length)
            return
        currentRow = row
        if (state === "ScreenIndex")
            gallery_manager.currentScreenIndex = rows[row].value
        else
            gallery_manager.currentSortType = rows[row].value
        showManagerValue()
        closeSortList()
    }

    Component.onCompleted: showManagerValue()
    onStateChanged: showManagerValue()
    // Another page or the player may change the value too.
    Connections {
        target: gallery_manager
        function onCurrentSortTypeChanged() { chooser.showManagerValue() }
        function onCurrentScreenIndexChanged() { chooser.showManagerValue() }
    }

    Item {
        id: button
        objectName: "chooserButton"
        anchors.fill: parent
        Text {
            id: arrow
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "\u25be"
            color: Theme.controlText
            font.pixelSize: Theme.textLabel
        }
        Text {
            id: buttonText
            anchors.right: arrow.left
            anchors.rightMargin: Theme.spacingSmall
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideLeft
            text: chooser.currentName
            color: Theme.controlText
            font.pixelSize: Theme.textNormal
            font.family: latoMedium.name
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: chooser.listOpen ? chooser.closeSortList() : chooser.openSortList()
        }
    }

    RectangularGlow {
        anchors.fill: list
        visible: list.visible
        glowRadius: 5
        spread: 0
        color: Theme.black
        opacity: 0.3
        cornerRadius: list.radius + glowRadius
    }
    Rectangle {
        id: list
        objectName: "chooserList"
        visible: chooser.listOpen
        anchors.right: parent.right
        y: 0
        width: 141
        height: rowColumn.height + 8
        radius: 4
        color: Theme.menuBackground
        MouseArea { anchors.fill: parent }
        Column {
            id: rowColumn
            y: 4
            width: parent.width
            Repeater {
                model: chooser.rows
                delegate: Rectangle {
                    objectName: "chooserRow" + index
                    width: rowColumn.width
                    height: 30
                    color: rowArea.pressed ? Theme.menuRowPressed : rowArea.containsMouse ? Theme.menuRowHovered : "transparent"
                    Text {
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        visible: index === chooser.currentRow
                        text: "\u2713"
                        color: Theme.accent
                        font.pixelSize: Theme.textCaption
                    }
                    Text {
                        x: 30
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.name
                        color: Theme.controlText
                        font.pixelSize: Theme.textLabel
                        font.family: latoMedium.name
                    }
                    MouseArea {
                        id: rowArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: chooser.choose(index)
                    }
                }
            }
        }
    }
}
