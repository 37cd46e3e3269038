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

// The message of a cloud answer, for a person. The worker's own messages are
// English texts marked for the translator under "CloudApiManager" (the
// answer keeps them as they are for every other reader) and are translated
// here; the service's own wording has no entry and shows as it came.
function message(value) {
    return qsTranslate("CloudApiManager", of(value))
}
