.pragma library
// What the sharing and streaming screens' text fields accept.

// The characters the title, description and address fields refuse.
var refusedPattern = /[<>'\\"`%&|]/g
// A text without them, as the fields' validator reads it.
var acceptedExpression = /[^<>'\\"`%&|]*/
// The same characters as the user reads them.
var refusedList = "< > ' \\ \" ` % & |"

// Whether a typed text holds one of them.
function refuses(text) {
    return /[<>'\\"`%&|]/.test(text)
}
