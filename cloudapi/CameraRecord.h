#pragma once

// One camera of the signed-in account as plain values: what the cloud said
// about it in a nimbora::Camera, plus the map form that the offline profile
// stores. The field names, order and defaults are what the registry, the
// camera clients and the stored profile rely on.

#include <QList>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>

namespace nimbora {
class Camera;
class Camera_Settings;
class CameraPlan;
class Camera_CameraFotaStatus;
class Camera_Share;
} // namespace nimbora

struct CameraAboutRecord {
    QString serialNumber; // shown to QML as the camera's phone id
    QString appVersion;
    QString IpAddress; // the camera's LAN address
    QString MacAddress;
    QString license;
};

struct CameraInfraredRecord {
    bool autoEnabled = true;
    bool ledEnabled = false;
    float deadzone_min = 0.0f;
    float deadzone_max = 0.0f;
};

struct CameraSettingsRecord {
    bool microphone = false;
    bool sleep = false;
    float speaker = 0.0f;
    QString network; // Wi-Fi network name
    CameraAboutRecord about;
    QString bluetoothPassword; // the camera's access code for its RPC services
    qint32 orientation = 1;
    CameraInfraredRecord infrared;
    QString timezone; // time-zone id
};

struct PlanRecord {
    quint32 id = 0;
    quint32 hours = 0;
    QString cost;
    bool is_custom = false;
    bool is_trial = false;
};

struct CameraPlanRecord {
    PlanRecord plan;
    bool trial = false;
};

struct CameraFotaStatusRecord {
    qint32 result = 1; // 1 SUCCESS, 101 ERROR_INVALID_STATE, 200 ERROR_UNKNOWN
    QString message;
    QString currentVersion;
    quint64 currentInstallDate = 0;
    QString newVersion;
    qint32 state = 0;           // ZDTypes::FotaState
    qint32 downloadError = 100; // ZDTypes::FotaError
    qint32 upgradeError = 100;
};

// One person an own camera is shared with.
struct CameraShareRecord {
    QString name;
    QString email;
    bool record_video = false;
    bool two_way_talk = false;
    bool yt_streaming = false;
};

struct CameraRecord {
    CameraSettingsRecord settings;
    qint32 mode = 2; // ZDTypes::ZDMode: 1 SECURITY, 2 EVENT
    quint32 id = 0;  // the camera's id at the cloud service
    bool available = false;
    QString title = QStringLiteral("Zelvo");
    CameraPlanRecord camera_plan;
    QString thumb_url;
    QString video_url;
    QString bluetooth_address;
    CameraFotaStatusRecord fota_status;
    QString p2p_url;
    quint32 camera_storage = 0; // hours of cloud storage
    QList<CameraShareRecord> shares;
    // Rights on a camera shared with the user.
    bool record_video = false;
    bool two_way_talk = false;
    bool yt_streaming = false;

    // Copies the fields the message carries. The share list and the three
    // rights are the message's own afterwards: a refresh of a filled record
    // must not keep shares or rights the cloud has since taken away.
    void fromMessage(const nimbora::Camera &message);
    void settingsFromMessage(const nimbora::Camera_Settings &message);
    void planFromMessage(const nimbora::CameraPlan &message);
    void fotaStatusFromMessage(const nimbora::Camera_CameraFotaStatus &message);
    void addShareFromMessage(const nimbora::Camera_Share &message);

    QVariantMap toMap() const;
    void settingsToMap(QVariantMap &map) const;
    void planToMap(QVariantMap &map) const;
    void fotaStatusToMap(QVariantMap &map) const;

    // Every field the map form carries is overwritten: an absent key reads
    // as 0, false or empty, not as the constructor's default.
    void fromMap(const QVariantMap &map);
    void settingsFromMap(const QVariantMap &map);
    void planFromMap(const QVariantMap &map);
    void fotaStatusFromMap(const QVariantMap &map);

    // "A%ux%uB" -> "A1280x720B"; further placeholders and what follows them
    // are dropped; a text without the placeholder comes back unchanged.
    static QString thumbUrlWithSize(const QString &url);
};
