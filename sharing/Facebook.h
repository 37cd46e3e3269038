#pragma once

// Publishes one local video on the signed-in file-sharing account through
// the Graph API's resumable upload: the account's id, an upload session,
// the file in chunks of at most 524288 bytes, then the closing request with
// title and description, which makes the post.
//
// The uploader has no timer: its caller steps it (update) once a second,
// and a step also runs as soon as the request in flight answers. Chunks are
// read from the file as they are sent, never the whole file at once, and
// each one starts where the platform says it stands (its "start_offset"),
// so a platform that kept less of a chunk gets the rest again. The token
// goes only in the Authorization header; a chunk carries the file's name,
// never its folder. A chunk has the upload's idle bound, every other
// request the request time-out: a platform that stops answering ends the
// upload with that said.

#include "sharing/PlatformLink.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

class QFile;

class Facebook : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kChunkSize = 524288;
    static constexpr const char *kBoundary = "1BEF0A57BE110FD467A";
    static constexpr const char *kCreatePostError = "Error. Problems on stage create post.";

    static Facebook *instance();
    explicit Facebook(QObject *parent = nullptr);
    ~Facebook() override;

    // The platform's addresses; by default the store's, read at each start.
    void setConfig(const zd::sharing::VideoPlatformConfig &config) { m_link.setConfig(config); }

    // Starts an upload when idle; otherwise does nothing.
    void startUpload(const QString &path, const QString &accessToken, const QString &title, const QString &description);
    // One step: reports {"state", "progress"} and moves the upload on.
    void update();
    // Stops the upload; false when there was nothing to stop.
    bool cancelUpload();
    void pauseUpload() { m_paused = true; }
    void resumeUpload() { m_paused = false; }

    int state() const { return m_state; }

signals:
    void dataUpdated(QVariantMap data);
    void uploadFinished(QString url);
    void uploadError(QString error);

private:
    void getUserId();
    void initUploadSession();
    void transferChunk(qint64 start, qint64 suggestedEnd);
    void finishUpload();
    void send(const QUrl &url, const QByteArray &contentType, const QByteArray &body, bool get = false);
    void fail(const QString &text);
    // The reply's body as an object; empty when it is not one.
    QJsonObject readReplyJson();
    QString answerErrorText(const QJsonObject &answer) const;
    bool checkNetworkError();
    double progress() const;
    // Reads the platform's next offsets; false when they are missing or do
    // not fit the file.
    bool readOffsets(const QJsonObject &answer, qint64 *start, qint64 *end) const;
    QUrl videosUrl() const;

    // ---- GUI thread ----
    QString m_userId;
    QString m_path;
    QString m_accessToken;
    QString m_uploadSessionId;
    QString m_videoId;
    QString m_startOffset;
    QString m_endOffset;
    QString m_fileName; // the base name only
    QString m_title;
    QString m_description;
    int m_state = 0;
    qint64 m_fileSize = 0;
    qint64 m_offset = 0;
    double m_lastProgress = 0;
    QString m_errorText;
    zd::sharing::PlatformLink m_link; // the request in flight: the step in hand
    std::unique_ptr<QFile> m_file;    // open for the whole upload
    bool m_paused = false;
    bool m_stepping = false;
};
