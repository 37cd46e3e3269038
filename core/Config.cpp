/*
 * Loads the XML configuration and answers lookups of sources and profiles from one set of records.
 * A load fills fresh records on its own thread, where a thread-local pointer directs the lookups
 * to them, then registers the parsed sources and swaps the set in under the exclusive lock, so a
 * lookup elsewhere sees either the old set or the new one. Sources and profiles added outside a
 * load go straight into the published records. Source ids come from one atomic counter in both
 * cases. View states, unwrap settings and the saved-sources document lie outside the records,
 * under mutexes of their own, and outlast a swap.
 */
#include "core/Config.h"
#include "core/Paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtDebug>
#include <limits>

namespace {

// The records a load is building on this thread. While a load runs, every
// lookup made on the loading thread (including those the sources make while
// they resolve their profiles) sees the new records; other threads keep
// seeing the published ones until the swap.
thread_local Config::Records *t_staging = nullptr;

// Restores the previous pointer rather than null, so a load nested inside another on the same
// thread hands the outer one its records back. The records must outlive the scope.
class StagingScope {
public:
    explicit StagingScope(Config::Records *records)
        : m_previous(t_staging)
    {
        t_staging = records;
    }
    ~StagingScope() { t_staging = m_previous; }
    StagingScope(const StagingScope &) = delete;
    StagingScope &operator=(const StagingScope &) = delete;

private:
    Config::Records *m_previous;
};

// Takes no lock: the caller holds m_recordsMutex for the published records, or is the thread that
// owns the staged ones.
ProfilePtr lookupProfile(const Config::Records &records, const QString &name)
{
    auto it = records.profileIndexByName.constFind(name);
    if (it != records.profileIndexByName.constEnd() && *it >= 0 && *it < records.profiles.size())
        return records.profiles.at(*it);
    // Profiles embedded in a stream are named "_e…"; until one arrives the
    // built-in stands for it.
    const ProfilePtr &embedded = Profile::builtinEmbedded();
    if (name.startsWith(embedded->name))
        return embedded;
    return Profile::defaultProfile();
}

} // namespace

Config *Config::instance()
{
    static Config *const config = new Config; // lives until process exit
    static std::atomic<bool> ready{false};
    if (!ready.load(std::memory_order_acquire)) {
        // Recursive: the first load itself asks for the instance (sources
        // resolve their profiles through it); other threads wait for it.
        static std::recursive_mutex firstLoad;
        std::lock_guard<std::recursive_mutex> guard(firstLoad);
        static bool started = false;
        if (!started) {
            // Set before the load, so that a call made from within it passes through and gets the
            // instance instead of starting a second load. `ready` follows only after the load,
            // which keeps other threads waiting at the mutex until then.
            started = true;
            if (config->state() == STATE_NOT_LOADED)
                config->reload();
            ready.store(true, std::memory_order_release);
        }
    }
    return config;
}

// Creates the root element under which saveSourcesToSettings() writes; without it
// documentElement() would be null there.
Config::Config(QObject *parent)
    : QObject(parent)
{
    // Built, not parsed: no DOM parser reads text anywhere.
    m_sourcesDocument.appendChild(m_sourcesDocument.createElement(QStringLiteral("sources")));
}

Config::~Config() = default;

UnwrapSettings Config::unwrapSettings() const
{
    std::lock_guard<std::mutex> lock(m_unwrapMutex);
    return m_unwrapSettings;
}

void Config::setUnwrapSettings(const UnwrapSettings &s)
{
    std::lock_guard<std::mutex> lock(m_unwrapMutex);
    m_unwrapSettings = s;
}

// ---------------------------------------------------------------- loading

void Config::reload()
{
    qDebug().noquote() << "Reload config:" << m_rememberedPath;
    // The first place that loads wins: the remembered path, the configured or default file, then
    // the built-in resource. An empty path counts as one that cannot be opened, so the next is
    // tried. A failed attempt still publishes its records and emits configUpdated(), so one reload
    // can signal up to three times.
    loadFile(m_rememberedPath.toUtf8().constData());
    if (state() != STATE_OK)
        loadFile(configFilePath().toUtf8().constData());
    if (state() != STATE_OK)
        loadFile(":/config.xml");
}

QString Config::configFilePath() const
{
    std::lock_guard<std::mutex> lock(m_configPathMutex);
    // No separator is added here: the directory text has to end with one.
    return m_configFilePath.isEmpty() ? QString::fromUtf8(applicationDirPath()) + QStringLiteral("config.xml")
                                      : m_configFilePath;
}

