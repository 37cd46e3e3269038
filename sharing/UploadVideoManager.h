#pragma once

// The one front the share screens use ("upload_video_manager"): a video to
// the file-sharing platform, the video platform or both in turn (with one
// progress, state and outcome), and a photo to the file-sharing platform.
//
// A video is handed to the two uploaders, which a 1000 ms poll steps; their
// status maps become this object's properties and signals. A photo is one
// multipart request of this object's own, bounded by a 20000 ms watchdog.
// Every outcome reaches the screens once: a reply that names no post is a
// failure, never a link.

#include "sharing/PlatformLink.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <functional>

class Facebook;
class SocialNetworkManager;
class Youtube;

class UploadVideoManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(int progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(UPLOAD_STATE state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(UPLOAD_TYPE type READ type WRITE setType NOTIFY typeChanged)
public:
    enum UPLOAD_STATE { NULL_STATE = 0, INIT_UPLOAD = 1, UPLOADING = 2 };
    Q_ENUM(UPLOAD_STATE)
    enum UPLOAD_TYPE { NO_UPLOAD_TYPE = 0, UPLOAD_TO_YOUTUBE = 1, UPLOAD_TO_FACEBOOK = 2 };
    Q_ENUM(UPLOAD_TYPE)

    static constexpr const char *kPhotoBoundary = "---------------------------17673466415141";
    static constexpr const char *kNetworkError = "Network error";
    static constexpr const char *kNoPostError = "Unknown error. Can't parse answer";

    static UploadVideoManager *instance();
    // The driver of the two given uploaders (the process-wide ones when
    // null); the sign-in's tokens come from `social` (likewise).
    explicit UploadVideoManager(Facebook *facebook = nullptr, Youtube *youtube = nullptr,
                                SocialNetworkManager *social = nullptr, QObject *parent = nullptr);
    ~UploadVideoManager() override;

    void setConfig(const zd::sharing::VideoPlatformConfig &config) { m_photoLink.setConfig(config); }
    // Tests run the poll and the photo watchdog faster.
    void setPollIntervalMs(int ms) { m_pollTimer.setInterval(ms); }
    void setPhotoTimeoutMs(int ms) { m_photoLink.setTimeoutMs(ms); }

    int progress() const { return m_progress; }
    UPLOAD_STATE state() const { return m_state; }
    UPLOAD_TYPE type() const { return m_type; }

    Q_INVOKABLE void uploadVideo(QString url, QString title, QString description, bool facebook, bool youtube);
    Q_INVOKABLE void cancelUploadVideo();
    Q_INVOKABLE void uploadPhoto(QString url, QString message);
    Q_INVOKABLE void stopUploadPhoto();
    Q_INVOKABLE QString getUrlFacebook() const { return m_urlFacebook; }
    Q_INVOKABLE QString getUrlYoutube() const { return m_urlYoutube; }

    // The text uploadError carries for a failure of the video side.
    static QString youtubeErrorMessage(int code);

public slots:
    void setProgress(int progress);
    void setState(UploadVideoManager::UPLOAD_STATE state);
    void setType(UploadVideoManager::UPLOAD_TYPE type);

signals:
    void uploadFinished();
    void uploadError(QString message);
    void progressChanged(int progress);
    void photoUploaded(bool success, QString data);
    void stateChanged(UploadVideoManager::UPLOAD_STATE state);
    void typeChanged(UploadVideoManager::UPLOAD_TYPE type);

private slots:
    void onTimeoutTriggered();
    void onDataUpdatedFacebook(QVariantMap data);
    void onUploadFinishedFacebook(QString url);
    void onUploadErrorFacebook(QString error);
    void onDataUpdatedYoutube(QVariantMap data);
    void getReplyFinished();

private:
    void resetState();
    void startFacebookUpload();
    void startYoutubeUpload();
    void photoAnswered(bool success, const QString &data);

    Facebook *m_facebook;
    Youtube *m_youtube;
    SocialNetworkManager *m_social;

    // ---- GUI thread ----
    QTimer m_pollTimer;
    QString m_path;
    QString m_title;
    QString m_description;
    bool m_toFacebook = false;
    bool m_toYoutube = false;
    int m_progress = 0;
    UPLOAD_STATE m_state = NULL_STATE;
    UPLOAD_TYPE m_type = NO_UPLOAD_TYPE;
    QString m_urlFacebook;
    QString m_urlYoutube;
    zd::sharing::PlatformLink m_photoLink;
};

Q_DECLARE_METATYPE(UploadVideoManager::UPLOAD_STATE)
Q_DECLARE_METATYPE(UploadVideoManager::UPLOAD_TYPE)
