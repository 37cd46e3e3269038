/*
 * Keeps the account, its tokens and the camera lists in memory, hands them out as variant maps,
 * and drives a repeating cycle that refetches the list. m_lock guards the account and list fields,
 * while changes reported by workers go through runOnOwnerThread, which queues them for the thread
 * this object lives on. A camera-list reply is converted on the calling thread, then swapped in
 * there if its account generation and request ticket still hold. Signals are emitted after m_lock
 * is released, because it is not recursive and a directly connected handler may call back into a
 * getter. The remembered sign-in, media folders and offline profile go through the settings store.
 */
#include "cloudapi/ZDProfileManager.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/MediaFolders.h"
#include "cloudapi/OfflineProfile.h"
#include "cloudapi/SettingsManager.h"
#include "zelvo.pb.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QTimeZone>

#include <new>

namespace {

using Lock = std::lock_guard<std::mutex>;

const QString kFirmwarePrefix = QStringLiteral("ZELVO-R");

// Values not tied to the account password (the remembered login and its
// refresh token, the media folders) are scrambled under a key derived from
// a fixed word: that keeps them from lying in the store as readable text,
// while the store's user-only rights are what keep other users out.
const QString kFixedKeyText = QStringLiteral("desk");

} // namespace

// The first call builds the registry, and the calling thread becomes the one runOnOwnerThread
// delivers to. Workers are shut down at aboutToQuit because the static object itself is destroyed
// only at process exit, after the event loop has ended. If no application object exists at that
// first call, the connection is not made and the destructor does the shutdown.
ZDProfileManager *ZDProfileManager::instance()
{
    static ZDProfileManager *registry = [] {
        static ZDProfileManager made;
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &made, &ZDProfileManager::shutdownWorkers);
        return &made;
    }();
    return registry;
}

ZDProfileManager::ZDProfileManager(SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_store(store ? store : SettingsManager::instance())
    , m_folders(std::make_unique<MediaFolders>(m_store, QLatin1String(kFoldersKey), kFixedKeyText))
    , m_offlineProfile(std::make_unique<OfflineProfile>(m_store))
{
    // The platform's picture and movie folders serve as defaults until setCloudLoginAndPassword
    // restores stored ones or a setter replaces them.
    m_folders->set(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                   QStandardPaths::writableLocation(QStandardPaths::MoviesLocation));
    // Single shot, because onPreviewListRecieved starts the timer again after a report. The
    // interval therefore runs from the end of one fetch to the start of the next, and a slow reply
    // cannot make fetches pile up.
    m_pollTimer.setSingleShot(true);
    m_pollTimer.setInterval(kPollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &ZDProfileManager::onTimeoutTriggered);
    m_rememberedLogin = readRemembered().value(QStringLiteral("login")).toString();
}

ZDProfileManager::~ZDProfileManager()
{
    shutdownWorkers();
}

// Runs at aboutToQuit and again from the destructor; the second run finds null pointers and a
// stopped timer. Afterwards startFetch and stopUpdatePreview still work, since they test the
// worker pointers before using them.
void ZDProfileManager::shutdownWorkers()
{
    m_pollTimer.stop();
    m_previewUpdateStarted = false;
    // The workers end their threads in their own destructors; the poller
    // first, since its fetch hands lists to this registry.
    m_cameraListThread.reset();
    m_previewThread.reset();
}

// Runs the change at once when called on the owner thread, otherwise queues it for
// applyPendingChanges. A queued change runs after the caller has returned, so it must capture its
// data by value. Callers must not hold m_lock: on the owner thread the change runs inside this
// call and usually takes that lock itself.
template<typename F> void ZDProfileManager::runOnOwnerThread(F &&change)
{
    if (QThread::currentThread() == thread()) {
        change();
        return;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        // An empty queue means no wake-up is outstanding. If one worker queues A and another
        // queues B before the drain, A finds the queue empty and posts the event, B finds one
        // entry and posts nothing, and the single drain runs A, then B. The test and the insertion
        // share one lock, so neither change can be left without a wake-up.
        wake = m_pending.empty();
        m_pending.emplace_back(std::forward<F>(change));
    }
    // One wake-up drains every change queued before it runs, so a report the
    // same worker queues afterwards always finds its change applied.
    if (wake)
        QMetaObject::invokeMethod(this, "applyPendingChanges", Qt::QueuedConnection);
}

// Invoked by its name as a string, so a rename here must be repeated in runOnOwnerThread; the
// compiler will not notice a mismatch.
void ZDProfileManager::applyPendingChanges()
{
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        // Swapping empties the queue, so a change added while this batch runs posts a wake-up of
        // its own. The changes run without m_pendingLock, which lets workers go on queueing
        // meanwhile.
        batch.swap(m_pending);
    }
    for (const auto &change : batch)
        change();
}

// ---------------------------------------------------------------- account

