// The configuration's settings-store side: remembered view states, the
// internal profiles and the interface language.

#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "core/SettingsBackup.h"

#include <QSettings>
#include <QThreadPool>
#include <charconv>

namespace {

using zd::core::vectorText;

// Floats are stored as the shortest decimal that reads back as the same
// float: the store then holds "0.1", not a binary variant or 0.100000001.
double storedFloat(float value)
{
    // 32 characters hold the shortest form of any float, so to_chars cannot run out of room here.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // from_chars leaves d untouched when it cannot parse the text, so the plainly widened value is
    // the fallback.
    double d = value;
    // to_chars writes no terminating zero, so the end of the text has to come from result.ptr.
    std::from_chars(text, result.ptr, d);
    return d;
}

// The key is relative to the group or array element that is open in s, so the caller decides where
// the value lands.
void writeFloat(QSettings &s, const char *key, float value)
{
    s.setValue(QLatin1String(key), storedFloat(value));
}

// The colour-correction keys that lenses and sensor lenses share, up to the norms.
void writePolyfitHead(QSettings &s, const ColorCorrectionPolyfit &p)
{
    // The keys keep the spelling of the XML attributes that readPolyfit asks for. The index picks
    // the channel: 0 is r, 1 is g, 2 is b, in the reader as well.
    s.setValue(QStringLiteral("coefficents_r"), p.coefficientsText(0));
    s.setValue(QStringLiteral("coefficents_g"), p.coefficientsText(1));
    s.setValue(QStringLiteral("coefficents_b"), p.coefficientsText(2));
    writeFloat(s, "offset_r", p.offset_r);
    writeFloat(s, "offset_g", p.offset_g);
    writeFloat(s, "offset_b", p.offset_b);
    // The norms are read with doubleAttr and go in directly; storedFloat would narrow them to a
    // float first.
    s.setValue(QStringLiteral("r_norm"), p.r_norm);
    s.setValue(QStringLiteral("g_norm"), p.g_norm);
    s.setValue(QStringLiteral("b_norm"), p.b_norm);
}

// Kept apart from the head so that writeSemisphere can put its line-fit keys between the two. The
// key "scale" also exists on the profile; the two don't collide because this one is written inside
// a lens's array element.
void writePolyfitTail(QSettings &s, const ColorCorrectionPolyfit &p)
{
    s.setValue(QStringLiteral("am_p"), p.am_p);
    s.setValue(QStringLiteral("min_d"), p.min_d);
    s.setValue(QStringLiteral("max_d"), p.max_d);
    s.setValue(QStringLiteral("rads"), p.rads);
    s.setValue(QStringLiteral("scale"), p.scale);
    writeFloat(s, "poly_scale_r", p.poly_scale_r);
    writeFloat(s, "poly_scale_g", p.poly_scale_g);
    writeFloat(s, "poly_scale_b", p.poly_scale_b);
}

// Works for any lens type that has these members, which lets Semisphere and CylSensor share one
// set of key names.
template<typename Lens> void writeLensCommon(QSettings &s, const Lens &l)
{
    writeFloat(s, "shift_phi", l.shift.shift_phi);
    writeFloat(s, "shift_theta", l.shift.shift_theta);
    writeFloat(s, "phi", l.phi);
    writeFloat(s, "k1", l.k1);
    writeFloat(s, "k2", l.k2);
    writeFloat(s, "k3", l.k3);
    writeFloat(s, "r", l.r);
    writeFloat(s, "g", l.g);
    writeFloat(s, "b", l.b);
    writeFloat(s, "s1", l.s1);
    writeFloat(s, "s2", l.s2);
    writeFloat(s, "l", l.l);
}

// Writes one fisheye lens into the array element that writeProfile has selected. The keys "cx" and
// "cy" serve both kinds of centre, so they can be understood only together with "units", which is
// stored as a boolean and not as the document's word "relative".
void writeSemisphere(QSettings &s, const Semisphere &l)
{
    s.setValue(QStringLiteral("units"), l.relative);
    // A relative lens with rel_cx 0.5 stores 0.5 under "cx", and its cx member is not stored at
    // all.
    writeFloat(s, "cx", l.relative ? l.rel_cx : l.cx);
    writeFloat(s, "cy", l.relative ? l.rel_cy : l.cy);
    writeFloat(s, "rad_x", l.rad_x);
    writeFloat(s, "rad_y", l.rad_y);
    writeFloat(s, "radius", l.radius);
    writeLensCommon(s, l);
    writeFloat(s, "vignetting_param", l.vignetting_param);
    writePolyfitHead(s, l.polyfit);
    const ColorCorrectionPolyfit &p = l.polyfit;
    // The line fit exists for fisheye lenses only: parseSemisphere calls readPolyfit with lineFit
    // set, parseCylSensor without.
    writeFloat(s, "a_R", p.a_R);
    writeFloat(s, "b_R", p.b_R);
    writeFloat(s, "a_G", p.a_G);
    writeFloat(s, "b_G", p.b_G);
    writeFloat(s, "a_B", p.a_B);
    writeFloat(s, "b_B", p.b_B);
    writeFloat(s, "k_line", p.k_line);
    writeFloat(s, "offset_line", p.offset_line);
    writePolyfitTail(s, p);
}

void writeCylSensor(QSettings &s, const CylSensor &l)
{
    writeFloat(s, "cx", l.cx);
    writeFloat(s, "cy", l.cy);
    writeFloat(s, "rad_x", l.rad_x);
    writeFloat(s, "rad_y", l.rad_y);
    writeLensCommon(s, l);
    writePolyfitHead(s, l.polyfit);
    writePolyfitTail(s, l.polyfit);
}

// Writes one profile at the current position of s, so the caller must have selected an array
// element first. Each group or array opened here is closed again before the next keys; a missing
// end call would push the following keys one level too deep.
void writeProfile(QSettings &s, const Profile &p)
{
    s.setValue(QStringLiteral("name"), p.name);
    s.setValue(QStringLiteral("scale"), p.scale);
    s.setValue(QStringLiteral("dynamic_stitch"), p.dynamic_stitch);
    s.setValue(QStringLiteral("color"), p.color);
    s.setValue(QStringLiteral("stripe"), p.stripe);
    s.setValue(QStringLiteral("up"), vectorText(p.up));
    // Axis and angle share one string, four numbers with up to six significant digits each: axis
    // (0, 0, 1) with angle 1000 becomes "0 0 1 1000".
    s.setValue(QStringLiteral("cone"),
               QString::asprintf("%g %g %g %g", double(p.cone.axis.x()), double(p.cone.axis.y()),
                                 double(p.cone.axis.z()), double(p.cone.angle)));
    s.beginGroup(QStringLiteral("camera"));
    s.setValue(QStringLiteral("type"), p.camera.type);
    writeFloat(s, "phi", p.camera.phi);
    writeFloat(s, "theta", p.camera.theta);
    writeFloat(s, "theta_min", p.camera.theta_min);
    writeFloat(s, "theta_max", p.camera.theta_max);
    s.setValue(QStringLiteral("sphere_unroll_type"), p.camera.sphere_unroll_type);
    s.endGroup();

    // Both lens places are written even when the profile was read with fewer lenses; an unfilled
    // place stores the values of a default Semisphere.
    s.beginWriteArray(QStringLiteral("semisphere"), 2);
    for (int i = 0; i < 2; ++i) {
        s.setArrayIndex(i);
        writeSemisphere(s, p.lenses[i]);
    }
    s.endArray();

    // Passing the size makes QSettings record it even when there are no sensors, so an empty list
    // is stored as size 0.
    s.beginWriteArray(QStringLiteral("cyl_sensor"), p.cylSensors.size());
    for (int i = 0; i < p.cylSensors.size(); ++i) {
        s.setArrayIndex(i);
        writeCylSensor(s, p.cylSensors.at(i));
    }
    s.endArray();

    Config::saveBorder(s, QStringLiteral("border_x0"), p.border_x0);
    Config::saveBorder(s, QStringLiteral("border_x1"), p.border_x1);
    Config::saveBorder(s, QStringLiteral("border_y0"), p.border_y0);
    Config::saveBorder(s, QStringLiteral("border_y1"), p.border_y1);
}

// Shared by writing and removing, which must agree on the path for a removal to find what was
// written.
const QString kSourceStateGroup = QStringLiteral("sourceState");

} // namespace

