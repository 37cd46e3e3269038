.pragma library

// Texts taken from a camera or demo map of the registry: a missing value
// shows as nothing, never as "undefined".
function of(value) {
    return value === undefined || value === null ? "" : String(value)
}

// A caption on one line whatever the owner typed: a line break would spill
// it over the row under it.
function oneLine(value) {
    return of(value).replace(/[\r\n\u2028\u2029]+/g, " ")
}