QVariantMap ZDProfileManager::getCloudLoginAndPassword()
{
    Lock lock(m_lock);
    return {{QStringLiteral("login"), m_cloudLogin}, {QStringLiteral("password"), m_cloudPassword}};
}

QString ZDProfileManager::cloudLogin() const
{
    Lock lock(m_lock);
    return m_cloudLogin;
}

QString ZDProfileManager::cloudPassword() const
{
    Lock lock(m_lock);
    return m_cloudPassword;
}

QString ZDProfileManager::accessToken() const
{
    Lock lock(m_lock);
    return m_accessToken;
}

QString ZDProfileManager::refreshToken() const
{
    Lock lock(m_lock);
    return m_refreshToken;
}

qint32 ZDProfileManager::expiresIn() const
{
    Lock lock(m_lock);
    return m_expiresIn;
}

// The inner block has to end before setRefreshToken is called, since that method takes m_lock
// itself and a second lock on the same thread would hang.
void ZDProfileManager::setTokens(const QString &accessToken, const QString &refreshToken, qint32 expiresIn)
{
    {
        Lock lock(m_lock);
        m_accessToken = accessToken;
        m_expiresIn = expiresIn;
    }
    setRefreshToken(refreshToken);
}

void ZDProfileManager::setAccessToken(const QString &token)
{
    Lock lock(m_lock);
    m_accessToken = token;
}

void ZDProfileManager::setExpiresIn(qint32 seconds)
{
    Lock lock(m_lock);
    m_expiresIn = seconds;
}

// An unchanged token returns early and causes no store write. The login is copied under the same
// lock as the token is set, so the pair written later belongs together even if the account changes
// before the owner thread gets to it.
void ZDProfileManager::setRefreshToken(const QString &token)
{
    QString login;
    {
        Lock lock(m_lock);
        if (m_refreshToken == token)
            return;
        m_refreshToken = token;
        login = m_cloudLogin;
    }
    runOnOwnerThread([this, login, token] { persistRefreshToken(login, token); });
}

// A new login or password makes the offline profile forget its key. Only a different login raises
// the generation and clears the unreachable marks: a new password for the same login is still the
// same account, so a list already on its way stays welcome.
void ZDProfileManager::setCloudLoginAndPassword(QString login, QString password)
{
    {
        Lock lock(m_lock);
        if (m_cloudLogin != login || m_cloudPassword != password)
            m_offlineProfile->forgetKey();
        // A list still queued for the previous account must not land in this one.
        if (m_cloudLogin != login) {
            ++m_accountGeneration;
            m_unreachable.clear();
        }
        m_cloudLogin = login;
        m_cloudPassword = password;
    }
    if (!m_folders->restore())
        return;
    qDebug().noquote() << "pathToVideo " + pathToVideo();
    qDebug().noquote() << "pathToSnapShots " + pathToSnapShots();
    qDebug().noquote() << "pathToPhotoPreview " + pathToPhotoPreview();
    qDebug().noquote() << "pathToVideoPreview " + pathToVideoPreview();
}

// Polling is stopped before the lock is taken and the data cleared. The raised generation makes
// setCloudCameraList drop a list that was requested before the sign-out. The refresh token is
// cleared directly, not through setRefreshToken, so the remembered sign-in in the store stays as
// it is.
void ZDProfileManager::logout()
{
    stopUpdatePreview();
    Lock lock(m_lock);
    m_ownCameras.clear();
    m_sharedCameras.clear();
    m_publicCameras.clear();
    m_cloudLogin.clear();
    m_cloudPassword.clear();
    m_accessToken.clear();
    m_refreshToken.clear();
    m_expiresIn = 0;
    ++m_accountGeneration;
    m_unreachable.clear();
    m_offlineProfile->forgetKey();
}

void ZDProfileManager::setCameraReachable(uint camId, bool reachable)
{
    {
        Lock lock(m_lock);
        // True when the camera is already in the requested state. For reachable = true and an id
        // not in the set, false != true returns without a signal; with the id in the set, true !=
        // true is false and the id is removed. Repeated reports of the same state thus cause no
        // list refresh.
        if (m_unreachable.contains(camId) != reachable)
            return;
        if (reachable)
            m_unreachable.remove(camId);
        else
            m_unreachable.insert(camId);
    }
    emit cameraListUpdated();
}

// ------------------------------------------------------- remembered sign-in

QVariantMap ZDProfileManager::readRemembered()
{
    if (!m_store->containsValue(QLatin1String(kRememberedKey)))
        return {};
    return m_store->getEncryptedValue(QLatin1String(kRememberedKey), kFixedKeyText).toMap();
}

