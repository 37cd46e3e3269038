#include "app/QmlRegistration.h"

#include "cloudapi/ZDProfileManager.h"
#include "core/AccountFolders.h"

#include "core/Lib360Utils.h"
#include "core/ZDTypes.h"

#include <QQmlContext>

void registerQmlTypes(QQmlContext *context)
{
    if (context) {
        context->setContextProperty(QStringLiteral("lib360utils"), Lib360Utils::instance());
        context->setContextProperty(QStringLiteral("zd_profile_manager"), ZDProfileManager::instance());
    }
    // The layers below the registry reach the account's folders through core.
    setAccountFoldersSource([] {
        const ZDProfileManager *registry = ZDProfileManager::instance();
        return AccountFolders{registry->pathToVideo(), registry->pathToVideoPreview(), registry->pathToSnapShots(),
                              registry->pathToPhotoPreview(), registry->cloudLogin()};
    });
    ZDTypes::registerTypes();
}
