.pragma library

// A message that carries text from the disk or the user (a file name, a
// path) for a Text item in its automatic format. Such a Text renders
// anything that looks like markup as markup, so a file named "<h1>x.ts"
// would show as a heading and "a&lt;b.ts" as "a<b.ts": markup characters
// are escaped inside an explicit rich text whose spaces and line breaks stay
// as written. Text without them is returned unchanged.
function message(text) {
    var s = String(text)
    if (!/[<>&]/.test(s))
        return s
    s = s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    // Qt's rich text drops line breaks even inside pre-wrap; a trailing
    // break stays as text so the message box can still drop it.
    var trailing = s.endsWith("\n")
    if (trailing)
        s = s.slice(0, -1)
    s = s.replace(/\r?\n/g, "<br>")
    return "<span style=\"white-space:pre-wrap\">" + s + "</span>" + (trailing ? "\n" : "")
}
