#pragma once

// Two-way talk with a camera on the local network: the microphone goes to
// the camera's speaker and the camera's microphone to the computer's
// speaker, both as raw 22050 Hz mono 16-bit PCM over one TCP connection to
// the camera's talk port, after an 8-byte header ("ZELV", rate, channels,
// bytes per sample). Everything runs on the GUI thread.

#include <QAudio>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QAudioInput;
class QAudioOutput;
class QIODevice;
class QTcpSocket;

class AudioStreamer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kTalkPort = 64567;
    static constexpr int kChunkBytes = 20480;

    static AudioStreamer *instance();
    explicit AudioStreamer(QObject *parent = nullptr);
    ~AudioStreamer() override;

    Q_INVOKABLE void startAudioRecord(QString cameraIp);
    Q_INVOKABLE void stopAudioRecord();

    // The 8-byte talk header for a format.
    static QByteArray header(const QAudioFormat &format);
    bool talking() const { return m_socket != nullptr; }
    void setTalkPort(quint16 port) { m_port = port; }
    const QAudioFormat &format() const { return m_format; }

private slots:
    void handleStateChanged(QAudio::State state);
    void process();

private:
    QAudioFormat m_format;
    quint16 m_port = kTalkPort;

    // ---- GUI thread; all null while no talk runs ----
    std::unique_ptr<QAudioInput> m_input;
    QIODevice *m_inputDevice = nullptr; // owned by m_input
    std::unique_ptr<QAudioOutput> m_output;
    std::unique_ptr<QTcpSocket> m_socket;
};
