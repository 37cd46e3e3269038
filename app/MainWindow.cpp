#include "app/MainWindow.h"

QPointer<QQuickWindow> mainWindow;