// Stores one view under the source's id, so id 7 gets keys such as sourceState/7/phi. It works on
// the passed state alone and neither reads m_sourceStates nor takes its lock.
void Config::writeSourceState(const SourceViewState &state)
{
    QSettings settings(QString::fromLatin1(Lib360Utils::kOrganization), QString::fromLatin1(Lib360Utils::kApplication));
    settings.beginGroup(kSourceStateGroup);
    settings.beginGroup(QString::number(state.id));
    settings.setValue(QStringLiteral("phi"), storedFloat(state.phi));
    settings.setValue(QStringLiteral("theta"), storedFloat(state.theta));
    settings.setValue(QStringLiteral("x"), storedFloat(state.x));
    settings.setValue(QStringLiteral("y"), storedFloat(state.y));
    settings.setValue(QStringLiteral("scale"), storedFloat(state.scale));
    settings.setValue(QStringLiteral("up"), vectorText(state.up));
    settings.endGroup();
    settings.endGroup();
    settings.sync();
}

// Forgets the view in memory first and then in the store. The lock covers just the map, so other
// threads don't wait for the disk.
void Config::removeSourceState(int id)
{
    {
        std::lock_guard<std::mutex> lock(m_statesMutex);
        m_sourceStates.remove(id);
    }
    QSettings settings(QString::fromLatin1(Lib360Utils::kOrganization), QString::fromLatin1(Lib360Utils::kApplication));
    settings.beginGroup(kSourceStateGroup);
    // Removing a key takes its sub-keys along, so all values of this id go at once. The text of a
    // number is never empty, which matters because an empty key would clear the whole group.
    settings.remove(QString::number(id));
    settings.endGroup();
    settings.sync();
}

