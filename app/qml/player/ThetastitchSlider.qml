import QtQuick 2.15

// Vertical slider of the stitch distance factor (address playback).
Item {
    id: slider
    width: 44
}
