#pragma once

#include <QStringList>

class QQmlContext;
class QQuickView;
class StreamImageProvider;

// Start-up registration of what the QML sees; runs once, on the GUI thread,
// before the main QML loads. Registers the meta types and the QML types,
// creates every service in its fixed order, sets the root-context
// properties, installs the image provider "streamimages" on the context's
// engine and hands the view to the services that need it (`view` may be
// null in tests that have no view).
void registerQmlTypes(QQmlContext *context, QQuickView *view = nullptr);

// The root-context properties, in the order they are set.
QStringList rootContextPropertyNames();

// The provider installed by the last registerQmlTypes (owned by its engine).
StreamImageProvider *streamImageProvider();

// The QML type "VideoEditor" of "CppImport" 1.0, registered by the program
// before it makes the view.
void registerVideoEditorType();
