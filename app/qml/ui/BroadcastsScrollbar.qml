import QtQuick 2.15

// The scroll bar of a list of broadcasts, inside the list's right edge.
Rectangle {
    id: bar
    property ListView mainListView
    color: Theme.scrollHandle
    width: 6
    radius: 3
    z: mainListView ? mainListView.z + 1 : 1
    x: mainListView ? mainListView.x + mainListView.width - 8 - width : 0
    visible: mainListView ? mainListView.contentHeight > mainListView.height : false
    height: mainListView ? mainListView.visibleArea.heightRatio * mainListView.height : 0
    y: mainListView ? mainListView.visibleArea.yPosition * mainListView.height + mainListView.y : 0
}
