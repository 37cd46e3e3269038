#pragma once

class QQmlContext;

// Start-up registration of what the QML sees; runs before the main QML loads.
void registerQmlTypes(QQmlContext *context);
