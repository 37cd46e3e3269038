import QtQuick 2.15

// Framing overlay over the video before a conversion starts.
Item {
}
