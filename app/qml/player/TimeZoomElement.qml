import QtQuick 2.15

// Zoom of the cloud-recording timeline: the visible span per page.
Item {
    id: zoom
    property int currentIntervalIndex: 0
    property string currentIntarvalName: "6h"
    property bool intervalListOpened: false
    width: 44
    height: 44
}
