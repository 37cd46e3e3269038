.pragma library
// Colours and sizes of the sharing and streaming screens, in one place.

var background = "#f8f8f8"
var panel = "#ffffff"
var headerLine = "#e2e2e2"
var text = "#4e4e4e"
var lightText = "#9d9d9d"
var fieldBorder = "#d4d4d4"
var selectedRow = "#e6e6e6"
var accent = "#f48e34"
var facebook = "#3b5998"
var youtube = "#e62117"
var progressTrack = "#e2e2e2"

var headerHeight = 56
var titleSize = 20
var labelSize = 16
var fieldSize = 15
var fieldHeight = 40
var columnWidth = 470

// The characters the title, description and address fields refuse.
var refusedPattern = /[<>'\\"`%&|]/g
// A text without them, as the fields' validator reads it.
var acceptedExpression = /[^<>'\\"`%&|]*/
