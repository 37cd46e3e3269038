#include "app/MainWindow.h"

#include "app/ImageCache.h"
#include "core/Lib360Utils.h"
#include "core/Paths.h"

QPointer<QQuickWindow> mainWindow;

void installShellHooks()
{
    Lib360Utils::instance()->setMainWindowLookup([]() -> QQuickWindow * { return mainWindow.data(); });
    // Made here, on the GUI thread: its downloads belong to this thread, not
    // to whichever thread first asks for a file name.
    ImageCache::instance();
    setImageCacheNamer([](const QUrl &address, int quality, int variant) {
        return ImageCache::instance()->cacheFilePath(address, quality, variant);
    });
}
