/*
 * Publishes the program's C++ side to QML, driven by two tables: one of types, one of services.
 * registerQmlTypes registers the meta types and QML types, then walks the service table, making
 * each service and setting it as a context property. Only then does it wire the profile manager to
 * its helpers, install the image provider, connect the view and set the remaining plain values.
 * The provider and its engine are remembered together, so that streamImageProvider can tell
 * whether the provider still exists.
 */
#include "app/QmlRegistration.h"

#include "app/AppInfo.h"
#include "app/GalleryManager.h"
#include "app/ImageCacher.h"
#include "camapi/AudioStreamer.h"
#include "camapi/CamManager.h"
#include "camapi/FotaManager.h"
#include "camapi/TCPPreviewThread.h"
#include "cloudapi/CloudApiThread.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/UpdateCameraListThread.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/AccountFolders.h"
#include "core/Lib360Utils.h"
#include "core/StreamImageProvider.h"
#include "core/ZDTypes.h"
#include "devices/AdbManager.h"
#include "devices/DownloadManager.h"
#include "devices/FirmwareUpdater.h"
#include "devices/NetworkScanner.h"
#include "devices/SearcherDevicesThread.h"
#include "devices/UpdateManager.h"
#include "media/editing/VideoEditor.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "p2p/MapperP2P.h"
#include "player/FullScreenManager.h"
#include "sharing/LiveStreamManager.h"
#include "sharing/SocialNetworkManager.h"
#include "sharing/UploadVideoManager.h"
#include "sharing/YoutubePlaylistManager.h"

#include <QApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QtQml>

