#include "core/Config.h"
#include "core/ConfigDiagnostics.h"
#include "core/Paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QXmlStreamReader>
#include <QtDebug>
#include <limits>

namespace {

// The records a load is building on this thread. While a load runs, every
// lookup made on the loading thread (including those the sources make while
// they resolve their profiles) sees the new records; other threads keep
// seeing the published ones until the swap.
thread_local Config::Records *t_staging = nullptr;

class StagingScope {
public:
    explicit StagingScope(Config::Records *records) : m_previous(t_staging) { t_staging = records; }
    ~StagingScope() { t_staging = m_previous; }
    StagingScope(const StagingScope &) = delete;
    StagingScope &operator=(const StagingScope &) = delete;

private:
    Config::Records *m_previous;
};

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
            started = true;
            if (config->state() == STATE_NOT_LOADED)
                config->reload();
            ready.store(true, std::memory_order_release);
        }
    }
    return config;
}

Config::Config(QObject *parent) : QObject(parent)
{
    m_sourcesDocument.setContent(QStringLiteral("<sources/>"));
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
    loadFile(m_rememberedPath.toUtf8().constData());
    if (state() != STATE_OK)
        loadFile(configFilePath().toUtf8().constData());
    if (state() != STATE_OK)
        loadFile(":/config.xml");
}

QString Config::configFilePath() const
{
    std::lock_guard<std::mutex> lock(m_configPathMutex);
    return m_configFilePath.isEmpty() ? QString::fromUtf8(applicationDirPath()) + QStringLiteral("config.xml") : m_configFilePath;
}

void Config::setConfigFilePath(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_configPathMutex);
    m_configFilePath = path;
}

void Config::loadFile(const char *path)
{
    std::lock_guard<std::mutex> lock(loadMutex);
    const QString p = QString::fromUtf8(path ? path : "");
    Records records;
    freshRecords(records);
    QDomDocument document;
    QString text;
    int result = readDocument(p, document, &text);
    if (result == STATE_OK) {
        zdcore::DocumentTextScope diagnostics(text);
        result = parseAndRegister(document, records);
        records.document = document;
    }
    finishLoad(records, result);
    qDebug("Config file: %s. State=%d", p.toUtf8().constData(), result);
    emit configUpdated();
}

void Config::loadFromString(const char *text)
{
    Records records;
    freshRecords(records);
    QDomDocument document;
    const QByteArray bytes(text ? text : "");
    int result = readDocumentFromString(bytes, document);
    if (result == STATE_OK) {
        const QString decoded = QString::fromUtf8(bytes);
        zdcore::DocumentTextScope diagnostics(decoded);
        result = parseAndRegister(document, records);
        records.document = document;
    }
    finishLoad(records, result);
    qDebug("Config from string. State=%d", result);
    emit configUpdated();
}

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

int Config::parseAndRegister(const QDomDocument &document, Records &records)
{
    StagingScope staging(&records);
    const int result = parseConfig(document, records);
    if (result == STATE_OK) {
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
        std::swap(m_records, records);
        m_state = result;
    }
    // `records` now holds the previous document; readers that still hold
    // some of its sources or profiles keep those alive.
}

namespace {

// Guards the DOM (whose tree teardown recurses per level) and our readers
// against documents nested absurdly deep. Real documents use a handful of
// levels; profile text can come from a camera's stream.
constexpr int kMaxDepth = 64;

// Why a document is refused before the DOM sees it, or null. Besides the
// nesting, entity declarations are refused: the document format uses none,
// and a small text whose entities are referenced over and over expands to
// gigabytes in the DOM.
const char *refusal(const QByteArray &text, int *line, int *column)
{
    QXmlStreamReader reader(text);
    int depth = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        const char *why = nullptr;
        if (token == QXmlStreamReader::StartElement) {
            if (++depth > kMaxDepth)
                why = "elements nested too deeply";
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::DTD && !reader.entityDeclarations().isEmpty()) {
            why = "entity declarations are not allowed";
        }
        if (why) {
            *line = int(reader.lineNumber());
            *column = int(reader.columnNumber());
            return why;
        }
    }
    return nullptr;
}

int setDocumentContent(const QByteArray &text, QDomDocument &document)
{
    int line = 0, column = 0;
    if (const char *why = refusal(text, &line, &column)) {
        qDebug("ConfigError:%d:%d: %s", line, column, why);
        return Config::STATE_XML_ERROR;
    }
    QString message;
    if (!document.setContent(text, &message, &line, &column)) {
        qDebug("ConfigError:%d:%d: %s", line, column, message.toUtf8().constData());
        return Config::STATE_XML_ERROR;
    }
    return Config::STATE_OK;
}

} // namespace

