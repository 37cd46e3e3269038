#pragma once

// One configured camera or video source and the rules that resolve its
// profile, switches, orientation and calibration distances. Every consumer
// (player, renderer, stitching, lens detection) goes through these rules so
// they all see the same answers.

#include "core/Profile.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector3D>
#include <memory>
#include <mutex>

struct Source;
using SourcePtr = std::shared_ptr<Source>;

struct StreamUrl {
    QString url;
    int bitrate = 0;
    float time_offset = 0.0f;
    int ts_offset = 0;
};

// The remembered view of one source, kept by the configuration per source id.
struct SourceViewState {
    int id = -1;
    float x = 0.0f;
    float y = 0.0f;
    float phi = 0.0f;
    float theta = 0.0f;
    float scale = 1.0f;
    QVector3D up;
};

// The source's reference to its resolved profile. Lazy resolution may replace
// it from whichever thread asks, so every access is atomic; `->` keeps the
// profile alive for the whole expression.
class ProfileRef {
public:
    ProfileRef();
    ProfileRef(const ProfileRef &o)
        : m_p(o.load())
    {}
    ProfileRef &operator=(const ProfileRef &o)
    {
        store(o.load());
        return *this;
    }
    ProfileRef &operator=(const ProfilePtr &p)
    {
        store(p);
        return *this;
    }
    ProfilePtr load() const { return std::atomic_load(&m_p); }
    void store(ProfilePtr p) { std::atomic_store(&m_p, std::move(p)); }
    // Stores `desired` only while the reference still holds `expected`.
    bool compare_exchange(ProfilePtr expected, ProfilePtr desired)
    {
        return std::atomic_compare_exchange_strong(&m_p, &expected, std::move(desired));
    }
    operator ProfilePtr() const { return load(); }

    struct Holder {
        ProfilePtr p;
        Profile *operator->() const { return p.get(); }
    };
    Holder operator->() const { return Holder{load()}; }
    bool operator==(const ProfilePtr &p) const { return load() == p; }
    bool operator!=(const ProfilePtr &p) const { return load() != p; }

private:
    ProfilePtr m_p;
};

// Guards a record's own fields against the other threads. A copy of the
// record gets a lock of its own: a lock is never shared or copied.
class SourceLock {
public:
    SourceLock() = default;
    SourceLock(const SourceLock &) {}
    SourceLock &operator=(const SourceLock &) { return *this; }
    std::mutex &get() const { return m_mutex; }

private:
    mutable std::mutex m_mutex;
};

struct Source {
    QVector3D up{-1.0f, 0.0f, 0.0f};
    int orientationIndex_ = -1; // read through orientationIndex()
    float lens_fov = -1.0f;
    // Resolved profile of the selected quality, shared with the configuration.
    ProfileRef profile;
    QMap<int, QList<StreamUrl>> urls;

    // --- selection: written by the render thread while the GUI thread saves
    // the configuration; guarded by selectionLock once the record is shared
    // (read through selectedQuality() / profileNamesSnapshot()) ---
    mutable SourceLock selectionLock;
    int selectedQuality_ = 0;
    QStringList profileNames;
    // --- end selection ---

    QList<int> order;
    DynamicStitchSettings dynamicSettings;
    CorrectionParams correctionParams;
    int stitchQuality = 0;
    int uid = -1;
    QList<int> uidList{0};
    bool noSync = false;
    int clockOffset = 0;
    float t = 0.0f;
    bool hasT = false;
    QString preview;
    QString name;
    QString comment;
    bool supportRecords = false;
    QString ptzType;
    float x = 0.0f;
    float y = 0.0f;
    QString push_image;
    QString release_image;
    QString back_ground_image;
    QString header_image;
    QString playback_sign;
    QString camera_type;
    float calib_dist = -1.0f;
    float target_dist = -1.0f;
    float lens_dist = -1.0f;
    QString secondSource;
    // Set on the copies of the default source that lookups hand out; see placeholder().
    bool placeholder_ = false;

    // Quality and profile.
    int selectedQuality() const;
    void setSelectedQuality(int index);
    // A consistent copy of the profile names, safe while another thread
    // applies a profile.
    QStringList profileNamesSnapshot() const;
    ProfilePtr currentProfile();
    ProfilePtr profileForQuality(int index) const;
    bool setCurrentProfileName(const QString &name);
    bool selectProfileByName(const char *name);

    // Switches.
    bool isDynamicStitchEnabled();
    bool isColorCorrectionEnabled();

    // Distances (a value counts only above 0).
    float calibDist();
    float targetDist();
    float lensDist();
    float zoomRatio();

    // Orientation.
    int orientationIndex() const { return orientationIndex_; }
    void setOrientation(int index, bool save);
    int orientationFromUp(const QVector3D &v) const;
    bool applyUpVector(const QVector3D &up, int index);
    void resolveOrientation(bool force);
    bool hasUsableOrientation() const;

    bool isModelCamera() const;
    bool operator==(const Source &o) const;
    bool operator!=(const Source &o) const { return !(*this == o); }

    // The default source: the record every lookup of an unknown index falls
    // back to. Shared by the whole process, so it cannot be changed.
    static const Source &defaultSource();
    // A fresh copy of the default source, for a caller that needs a source
    // record to work on where there is none. Changing it changes nothing
    // shared, and the configuration does not register it.
    static SourcePtr placeholder();
    bool isPlaceholder() const { return placeholder_; }
};

// atan(2c/l) / atan(2t/l), in double precision.
float zoomRatioFromDistances(float calib, float target, float lens);
