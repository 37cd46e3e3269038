.pragma library

// The colours of the camera set-up, settings and update screens, in one
// place until the screens share one palette.
var page = "#f8f8f8"
var panel = "#ffffff"
var line = "#eaeaea"
var text = "#4e4e4e"
var faint = "#9d9d9d"
var accent = "#4a90e2"
var warning = "#f48e34"
var error = "#d0021b"
var overlay = "#80000000"