// Stores the login with the best refresh token known for it: the current one if this login is
// signed in, otherwise the one already stored for the same login, otherwise an empty one. An empty
// login overwrites the entry with empty values, after which useRememberedSignIn returns false and
// persistRefreshToken writes nothing.
void ZDProfileManager::rememberCloudLoginAndPassword(QString login, QString password)
{
    Q_UNUSED(password); // never kept: the refresh token signs in again
    QString token;
    if (!login.isEmpty()) {
        // Read before m_lock is taken, so the store access and decryption do not keep other
        // threads waiting.
        const QVariantMap previous = readRemembered();
        Lock lock(m_lock);
        if (login == m_cloudLogin && !m_refreshToken.isEmpty())
            token = m_refreshToken;
        else if (previous.value(QStringLiteral("login")).toString() == login)
            token = previous.value(QStringLiteral("refreshToken")).toString();
    }
    m_rememberedLogin = login;
    m_store->setEncryptedValue(QLatin1String(kRememberedKey),
                               QVariantMap{{QStringLiteral("login"), login}, {QStringLiteral("refreshToken"), token}},
                               kFixedKeyText);
}

// Keeps the stored token up to date when the service issues a new one, but just for the login the
// user chose to remember; signing in with another account leaves the entry alone.
// m_rememberedLogin is read without a lock, which is why setRefreshToken comes here through
// runOnOwnerThread.
void ZDProfileManager::persistRefreshToken(const QString &login, const QString &token)
{
    if (login.isEmpty() || login != m_rememberedLogin)
        return;
    m_store->setEncryptedValue(QLatin1String(kRememberedKey),
                               QVariantMap{{QStringLiteral("login"), login}, {QStringLiteral("refreshToken"), token}},
                               kFixedKeyText);
}

// The password field is kept in the map but is empty by design; hasToken tells the caller whether
// useRememberedSignIn can work.
QVariantMap ZDProfileManager::getRememberCloudLoginAndPassword()
{
    const QVariantMap stored = readRemembered();
    return {{QStringLiteral("login"), stored.value(QStringLiteral("login")).toString()},
            {QStringLiteral("password"), QString()},
            {QStringLiteral("hasToken"), !stored.value(QStringLiteral("refreshToken")).toString().isEmpty()}};
}

// Prepares a sign-in by refresh token alone and sends nothing itself. False means that no login or
// no token is stored, and the current account is then untouched.
bool ZDProfileManager::useRememberedSignIn()
{
    const QVariantMap stored = readRemembered();
    const QString login = stored.value(QStringLiteral("login")).toString();
    const QString token = stored.value(QStringLiteral("refreshToken")).toString();
    if (login.isEmpty() || token.isEmpty())
        return false;
    setCloudLoginAndPassword(login, QString());
    // Must follow setCloudLoginAndPassword, which leaves the tokens of the previous account in
    // place. The access token is emptied and the expiry zeroed, so nothing from before is used
    // with this login. The refresh token is assigned directly because it has just come from the
    // store and need not be written back.
    Lock lock(m_lock);
    m_accessToken.clear();
    m_refreshToken = token;
    m_expiresIn = 0;
    return true;
}

// ----------------------------------------------------------- media folders

void ZDProfileManager::setNewPathToVideo(QString newPathToVideo)
{
    // MediaFolders::set takes both folders, snapshots first, so the one that does not change is
    // passed back with its current value.
    m_folders->set(m_folders->snapshots(), newPathToVideo);
    qDebug().noquote() << "set path to video " + newPathToVideo;
    m_folders->store();
}

void ZDProfileManager::setNewPathToSnapshots(QString newPathToShapshots)
{
    m_folders->set(newPathToShapshots, m_folders->video());
    m_folders->store();
}

QVariantMap ZDProfileManager::getPathToVideoAndPhotos()
{
    return m_folders->toMap();
}

QString ZDProfileManager::pathToVideo() const
{
    return m_folders->video();
}

QString ZDProfileManager::pathToVideoPreview() const
{
    return m_folders->videoPreview();
}

QString ZDProfileManager::pathToSnapShots() const
{
    return m_folders->snapshots();
}

QString ZDProfileManager::pathToPhotoPreview() const
{
    return m_folders->photoPreview();
}

// ----------------------------------------------------------- offline profile

void ZDProfileManager::saveCurrentProfile()
{
    // A profile that cannot be written in the memory there is leaves the
    // stored one as it was.
    try {
        saveProfile();
    } catch (const std::bad_alloc &) {
        qWarning() << "Local profile not saved: not enough memory";
    }
}

// Copies the account and cameras under the lock, then does the slow saving without it. An account
// signed in by refresh token has an empty password and is skipped, leaving an earlier offline
// profile in place.
void ZDProfileManager::saveProfile()
{
    QString login, password;
    QList<CameraRecord> own;
    {
        Lock lock(m_lock);
        login = m_cloudLogin;
        password = m_cloudPassword;
        own = m_ownCameras;
    }
    if (login.isEmpty() || password.isEmpty()) {
        qDebug() << "Local profile not saved: the account was not signed in with a password";
        return;
    }
    // The list a camera-list reply may carry at most: cameras added on this
    // machine beyond it are not kept offline.
    const int bound = CloudConfig::fromSettings(m_store).replyBounds.cameras;
    if (own.size() > bound) {
        qWarning() << "Local profile keeps the first" << bound << "of" << own.size() << "cameras";
        // With a bound of 3 and 5 cameras, the first 3 stay and the last 2 are dropped. This trims
        // the local copy; m_ownCameras keeps all 5.
        own.erase(own.begin() + bound, own.end());
    }
    m_offlineProfile->save(login, password, own);
}

