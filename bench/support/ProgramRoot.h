#pragma once

namespace zd::bench {

// The root the tests also open the program's window in: the fonts the
// documents name, and the program's root document as `main`.
inline const char kProgramRoot[] = R"(
import QtQuick 2.15
Item {
    id: benchRoot
    width: 1200
    height: 700
    property var main: null
    FontLoader { id: latoRegular; source: "qrc:/fonts/Lato-Regular.ttf" }
    FontLoader { id: latoMedium; source: "qrc:/fonts/Lato-Medium.ttf" }
    FontLoader { id: latoBold; source: "qrc:/fonts/Lato-Bold.ttf" }
    FontLoader { id: regularFont; source: "qrc:/fonts/OpenSans-Regular.ttf" }
    Component.onCompleted: main = Qt.createComponent("qrc:/qml/main.qml").createObject(benchRoot)
}
)";

} // namespace zd::bench