// Adds the profile under a free name and returns it with that name, which the caller has to use
// from then on. If "_cam" is taken the result is "_cam_01", then "_cam_02". A requested save
// covers the new profile only if its name starts with an underscore.
Profile Config::addProfile(Profile profile, bool saveInBackground)
{
    {
        // Choosing the name and inserting are one step, so two callers can
        // never pick the same free name.
        std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
        const QString base = profile.name;
        QString candidate = base;
        // Held in a variable because constData points into it on each pass of the loop; asprintf
        // reads %s as UTF-8.
        const QByteArray baseUtf8 = base.toUtf8();
        for (int counter = 1; m_records.profileIndexByName.contains(candidate); ++counter)
            candidate = QString::asprintf("%s_%02d", baseUtf8.constData(), counter);
        profile.name = candidate;
        insertProfileInto(m_records, profile);
    }
    if (saveInBackground)
        saveProfilesAsync();
    return profile;
}

// Saves in the calling thread and returns when the store is written. The caller must hold neither
// profileSaveMutex nor m_recordsMutex, since both are taken on the way.
void Config::saveProfiles()
{
    std::lock_guard<std::mutex> saveLock(profileSaveMutex);
    saveProfilesLocked();
}

// Expects profileSaveMutex to be held, as both callers do, so two saves can't interleave their
// writes.
void Config::saveProfilesLocked()
{
    // A copy taken under the lock that adding, inserting and reloading take:
    // the store then gets one consistent list, whatever the other threads do.
    QList<Profile> internal;
    {
        std::shared_lock<std::shared_mutex> lock(m_recordsMutex);
        for (const ProfilePtr &p : m_records.profiles) {
            if (p && p->name.startsWith(QLatin1Char('_')))
                internal.append(*p);
        }
    }

    QSettings settings(QString::fromLatin1(Lib360Utils::kOrganization), QString::fromLatin1(Lib360Utils::kApplication));
    SettingsBackup backup(QStringLiteral("profiles"));
    // No size is given, so QSettings derives it from the highest index written.
    settings.beginWriteArray(backup.writeKey());
    for (int i = 0; i < internal.size(); ++i) {
        settings.setArrayIndex(i);
        writeProfile(settings, internal.at(i));
    }
    settings.endArray();
    // The copy reaches the disk before its version names it the newest.
    settings.sync();
    backup.commit();
    settings.sync();
    // Runs with profileSaveMutex still held, so it must not call saveProfiles, which would wait
    // for that mutex forever.
    onProfilesSaved();
}

void Config::saveProfilesAsync()
{
    // A save still waiting for its turn will take its copy of the list later,
    // so it covers this request too: a stream that brings a new profile with
    // every frame queues one save, not one per frame.
    if (m_profileSaveQueued.exchange(true))
        return;
    // The task keeps a bare this pointer, so the Config must outlive a queued save.
    QThreadPool::globalInstance()->start([this] {
        // The flag is cleared only after the mutex is won. While this task waits behind a running
        // save, ten further requests therefore still add no task.
        std::lock_guard<std::mutex> saveLock(profileSaveMutex);
        // From here on a request needs a save of its own: this one may
        // already have copied the list.
        m_profileSaveQueued = false;
        saveProfilesLocked();
    });
}

void Config::setCurrentLanguage(const QString &language)
{
    Lib360Utils::instance()->setQSettingsVal(QStringLiteral("current_language"), language);
}

QString Config::currentLanguage() const
{
    // An empty result, such as a language that was never set, counts as English.
    const QString language = Lib360Utils::instance()->getQSettingsVal(QStringLiteral("current_language"));
    return language.isEmpty() ? QStringLiteral("en") : language;
}