// Nothing in memory changes unless the stored profile loads for this login and password. When the
// login differs from the current one, the generation goes up so that a list requested for the
// other account is dropped; with the same login a reply still under way may replace the offline
// cameras.
bool ZDProfileManager::loadLocalProfile(QString login, QString password)
{
    QList<CameraRecord> cameras;
    // No more cameras than a camera-list reply may carry.
    const int bound = CloudConfig::fromSettings(m_store).replyBounds.cameras;
    if (!m_offlineProfile->load(login, password, bound, &cameras))
        return false;
    Lock lock(m_lock);
    if (m_cloudLogin != login)
        ++m_accountGeneration;
    m_cloudLogin = login;
    m_cloudPassword = password;
    // A repeated offline sign-in must not pile up copies of the cameras.
    m_ownCameras = cameras;
    return true;
}

void ZDProfileManager::setSound(bool sound, uint camId)
{
    bool own = false;
    {
        Lock lock(m_lock);
        for (const CameraRecord &r : qAsConst(m_ownCameras))
            own = own || r.id == camId;
    }
    // The flag is kept per camera under a key such as "17_sound", which camerasToVariantList reads
    // back as sound_is_active. Ids outside the own list write no key, though the profile is saved
    // either way.
    if (own)
        m_store->setValue(QString::number(camId) + QStringLiteral("_sound"), sound);
    saveCurrentProfile();
}

// ---------------------------------------------------------- cloud answers

quint64 ZDProfileManager::accountGeneration() const
{
    Lock lock(m_lock);
    return m_accountGeneration;
}

// Takes the generation at the moment of the call, so it covers an account change only between this
// call and the queued swap. Code that waits for a network reply should use an overload that takes
// the generation from the time of sending.
void ZDProfileManager::setCloudCameraList(const nimbora::CameraList &list)
{
    setCloudCameraList(list, accountGeneration());
}

// Draws a new ticket on arrival, which ranks this list as asked for later than those with earlier
// tickets.
void ZDProfileManager::setCloudCameraList(const nimbora::CameraList &list, quint64 generation)
{
    setCloudCameraList(list, generation, listRequestTicket());
}

// A higher number means a later request. Draw it when the request is sent, since a number drawn on
// arrival would rank replies by network speed.
quint64 ZDProfileManager::listRequestTicket()
{
    return ++m_listTickets;
}

// The conversion from messages to records happens on the calling thread, so the owner thread holds
// the lock just for the checks and two swaps. The own and shared lists change under one lock and
// readers cannot see a new one beside an old one during the swap.
void ZDProfileManager::setCloudCameraList(const nimbora::CameraList &list, quint64 generation, quint64 ticket)
{
    QList<CameraRecord> own, shared;
    own.reserve(list.cameras_size());
    for (const nimbora::Camera &c : list.cameras()) {
        CameraRecord r;
        r.fromMessage(c);
        own.append(std::move(r));
    }
    shared.reserve(list.sharedcameras_size());
    for (const nimbora::Camera &c : list.sharedcameras()) {
        CameraRecord r;
        r.fromMessage(c);
        shared.append(std::move(r));
    }
    runOnOwnerThread([this, own = std::move(own), shared = std::move(shared), generation, ticket]() mutable {
        Lock lock(m_lock);
        if (generation != m_accountGeneration)
            return; // the user signed out meanwhile
        if (ticket < m_appliedListTicket)
            return; // a list asked for later is already there
        // Suppose requests 4 and 5 are under way and 5 is answered first: it is applied and 5 is
        // noted here. When 4 arrives, 4 < 5 drops it, so the older answer cannot undo the newer.
        m_appliedListTicket = ticket;
        // The replaced lists stay in this change and are freed with it,
        // after the lock is released.
        m_ownCameras.swap(own);
        m_sharedCameras.swap(shared);
    });
}

