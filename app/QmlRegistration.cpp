#include "app/QmlRegistration.h"

#include "cloudapi/CloudApiThread.h"
#include "cloudapi/UpdateCameraListThread.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/AccountFolders.h"

#include "core/Lib360Utils.h"
#include "core/ZDTypes.h"

#include <QQmlContext>
#include <QtQml>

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

    // The cloud client and the registry's background camera-list poller.
    CloudApiManager::registerTypes();
    qmlRegisterUncreatableType<CloudApiManager>("CppImport", 1, 0, "CloudApiManager",
                                                QStringLiteral("NOT MAY CREATE"));
    ZDProfileManager *registry = ZDProfileManager::instance();
    if (!registry->cameraListPoller())
        registry->setCameraListPoller(
            std::make_unique<UpdateCameraListThread>(CloudConfig::fromSettings(), registry));
    if (context)
        context->setContextProperty(QStringLiteral("cloud_api_manager"), CloudApiThread::instance());
}
