import QtQuick 2.15

// A vertical separator: a grey line with a white one beside it.
Item {
    width: 2
    height: 40
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    Rectangle { width: 1; height: parent.height; color: Theme.separator }
    Rectangle { x: 1; width: 1; height: parent.height; color: Theme.white }
}
