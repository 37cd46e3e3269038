#pragma once

// The process-wide configuration: sources, lens profiles and global switches
// read from the configuration document.
//
// Threading: the GUI thread reloads the document while the render thread
// reads sources and profiles every frame. A load builds the new records aside
// and swaps them in under a short lock; records are handed out as shared
// pointers, so a reader that still holds a source or profile of the previous
// document keeps it alive until it lets go. The scalar global values are
// atomics that readers may read at any time.

#include "core/CameraTables.h"
#include "core/ConfigXml.h"
#include "core/Profile.h"
#include "core/Source.h"

#include <QByteArray>
#include <QDomDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

class QSettings;
class Network;

struct PreviewSource {
    QString name;
    bool stream = false;
    int wp = 0;
    int hp = 0;
    int wc = 0;
    int hc = 0;
    QUrl url;
    QStringList videoSources;
};
using PreviewSourcePtr = std::shared_ptr<PreviewSource>;

class Config : public QObject {
    Q_OBJECT
public:
    // Outcome of the last load.
    enum State {
        STATE_OK = 0,
        STATE_NOT_LOADED = 1,
        STATE_CANNOT_OPEN = 2,
        STATE_XML_ERROR = 3,
        STATE_WRONG_ROOT = 4,
    };

    // Transport order codes of connect_order.
    enum ConnectOrder {
        CONNECT_TCP_UDP = 0,
        CONNECT_UDP_TCP = 1,
        CONNECT_TCP = 2,
        CONNECT_UDP = 3,
    };

    // The one configuration; the first call loads it (see reload()).
    static Config *instance();

    // Normally only instance() constructs one; tests may build their own.
    explicit Config(QObject *parent = nullptr);
    ~Config() override;

    // ---- Global values: read and written directly from any thread. ----
    std::atomic<int> connectOrder{0};
    std::atomic<bool> sphere360Border{false};
    std::atomic<bool> stitchDefaultsRelative{false};
    std::atomic<bool> useLinesize{true};
    std::atomic<bool> oculusEnabled{false};
    std::atomic<bool> trackballMode{false};
    std::atomic<int> oculusUndistorted{0};
    std::atomic<int> oculusControl{0};
    std::atomic<float> oculusOffset{0.0f};
    std::atomic<bool> zoomDistortion{true};
    std::atomic<float> calib_dist{-1.0f};
    std::atomic<float> target_dist{-1.0f};
    std::atomic<float> lens_dist{-1.0f};
    std::atomic<bool> fullscreen{false};

    // The unwrap settings are a record, so they go through a lock.
    UnwrapSettings unwrapSettings() const;
    void setUnwrapSettings(const UnwrapSettings &s);

    // ---- Loading ----
    virtual void loadFile(const char *path);
    virtual void reload();
    void loadFromString(const char *text);
    int state() const { return m_state.load(); }

    // ---- Sources ----
    SourcePtr sourceAt(int index) const; // default source when out of range
    SourcePtr source(int id) const;      // a new unregistered source when unknown
    int sourcesCount() const;
    QList<SourcePtr> sources() const;
    void registerSource(const SourcePtr &src);
    std::shared_ptr<SourceViewState> sourceState(int id) const;
    // Remembers the view state and writes it to the settings store.
    void saveSourceState(const SourceViewState &state);
    Q_INVOKABLE void clearSourceStates();
    QList<PreviewSourcePtr> previewSources() const;

    // ---- Profiles ----
    ProfilePtr getProfile(const QString &name) const;
    Q_INVOKABLE int getProfilesCount() const;
    Q_INVOKABLE QString getProfileAt(int profileIndex, int videoCategory = -1) const;
    ProfilePtr getProfileByDisplayName(const QString &text) const;
    QList<ProfilePtr> profiles() const;
    // Reads profile text (from a camera's stream) through the same screening
    // as a document; refused text gives a default profile.
    Profile parseProfileFromString(const QString &text);
    // Registers a copy. A profile of the same name keeps its position but
    // is replaced by a new record: whoever holds the old one keeps reading
    // it unchanged, and sources resolve to the new one on their next ask.
    void insertProfile(const Profile &profile);
    // Registers a copy under the first free name of N, N_01, N_02, ... and
    // returns the profile under that name.
    Profile addProfile(Profile profile, bool saveInBackground);
    // Writes the internal profiles ("_…") to the settings store.
    void saveProfiles();
    void saveProfilesAsync();

