pragma Singleton
import QtQuick 2.15

// The palette of the screens: every colour, text size and spacing a screen
// uses is named here and nowhere else (a test fails on a colour written in
// any other QML document). Colours are named by what they colour, not by
// their value, so a screen reads as what it shows and one role can change
// without touching the others; two roles may share a value. Screens import
// the ui folder and write Theme.accent, Theme.textNormal, Theme.headerHeight.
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
    // Links in settings and notices, and the secondary signal colour:
    // progress, security recordings, the IR range, a checked box.
    readonly property color link: "#4a90e2"
    readonly property color info: "#4a90e2"
    readonly property color linkHovered: "#26537a"
    readonly property color destructive: "#db524b"
    readonly property color destructiveHovered: "#bf4741"
    readonly property color destructivePressed: "#ee6c65"
    readonly property color destructiveBorder: Qt.rgba(0, 0, 0, 0.1)
    readonly property color error: "#e02b2b"
    readonly property color errorStrong: "#d0021b"
    readonly property color recording: "#e02020"
    readonly property color recordingBright: "#ff3030"
    readonly property color recordingTranslucent: "#cce02020"
    readonly property color done: "#50e3c2"
    readonly property color warning: "#f5a623"
    readonly property color failure: "#e0533d"
    readonly property color online: "#7dd320"
    readonly property color offline: "#9b9b9b"
    readonly property color photoMark: "#50b36f"
    // An offer or a wrong price on the plan screen.
    readonly property color alert: "#d54747"
    readonly property color youtubeRed: "#e62117"
    readonly property color facebookBlue: "#3b5998"
    readonly property color trimSelection: "#5faded"
    readonly property color timelineEvent: "#a9c7e0"
    readonly property color timelineMark: "#9e9b99"
    // The cameras' shares of the cloud storage, in list order.
    readonly property color storageGreen: "#34ccaa"
    readonly property color storageLightGreen: "#a4da88"
    readonly property color storageRed: "#d54747"
    readonly property color storageYellow: "#e8e02a"
    readonly property color storageYellowText: "#8f8a16"
    readonly property color storageCyan: "#23bed5"
    readonly property color storageBlue: "#4da6eb"
    readonly property color storageTrack: "#e6e6e6"

    // ---- Pages, bars and separators
    readonly property color white: "#ffffff"
    readonly property color black: "#000000"
    readonly property color background: "#f8f8f8"
    readonly property color separator: "#eaeaea"
    readonly property color rule: "#e2e2e2"
    readonly property color sectionRule: "#cdcdcd"
    readonly property color dialogRule: "#dbdbdb"
    readonly property color cardBorder: "#e2e2e2"

    // ---- Text, darkest first
    readonly property color strongText: "#3b3b3b"
    readonly property color controlText: "#3d3d3d"
    readonly property color dialogText: "#444444"
    readonly property color listText: "#4a4a4a"
    readonly property color text: "#4e4e4e"
    readonly property color tileText: "#515151"
    readonly property color sliderText: "#535353"
    readonly property color dropHintText: "#565656"
    readonly property color optionText: "#5c5c5c"
    readonly property color labelText: "#5e5e5e"
    readonly property color secondaryText: "#6b6b6b"
    readonly property color noteText: "#7b7b7b"
    readonly property color emptyListText: "#7c7c7c"
    readonly property color accountNoteText: "#8a8a8a"
    readonly property color hintText: "#9d9d9d"
    readonly property color placeholderText: "#adadad"
    readonly property color accountPlaceholderText: "#b3b3b3"
    readonly property color timelineText: "#b5b5b5"
    readonly property color disabledText: "#d3d3d3"
    // A link that reads as text until the pointer is on it.
    readonly property color quietLink: "#414141"

    // ---- Controls: buttons, fields, boxes, sliders, scroll bars
    // The light buttons' gradient, top and bottom; pressed is white.
    readonly property color buttonTop: "#fcfcfc"
    readonly property color buttonBottom: "#f1f1f1"
    readonly property color buttonHoveredTop: "#ececec"
    readonly property color buttonHoveredBottom: "#eaeaea"
    readonly property color flatButtonHovered: "#f3f3f3"
    readonly property color flatButtonPressed: "#ececec"
    readonly property color buttonGlyph: "#5e5e5e"
    readonly property color controlBorder: "#c6c6c6"
    readonly property color checkBorder: "#9d9d9d"
    readonly property color fieldBorder: "#d4d4d4"
    readonly property color accountFieldBorder: "#cfcfcf"
    readonly property color dropDownFrame: "#dcdddd"
    readonly property color icon: "#9b9b9b"
    readonly property color iconHovered: "#3d3d3d"
    readonly property color signalBarOn: "#3d3d3d"
    readonly property color signalBarOff: "#c6c6c6"
    readonly property color wifiRow: "#e8e8e8"
    readonly property color progressTrack: "#e2e2e2"
    readonly property color progressBorder: "#e8e8e8"
    readonly property color sliderTrack: "#f9f9f9"
    readonly property color sliderHandleBorder: "#979797"
    readonly property color sliderCallout: "#f1f1f1"
    readonly property color scrollHandle: "#d2d2d2"
    readonly property color suspendedFill: "#bdbdbd"
    readonly property color suspendedBorder: "#9d9d9d"

    // ---- Menus and lists
    readonly property color menuBackground: "#f0f0f0"
    readonly property color menuBorder: "#dcdcdc"
    readonly property color menuRule: "#dfdfdf"
    readonly property color menuRowHovered: "#e0e0e0"
    readonly property color menuRowPressed: "#d3d3d3"
    readonly property color listRule: "#d8d8d8"
    readonly property color listRowRule: "#e4e4e4"
    readonly property color listRowPressed: "#e4e4e4"
    readonly property color listRowCurrent: "#e6e6e6"

    // ---- Gallery tiles, previews and the pictures of empty places
    readonly property color tileBorder: "#9b9b9b"
    readonly property color tileFooter: "#f5f5f5"
    readonly property color tileNoPreviewBackground: "#e9e9e9"
    readonly property color tileNoPreviewMark: "#c9c9c9"
    readonly property color noPreviewBackground: "#e6e6e6"
    readonly property color noPreviewCamera: "#c4c4c4"
    readonly property color emptyPictogram: "#d8d8d8"
    readonly property color cameraBody: "#3b3b3b"
    readonly property color cameraLens: "#1b1b1b"
    readonly property color cameraLensRim: "#6b6b6b"

    // ---- Over pictures and video, and behind dialogs
    readonly property color scrim: "#80000000"
    readonly property color dialogHalo: "#30000000"
    readonly property color popupHalo: "#33000000"
    readonly property color overlayPanel: "#80000000"
    readonly property color overlayBadge: "#99000000"
    readonly property color overlayButton: "#66000000"
    readonly property color overlayButtonBorder: "#99ffffff"
    readonly property color videoTextOutline: "#80000000"
    readonly property color toast: "#cc000000"
    readonly property color playSign: Qt.rgba(0, 0, 0, 0.45)
    readonly property color addFileBorder: Qt.rgba(1, 1, 1, 0.1)
    readonly property color timelineTrack: "#47000000"
    readonly property color timelineShade: "#4d878787"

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

    // ---- Spacing: margins, paddings and the gaps of rows and columns, in
    // pixels, smallest first. A measure off this scale is listed by name in
    // the layout test's exceptions, so a new one is a choice, not a habit.
    readonly property int spacingHairline: 2
    readonly property int spacingTiny: 4
    readonly property int spacingSmall: 8
    readonly property int spacingNormal: 10
    readonly property int spacingMedium: 12
    readonly property int spacingLarge: 16
    readonly property int spacingWide: 20
    // Bars and dialogs keep their buttons this far from their edges.
    readonly property int spacingEdge: 22
    readonly property int spacingExtraWide: 24
    readonly property int spacingHuge: 40

    // ---- Shapes in pixels
    readonly property int headerHeight: 56
    readonly property int footerHeight: 66
    readonly property int buttonWidth: 239
    readonly property int buttonHeight: 46
    readonly property int buttonRadius: 4
    // The sharing and streaming screens' text fields and their column.
    readonly property int fieldHeight: 40
    readonly property int shareColumnWidth: 470
}
