/*
 * Fills a camera record from a protobuf message or a QVariantMap and writes it out as a map. The
 * two inputs treat gaps differently: fromMessage keeps the stored value of most fields the message
 * leaves out, so messages can be applied one after another, while fromMap resets a field whose key
 * is missing. Both hand settings, plan and fota status to helpers that mirror the nesting. The
 * keys are the contract between toMap and fromMap, so a key changed in one must be changed in the
 * other.
 */
#include "cloudapi/CameraRecord.h"

#include "zelvo.pb.h"

namespace {

// The length is passed along so that a NUL byte inside the string does not end it early.
QString text(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

// Serves both the camera and its shares, which have the same three flags. It only sets flags, so
// the target must come in cleared or new: fromMessage clears its own first and addShareFromMessage
// passes a fresh share. Repeated values do no harm, and values not listed are ignored.
template<typename Flags> void applyPermissions(const google::protobuf::RepeatedField<int> &values, Flags &target)
{
    for (int value : values) {
        switch (value) {
        case nimbora::Camera_Permission_RECORD_VIDEO: target.record_video = true; break;
        case nimbora::Camera_Permission_TWO_WAY_TALK: target.two_way_talk = true; break;
        case nimbora::Camera_Permission_YOUTUBE_STREAMING: target.yt_streaming = true; break;
        default: break;
        }
    }
}

} // namespace

QString CameraRecord::thumbUrlWithSize(const QString &url)
{
    // The text before the first placeholder, the size, and the text up to a
    // second placeholder (what follows that is dropped). Found in place: a
    // list of a thousand cameras runs this a thousand times.
    const QLatin1String placeholder("%ux%u");
    // For "a/%ux%u/b%ux%uc" first is 2, tail is 7 and second is 9, so the two characters "/b" are
    // kept and the result is "a/1280x720/b". Without a second placeholder the length is -1, which
    // makes midRef take everything up to the end. A URL with no placeholder comes back unchanged.
    const int first = url.indexOf(placeholder);
    if (first < 0)
        return url;
    const int tail = first + placeholder.size();
    const int second = url.indexOf(placeholder, tail);
    return url.leftRef(first) + QLatin1String("1280x720") + url.midRef(tail, second < 0 ? -1 : second - tail);
}

// Updates the record in place. Fields behind a has_ test keep their earlier value when the message
// omits them, whereas id, mode and available are assigned every time and take the protobuf default
// if unset. Permissions and shares are rebuilt from scratch.
void CameraRecord::fromMessage(const nimbora::Camera &m)
{
    id = m.id();
    mode = int(m.mode());
    available = m.available();
    // Needs no presence test: absent settings read as an empty message, whose has_ tests all fail,
    // so the stored settings stay as they are.
    settingsFromMessage(m.settings());
    if (m.has_title())
        title = text(m.title());
    if (m.has_camera_plan())
        planFromMessage(m.camera_plan());
    // The size is filled in before storing, so toMap and fromMap can pass thumb_url on as it is.
    if (m.has_thumb_url())
        thumb_url = thumbUrlWithSize(text(m.thumb_url()));
    if (m.has_video_url())
        video_url = text(m.video_url());
    if (m.has_bluetooth_address())
        bluetooth_address = text(m.bluetooth_address());
    if (m.has_camera_status())
        fotaStatusFromMessage(m.camera_status());
    if (m.has_p2p_url())
        p2p_url = text(m.p2p_url());
    if (m.has_camera_storage())
        camera_storage = m.camera_storage();
    // A withdrawn permission is merely missing from the new list, so the flags are cleared first;
    // otherwise a flag once granted would stay set.
    record_video = two_way_talk = yt_streaming = false;
    applyPermissions(m.permission(), *this);
    // The list is replaced as a whole: a message without shares leaves none, and applying the same
    // message twice adds no duplicates.
    shares.clear();
    for (const nimbora::Camera_Share &share : m.share())
        addShareFromMessage(share);
}

// Presence is tested at two levels: an absent about or infrared group leaves that whole group
// alone, and an absent field inside a group leaves just that field. A new field needs its own has_
// test to keep this behaviour.
void CameraRecord::settingsFromMessage(const nimbora::Camera_Settings &m)
{
    if (m.has_microphone())
        settings.microphone = m.microphone();
    if (m.has_sleep())
        settings.sleep = m.sleep();
    if (m.has_speaker())
        settings.speaker = m.speaker();
    if (m.has_network())
        settings.network = text(m.network());
    if (m.has_timezone())
        settings.timezone = text(m.timezone());
    if (m.has_bluetoothpassword())
        settings.bluetoothPassword = text(m.bluetoothpassword());
    if (m.has_orientation())
        settings.orientation = int(m.orientation());
    if (m.has_about()) {
        const auto &a = m.about();
        if (a.has_serialnumber())
            settings.about.serialNumber = text(a.serialnumber());
        if (a.has_appversion())
            settings.about.appVersion = text(a.appversion());
        if (a.has_ipaddress())
            settings.about.IpAddress = text(a.ipaddress());
        if (a.has_macaddress())
            settings.about.MacAddress = text(a.macaddress());
        if (a.has_license())
            settings.about.license = text(a.license());
    }
    if (m.has_infrared()) {
        const auto &i = m.infrared();
        if (i.has_autoenabled())
            settings.infrared.autoEnabled = i.autoenabled();
        if (i.has_ledenabled())
            settings.infrared.ledEnabled = i.ledenabled();
        if (i.has_deadzone_min())
            settings.infrared.deadzone_min = i.deadzone_min();
        if (i.has_deadzone_max())
            settings.infrared.deadzone_max = i.deadzone_max();
    }
}

void CameraRecord::planFromMessage(const nimbora::CameraPlan &m)
{
    // An absent plan yields protobuf's default instance rather than null. hours and cost then take
    // their defaults, while id, is_custom and is_trial keep their earlier values.
    const nimbora::Plan &p = m.plan();
    if (p.has_id())
        camera_plan.plan.id = p.id();
    camera_plan.plan.hours = p.hours();
    camera_plan.plan.cost = text(p.cost());
    if (p.has_is_custom())
        camera_plan.plan.is_custom = p.is_custom();
    if (p.has_is_trial())
        camera_plan.plan.is_trial = p.is_trial();
    camera_plan.trial = m.trial();
}

void CameraRecord::fotaStatusFromMessage(const nimbora::Camera_CameraFotaStatus &m)
{
    // result and state are replaced by each status, while the message, versions, install date and
    // error codes stay until a status brings new ones.
    fota_status.result = int(m.result());
    fota_status.state = int(m.state());
    if (m.has_message())
        fota_status.message = text(m.message());
    if (m.has_currentversion())
        fota_status.currentVersion = text(m.currentversion());
    if (m.has_currentinstalldate())
        fota_status.currentInstallDate = m.currentinstalldate();
    if (m.has_newversion())
        fota_status.newVersion = text(m.newversion());
    if (m.has_downloaderror())
        fota_status.downloadError = int(m.downloaderror());
    if (m.has_upgradeerror())
        fota_status.upgradeError = int(m.upgradeerror());
}

// Appends without looking for an existing entry, so it relies on fromMessage having emptied the
// list. A share without a name or email is still added.
void CameraRecord::addShareFromMessage(const nimbora::Camera_Share &m)
{
    CameraShareRecord share;
    if (m.has_name())
        share.name = text(m.name());
    if (m.has_email())
        share.email = text(m.email());
    applyPermissions(m.permission(), share);
    shares.append(share);
}

// Builds nested maps that mirror the record, with enums as plain ints. Permission flags and shares
// are not part of the map.
QVariantMap CameraRecord::toMap() const
{
    QVariantMap map;
    // Naming uint fixes the type held by the variant, so it does not depend on how the field is
    // declared, and matches the toUInt in fromMap.
    map.insert(QStringLiteral("id"), QVariant::fromValue<uint>(id));
    settingsToMap(map);
    map.insert(QStringLiteral("mode"), int(mode));
    map.insert(QStringLiteral("available"), available);
    map.insert(QStringLiteral("title"), title);
    planToMap(map);
    map.insert(QStringLiteral("thumb_url"), thumb_url);
    map.insert(QStringLiteral("video_url"), video_url);
    map.insert(QStringLiteral("bluetooth_address"), bluetooth_address);
    fotaStatusToMap(map);
    map.insert(QStringLiteral("p2p_url"), p2p_url);
    map.insert(QStringLiteral("cam_storage"), QVariant::fromValue<uint>(camera_storage));
    return map;
}

void CameraRecord::settingsToMap(QVariantMap &map) const
{
    QVariantMap s;
    s.insert(QStringLiteral("microphone"), settings.microphone);
    s.insert(QStringLiteral("sleep"), settings.sleep);
    s.insert(QStringLiteral("speaker"), settings.speaker);
    s.insert(QStringLiteral("network"), settings.network);
    // The key is spelled time_zone although the field is timezone; settingsFromMap reads the same
    // spelling.
    s.insert(QStringLiteral("time_zone"), settings.timezone);
    QVariantMap about;
    about.insert(QStringLiteral("serialNumber"), settings.about.serialNumber);
    about.insert(QStringLiteral("appVersion"), settings.about.appVersion);
    about.insert(QStringLiteral("IpAddress"), settings.about.IpAddress);
    about.insert(QStringLiteral("MacAddress"), settings.about.MacAddress);
    about.insert(QStringLiteral("license"), settings.about.license);
    // insert stores a copy, so about must be complete by now; a value added to it later would not
    // reach the result. The same holds for infrared and for s itself.
    s.insert(QStringLiteral("about"), about);
    s.insert(QStringLiteral("bluetoothPassword"), settings.bluetoothPassword);
    s.insert(QStringLiteral("orientation"), int(settings.orientation));
    QVariantMap infrared;
    infrared.insert(QStringLiteral("autoEnabled"), settings.infrared.autoEnabled);
    infrared.insert(QStringLiteral("ledEnabled"), settings.infrared.ledEnabled);
    infrared.insert(QStringLiteral("deadzone_max"), settings.infrared.deadzone_max);
    infrared.insert(QStringLiteral("deadzone_min"), settings.infrared.deadzone_min);
    s.insert(QStringLiteral("infrared"), infrared);
    map.insert(QStringLiteral("settings"), s);
}

// The nesting follows the record: the camera_plan entry holds a plan map with trial beside it, not
// inside it. The is_trial within plan is a separate value.
void CameraRecord::planToMap(QVariantMap &map) const
{
    QVariantMap plan;
    plan.insert(QStringLiteral("id"), QVariant::fromValue<uint>(camera_plan.plan.id));
    plan.insert(QStringLiteral("hours"), QVariant::fromValue<uint>(camera_plan.plan.hours));
    plan.insert(QStringLiteral("cost"), camera_plan.plan.cost);
    plan.insert(QStringLiteral("is_trial"), camera_plan.plan.is_trial);
    QVariantMap cameraPlan;
    cameraPlan.insert(QStringLiteral("plan"), plan);
    cameraPlan.insert(QStringLiteral("trial"), camera_plan.trial);
    map.insert(QStringLiteral("camera_plan"), cameraPlan);
}

void CameraRecord::fotaStatusToMap(QVariantMap &map) const
{
    QVariantMap f;
    f.insert(QStringLiteral("result"), int(fota_status.result));
    f.insert(QStringLiteral("message"), fota_status.message);
    f.insert(QStringLiteral("currentVersion"), fota_status.currentVersion);
    // Stored as a 64-bit value and read back with toULongLong; a 32-bit type would lose values
    // above 4294967295.
    f.insert(QStringLiteral("currentInstallDate"), QVariant::fromValue<qulonglong>(fota_status.currentInstallDate));
    f.insert(QStringLiteral("newVersion"), fota_status.newVersion);
    f.insert(QStringLiteral("state"), int(fota_status.state));
    f.insert(QStringLiteral("downloadError"), int(fota_status.downloadError));
    f.insert(QStringLiteral("upgradeError"), int(fota_status.upgradeError));
    map.insert(QStringLiteral("camera_fota_status"), f);
}

// Overwrites each field it reads. A missing key gives an invalid QVariant, which converts to 0,
// false or an empty string, so an empty map clears the id, title and the rest. Permission flags
// and shares are left as they were.
void CameraRecord::fromMap(const QVariantMap &map)
{
    id = map.value(QStringLiteral("id")).toUInt();
    settingsFromMap(map.value(QStringLiteral("settings")).toMap());
    mode = map.value(QStringLiteral("mode")).toInt();
    available = map.value(QStringLiteral("available")).toBool();
    title = map.value(QStringLiteral("title")).toString();
    planFromMap(map.value(QStringLiteral("camera_plan")).toMap());
    thumb_url = map.value(QStringLiteral("thumb_url")).toString();
    video_url = map.value(QStringLiteral("video_url")).toString();
    bluetooth_address = map.value(QStringLiteral("bluetooth_address")).toString();
    fotaStatusFromMap(map.value(QStringLiteral("camera_fota_status")).toMap());
    p2p_url = map.value(QStringLiteral("p2p_url")).toString();
    camera_storage = map.value(QStringLiteral("cam_storage")).toUInt();
}

// A missing "settings" entry arrives here as an empty map and resets all the fields below, and a
// missing about or infrared map does the same for its group. A partial map therefore cannot be
// used to change a single setting.
void CameraRecord::settingsFromMap(const QVariantMap &s)
{
    settings.microphone = s.value(QStringLiteral("microphone")).toBool();
    settings.sleep = s.value(QStringLiteral("sleep")).toBool();
    settings.speaker = s.value(QStringLiteral("speaker")).toFloat();
    settings.network = s.value(QStringLiteral("network")).toString();
    settings.timezone = s.value(QStringLiteral("time_zone")).toString();
    const QVariantMap about = s.value(QStringLiteral("about")).toMap();
    settings.about.serialNumber = about.value(QStringLiteral("serialNumber")).toString();
    settings.about.appVersion = about.value(QStringLiteral("appVersion")).toString();
    settings.about.IpAddress = about.value(QStringLiteral("IpAddress")).toString();
    settings.about.MacAddress = about.value(QStringLiteral("MacAddress")).toString();
    settings.about.license = about.value(QStringLiteral("license")).toString();
    settings.bluetoothPassword = s.value(QStringLiteral("bluetoothPassword")).toString();
    settings.orientation = s.value(QStringLiteral("orientation")).toInt();
    const QVariantMap infrared = s.value(QStringLiteral("infrared")).toMap();
    settings.infrared.autoEnabled = infrared.value(QStringLiteral("autoEnabled")).toBool();
    settings.infrared.ledEnabled = infrared.value(QStringLiteral("ledEnabled")).toBool();
    settings.infrared.deadzone_max = infrared.value(QStringLiteral("deadzone_max")).toFloat();
    settings.infrared.deadzone_min = infrared.value(QStringLiteral("deadzone_min")).toFloat();
}

void CameraRecord::planFromMap(const QVariantMap &m)
{
    // trial is read from the outer map and the other values from this inner one, matching
    // planToMap. Without a "plan" entry the id and hours become 0 and the cost empty.
    const QVariantMap plan = m.value(QStringLiteral("plan")).toMap();
    camera_plan.plan.id = plan.value(QStringLiteral("id")).toUInt();
    camera_plan.plan.hours = plan.value(QStringLiteral("hours")).toUInt();
    camera_plan.plan.cost = plan.value(QStringLiteral("cost")).toString();
    camera_plan.plan.is_trial = plan.value(QStringLiteral("is_trial")).toBool();
    camera_plan.trial = m.value(QStringLiteral("trial")).toBool();
}

// Unlike fotaStatusFromMessage, this keeps nothing from before: a missing error code becomes 0 and
// a missing message becomes empty.
void CameraRecord::fotaStatusFromMap(const QVariantMap &f)
{
    fota_status.result = f.value(QStringLiteral("result")).toInt();
    fota_status.message = f.value(QStringLiteral("message")).toString();
    fota_status.currentVersion = f.value(QStringLiteral("currentVersion")).toString();
    fota_status.currentInstallDate = f.value(QStringLiteral("currentInstallDate")).toULongLong();
    fota_status.newVersion = f.value(QStringLiteral("newVersion")).toString();
    fota_status.state = f.value(QStringLiteral("state")).toInt();
    fota_status.downloadError = f.value(QStringLiteral("downloadError")).toInt();
    fota_status.upgradeError = f.value(QStringLiteral("upgradeError")).toInt();
}