// Public cameras carry no generation or ticket check: the list applied last wins, whichever
// account is signed in. Optional fields missing from the message keep the record's defaults.
void ZDProfileManager::setPublicCameraList(const nimbora::CameraList &list)
{
    QList<PublicCameraRecord> cameras;
    cameras.reserve(list.publiccameras_size());
    for (const nimbora::PublicCamera &c : list.publiccameras()) {
        PublicCameraRecord r;
        r.id = c.id();
        if (c.has_title())
            r.title = QString::fromStdString(c.title());
        if (c.has_video_url())
            r.video_url = publicVideoUrl(QString::fromStdString(c.video_url()));
        if (c.has_thumb_url())
            r.thumb_url = QString::fromStdString(c.thumb_url());
        cameras.append(r);
    }
    runOnOwnerThread([this, cameras = std::move(cameras)]() mutable {
        {
            Lock lock(m_lock);
            m_publicCameras = std::move(cameras);
        }
        // Emitted after the inner block has released m_lock, because a handler is likely to call
        // getPublicCameraList, which locks it again.
        emit publicCamListGetted();
    });
}

// The message is copied into the change, since the caller's object may be gone when it runs. A
// camera no longer in the own list is ignored and no signal is sent. The map is built while the
// lock still protects the record, and is emitted afterwards.
void ZDProfileManager::updateCameraSettings(const nimbora::Camera &camera)
{
    runOnOwnerThread([this, camera] {
        QVariantMap map;
        {
            Lock lock(m_lock);
            auto it = std::find_if(m_ownCameras.begin(), m_ownCameras.end(),
                                   [&](const CameraRecord &r) { return r.id == camera.id(); });
            if (it == m_ownCameras.end())
                return;
            it->fromMessage(camera);
            map = settingsUpdateMap(*it);
        }
        emit cameraSettingsUpdated(map);
    });
}

// Takes no lock itself: updateCameraSettings passes a record inside m_ownCameras and holds m_lock
// during the call. The serial number and IP address appear twice, at the top level and within
// "information", and both places need to change together.
QVariantMap ZDProfileManager::settingsUpdateMap(const CameraRecord &r) const
{
    const PlanRecord &p = r.camera_plan.plan;
    const CameraSettingsRecord &s = r.settings;
    return {
        {QStringLiteral("title"), r.title},
        {QStringLiteral("mode"), int(r.mode)},
        {QStringLiteral("available"), r.available},
        {QStringLiteral("camera_plan"),
         QVariantMap{{QStringLiteral("cost"), p.cost},
                     {QStringLiteral("hours"), QVariant::fromValue<uint>(p.hours)},
                     {QStringLiteral("id"), QVariant::fromValue<uint>(p.id)},
                     {QStringLiteral("is_custom"), p.is_custom},
                     {QStringLiteral("is_trial"), p.is_trial}}},
        {QStringLiteral("networkName"), s.network},
        {QStringLiteral("microphone"), s.microphone},
        {QStringLiteral("zelvo_speaker"), s.speaker},
        {QStringLiteral("orientation"), int(s.orientation)},
        {QStringLiteral("infrared"),
         QVariantMap{{QStringLiteral("autoEnabled"), s.infrared.autoEnabled},
                     {QStringLiteral("deadzone_max"), s.infrared.deadzone_max},
                     {QStringLiteral("ledEnabled"), s.infrared.ledEnabled},
                     {QStringLiteral("deadzone_min"), s.infrared.deadzone_min}}},
        {QStringLiteral("sleep"), s.sleep},
        {QStringLiteral("information"),
         QVariantMap{{QStringLiteral("appVersion"), s.about.appVersion},
                     {QStringLiteral("license"), s.about.license},
                     {QStringLiteral("MacAddress"), s.about.MacAddress},
                     {QStringLiteral("serialNumber"), s.about.serialNumber},
                     {QStringLiteral("ipAddress"), s.about.IpAddress},
                     {QStringLiteral("firmwareVersion"), r.fota_status.currentVersion},
                     {QStringLiteral("newFirmwareVersion"), r.fota_status.newVersion},
                     {QStringLiteral("fotaState"), int(r.fota_status.state)}}},
        {QStringLiteral("thumb_url"), r.thumb_url},
        {QStringLiteral("phoneId"), s.about.serialNumber},
        {QStringLiteral("camIp"), s.about.IpAddress},
        {QStringLiteral("blePassword"), s.bluetoothPassword},
        {QStringLiteral("id"), QVariant::fromValue<uint>(r.id)},
    };
}

// ------------------------------------------------------------- list maps