void Config::setConfigFilePath(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_configPathMutex);
    m_configFilePath = path;
}

void Config::loadFile(const char *path)
{
    // Held until after configUpdated() is emitted. The mutex is not recursive, so a directly
    // connected slot must not call loadFile() again.
    std::lock_guard<std::mutex> lock(loadMutex);
    const QString p = QString::fromUtf8(path ? path : "");
    Records records;
    freshRecords(records);
    int result;
    {
        zd::core::XmlDocument document;
        QByteArray text;
        result = readDocument(p, document, &text);
        if (result == STATE_OK) {
            result = parseAndRegister(document, records);
            // Kept for any well-formed document, even when parseConfig() then refuses its content.
            records.text = text;
        }
    }
    finishLoad(records, result);
    qDebug("Config file: %s. State=%d", p.toUtf8().constData(), result);
    emit configUpdated();
}

void Config::loadFromString(const char *text)
{
    Records records;
    freshRecords(records);
    int result;
    {
        zd::core::XmlDocument document;
        const QByteArray bytes(text ? text : "");
        result = readDocumentFromString(bytes, document);
        if (result == STATE_OK) {
            result = parseAndRegister(document, records);
            records.text = bytes;
        }
    }
    finishLoad(records, result);
    qDebug("Config from string. State=%d", result);
    emit configUpdated();
}

// Prepares the records for a load. The built-in profiles go in first, and a document profile of
// the same name later takes over their slot. The three flags are not part of the records: they
// return to false as soon as a load begins, even one that then fails.
void Config::freshRecords(Records &records)
{
    {
        std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
        records.previewSources = m_records.previewSources; // kept across loads
    }
    records.configUrl = QString();
    insertProfileInto(records, *Profile::builtinEmbedded());
    insertProfileInto(records, *Profile::builtinAutoDetect());
    oculusEnabled = false;
    trackballMode = false;
    fullscreen = false;
}

int Config::parseAndRegister(const zd::core::XmlDocument &document, Records &records)
{
    StagingScope staging(&records);
    const int result = parseConfig(document, records);
    if (result == STATE_OK) {
        // Registration waits until the whole document is parsed, so the profile lookups it makes
        // find whatever parsing added, wherever that stood in the text. The loop runs over a copy,
        // which changes to records.sources cannot disturb.
        const QList<SourcePtr> list = records.sources;
        for (const SourcePtr &src : list)
            registerInto(records, src);
    }
    return result;
}

void Config::finishLoad(Records &records, int result)
{
    {
        std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
        // Swapping keeps the exclusive lock short: the previous records are released with the
        // caller's variable, after the lock is gone.
        std::swap(m_records, records);
        m_state = result;
    }
    // `records` now holds the previous document; readers that still hold
    // some of its sources or profiles keep those alive.
}

namespace {

// Callers that made the bytes from a QString pass Utf8, since the bytes are UTF-8 then whatever an
// XML declaration in the text says. Bytes from a file or from loadFromString() have their encoding
// detected.
int screenedContent(const QByteArray &text, zd::core::XmlDocument &document,
                    zd::core::XmlDocument::Encoding encoding = zd::core::XmlDocument::Encoding::Detect)
{
    if (!document.parse(text, encoding)) {
        const zd::core::XmlDocument::Error &e = document.error();
        qDebug("ConfigError:%d:%d: %s", e.line, e.column, e.message.toUtf8().constData());
        return Config::STATE_XML_ERROR;
    }
    return Config::STATE_OK;
}

} // namespace

int Config::readDocument(const QString &path, zd::core::XmlDocument &document, QByteArray *text)
{
    if (path.isEmpty())
        return STATE_CANNOT_OPEN;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return STATE_CANNOT_OPEN;
    const QByteArray bytes = file.readAll();
    file.close();
    if (text)
        *text = bytes;
    return screenedContent(bytes, document);
}

int Config::readDocumentFromString(const QByteArray &text, zd::core::XmlDocument &document)
{
    return screenedContent(text, document);
}

// ---------------------------------------------------------------- sources

SourcePtr Config::sourceAt(int index) const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    const Records &r = t_staging ? *t_staging : m_records;
    if (unsigned(index) >= unsigned(r.sources.size()))
        return Source::placeholder();
    return r.sources.at(index);
}

