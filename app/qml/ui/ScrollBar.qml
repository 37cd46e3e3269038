import QtQuick 2.15

// The draggable scroll bar of a four-column grid, outside its right edge.
Rectangle {
    id: bar
    property GridView mainListView
    property alias mouseArea: dragArea
    color: Theme.scrollHandle
    width: 6
    radius: 3
    z: mainListView ? mainListView.z + 1 : 1
    x: mainListView ? mainListView.x + mainListView.width + 8 : 0
    visible: mainListView ? mainListView.height < mainListView.cellHeight * mainListView.count / 4 : false
    height: mainListView ? mainListView.visibleArea.heightRatio * mainListView.height : 0
    Binding on y {
        when: !dragArea.drag.active
        value: bar.mainListView ? bar.mainListView.visibleArea.yPosition * bar.mainListView.height + bar.mainListView.y : 0
    }
    onYChanged: if (dragArea.drag.active && mainListView)
                    mainListView.contentY = (y - mainListView.y) / height * mainListView.height
    MouseArea {
        id: dragArea
        anchors.fill: parent
        drag.target: bar
        drag.axis: Drag.YAxis
        drag.minimumY: bar.mainListView ? bar.mainListView.y : 0
        drag.maximumY: bar.mainListView ? bar.mainListView.y + bar.mainListView.height - bar.height : 0
    }
}