QVariantList ZDProfileManager::camerasToVariantList(const QList<CameraRecord> &list, bool isShared)
{
    std::function<QVersionNumber()> source;
    QSet<quint32> unreachable;
    {
        Lock lock(m_lock);
        source = m_availableFirmware;
        unreachable = m_unreachable;
    }
    // The source is unknown code, so it is copied under the lock but called after its release; it
    // may then use the registry's getters. Without a source the version is null and
    // firmwareIsOlder reports no update.
    const QVersionNumber available = source ? source() : QVersionNumber();
    QVariantList result;
    result.reserve(list.size());
    for (const CameraRecord &r : list) {
        const QString soundKey = QString::number(r.id) + QStringLiteral("_sound");
        const bool sound = m_store->containsValue(soundKey) && m_store->getValue(soundKey).toBool();
        const CameraSettingsRecord &s = r.settings;
        result.append(QVariantMap{
            {QStringLiteral("title"), r.title},
            {QStringLiteral("thumb_url"), r.thumb_url},
            {QStringLiteral("phoneId"), s.about.serialNumber},
            {QStringLiteral("camIp"), s.about.IpAddress},
            {QStringLiteral("blePassword"), s.bluetoothPassword},
            {QStringLiteral("networkName"), s.network},
            {QStringLiteral("id"), QVariant::fromValue<uint>(r.id)},
            {QStringLiteral("mode"), int(r.mode)},
            {QStringLiteral("sound_is_active"), sound},
            {QStringLiteral("zelvo_microphone"), s.microphone},
            {QStringLiteral("available"), r.available},
            {QStringLiteral("unreachable"), unreachable.contains(r.id)},
            {QStringLiteral("add_button"), false},
            {QStringLiteral("video_url"), r.video_url},
            {QStringLiteral("orientation"), int(s.orientation)},
            {QStringLiteral("cam_storage"), QVariant::fromValue<uint>(r.camera_storage)},
            {QStringLiteral("record_video"), r.record_video},
            {QStringLiteral("two_way_talk"), r.two_way_talk},
            {QStringLiteral("yt_streaming"), r.yt_streaming},
            {QStringLiteral("fota_state"), int(r.fota_status.state)},
            {QStringLiteral("my_shared"), !r.shares.isEmpty()},
            {QStringLiteral("is_shared"), isShared},
            {QStringLiteral("newFirmwareVersion"), firmwareIsOlder(r.fota_status.currentVersion, available)},
        });
    }
    return result;
}

QVariantList ZDProfileManager::getCameraList()
{
    QList<CameraRecord> own;
    bool anyShared;
    {
        Lock lock(m_lock);
        own = m_ownCameras;
        anyShared = !m_sharedCameras.isEmpty();
    }
    QVariantList maps = camerasToVariantList(own, false);
    // Appends a placeholder entry for the add button. One own camera and no shared one gives 1 map
    // without the button; one own and one shared gives 2, the camera and the button. The
    // placeholder has no id, so readers must check add_button first.
    if (own.size() >= 2 || anyShared)
        maps.append(QVariantMap{{QStringLiteral("add_button"), true},
                                {QStringLiteral("thumb_url"), QString()},
                                {QStringLiteral("title"), QString()}});
    return maps;
}

QVariantList ZDProfileManager::getSharedCameraList()
{
    return camerasToVariantList(sharedCamerasCopy(), true);
}

QVariantList ZDProfileManager::getPublicCameraList()
{
    QVariantList maps;
    for (const PublicCameraRecord &r : publicCamerasCopy())
        maps.append(QVariantMap{{QStringLiteral("title"), r.title},
                                {QStringLiteral("thumb_url"), r.thumb_url},
                                {QStringLiteral("id"), QVariant::fromValue<uint>(r.id)},
                                {QStringLiteral("video_url"), r.video_url}});
    return maps;
}

QVariantList ZDProfileManager::getMySharedEmails(uint camid)
{
    QVariantList maps;
    Lock lock(m_lock);
    for (const CameraRecord &r : qAsConst(m_ownCameras)) {
        if (r.id != camid)
            continue;
        for (const CameraShareRecord &s : r.shares)
            maps.append(QVariantMap{{QStringLiteral("email"), s.email},
                                    {QStringLiteral("name"), s.name},
                                    {QStringLiteral("record_video"), s.record_video},
                                    {QStringLiteral("two_way_talk"), s.two_way_talk},
                                    {QStringLiteral("yt_streaming"), s.yt_streaming}});
    }
    return maps;
}

// QList is implicitly shared, so this copy is cheap and the lock is held briefly. A later change
// to the registry's list detaches it and leaves the caller's copy as it was.
QList<CameraRecord> ZDProfileManager::ownCamerasCopy() const
{
    Lock lock(m_lock);
    return m_ownCameras;
}

QList<CameraRecord> ZDProfileManager::sharedCamerasCopy() const
{
    Lock lock(m_lock);
    return m_sharedCameras;
}

QList<PublicCameraRecord> ZDProfileManager::publicCamerasCopy() const
{
    Lock lock(m_lock);
    return m_publicCameras;
}

QStringList ZDProfileManager::ownBlePasswords() const
{
    QStringList passwords;
    Lock lock(m_lock);
    for (const CameraRecord &r : m_ownCameras)
        passwords.append(r.settings.bluetoothPassword);
    return passwords;
}

// ---------------------------------------------------------------- lookups

QVariantMap ZDProfileManager::getCameraIpAndPassword(const QString &id) const
{
    Lock lock(m_lock);
    for (const CameraRecord &r : m_ownCameras) {
        if (QString::number(r.id) == id)
            return {{QStringLiteral("ip"), r.settings.about.IpAddress},
                    {QStringLiteral("password"), r.settings.bluetoothPassword}};
    }
    return {};
}

