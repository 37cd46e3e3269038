import QtQuick 2.15

// The draggable scroll bar of a flickable, inside its right edge.
Rectangle {
    id: bar
    property Flickable my_flickable
    property alias mouseArea: dragArea
    color: Theme.scrollHandle
    width: 6
    radius: 3
    z: my_flickable ? my_flickable.z + 1 : 1
    x: my_flickable ? my_flickable.x + my_flickable.width - 8 - width : 0
    visible: my_flickable ? my_flickable.height < my_flickable.contentHeight : false
    height: my_flickable ? my_flickable.visibleArea.heightRatio * my_flickable.height : 0
    function place() {
        if (my_flickable && !dragArea.drag.active)
            y = my_flickable.visibleArea.yPosition * my_flickable.height + my_flickable.y
    }
    Component.onCompleted: place()
    Connections {
        target: bar.my_flickable
        function onContentYChanged() { bar.place() }
    }
    onYChanged: if (dragArea.drag.active && my_flickable)
                    my_flickable.contentY = (y - my_flickable.y) / height * my_flickable.height
    MouseArea {
        id: dragArea
        anchors.fill: parent
        drag.target: bar
        drag.axis: Drag.YAxis
        drag.minimumY: bar.my_flickable ? bar.my_flickable.y : 0
        drag.maximumY: bar.my_flickable ? bar.my_flickable.y + bar.my_flickable.height - bar.height : 0
    }
}