SourcePtr Config::source(int id) const
{
    {
        std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
        const Records &r = t_staging ? *t_staging : m_records;
        auto it = r.sourcesById.constFind(id);
        if (it != r.sourcesById.constEnd())
            return *it;
    }
    // Each miss gives a new source that is not registered, whereas sourceAt() answers a bad index
    // with the placeholder.
    return std::make_shared<Source>();
}

int Config::sourcesCount() const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    return (t_staging ? *t_staging : m_records).sources.size();
}

QList<SourcePtr> Config::sources() const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    return (t_staging ? *t_staging : m_records).sources;
}

void Config::registerSource(const SourcePtr &src)
{
    if (!src)
        return;
    if (src->isPlaceholder()) {
        // It stands for "no source"; registered, it would become one.
        qWarning("Config::registerSource: the default source is not registered");
        return;
    }
    if (t_staging) {
        registerInto(*t_staging, src);
        return;
    }
    // Settled before the lock: settling looks profiles up, which takes it.
    settleRegistration(src);
    // Exclusive from the choice of the id to the insertion, so that no other registration can take
    // the same free id in between.
    std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
    if (takeId(m_records, *src))
        m_records.sourcesById[src->uid] = src;
}

void Config::registerInto(Records &records, const SourcePtr &src)
{
    // With no id left, the source is neither settled nor entered in the map. No lock is needed,
    // because the staged records belong to the loading thread.
    if (!takeId(records, *src))
        return;
    settleRegistration(src);
    records.sourcesById[src->uid] = src;
}

// An id of -1 means "none yet". A source that brings its own id keeps it, and replaces whatever
// was registered under it.
bool Config::takeId(const Records &records, Source &src)
{
    if (src.uid == -1)
        return assignId(records, src);
    keepNewIdsAbove(src.uid);
    return true;
}

bool Config::assignId(const Records &records, Source &src)
{
    constexpr qint64 largest = std::numeric_limits<int>::max();
    // fetch_add gives concurrent callers different numbers, and ids already in the map are
    // skipped. The counter is 64 bits wide, so it can pass the largest int without overflowing.
    for (qint64 next = m_nextSourceId.fetch_add(1); next <= largest; next = m_nextSourceId.fetch_add(1)) {
        if (!records.sourcesById.contains(int(next))) {
            src.uid = int(next);
            return true;
        }
    }
    // A document took the largest id, so counting on would wrap: new ids are
    // the lowest free ones from 1000 on instead.
    qint64 candidate = 1000;
    // The map is sorted by key, so the first gap ends the walk: with 1000, 1001 and 1003 taken,
    // the candidate stops at 1002.
    for (auto it = records.sourcesById.lowerBound(1000); it != records.sourcesById.constEnd() && it.key() == candidate;
         ++it)
        ++candidate;
    if (candidate > largest) {
        qWarning("Config::registerSource: no source id left");
        return false;
    }
    src.uid = int(candidate);
    return true;
}

// Brings a source into the state that lookups expect: quality 0, a resolved orientation and a
// camera-type name from the table. A name the table knows is kept. Otherwise the name follows from
// the profile's view type or, for a two-lens profile, from the mounting, which is why the
// orientation is resolved first.
void Config::settleRegistration(const SourcePtr &src)
{
    src->setSelectedQuality(0);
    src->resolveOrientation(true);

    // Settle the camera-type name against the table.
    const int rows = cameraTypeCount();
    for (int i = 0; i < rows; ++i) {
        if (cameraTypeAt(i).name == src->camera_type && !src->camera_type.isEmpty())
            return;
    }
    const int viewType = src->currentProfile()->camera.type;
    for (int i = 0; i < rows; ++i) {
        const CameraTypeInfo row = cameraTypeAt(i);
        // View type 3, for instance, gives "Equirectangular". VIEW_PANO is left out because the
        // view type alone does not tell the two-lens models apart.
        if (row.viewType == viewType && row.viewType != VIEW_PANO) {
            src->camera_type = row.name;
            return;
        }
    }
    // A two-lens profile takes the two-lens model that the mounting names.
    src->camera_type.clear();
    // The first two-lens type in the mounting's list wins. The undefined, Plain and Custom rows
    // list no types, so with them the name stays empty.
    for (int type : orientationAt(src->orientationIndex()).cameraTypes) {
        const CameraTypeInfo row = cameraTypeAt(type);
        if (row.viewType == VIEW_PANO) {
            src->camera_type = row.name;
            return;
        }
    }
}

