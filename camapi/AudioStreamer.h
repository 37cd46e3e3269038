#pragma once

// Two-way talk with a camera on the local network: the microphone goes to
// the camera's speaker and the camera's microphone to the computer's
// speaker, both as raw 22050 Hz mono 16-bit PCM over one TCP connection to
// the camera's talk port, after an 8-byte header ("ZELV", rate, channels,
// bytes per sample). Everything runs on the GUI thread.
//
// `talk.talking` is true only while the connection to the talk port stands;
// a talk that cannot start (no camera address, nothing listening, no answer
// within kConnectBoundMs, no microphone) or that the camera ends is
// stopped and reported once through `talk.talkFailed`.

#include <QAudio>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QAudioInput;
class QAudioOutput;
class QIODevice;
class QTcpSocket;

// What a page watches of the talk. It stands beside the streamer, whose own
// meta-object keeps only the streamer's fixed members.
class TalkState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool talking READ talking NOTIFY talkingChanged)
public:
    using QObject::QObject;
    bool talking() const { return m_talking; }

signals:
    void talkingChanged(bool talking);
    // A user's words for why the talk could not start or has ended.
    void talkFailed(const QString &message);

private:
    friend class AudioStreamer;
    // ---- GUI thread ----
    bool m_talking = false;
};

class AudioStreamer : public QObject {
    Q_OBJECT
    Q_PROPERTY(TalkState *talk READ talk CONSTANT)
public:
    static constexpr quint16 kTalkPort = 64567;
    static constexpr int kChunkBytes = 20480;
    // A camera on the local network answers a connection at once; a silent
    // address would otherwise hold the talk for the system's two minutes.
    static constexpr int kConnectBoundMs = 5000;

    static AudioStreamer *instance();
    explicit AudioStreamer(QObject *parent = nullptr);
    ~AudioStreamer() override;

    Q_INVOKABLE void startAudioRecord(QString cameraIp);
    Q_INVOKABLE void stopAudioRecord();

    // The 8-byte talk header for a format.
    static QByteArray header(const QAudioFormat &format);
    bool talking() const { return m_talk.talking(); }
    TalkState *talk() { return &m_talk; }
    void setTalkPort(quint16 port) { m_port = port; }
    const QAudioFormat &format() const { return m_format; }

private slots:
    void handleStateChanged(QAudio::State state);
    void process();

private:
    void setTalking(bool talking);
    // Stops the talk and reports why, from the event loop.
    void fail(const QString &message);

    QAudioFormat m_format;
    quint16 m_port = kTalkPort;

    // ---- GUI thread ----
    TalkState m_talk;
    QTimer m_connectBound;
    // Counts talks started and stopped; a socket's report of another talk
    // is stale.
    quint64 m_talkNumber = 0;

    // ---- GUI thread; all null while no talk runs ----
    std::unique_ptr<QAudioInput> m_input;
    QIODevice *m_inputDevice = nullptr; // owned by m_input
    std::unique_ptr<QAudioOutput> m_output;
    std::unique_ptr<QTcpSocket> m_socket;
};