namespace {

const char kUri[] = "CppImport";
const QString kNotCreatable = QStringLiteral("NOT MAY CREATE");

// Each instantiation is an ordinary function taking a name, which is what the table's pointer
// needs. QML can use the type's enumerations, but an attempt to create one fails with the
// kNotCreatable text.
template<typename T> void registerUncreatable(const char *name)
{
    qmlRegisterUncreatableType<T>(kUri, 1, 0, name, kNotCreatable);
}

// The name is handed back to the function as an argument because only a lambda without captures
// converts to a plain function pointer.
struct QmlTypeEntry {
    const char *name;
    void (*registerType)(const char *name);
};

// The QML types of "CppImport" 1.0, in registration order.
const QmlTypeEntry kQmlTypes[] = {
    {"CloudApiManager", registerUncreatable<CloudApiManager>},
    {"CamManager", registerUncreatable<CamManager>},
    {"CamAlg", registerUncreatable<CamAlg>},
    {"AdbManager", registerUncreatable<AdbManager>},
    {"FirmwareUpdater", registerUncreatable<FirmwareUpdater>},
    {"ZDTypes", registerUncreatable<ZDTypes>},
    {"NetworkScanner", registerUncreatable<NetworkScanner>},
    {"Requester", registerUncreatable<Requester>},
    {"AudioStreamer", registerUncreatable<AudioStreamer>},
    {"UploadVideoManager", registerUncreatable<UploadVideoManager>},
    {"SocialNetworkManager", registerUncreatable<SocialNetworkManager>},
    {"GalleryManager", registerUncreatable<GalleryManager>},
    {"SettingsManager", registerUncreatable<SettingsManager>},
    {"DownloadManager", registerUncreatable<DownloadManager>},
    {"LiveStreamManager", registerUncreatable<LiveStreamManager>},
    {"MapperP2P", [](const char *name) { qmlRegisterType<MapperP2P>(kUri, 1, 0, name); }},
    {"ImageCacher", [](const char *name) { qmlRegisterType<ImageCacher>(kUri, 1, 0, name); }},
};

QObject *application()
{
    return QCoreApplication::instance();
}

// The order of the entries is the order of construction, so moving a line changes which service is
// made first. The casts in the table give all accessors the one return type this pointer requires.
struct ServiceEntry {
    const char *property;
    // Called at the moment its property is set: the first call makes the
    // service.
    QObject *(*accessor)();
};

// The services, in the order they are made and published to QML.
const ServiceEntry kServices[] = {
    {"cloud_api_manager", [] { return static_cast<QObject *>(CloudApiThread::instance()); }},
    {"cam_manager", [] { return static_cast<QObject *>(CamManager::instance()); }},
    {"adb_manager", [] { return static_cast<QObject *>(AdbManager::instance()); }},
    {"firmware_updater", [] { return static_cast<QObject *>(FirmwareUpdater::instance()); }},
    {"zd_profile_manager", [] { return static_cast<QObject *>(ZDProfileManager::instance()); }},
    {"network_scanner", [] { return static_cast<QObject *>(NetworkScanner::instance()); }},
    {"search_manager", [] { return static_cast<QObject *>(SearcherDevicesThread::instance()); }},
    {"gallery_manager", [] { return static_cast<QObject *>(GalleryManager::instance()); }},
    {"full_screen_manager", [] { return static_cast<QObject *>(FullScreenManager::instance()); }},
    {"fota_manager", [] { return static_cast<QObject *>(FotaManager::instance()); }},
    {"audio_streamer", [] { return static_cast<QObject *>(AudioStreamer::instance()); }},
    {"social_network_manager", [] { return static_cast<QObject *>(SocialNetworkManager::instance()); }},
    {"live_stream_manager", [] { return static_cast<QObject *>(LiveStreamManager::instance()); }},
    {"youtubeplaylist", [] { return static_cast<QObject *>(YoutubePlaylistManager::instance()); }},
    {"upload_video_manager", [] { return static_cast<QObject *>(UploadVideoManager::instance()); }},
    {"settings_manager", [] { return static_cast<QObject *>(SettingsManager::instance()); }},
    {"update_manager", [] { return static_cast<QObject *>(UpdateManager::instance()); }},
    {"encoder_controller", [] { return static_cast<QObject *>(EncoderController::instance()); }},
    {"download_manager", [] { return static_cast<QObject *>(DownloadManager::instance()); }},
    {"editor_settings", [] { return static_cast<QObject *>(EditorSettings::instance()); }},
    {"qApp", application},
};

// ---- GUI thread ----
QPointer<QQmlEngine> providerEngine;
// Owned by the engine and not cleared when that engine dies, so it is meaningful only while
// providerEngine is set. Read it through streamImageProvider().
StreamImageProvider *provider = nullptr;

// Runs before any service is made here: a queued connection whose argument type is unknown to Qt
// is refused at run time. Qt looks the types up by text, so each string has to match the qualified
// name used in signal signatures.
void registerMetaTypes()
{
    // Enumerations that cross threads in queued signals and that QML names.
    qRegisterMetaType<CamAlg::METHOD_RESULT>("CamAlg::METHOD_RESULT");
    qRegisterMetaType<CamAlg::METHOD_NAME>("CamAlg::METHOD_NAME");
    CloudApiManager::registerTypes();
    qRegisterMetaType<AdbManager::ADB_COMMAND>("AdbManager::ADB_COMMAND");
    qRegisterMetaType<Requester::SCAN_RESULT>("Requester::SCAN_RESULT");
    qRegisterMetaType<ZDTypes::FotaRequestResult>("ZDTypes::FotaRequestResult");
    qRegisterMetaType<FirmwareUpdater::UPDATE_STATE>("FirmwareUpdater::UPDATE_STATE");
    qRegisterMetaType<FirmwareUpdater::UPDATE_ERROR>("FirmwareUpdater::UPDATE_ERROR");
    qRegisterMetaType<ZDTypes::ZDOrientation>("ZDTypes::ZDOrientation");
    qRegisterMetaType<SocialNetworkManager::MAIN_STATE>("SocialNetworkManager::MAIN_STATE");
    qRegisterMetaType<UploadVideoManager::UPLOAD_STATE>("UploadVideoManager::UPLOAD_STATE");
    qRegisterMetaType<UploadVideoManager::UPLOAD_TYPE>("UploadVideoManager::UPLOAD_TYPE");
}

void wireRegistry()
{
    // The layers below the registry reach the account's folders through core.
    setAccountFoldersSource([] {
        // The registry is asked at each call and no path is kept, so the answer follows the
        // registry's present state.
        const ZDProfileManager *registry = ZDProfileManager::instance();
        return AccountFolders{registry->pathToVideo(), registry->pathToVideoPreview(), registry->pathToSnapShots(),
                              registry->pathToPhotoPreview(), registry->cloudLogin()};
    });
    ZDProfileManager *registry = ZDProfileManager::instance();
    // A poller or fetcher already installed is kept, so running this again does not replace one in
    // use. Ownership passes to the registry with the unique_ptr.
    if (!registry->cameraListPoller())
        registry->setCameraListPoller(std::make_unique<UpdateCameraListThread>(CloudConfig::fromSettings(), registry));
    // Own cameras with an older firmware than the one offered are marked.
    registry->setAvailableFirmwareSource([] { return DownloadManager::instance()->availableFirmwareVersion(); });
    if (!registry->previewFetcher())
        registry->setPreviewFetcher(std::make_unique<TCPPreviewThread>());
}

} // namespace