uint ZDProfileManager::getCameraIdOfPhoneId(QString phone_id)
{
    Lock lock(m_lock);
    for (const CameraRecord &r : qAsConst(m_ownCameras)) {
        if (r.settings.about.serialNumber == phone_id)
            return r.id;
    }
    return 0;
}

// The offset is taken at the given moment, so daylight saving counts: Europe/Berlin in July gives
// 7200 / 60 = 120, in January 60. Zones west of UTC give negative values. An empty or unknown zone
// gives 0, the same as UTC.
int ZDProfileManager::timeZoneOffsetMinutes(const QString &zoneId, const QDateTime &at)
{
    if (zoneId.isEmpty())
        return 0;
    const QTimeZone zone(zoneId.toLocal8Bit());
    if (!zone.isValid())
        return 0;
    return zone.offsetFromUtc(at) / 60;
}

int ZDProfileManager::getTimeZoneForCam(uint camId)
{
    // Just the zone name is copied under the lock; the time zone lookup follows without it. An
    // unknown camera leaves the name empty and so yields 0.
    QString zone;
    {
        Lock lock(m_lock);
        for (const CameraRecord &r : qAsConst(m_ownCameras)) {
            if (r.id == camId) {
                zone = r.settings.timezone;
                break;
            }
        }
    }
    return timeZoneOffsetMinutes(zone, QDateTime::currentDateTimeUtc());
}

// Reads the version after the last prefix and compares number by number. "ZELVO-R1.9.0" has the
// prefix at 0, so mid(7) gives 1.9.0, which is older than 1.10.0 although it sorts later as text.
// A missing prefix, an unreadable version or no available version means false, so no update is
// offered on doubtful data.
bool ZDProfileManager::firmwareIsOlder(const QString &currentVersion, const QVersionNumber &available)
{
    const int at = currentVersion.lastIndexOf(kFirmwarePrefix);
    if (at < 0 || available.isNull())
        return false;
    const QVersionNumber installed = QVersionNumber::fromString(currentVersion.mid(at + kFirmwarePrefix.size()));
    return !installed.isNull() && installed < available;
}

QString ZDProfileManager::publicVideoUrl(const QString &url)
{
    // Only the path: a host such as "highway.example" keeps its name.
    const int scheme = url.indexOf(QStringLiteral("://"));
    int pathStart = 0;
    if (scheme >= 0) {
        pathStart = url.indexOf(QLatin1Char('/'), scheme + 3);
        if (pathStart < 0)
            return url;
    }
    int pathEnd = url.size();
    // The path ends at whichever of "?" and "#" comes first, so a query or fragment is carried
    // over untouched.
    for (QChar stop : {QLatin1Char('?'), QLatin1Char('#')}) {
        const int i = url.indexOf(stop, pathStart);
        if (i >= 0 && i < pathEnd)
            pathEnd = i;
    }
    QStringList segments = url.mid(pathStart, pathEnd - pathStart).split(QLatin1Char('/'));
    // A segment counts when a "/" stands on both sides of it.
    for (int i = 1; i + 1 < segments.size(); ++i) {
        // The loop leaves out the first and last segments: "/live/high" splits into 3 parts, and
        // "high" at index 2 is not reached because 2 + 1 < 3 is false.
        if (segments.at(i) == QLatin1String("high"))
            segments[i] = QStringLiteral("medium");
    }
    return url.left(pathStart) + segments.join(QLatin1Char('/')) + url.mid(pathEnd);
}

QString ZDProfileManager::getSystemInfo()
{
    return QStringLiteral("Device info:\nOS: ") + QSysInfo::prettyProductName() + QStringLiteral("\nApp version: ")
        + QLatin1String(kAppVersion) + QLatin1Char('(') + QLatin1String(kBuildNumber) + QStringLiteral(")\n");
}

// ------------------------------------------------------ local list changes

void ZDProfileManager::updateSettingsForEventMode(QVariantMap data)
{
    if (!data.contains(QStringLiteral("id")))
        return;
    const uint id = data.value(QStringLiteral("id")).toUInt();
    Lock lock(m_lock);
    for (CameraRecord &r : m_ownCameras) {
        if (r.id != id)
            continue;
        if (data.contains(QStringLiteral("mode")))
            r.mode = data.value(QStringLiteral("mode")).toInt();
        if (data.contains(QStringLiteral("bluetoothPassword")))
            r.settings.bluetoothPassword = data.value(QStringLiteral("bluetoothPassword")).toString();
        if (data.contains(QStringLiteral("IpAddress")))
            r.settings.about.IpAddress = data.value(QStringLiteral("IpAddress")).toString();
        if (data.contains(QStringLiteral("network")))
            r.settings.network = data.value(QStringLiteral("network")).toString();
    }
}

