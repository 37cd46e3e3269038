#pragma once

#include "media/recording/RecorderController.h"

#include <QObject>
#include <QString>
#include <memory>

class ThreadedVideoDecoder;

// Cuts a piece out of a video of the signed-in user's folder without
// re-encoding: its own decoder opens the file at the piece's start and gives
// every demultiplexed packet to the one stream recorder, which writes them
// into a new file of the same container until they pass the piece's end.
// Lives on the GUI thread (created by QML as "VideoEditor").
class VideoEditor : public QObject {
    Q_OBJECT
public:
    explicit VideoEditor(QObject *parent = nullptr);
    ~VideoEditor() override;

    Q_INVOKABLE QString getTrimedFilename() const { return m_outputPath; }
    Q_INVOKABLE float getTrimProgress() const;
    Q_INVOKABLE void stopTrim();
    Q_INVOKABLE bool trimVideo(const QString &fileName, float startTime, float endTime, const QString &outFileName);
    Q_INVOKABLE bool checkFile(const QString &fileName) const;

    // Deletes the decoder of the last cut.
    void releaseDecoder();
    // A name the user typed: one path component, no "..", no NUL, no leading ".".
    static bool isSafeName(const QString &name);

signals:
    void trimVideoFinished(QString trimmedFile);
    void trimVideoProgressChanged(float progress);
    void trimVideoError(QString error);

public slots:
    void onRecordingDurationChanged(float duration);
    void onRecorderStatus(const void *pSender, ZuduziZAD360_RecorderState &status);
    void onPacketInfo(const void *pSender, std::shared_ptr<AVPacket> &pktPtr);

private:
    static QString userFolder();

    // ---- GUI thread
    std::unique_ptr<ThreadedVideoDecoder> m_decoder;
    QString m_outputPath;
    QString m_inputPath;
    float m_startTime = 0;
    float m_endTime = 0;
    // A cut of this editor runs: the recorder's signals of other records
    // (the player's stream recordings) are not this editor's to report.
    bool m_cutting = false;
    // The recorder's number of this editor's last cut (0: none yet).
    quint64 m_record = 0;
};
