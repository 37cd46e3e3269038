#include "app/MainWindow.h"

#include "app/ImageCache.h"
#include "core/Lib360Utils.h"
#include "core/Paths.h"

QPointer<QQuickWindow> mainWindow;

void installShellHooks()
{
    Lib360Utils::instance()->setMainWindowLookup([]() -> QQuickWindow * { return mainWindow.data(); });
    setImageCacheNamer([](const QUrl &address, int quality, int variant) {
        return ImageCache::instance()->cacheFilePath(address, quality, variant);
    });
}
