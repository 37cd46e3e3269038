pragma Singleton
import QtQuick 2.15

// The palette of the screens: every colour, text size and spacing a screen
// uses is named here and nowhere else (a test fails on a colour written in
// any other QML document). Screens import the ui folder and write
// Theme.accent, Theme.textNormal, Theme.headerHeight.
QtObject {
    // ---- The brand's orange: selection, primary buttons, links and marks
    readonly property color accent: "#f48e34"
    readonly property color accentHovered: "#de7f2b"
    readonly property color accentPressed: "#ffa657"
    readonly property color accentLink: "#f29746"
    readonly property color accentTranslucent: "#99f48e34"
    readonly property color primaryFrame: "#c97327"
    readonly property color primaryShade: "#e07e27"
    readonly property color primaryDisabledText: "#ce7939"
    readonly property color addFileTop: "#ffaa5f"
    readonly property color addFileHoveredTop: "#ec984f"
    readonly property color addFileHoveredBottom: "#f08526"
    readonly property color addFilePressedTop: "#f9ba83"
    readonly property color addFilePressedBottom: "#f6a258"

    // ---- Other signal colours
    readonly property color blue: "#4a90e2"
    readonly property color linkHovered: "#26537a"
    readonly property color destructive: "#db524b"
    readonly property color destructiveHovered: "#bf4741"
    readonly property color destructivePressed: "#ee6c65"
    readonly property color error: "#e02b2b"
    readonly property color errorStrong: "#d0021b"
    readonly property color recording: "#e02020"
    readonly property color recordingBright: "#ff3030"
    readonly property color recordingTranslucent: "#cce02020"
    readonly property color done: "#50e3c2"
    readonly property color warning: "#f5a623"
    readonly property color failure: "#e0533d"
    readonly property color online: "#7dd320"
    readonly property color photoMark: "#50b36f"
    readonly property color alertRed: "#d54747"
    readonly property color youtubeRed: "#e62117"
    readonly property color facebookBlue: "#3b5998"
    readonly property color trimSelection: "#5faded"
    readonly property color timelineEvent: "#a9c7e0"
    readonly property color timelineMark: "#9e9b99"
    // The cameras' shares of the cloud storage, in list order.
    readonly property color storageGreen: "#34ccaa"
    readonly property color storageLightGreen: "#a4da88"
    readonly property color storageYellow: "#e8e02a"
    readonly property color storageYellowText: "#8f8a16"
    readonly property color storageCyan: "#23bed5"
    readonly property color storageBlue: "#4da6eb"

    // ---- Pages, bars and separators
    readonly property color white: "#ffffff"
    readonly property color black: "#000000"
    readonly property color background: "#f8f8f8"
    readonly property color separator: "#eaeaea"
    readonly property color text: "#4e4e4e"

    // ---- Greys, named by the value of each channel (0 black to 255 white)
    readonly property color grey27: "#1b1b1b"
    readonly property color grey59: "#3b3b3b"
    readonly property color grey61: "#3d3d3d"
    readonly property color grey65: "#414141"
    readonly property color grey68: "#444444"
    readonly property color grey74: "#4a4a4a"
    readonly property color grey81: "#515151"
    readonly property color grey83: "#535353"
    readonly property color grey86: "#565656"
    readonly property color grey92: "#5c5c5c"
    readonly property color grey94: "#5e5e5e"
    readonly property color grey107: "#6b6b6b"
    readonly property color grey123: "#7b7b7b"
    readonly property color grey124: "#7c7c7c"
    readonly property color grey138: "#8a8a8a"
    readonly property color grey151: "#979797"
    readonly property color grey155: "#9b9b9b"
    readonly property color grey157: "#9d9d9d"
    readonly property color grey173: "#adadad"
    readonly property color grey179: "#b3b3b3"
    readonly property color grey181: "#b5b5b5"
    readonly property color grey189: "#bdbdbd"
    readonly property color grey196: "#c4c4c4"
    readonly property color grey198: "#c6c6c6"
    readonly property color grey201: "#c9c9c9"
    readonly property color grey205: "#cdcdcd"
    readonly property color grey207: "#cfcfcf"
    readonly property color grey210: "#d2d2d2"
    readonly property color grey211: "#d3d3d3"
    readonly property color grey212: "#d4d4d4"
    readonly property color grey216: "#d8d8d8"
    readonly property color grey219: "#dbdbdb"
    readonly property color grey220: "#dcdcdc"
    readonly property color dropDownFrame: "#dcdddd"
    readonly property color grey223: "#dfdfdf"
    readonly property color grey224: "#e0e0e0"
    readonly property color grey226: "#e2e2e2"
    readonly property color grey228: "#e4e4e4"
    readonly property color grey230: "#e6e6e6"
    readonly property color grey232: "#e8e8e8"
    readonly property color grey233: "#e9e9e9"
    readonly property color grey236: "#ececec"
    readonly property color grey240: "#f0f0f0"
    readonly property color grey241: "#f1f1f1"
    readonly property color grey243: "#f3f3f3"
    readonly property color grey245: "#f5f5f5"
    readonly property color grey249: "#f9f9f9"
    readonly property color grey252: "#fcfcfc"

    // ---- Shades over pictures: black or white at the given percent
    readonly property color shade19: "#30000000"
    readonly property color shade20: "#33000000"
    readonly property color shade28: "#47000000"
    readonly property color shade40: "#66000000"
    readonly property color shade50: "#80000000"
    readonly property color shade60: "#99000000"
    readonly property color shade80: "#cc000000"
    readonly property color timelineShade: "#4d878787"
    readonly property color veil60: "#99ffffff"
    readonly property color shade10: Qt.rgba(0, 0, 0, 0.1)
    readonly property color shade45: Qt.rgba(0, 0, 0, 0.45)
    readonly property color veil10: Qt.rgba(1, 1, 1, 0.1)

    // ---- Text sizes in pixels, smallest first
    readonly property int textTiny: 10
    readonly property int textSmall: 11
    readonly property int textNote: 12
    readonly property int textCaption: 13
    readonly property int textLabel: 14
    readonly property int textBody: 15
    readonly property int textNormal: 16
    readonly property int textEmphasis: 17
    readonly property int textLarge: 18
    readonly property int textTitle: 20
    readonly property int textHeading: 22
    readonly property int textHeadline: 24
    readonly property int textDisplay: 25
    readonly property int textDisplayLarge: 26
    readonly property int textBanner: 28
    readonly property int textHuge: 48
    // The large marks of the upload screens: the cloud while it runs, the tick when done.
    readonly property int textUploadDoneGlyph: 64
    readonly property int textUploadGlyph: 72
    // The glyph that stands for an empty list.
    readonly property int textPlaceholderGlyph: 160

    // ---- Spacing and shapes in pixels
    readonly property int headerHeight: 56
    readonly property int footerHeight: 66
    readonly property int buttonWidth: 239
    readonly property int buttonHeight: 46
    readonly property int buttonRadius: 4
    // The sharing and streaming screens' text fields and their column.
    readonly property int fieldHeight: 40
    readonly property int shareColumnWidth: 470
}