    // ---- Interface language ----
    void setCurrentLanguage(const QString &language);
    QString currentLanguage() const;

    // ---- Downloaded and default document ----
    // Fetches the document at the configuration-server address; a good
    // download is announced by glItemUpdateConfig, a failed or rejected one
    // by configUpdatedFromNetwork.
    Q_INVOKABLE void updateConfigFromNetwork();
    // Installs a downloaded document as the configuration file and reloads.
    // A document that would not load (state 0) is refused, leaving the file
    // and the loaded configuration as they were; returns whether installed.
    bool saveDownloadedConfig(const QByteArray &data);
    // Removes the configuration file and loads the built-in default.
    void deleteDefaultConfig();
    Q_INVOKABLE void resetConfigToDefault();
    Q_INVOKABLE void load(const QString &filename);
    // The configuration file beside the program, or the one set here.
    QString configFilePath() const;
    void setConfigFilePath(const QString &path);
    // The outcome a document would have if loaded: STATE_OK, or the error state.
    static int checkDocument(const QByteArray &text);
    static constexpr int kConfigDownloadTimeoutMs = 10000;
    // A configuration document is a few kilobytes; a reply that grows past
    // this is not one, and an endless one must not exhaust memory.
    static constexpr qint64 kMaxConfigDownloadBytes = 16 * 1024 * 1024;

    // ---- Global switches ----
    Q_INVOKABLE bool isOculusEnabled() const { return oculusEnabled; }
    void setOculusEnabled(bool on) { oculusEnabled = on; }
    Q_INVOKABLE bool isTrackballMode() const { return trackballMode; }
    Q_INVOKABLE void setTrackballMode(bool mode) { trackballMode = mode; }
    bool isFullscreen() const { return fullscreen; }
    bool hasConfigUrl() const;
    Q_INVOKABLE void changeConfigUrl(const QString &newConfing);
    Q_INVOKABLE QString getConfigUrl() const;

    // ---- Table getters ----
    Q_INVOKABLE int getCameraTypeAmount() const;
    Q_INVOKABLE QString getCameraTypeName(int iCameraTypeNumber) const;
    Q_INVOKABLE QString getCameraTypeImageUrl(int iCameraTypeNumber, bool isLight = true) const;
    Q_INVOKABLE bool isCameraTypeAdvanced(int iCameraTypeNumber) const;
    Q_INVOKABLE int getOrientationAmount() const;
    Q_INVOKABLE QString getOrientationTypeImageUrl(int iOrientationNumber, bool isLight = true,
                                                   int cameraType = -1) const;
    Q_INVOKABLE int undefinedOrientation() const { return -1; }
    Q_INVOKABLE QString getOrientationName(int iOrientationNumber, int cameraType) const;
    Q_INVOKABLE bool haveInvertedOrientation(int iOrientationNumber) const;

    // ---- Document readers (root, sources, profiles) ----
    static int parseBool(const QString &text);
    static QList<int> parseIntList(const QString &text);
    static int parseConnectOrder(const QString &text);
    static QVector3D parseUpVector(const QString &text);

    // The element readers take nodes of a screened document (ConfigXml.h).
    void parseSources(const zd::core::XmlNode &sourcesElement, QList<SourcePtr> &out);
    SourcePtr parseSource(const zd::core::XmlNode &sourceElement, int position);
    void parsePreviewSources(const zd::core::XmlNode &previewSourcesElement);
    void writeSources(QDomDocument &document, QDomNode sourcesElement, const QList<SourcePtr> &list);

    void parseProfiles(const zd::core::XmlNode &profilesElement);
    Profile parseProfile(const zd::core::XmlNode &profileElement);
    Semisphere parseSemisphere(const zd::core::XmlNode &node);
    CylSensor parseCylSensor(const zd::core::XmlNode &node);
    CameraParams parseCamera(const zd::core::XmlNode &node);
    Cone parseCone(const zd::core::XmlNode &node);
    Border parseBorder(const zd::core::XmlNode &node);
    CorrectionParams parseCorrectionParams(const zd::core::XmlNode &node);
    UnwrapSettings parseUnwrapSettings(const zd::core::XmlNode &node);
    DynamicStitchSettings parseDynamicSettings(const zd::core::XmlNode &node);

