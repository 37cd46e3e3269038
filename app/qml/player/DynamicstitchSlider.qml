import QtQuick 2.15

// Vertical slider of the stitch quality (address playback).
Item {
    id: slider
    property int currentSliderValue: 1
    width: 44
}