// Only ever raises the counter: uid 1500 moves it from 1000 to 1501, while uid 20 leaves it alone.
// A failed exchange reloads `next`, so the loop also ends when another thread has raised it far
// enough. The sum is made in 64 bits, as the largest int plus one must not wrap; that value sends
// assignId() to its search for free ids.
void Config::keepNewIdsAbove(int uid)
{
    const qint64 above = qint64(uid) + 1;
    qint64 next = m_nextSourceId.load();
    while (above > next && !m_nextSourceId.compare_exchange_weak(next, above)) {}
}

std::shared_ptr<SourceViewState> Config::sourceState(int id) const
{
    std::lock_guard<std::mutex> lock(m_statesMutex);
    // Null when no state is kept for the id.
    return m_sourceStates.value(id);
}

void Config::saveSourceState(const SourceViewState &state)
{
    {
        std::lock_guard<std::mutex> lock(m_statesMutex);
        // A new object replaces the old one instead of being written into it, so a reader holding
        // the earlier pointer keeps an unchanged state.
        m_sourceStates[state.id] = std::make_shared<SourceViewState>(state);
    }
    writeSourceState(state);
}

void Config::loadSourcesFromSettings(QSettings *settings, QList<SourcePtr> &list)
{
    // Emptied first, so null settings or text that does not parse leave an empty list and not the
    // caller's old entries.
    list.clear();
    if (!settings)
        return;
    const QString text = settings->value(QStringLiteral("sources_xml"), QStringLiteral("<sources/>")).toString();
    zd::core::XmlDocument document;
    if (screenedContent(text.toUtf8(), document, zd::core::XmlDocument::Encoding::Utf8) != STATE_OK)
        return;
    zd::core::XmlNode sources = document.documentElement();
    // The list may also sit one level down, inside another root element.
    if (sources.tagName() != QLatin1String("sources"))
        sources = sources.firstChildElement("sources");
    parseSources(sources, list);
    for (int i = 0; i < list.size(); ++i) {
        // Set before registration, since other threads can find the source as soon as it is
        // registered.
        list[i]->uidList[0] = i;
        registerSource(list[i]);
    }
}

void Config::saveSourcesToSettings(QSettings *settings, const QList<SourcePtr> &list)
{
    if (!settings)
        return;
    // The document is a single member reused by each save, so the lock covers both filling it and
    // turning it into text.
    std::lock_guard<std::mutex> lock(m_sourcesDocumentMutex);
    QDomElement sources = m_sourcesDocument.documentElement();
    writeSources(m_sourcesDocument, sources, list);
    settings->setValue(QStringLiteral("sources_xml"), m_sourcesDocument.toString(4));
}

void Config::clearSourceStates()
{
    std::lock_guard<std::mutex> lock(m_statesMutex);
    m_sourceStates.clear();
}

void Config::appendPreviewSources(const QList<PreviewSourcePtr> &list)
{
    if (t_staging) {
        // The staged list already starts with the published entries, so appending here extends
        // them and the swap publishes both.
        t_staging->previewSources.append(list);
        return;
    }
    std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
    m_records.previewSources.append(list);
}

QList<PreviewSourcePtr> Config::previewSources() const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    return (t_staging ? *t_staging : m_records).previewSources;
}

// ---------------------------------------------------------------- profiles

ProfilePtr Config::getProfile(const QString &name) const
{
    if (t_staging)
        return lookupProfile(*t_staging, name);
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    return lookupProfile(m_records, name);
}

int Config::getProfilesCount() const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    return (t_staging ? *t_staging : m_records).profiles.size();
}

QList<ProfilePtr> Config::profiles() const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    return (t_staging ? *t_staging : m_records).profiles;
}

// An empty answer means that the index is out of range or that the profile does not suit the
// camera type. `videoCategory` is a row number of the camera-type table, not a view type.
QString Config::getProfileAt(int profileIndex, int videoCategory) const
{
    const QList<ProfilePtr> list = profiles();
    if (unsigned(profileIndex) >= unsigned(list.size()))
        return QString();
    const ProfilePtr &p = list.at(profileIndex);
    const QString &n = p->name;
    // Without a camera type to match, every profile suits.
    if (videoCategory < 0 || videoCategory >= cameraTypeCount())
        return n;
    const int viewType = p->camera.type;
    if (viewType != cameraTypeAt(videoCategory).viewType)
        return QString();
    if (viewType != VIEW_PANO)
        return n;
    // Rows 1 (Orla) and 2 (Brenn) share a view type, so the cone angle separates them: 400 suits
    // row 2 only, 360 suits row 1 only. Names starting with an underscore suit both.
    const float angle = p->cone.angle;
    if ((angle > 360.0f && videoCategory == 2) || n.startsWith(QLatin1Char('_'))
        || (angle <= 360.0f && videoCategory == 1))
        return n;
    return QString();
}

