/*
 * Resolves what a source leaves open: its profile, switches, distances and orientation. The
 * selected quality picks a profile name, the configuration turns that name into a profile, and
 * currentProfile() looks it up again when the held one is the default or has been replaced.
 * Switches and distances prefer the source's own value and then ask that profile. The quality and
 * the profile names are accessed under selectionLock here, which is released before the
 * configuration is called.
 */
#include "core/Source.h"

#include "core/CameraTables.h"
#include "core/Config.h"

#include <QtDebug>
#include <cmath>

ProfileRef::ProfileRef()
    : m_p(Profile::defaultProfile())
{}

int Source::selectedQuality() const
{
    std::lock_guard<std::mutex> lock(selectionLock.get());
    return selectedQuality_;
}

QStringList Source::profileNamesSnapshot() const
{
    std::lock_guard<std::mutex> lock(selectionLock.get());
    return profileNames;
}

void Source::setSelectedQuality(int index)
{
    // The unsigned cast turns a negative index into a huge one, so a single comparison rejects
    // both ends; the old selection then stays.
    if (unsigned(index) >= unsigned(urls.size()))
        return;
    {
        std::lock_guard<std::mutex> lock(selectionLock.get());
        selectedQuality_ = index;
    }
    // Resolved outside the record's lock: the configuration takes its own.
    profile = profileForQuality(index);
}

ProfilePtr Source::profileForQuality(int index) const
{
    QString name;
    {
        std::lock_guard<std::mutex> lock(selectionLock.get());
        if (index < 0 || index >= profileNames.size())
            return Profile::defaultProfile();
        name = profileNames.at(index);
    }
    return Config::instance()->getProfile(name);
}

ProfilePtr Source::currentProfile()
{
    // A profile registered after the source was read, or registered again
    // in place of the one resolved, is picked up here. Only the atomic
    // reference is written: readers on other threads may be asking the same
    // source at the same time.
    ProfilePtr p = profile.load();
    const int quality = selectedQuality();
    // Looks up again only while the held profile is the default or marked replaced. If the lookup
    // finds nothing, the held profile is returned, so a replaced one stays usable.
    if ((p == Profile::defaultProfile() || p->isReplaced()) && unsigned(quality) < unsigned(urls.size())) {
        ProfilePtr resolved = profileForQuality(quality);
        if (resolved != Profile::defaultProfile()) {
            // Writes only if the reference still holds the profile loaded above, so a profile set
            // by another thread meanwhile is not overwritten. This call still returns the one it
            // resolved.
            profile.compare_exchange(p, resolved);
            p = std::move(resolved);
        }
    }
    return p;
}

bool Source::setCurrentProfileName(const QString &profileName)
{
    int quality = 0;
    {
        std::lock_guard<std::mutex> lock(selectionLock.get());
        quality = selectedQuality_;
        if (quality < 0 || quality >= profileNames.size()) {
            qWarning("profileNames.size()<=selectedQuality");
            return false;
        }
        profileNames[quality] = profileName;
    }
    // Must come after the block above: setSelectedQuality() takes the same mutex, which is not
    // recursive, so calling it with the lock held would deadlock.
    setSelectedQuality(quality);
    return true;
}

bool Source::selectProfileByName(const char *profileName)
{
    if (!profileName || !*profileName)
        return false;
    const QString n = QString::fromUtf8(profileName);
    ProfilePtr p = Config::instance()->getProfile(n);
    if (p == Profile::defaultProfile())
        return false;
    profile = p;
    // The profile has to be stored first, because resolveOrientation() reads it for its up vector
    // and view type.
    resolveOrientation(true);
    setCurrentProfileName(n);
    return true;
}

bool Source::isDynamicStitchEnabled()
{
    const int own = dynamicSettings.sourceDynamicStitch;
    if (own != -1)
        return own == 1;
    return currentProfile()->dynamic_stitch;
}

bool Source::isColorCorrectionEnabled()
{
    const int own = dynamicSettings.sourceColor;
    if (own != -1)
        return own == 1;
    return currentProfile()->color;
}

namespace {
// Source value, then profile value, then the configuration's, then the fallback.
float distanceChain(float own, float fromProfile, float fromConfig, float fallback)
{
    // Zero and negative values count as not set: own -1, profile 0 and configuration 2.5 give 2.5.
    if (own > 0.0f)
        return own;
    if (fromProfile > 0.0f)
        return fromProfile;
    if (fromConfig > 0.0f)
        return fromConfig;
    return fallback;
}
} // namespace

float Source::calibDist()
{
    return distanceChain(calib_dist, currentProfile()->calib_dist, Config::instance()->calib_dist, 1.0f);
}

float Source::targetDist()
{
    return distanceChain(target_dist, currentProfile()->target_dist, Config::instance()->target_dist, 1.0f);
}

float Source::lensDist()
{
    return distanceChain(lens_dist, currentProfile()->lens_dist, Config::instance()->lens_dist, 0.05f);
}

float Source::zoomRatio()
{
    return zoomRatioFromDistances(calibDist(), targetDist(), lensDist());
}

