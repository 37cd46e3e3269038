#include "app/QmlRegistration.h"

#include "camapi/CamManager.h"
#include "cloudapi/CloudApiThread.h"
#include "cloudapi/UpdateCameraListThread.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/AccountFolders.h"
#include "devices/AdbManager.h"
#include "media/editing/VideoEditor.h"

#include "core/Lib360Utils.h"
#include "core/ZDTypes.h"

#include <QQmlContext>
#include <QtQml>

void registerQmlTypes(QQmlContext *context)
{
    if (context) {
        context->setContextProperty(QStringLiteral("lib360utils"), Lib360Utils::instance());
        context->setContextProperty(QStringLiteral("zd_profile_manager"), ZDProfileManager::instance());
        context->setContextProperty(QStringLiteral("cam_manager"), CamManager::instance());
        context->setContextProperty(QStringLiteral("adb_manager"), AdbManager::instance());
    }
    // Camera control and the adb front: their enums cross threads in queued
    // signals, and QML names them through the types.
    qRegisterMetaType<CamAlg::METHOD_RESULT>("CamAlg::METHOD_RESULT");
    qRegisterMetaType<CamAlg::METHOD_NAME>("CamAlg::METHOD_NAME");
    qRegisterMetaType<AdbManager::ADB_COMMAND>("AdbManager::ADB_COMMAND");
    const QString notCreatable = QStringLiteral("NOT MAY CREATE");
    qmlRegisterUncreatableType<CamManager>("CppImport", 1, 0, "CamManager", notCreatable);
    qmlRegisterUncreatableType<CamAlg>("CppImport", 1, 0, "CamAlg", notCreatable);
    qmlRegisterUncreatableType<AdbManager>("CppImport", 1, 0, "AdbManager", notCreatable);
    // The layers below the registry reach the account's folders through core.
    setAccountFoldersSource([] {
        const ZDProfileManager *registry = ZDProfileManager::instance();
        return AccountFolders{registry->pathToVideo(), registry->pathToVideoPreview(), registry->pathToSnapShots(),
                              registry->pathToPhotoPreview(), registry->cloudLogin()};
    });
    ZDTypes::registerTypes();

    // Stream recording and trimming: the recorder exists (and is the decoders'
    // packet hook) before any QML runs; the crop dialog creates its trimmer.
    RecorderController::instance();
    qmlRegisterType<VideoEditor>("CppImport", 1, 0, "VideoEditor");

    // The cloud client and the registry's background camera-list poller.
    CloudApiManager::registerTypes();
    qmlRegisterUncreatableType<CloudApiManager>("CppImport", 1, 0, "CloudApiManager", QStringLiteral("NOT MAY CREATE"));
    ZDProfileManager *registry = ZDProfileManager::instance();
    if (!registry->cameraListPoller())
        registry->setCameraListPoller(std::make_unique<UpdateCameraListThread>(CloudConfig::fromSettings(), registry));
    if (context)
        context->setContextProperty(QStringLiteral("cloud_api_manager"), CloudApiThread::instance());
}