ProfilePtr Config::getProfileByDisplayName(const QString &text) const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    const Records &r = t_staging ? *t_staging : m_records;
    // Display names have no index of their own, so the records are searched one by one and the
    // first match is returned.
    for (auto it = r.profileIndexByName.constBegin(); it != r.profileIndexByName.constEnd(); ++it) {
        const ProfilePtr &p = r.profiles.at(*it);
        if (p->displayName() == text)
            return p;
    }
    return Profile::defaultProfile();
}

void Config::insertProfile(const Profile &profile)
{
    if (t_staging) {
        insertProfileInto(*t_staging, profile);
        return;
    }
    std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
    insertProfileInto(m_records, profile);
}

// Stores a copy of the profile. The caller holds the exclusive lock or owns the staged records. A
// replacement keeps its slot, so the positions used by getProfileAt() do not shift.
void Config::insertProfileInto(Records &records, const Profile &profile)
{
    auto record = std::make_shared<Profile>(profile);
    auto it = records.profileIndexByName.constFind(profile.name);
    if (it != records.profileIndexByName.constEnd()) {
        // Other threads may be reading the registered record: it stays as it
        // is, and a new one takes its place. Sources holding the old one
        // pick up the new one when they next ask for their profile.
        ProfilePtr &slot = records.profiles[*it];
        // Has to come before the assignment, which drops the registry's hold on the old record.
        slot->markReplaced();
        slot = std::move(record);
        return;
    }
    // The name index stores positions, so profiles may be appended or replaced in place, but
    // removing or reordering them would mean rebuilding it.
    records.profiles.append(std::move(record));
    records.profileIndexByName.insert(profile.name, records.profiles.size() - 1);
}

Profile Config::parseProfileFromString(const QString &text)
{
    zd::core::XmlDocument document;
    // Errors leave no document: the reader then gives a default profile.
    screenedContent(text.toUtf8(), document, zd::core::XmlDocument::Encoding::Utf8);
    return parseProfile(document.documentElement());
}

// ---------------------------------------------------------------- globals

bool Config::hasConfigUrl() const
{
    return !getConfigUrl().isEmpty();
}

void Config::changeConfigUrl(const QString &newConfing)
{
    std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
    // Lasts until the next load, whose records start with an empty URL.
    m_records.configUrl = newConfing;
}

QString Config::getConfigUrl() const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    // Reads the published records even on a loading thread, which therefore sees the earlier URL
    // until the swap.
    return m_records.configUrl;
}

// ---------------------------------------------------------------- tables

int Config::getCameraTypeAmount() const
{
    return cameraTypeCount();
}

QString Config::getCameraTypeName(int iCameraTypeNumber) const
{
    return cameraTypeAt(iCameraTypeNumber).name;
}

QString Config::getCameraTypeImageUrl(int iCameraTypeNumber, bool isLight) const
{
    const CameraTypeInfo row = cameraTypeAt(iCameraTypeNumber);
    return isLight ? row.lightImage : row.imageUrl;
}

bool Config::isCameraTypeAdvanced(int iCameraTypeNumber) const
{
    return cameraTypeAt(iCameraTypeNumber).advanced;
}

int Config::getOrientationAmount() const
{
    return orientationCount();
}

QString Config::getOrientationTypeImageUrl(int iOrientationNumber, bool isLight, int) const
{
    const MountOrientation &row = orientationAt(iOrientationNumber);
    // Plain, Custom and the undefined row carry a text token as light icon and no dark one; Auto
    // has neither.
    return isLight ? row.lightIcon : row.darkIcon;
}

QString Config::getOrientationName(int iOrientationNumber, int cameraType) const
{
    const MountOrientation &row = orientationAt(iOrientationNumber);
    // An empty name marks a mounting that does not suit the camera type: row 1 gives "Wall" for
    // type 0 and nothing for type 2. Plain and Custom list no types, so they give an empty name
    // for every type.
    return row.appliesToCameraType(cameraType) ? row.name : QString();
}

bool Config::haveInvertedOrientation(int iOrientationNumber) const
{
    return orientationAt(iOrientationNumber).inverted;
}
