#pragma once

// Publishes one local video on the video platform: trades the Google
// sign-in's refresh token for an access token, then sends the title and
// description (a JSON part) and the file (read as it is sent) in one
// multipart request. Stepped by its caller (update) once a second.
//
// Every step reports a status map (dataUpdated): "state" (0 done, 1
// renewing the token, 2 uploading, 3 failed), "progress", and on failure
// "error_code" and "error_message", once published "videourl". Every
// failure, wherever it happens, reaches the caller as one state-3 map.
//
// Neither request waits for ever: the token request has the platform's
// request time-out, the upload its idle bound (restarted whenever bytes go
// out or come in, so only a platform that stops reading or never answers
// ends it).

#include "sharing/PlatformLink.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

class QFile;

class Youtube : public QObject {
    Q_OBJECT
public:
    // "error_code" of failures that have no code of the platform's.
    enum ErrorCode {
        UnknownFailure = 0,
        AuthorizationFailed = 1,
        NetworkFailure = 2,
        FileUnreadable = 6,
        NoAnswer = 7,
    };
    static constexpr const char *kDefaultTitle = "Deafult title";
    static constexpr const char *kDefaultDescription = "Default description";

    static Youtube *instance();
    explicit Youtube(QObject *parent = nullptr);
    ~Youtube() override;

    void setConfig(const zd::sharing::VideoPlatformConfig &config) { m_link.setConfig(config); }

    // Only when idle: the client's id and secret, then as uploadVideo.
    void uploadVideoWithClient(const QString &url, const QString &refreshToken, const QString &title,
                               const QString &description, const QString &clientId, const QString &clientSecret);
    Q_INVOKABLE void uploadVideo(QString _url, QString _refreshToken, QString _title, QString _description);
    Q_INVOKABLE void update();
    void cancelUpload();

    int state() const { return m_state; }
    // The body of the metadata part.
    static QByteArray metadataJson(const QString &title, const QString &description);

signals:
    void dataUpdated(QVariantMap data);

public slots:
    void onUploadProgress(qlonglong a, qlonglong b);

private:
    void refreshTokens();
    void startUpload();
    void fail(int code, const QString &message);
    void onNoAnswer();
    void stillMoving();

    // ---- GUI thread ----
    int m_state = 0;
    QString m_videoPath;
    QString m_accessToken;
    QString m_title;
    QString m_description;
    QString m_refreshToken;
    QString m_clientId;
    QString m_clientSecret;
    QString m_errorText;
    QVariantMap m_failure;            // the state-3 map the next step reports
    zd::sharing::PlatformLink m_link; // the request in flight: the step in hand
    std::unique_ptr<QFile> m_videoFile;
};