int Config::readDocument(const QString &path, QDomDocument &document, QString *text)
{
    if (path.isEmpty())
        return STATE_CANNOT_OPEN;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return STATE_CANNOT_OPEN;
    const QByteArray bytes = file.readAll();
    file.close();
    if (text)
        *text = QString::fromUtf8(bytes);
    return setDocumentContent(bytes, document);
}

int Config::readDocumentFromString(const QByteArray &text, QDomDocument &document)
{
    return setDocumentContent(text, document);
}

// ---------------------------------------------------------------- sources

SourcePtr Config::sourceAt(int index) const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
    const Records &r = t_staging ? *t_staging : m_records;
    if (unsigned(index) >= unsigned(r.sources.size()))
        return Source::defaultSource();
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
    if (t_staging) {
        registerInto(*t_staging, src);
        return;
    }
    prepareRegistration(src);
    std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
    m_records.sourcesById[src->uid] = src;
}

void Config::registerInto(Records &records, const SourcePtr &src)
{
    prepareRegistration(src);
    records.sourcesById[src->uid] = src;
}

void Config::prepareRegistration(const SourcePtr &src)
{
    if (src->uid == -1)
        src->uid = m_nextSourceId.fetch_add(1);
    else
        keepNewIdsAbove(src->uid);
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
        if (row.viewType == viewType && row.viewType != VIEW_PANO) {
            src->camera_type = row.name;
            return;
        }
    }
    // A two-lens profile takes the two-lens model that the mounting names.
    src->camera_type.clear();
    for (int type : orientationAt(src->orientationIndex()).cameraTypes) {
        const CameraTypeInfo row = cameraTypeAt(type);
        if (row.viewType == VIEW_PANO) {
            src->camera_type = row.name;
            return;
        }
    }
}

void Config::keepNewIdsAbove(int uid)
{
    // An id read from a document can be as large as an int goes; the
    // counter then stays where it is instead of wrapping to negative ids.
    if (uid == std::numeric_limits<int>::max())
        return;
    int next = m_nextSourceId.load();
    while (uid >= next && !m_nextSourceId.compare_exchange_weak(next, uid + 1)) {
    }
}

std::shared_ptr<SourceViewState> Config::sourceState(int id) const
{
    std::lock_guard<std::mutex> lock(m_statesMutex);
    return m_sourceStates.value(id);
}

void Config::saveSourceState(const SourceViewState &state)
{
    {
        std::lock_guard<std::mutex> lock(m_statesMutex);
        m_sourceStates[state.id] = std::make_shared<SourceViewState>(state);
    }
    writeSourceState(state);
}

void Config::loadSourcesFromSettings(QSettings *settings, QList<SourcePtr> &list)
{
    list.clear();
    if (!settings)
        return;
    const QByteArray text = settings->value(QStringLiteral("sources_xml"), QStringLiteral("<sources/>")).toString().toUtf8();
    QDomDocument document;
    if (setDocumentContent(text, document) != STATE_OK)
        return;
    QDomElement sources = document.documentElement();
    if (sources.tagName() != QLatin1String("sources"))
        sources = sources.firstChildElement(QStringLiteral("sources"));
    parseSources(sources, list);
    for (int i = 0; i < list.size(); ++i) {
        list[i]->uidList[0] = i;
        registerSource(list[i]);
    }
}

void Config::saveSourcesToSettings(QSettings *settings, const QList<SourcePtr> &list)
{
    if (!settings)
        return;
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

void Config::insertProfileInto(Records &records, const Profile &profile)
{
    auto it = records.profileIndexByName.constFind(profile.name);
    if (it != records.profileIndexByName.constEnd()) {
        // Overwritten in place: holders of the record see the new values.
        *records.profiles.at(*it) = profile;
        return;
    }
    records.profiles.append(std::make_shared<Profile>(profile));
    records.profileIndexByName.insert(profile.name, records.profiles.size() - 1);
}

Profile Config::parseProfileFromString(const QString &text)
{
    QDomDocument document;
    setDocumentContent(text.toUtf8(), document); // errors leave an empty document
    zdcore::DocumentTextScope diagnostics(text);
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
    m_records.configUrl = newConfing;
}

QString Config::getConfigUrl() const
{
    std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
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
    return isLight ? row.lightIcon : row.darkIcon;
}

QString Config::getOrientationName(int iOrientationNumber, int cameraType) const
{
    const MountOrientation &row = orientationAt(iOrientationNumber);
    return row.appliesToCameraType(cameraType) ? row.name : QString();
}

bool Config::haveInvertedOrientation(int iOrientationNumber) const
{
    return orientationAt(iOrientationNumber).inverted;
}
