#pragma once

#include <QPoint>
#include <QSize>

class QQuickView;

// The start-up steps of the program around its one view, shared by main()
// and the tests that open the real root window.
namespace Shell {

// Prepares the media library's networking (formats and codecs need no
// registration with this FFmpeg).
void initMediaLibrary();

// Where a window of `window` size is centred on a screen of `screen` size:
// half the difference each way, truncated toward zero, not clamped (a
// screen smaller than the window gives a negative place).
QPoint centredPosition(const QSize &screen, const QSize &window);

// Registers the types the program registers before it makes its view.
void registerEarlyTypes();

// Registers everything on the view's root context, loads the root document,
// publishes the main window, titles, places and shows the window, and makes
// its first size its minimum. False when the root document failed to load
// (the errors are logged).
bool openMainWindow(QQuickView &view);

} // namespace Shell
