#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>

// The encoder choice and the state of the encoding and live-streaming pipeline,
// seen both by the native code and by the QML screens ("editor_settings").
// One object for the whole program, never saved.
class EditorSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool skipFrameCountTooBig READ skipFrameCountTooBig WRITE setSkipFrameCountTooBig NOTIFY
                   skipFrameCountTooBigChanged)
    Q_PROPERTY(bool packageQueueIsLarge READ packageQueueIsLarge NOTIFY packageQueueIsLargeChanged)
public:
    enum H264_CODEC_TYPE {
        NO_CODEC = 0,
        LIBX264_CODEC = 1,
        QSV_CODEC = 2,
        NATIVE_CODEC = 3,
        VIDEO_TOOL_BOX = 4,
        HEVC_QSV_CODEC = 5,
    };
    Q_ENUM(H264_CODEC_TYPE)

    static EditorSettings *instance();

    bool skipFrameCountTooBig() const { return m_skipFrameCountTooBig; }
    bool packageQueueIsLarge() const { return m_packageQueueIsLarge; }
    int packagesInQueue() const { return m_packagesInQueue; }

    // The packet writer's report (GUI thread): the same as setPackageCountInQueue.
    void reportQueue(int packets) { setPackageCountInQueue(packets); }

    Q_INVOKABLE void setFramerate(QString val);
    Q_INVOKABLE void setBitrate(QString val);
    Q_INVOKABLE bool setCodecName(QString val);
    Q_INVOKABLE void setAudioDisabled(bool audio) { m_audioDisabled = audio; }
    Q_INVOKABLE void setAddMetaData(bool value) { m_addMetaData = value; }
    Q_INVOKABLE QString encodingErrorMessage() const;
    Q_INVOKABLE bool convertingIsAvailable() const { return m_convertingCodec != NO_CODEC; }
    Q_INVOKABLE bool streamingIsAvailable() const { return m_streamingCodec != NO_CODEC; }
    Q_INVOKABLE bool highResolutionForStreamingAvailable() const { return m_highResolutionForStreaming; }
    Q_INVOKABLE QString convertingCodec() const { return codecKey(m_convertingCodec); }
    Q_INVOKABLE QString streamingCodec() const { return codecKey(m_streamingCodec); }
    Q_INVOKABLE void setGenerateThirtyFps(bool value) { m_generateThirtyFps = value; }

    // ---- Native side
    int streamingType() const { return m_streamingCodec; }
    int convertingType() const { return m_convertingCodec; }
    void setStreamingType(int type) { m_streamingCodec = type; }
    void setConvertingType(int type) { m_convertingCodec = type; }
    bool highResolutionForStreaming() const { return m_highResolutionForStreaming; }
    void setHighResolutionForStreaming(bool on) { m_highResolutionForStreaming = on; }
    int bitRate() const { return m_bitRate; }
    void setBitRateValue(int value) { m_bitRate = value; }
    int frameRate() const { return m_frameRate; }
    int framePreset() const { return m_framePreset; }
    bool audioDisabled() const { return m_audioDisabled; }
    bool addMetaData() const { return m_addMetaData; }
    bool generateThirtyFps() const { return m_generateThirtyFps; }
    QString codecName() const;
    void setCodecNameValue(const QString &name);
    void setEncodingErrorMessage(const QString &text);

    // -1 before the window, 1 at or past its end (when it has one), else 0.
    int windowTest(int64_t pts, int64_t basePts, int num, int den) const;

    static QString codecKey(int type);

signals:
    void isHardwareEncodingChanged(bool isHardwareEncoding);
    void skipFrameCountTooBigChanged(bool skipFrameCountTooBig);
    void packageQueueIsLargeChanged(bool packagesQueueIsLarge);
    void encodingError();
    void openOutputError();

public slots:
    void setPackageCountInQueue(int packagesInQueue);
    void setSkipFrameCountTooBig(bool skipFrameCountTooBig);

private:
    EditorSettings() = default;

    // ---- written by the encoding threads and the GUI thread: whole values, no lock
    std::atomic<int> m_bitRate{6000000};
    const int m_framePreset = 500;
    std::atomic<int> m_frameRate{20};
    float m_windowStart = 0.0f;
    float m_windowDuration = -1.0f;
    std::atomic<bool> m_addMetaData{false};
    std::atomic<bool> m_audioDisabled{false};
    std::atomic<bool> m_highResolutionForStreaming{false};
    std::atomic<int> m_streamingCodec{NO_CODEC};
    std::atomic<int> m_convertingCodec{NO_CODEC};
    std::atomic<bool> m_generateThirtyFps{false};
    // ---- GUI thread (QML and the packet writer's reports)
    bool m_skipFrameCountTooBig = false;
    bool m_packageQueueIsLarge = false;
    int m_packagesInQueue = 0;

    // ---- m_textMutex: the texts written from encoding threads
    mutable QMutex m_textMutex;
    QString m_codecName = QStringLiteral("libx264");
    QString m_encodingErrorMessage;
};
