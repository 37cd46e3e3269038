#pragma once

#include <QPointer>
#include <QQuickWindow>

// The program's one main window, set by main() once the main QML has loaded
// and before the window is shown; null before that and after the window is
// gone. Services that repaint or ask for the screen treat null as "no main
// window yet".
extern QPointer<QQuickWindow> mainWindow;

// Gives the libraries below the program what they reach through hooks: the
// main window and the preview-image cache's file names. Call once at start,
// before any service runs.
void installShellHooks();