float zoomRatioFromDistances(float calib, float target, float lens)
{
    // With calib 1, target 2 and lens 2 this is atan(1) / atan(2), about 0.71. A target of 0
    // divides by zero and ends at the 1.0 below.
    const double num = std::atan(2.0 * double(calib) / double(lens));
    const double den = std::atan(2.0 * double(target) / double(lens));
    const double r = num / den;
    // Degenerate distances (a zero target or lens distance) must not hand the
    // renderer an infinite or undefined zoom.
    if (!std::isfinite(r))
        return 1.0f;
    return float(r);
}

int Source::orientationFromUp(const QVector3D &v) const
{
    if (v.isNull())
        return orientationIndex_;
    int best = ORIENTATION_CUSTOM;
    // A row matches only if its dot product with v exceeds 0.99; the closest wins, and on a tie
    // the earlier row stays. With no match the custom row is used.
    float bestDistance = 0.01f;
    const int n = orientationCount();
    for (int i = 0; i < n; ++i) {
        const MountOrientation &row = orientationAt(i);
        if (row.upVector.isNull())
            continue;
        // Deliberately unnormalised: the table's corner row relies on it.
        const float d = 1.0f - QVector3D::dotProduct(row.upVector, v);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return orientationAt(best).id;
}

bool Source::applyUpVector(const QVector3D &newUp, int index)
{
    const MountOrientation &row = orientationAt(index);
    if (!newUp.isNull()) {
        up = newUp;
        // The given index is kept while its row points within about 8 degrees of the new vector
        // (cosine above 0.99); otherwise the table is searched. Lengths do not matter in this
        // first test, unlike in orientationFromUp().
        if (QVector3D::dotProduct(newUp.normalized(), row.upVector.normalized()) <= 0.99f)
            index = orientationFromUp(newUp);
        orientationIndex_ = index;
        return true;
    }
    if (index == -1)
        return false;
    up = row.upVector;
    orientationIndex_ = index;
    return true;
}

void Source::resolveOrientation(bool force)
{
    // The source's own up vector comes first, then its index, then the profile's up vector, and
    // last a default by view type. A source still holding the initial up of (-1, 0, 0) is
    // therefore settled here.
    if (applyUpVector(up, orientationIndex_))
        return;
    const ProfilePtr p = profile.load();
    // The default profile has no name, so without force the orientation stays open until a named
    // profile is held.
    if (!force && p->name.isEmpty())
        return;
    // Index -1 offers no row to fall back on, so a null profile vector returns false and leads to
    // the view type default.
    if (applyUpVector(p->up, -1))
        return;
    orientationIndex_ = p->camera.type != VIEW_PLAIN ? ORIENTATION_BRENN_DESK : ORIENTATION_PLAIN;
    up = orientationAt(orientationIndex_).upVector;
}

void Source::setOrientation(int index, bool save)
{
    Config *config = Config::instance();
    const std::shared_ptr<SourceViewState> remembered = config->sourceState(uid);
    const MountOrientation &row = orientationAt(index);
    up = row.upVector;
    orientationIndex_ = index;
    if (!save)
        return;
    if (remembered) {
        config->saveSourceState(*remembered);
        return;
    }
    SourceViewState s;
    s.id = uid;
    s.phi = row.phi;
    s.theta = row.theta;
    s.scale = 1.0f;
    s.up = row.upVector;
    config->saveSourceState(s);
}

bool Source::hasUsableOrientation() const
{
    // Compares the row's id, not the index, and relies on the numeric order of the orientation
    // constants.
    const int id = orientationAt(orientationIndex_).id;
    return id >= ORIENTATION_WALL && id <= ORIENTATION_BRENN_WALL_V2;
}

bool Source::isModelCamera() const
{
    return ptzType.toUpper() == QLatin1String("KVX-TR4");
}

bool Source::operator==(const Source &o) const
{
    if (this == &o)
        return true;
    // Each snapshot takes and releases its own lock, so the two locks are not held together and
    // opposite comparisons on two threads cannot deadlock.
    if (profileNamesSnapshot() != o.profileNamesSnapshot())
        return false;
    if (orientationIndex_ != o.orientationIndex_ || up.x() != o.up.x() || up.y() != o.up.y() || up.z() != o.up.z()
        || name != o.name || comment != o.comment || urls.size() != o.urls.size())
        return false;
    // The maps have equal sizes by now, so finding each key in the other proves the key sets
    // equal. Of each stream only the address counts, not bitrate or offsets.
    for (auto it = urls.constBegin(); it != urls.constEnd(); ++it) {
        auto other = o.urls.constFind(it.key());
        if (other == o.urls.constEnd() || other->size() != it->size())
            return false;
        for (int i = 0; i < it->size(); ++i) {
            if (it->at(i).url != other->at(i).url)
                return false;
        }
    }
    return true;
}

const Source &Source::defaultSource()
{
    static const Source s;
    return s;
}

SourcePtr Source::placeholder()
{
    auto s = std::make_shared<Source>(defaultSource());
    // The flag is set on the copy alone; the shared default stays unmarked.
    s->placeholder_ = true;
    return s;
}