    static void appendBorderElement(QDomDocument &document, QDomElement &parent, const QString &name,
                                    const Border &border);
    static void saveBorder(QSettings &settings, const QString &name, const Border &border);
    // The whole document as text (indent 4), with its sources and the
    // profiles that do not begin with "_" brought up to date.
    QString documentText();

    // The source-list copy kept in a settings store under "sources_xml".
    void loadSourcesFromSettings(QSettings *settings, QList<SourcePtr> &list);
    void saveSourcesToSettings(QSettings *settings, const QList<SourcePtr> &list);
    void removeSourceState(int id);

    // The records that a load replaces as a whole.
    struct Records {
        QList<SourcePtr> sources;
        QMap<int, SourcePtr> sourcesById;
        QList<ProfilePtr> profiles;
        QMap<QString, int> profileIndexByName;
        QList<PreviewSourcePtr> previewSources;
        QString configUrl;
        // The text these records were read from; documentText() reads it
        // again rather than keeping its whole tree in memory.
        QByteArray text;
    };

signals:
    void configUpdated();
    void configUpdatedFromNetwork();
    void glItemUpdateConfig(QByteArray data);

protected:
    // Runs after every profile save.
    virtual void onProfilesSaved() {}

    // Serialises file loads with each other (and later with the reset of the
    // downloaded document). Not recursive: a receiver of configUpdated
    // connected directly must not load a file again.
    std::mutex loadMutex;

private slots:
    void onConfigDownloadComplete(QUrl url, QByteArray data);
    void onNetworkError(int error, QString errorString, QUrl url);

private:
    void writeSourceState(const SourceViewState &state);
    // Holds profileSaveMutex.
    void saveProfilesLocked();
    static int readDocument(const QString &path, zd::core::XmlDocument &document, QByteArray *text = nullptr);
    static int readDocumentFromString(const QByteArray &text, zd::core::XmlDocument &document);
    int parseConfig(const zd::core::XmlDocument &document, Records &records);
    int parseAndRegister(const zd::core::XmlDocument &document, Records &records);
    void freshRecords(Records &records);
    void registerInto(Records &records, const SourcePtr &src);
    // Gives a source without an id (-1) the next free one, or keeps new ids
    // above the id it has; false when no id is left for it.
    bool takeId(const Records &records, Source &src);
    bool assignId(const Records &records, Source &src);
    void settleRegistration(const SourcePtr &src);
    void keepNewIdsAbove(int uid);
    void finishLoad(Records &records, int result);
    static void insertProfileInto(Records &records, const Profile &profile);
    void appendPreviewSources(const QList<PreviewSourcePtr> &list);

    mutable std::shared_mutex m_recordsMutex;
    Records m_records;

    mutable std::mutex m_unwrapMutex;
    UnwrapSettings m_unwrapSettings;

    std::mutex m_sourcesDocumentMutex;
    QDomDocument m_sourcesDocument;

    mutable std::mutex m_statesMutex;
    QMap<int, std::shared_ptr<SourceViewState>> m_sourceStates;

    std::atomic<int> m_state{STATE_NOT_LOADED};
    // Wider than an id, so that it never wraps: once it passes the largest
    // id, new ids are the lowest ones still free.
    std::atomic<qint64> m_nextSourceId{1000};
    QString m_rememberedPath;

    // Serialises profile saves with each other.
    std::mutex profileSaveMutex;
    // A background save is queued and has not yet taken profileSaveMutex.
    std::atomic<bool> m_profileSaveQueued{false};
    Network *configDownloader = nullptr;
    // The last download found to be a good document, so that installing it
    // does not check the same bytes again.
    std::mutex m_acceptedDownloadMutex;
    QByteArray m_acceptedDownload;
    mutable std::mutex m_configPathMutex;
    QString m_configFilePath;
};