// Adds a camera known locally before the service lists it. The next cloud list that is applied
// replaces m_ownCameras as a whole, so this entry lasts beyond that only if the reply contains the
// camera.
void ZDProfileManager::addOneCamera(QString ip, QString id, QString currentBlePassword, QString ssid)
{
    CameraRecord r;
    r.id = id.toUInt(); // 0 when not an unsigned decimal number
    r.available = true;
    r.title = QStringLiteral("Zelvo");
    r.mode = 2;
    r.settings.about.IpAddress = ip;
    r.settings.bluetoothPassword = currentBlePassword;
    r.settings.network = ssid;
    Lock lock(m_lock);
    m_ownCameras.append(r);
}

// Identifies the camera by its Bluetooth password and stops at the first match, unlike
// setCameraIp, which goes by id through the whole list.
void ZDProfileManager::setIpAddressForBlePassword(const QString &password, const QString &ip)
{
    runOnOwnerThread([this, password, ip] {
        Lock lock(m_lock);
        for (CameraRecord &r : m_ownCameras) {
            if (r.settings.bluetoothPassword == password) {
                r.settings.about.IpAddress = ip;
                return;
            }
        }
    });
}

void ZDProfileManager::setCameraIp(quint32 id, const QString &ip)
{
    runOnOwnerThread([this, id, ip] {
        Lock lock(m_lock);
        for (CameraRecord &r : m_ownCameras) {
            if (r.id == id)
                r.settings.about.IpAddress = ip;
        }
    });
}

void ZDProfileManager::setCameraThumbUrl(quint32 id, const QString &url)
{
    runOnOwnerThread([this, id, url] {
        Lock lock(m_lock);
        for (CameraRecord &r : m_ownCameras) {
            if (r.id == id)
                r.thumb_url = url;
        }
    });
}

// ------------------------------------------------------------- poll cycle

void ZDProfileManager::setCameraListPoller(std::unique_ptr<CameraListPoller> poller)
{
    // Assigning destroys a previous poller and with it its connection, so reports come from the
    // new one alone. A null poller is allowed and turns startFetch into a no-op.
    m_cameraListThread = std::move(poller);
    if (m_cameraListThread)
        connect(m_cameraListThread.get(), &CameraListPoller::cameraListGetted, this,
                &ZDProfileManager::onPreviewListRecieved);
}

void ZDProfileManager::setPreviewFetcher(std::unique_ptr<CameraPreviewFetcher> fetcher)
{
    m_previewThread = std::move(fetcher);
}

void ZDProfileManager::setAvailableFirmwareSource(std::function<QVersionNumber()> source)
{
    Lock lock(m_lock);
    m_availableFirmware = std::move(source);
}

void ZDProfileManager::setPollInterval(int ms)
{
    m_pollTimer.setInterval(ms);
}

// Needs a login plus a password or a refresh token, and a poller. If one is missing, no request
// goes out, so no report arrives to start the timer, and the cycle rests until startUpdatePreview
// is called again.
void ZDProfileManager::startFetch()
{
    bool signedIn;
    {
        Lock lock(m_lock);
        signedIn = !m_cloudLogin.isEmpty() && (!m_cloudPassword.isEmpty() || !m_refreshToken.isEmpty());
    }
    if (signedIn && m_cameraListThread)
        m_cameraListThread->getCameraList();
}

// Starts the cycle: a fetch, the poller's report in onPreviewListRecieved, the timer, then
// onTimeoutTriggered and the next fetch. The flag is set before the fetch because a report that
// finds it false is ignored.
void ZDProfileManager::startUpdatePreview()
{
    m_previewUpdateStarted = true;
    startFetch();
}

bool ZDProfileManager::updatePreviewIsStarted()
{
    return m_previewUpdateStarted;
}

// Clearing the flag matters as much as stopping the timer: a report already in the event queue
// would otherwise start the timer again and revive the cycle.
void ZDProfileManager::stopUpdatePreview()
{
    qDebug() << "void ZDProfileManager::stopUpdatePreview()";
    m_pollTimer.stop();
    m_previewUpdateStarted = false;
    if (m_cameraListThread)
        m_cameraListThread->stopCameraList();
    if (m_previewThread)
        m_previewThread->requestStop();
}

// Runs for failed fetches too, since the poller reports those as well. The timer therefore starts
// again after an error, and polling goes on with the old list still in place.
void ZDProfileManager::onPreviewListRecieved()
{
    // A report queued before a stop arrives after it: the cycle is over.
    if (!m_previewUpdateStarted)
        return;
    emit cameraListUpdated();
    m_pollTimer.start();
}

void ZDProfileManager::onTimeoutTriggered()
{
    startFetch();
}

// Requests no new list from the service: it passes a copy of the own cameras to the preview
// fetcher, which can work on it without touching m_lock.
void ZDProfileManager::updateCameraList()
{
    if (m_previewThread)
        m_previewThread->updatePreviews(ownCamerasCopy());
}
