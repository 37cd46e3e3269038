import QtQuick 2.15

// The player page's handling of the services' answers and of the window's
// back and delete keys.
QtObject {
    id: answers
    property var player: null

    function deleteCurrentFile() {}
    function interruptStream() {}
}
