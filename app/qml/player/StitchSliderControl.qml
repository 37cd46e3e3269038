import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// The vertical track of the stitch sliders: a 2-px groove and a round
// 17-px handle.
Slider {
    id: control
    orientation: Qt.Vertical
    snapMode: Slider.SnapAlways
    width: 44
    padding: 0
    topPadding: handleItem.height / 2
    bottomPadding: handleItem.height / 2

    background: Rectangle {
        x: (control.width - width) / 2
        y: control.topPadding
        width: 2
        height: control.availableHeight
        color: Theme.sliderTrack
        opacity: 0.8
    }
    handle: Rectangle {
        id: handleItem
        x: (control.width - width) / 2
        y: control.topPadding + control.visualPosition * (control.availableHeight) - height / 2
        width: 17
        height: 17
        radius: 8.5
        color: Theme.sliderTrack
        border.color: Theme.sliderHandleBorder
    }
}