// Lists the names without calling an accessor, so asking for them makes no service. The table
// supplies 21 names and the six added below bring the list to 27. Those six are set by hand in
// registerQmlTypes, and both places must change together.
QStringList rootContextPropertyNames()
{
    QStringList names;
    for (const ServiceEntry &entry : kServices)
        names << QString::fromLatin1(entry.property);
    names << QStringLiteral("lib360utils") << QStringLiteral("appstore_osx") << QStringLiteral("app_number")
          << QStringLiteral("is_production") << QStringLiteral("sw_version") << QStringLiteral("editor_app");
    return names;
}

StreamImageProvider *streamImageProvider()
{
    // The QPointer turns null when the engine is destroyed, which hides the stale address left in
    // provider.
    return providerEngine ? provider : nullptr;
}

void registerVideoEditorType()
{
    // The recorder exists (and is the decoders' packet hook) before any QML
    // runs; the crop dialog creates its trimmer.
    RecorderController::instance();
    // This type is not in kQmlTypes, so registerQmlTypes does not cover it; this function must
    // also run before QML that uses VideoEditor loads.
    qmlRegisterType<VideoEditor>(kUri, 1, 0, "VideoEditor");
}

// Both arguments may be null. Without a context the types are still registered and the services
// made and wired, but nothing is published; without a view only the window connections are
// skipped. Call it before loading QML that uses these names.
void registerQmlTypes(QQmlContext *context, QQuickView *view)
{
    registerMetaTypes();
    for (const QmlTypeEntry &type : kQmlTypes)
        type.registerType(type.name);

    for (const ServiceEntry &entry : kServices) {
        // Called even without a context, because making the service is an effect of its own.
        QObject *service = entry.accessor();
        if (context)
            context->setContextProperty(QString::fromLatin1(entry.property), service);
    }
    // Has to follow the loop: it asks for ZDProfileManager, and running it earlier would make that
    // service ahead of those listed before it.
    wireRegistry();

    // Properties need only a context, but an image provider needs an engine to own it.
    if (context && context->engine()) {
        provider = new StreamImageProvider;
        providerEngine = context->engine();
        // The engine owns the provider from here on.
        context->engine()->addImageProvider(QStringLiteral("streamimages"), provider);
        ZDProfileManager::instance()->setImageProvider(provider);
        // The fetcher must never reach a provider whose engine is gone.
        StreamImageProvider *installed = provider;
        // The registry is the context object of the connection, so the lambda is dropped if the
        // registry goes first. The pointer is captured by value because the file-level one may
        // name a newer provider by then.
        QObject::connect(context->engine(), &QObject::destroyed, ZDProfileManager::instance(), [installed] {
            ZDProfileManager *registry = ZDProfileManager::instance();
            // The address is only compared, never followed. If a second engine has installed
            // provider B, the end of the first engine, which owned A, leaves B in place.
            if (registry->imageProvider() == installed)
                registry->setImageProvider(nullptr);
        });
    }
    if (view) {
        FullScreenManager::instance()->setWindow(view);
        SocialNetworkManager::instance()->connectViewClosing(view);
    }

    if (context) {
        context->setContextProperty(QStringLiteral("lib360utils"), Lib360Utils::instance());
        // A typed null object keeps the name defined: QML reads it as null and a condition on it
        // is false, where a missing property would raise a ReferenceError.
        context->setContextProperty(QStringLiteral("appstore_osx"), QVariant::fromValue<QObject *>(nullptr));
        context->setContextProperty(QStringLiteral("app_number"), AppInfo::kApplicationNumber);
        context->setContextProperty(QStringLiteral("is_production"), AppInfo::kProductionFlag);
        context->setContextProperty(QStringLiteral("sw_version"), AppInfo::kSoftwareVersion);
    }
    qDebug("Server is production");
    if (context)
        context->setContextProperty(QStringLiteral("editor_app"), QVariant::fromValue<QObject *>(nullptr));
}
