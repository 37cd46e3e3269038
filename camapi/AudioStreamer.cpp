#include "camapi/AudioStreamer.h"

#include <QAudioDeviceInfo>
#include <QAudioInput>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

AudioStreamer *AudioStreamer::instance()
{
    static AudioStreamer *made = new AudioStreamer(QCoreApplication::instance());
    return made;
}

AudioStreamer::AudioStreamer(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    m_connectBound.setSingleShot(true);
    m_connectBound.setInterval(kConnectBoundMs);
    connect(&m_connectBound, &QTimer::timeout, this,
            [this] { fail(tr("The camera does not answer on its talk connection. Talking is not possible now.")); });
    m_format.setSampleRate(22050);
    m_format.setChannelCount(1);
    m_format.setSampleSize(16);
    m_format.setCodec(QStringLiteral("audio/pcm"));
    m_format.setByteOrder(QAudioFormat::LittleEndian);
    m_format.setSampleType(QAudioFormat::SignedInt);
}

AudioStreamer::~AudioStreamer()
{
    stopAudioRecord();
}

QByteArray AudioStreamer::header(const QAudioFormat &format)
{
    QByteArray h("ZELV");
    const int rate = format.sampleRate();
    h.append(char(rate & 0xFF));
    h.append(char((rate >> 8) & 0xFF));
    h.append(char(format.channelCount()));
    h.append(char(2));
    return h;
}

void AudioStreamer::startAudioRecord(QString cameraIp)
{
    qDebug().noquote() << "Start audio record! Ip: " << cameraIp;
    // The player pairs start and stop; a second start replaces the talk.
    stopAudioRecord();
    const QHostAddress address(cameraIp);
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        qDebug() << "AudioStreamer: the camera's address is not an IPv4 address; no talk";
        fail(tr("This camera's network address is not known. Talking is not possible."));
        return;
    }

    m_input = std::make_unique<QAudioInput>(QAudioDeviceInfo::defaultInputDevice(), m_format);
    connect(m_input.get(), &QAudioInput::stateChanged, this, &AudioStreamer::handleStateChanged);
    m_inputDevice = m_input->start();
    if (!m_inputDevice) {
        qDebug() << "AudioStreamer: the microphone cannot be opened:" << m_input->error();
        fail(tr("The microphone cannot be opened. Talking is not possible."));
        return;
    }
    connect(m_inputDevice, &QIODevice::readyRead, this, &AudioStreamer::process);

    m_socket = std::make_unique<QTcpSocket>();
    QTcpSocket *socket = m_socket.get();
    // Only the current talk's socket counts: a socket can still report
    // after its talk was stopped.
    const quint64 talk = ++m_talkNumber;
    connect(socket, &QTcpSocket::connected, this, [this, talk] {
        if (talk != m_talkNumber)
            return;
        m_connectBound.stop();
        qDebug() << "AudioStreamer: talk connected";
        // The header goes once the connection stands: written while it is
        // being made, it waits in the socket's buffer, and a refused
        // connection then flushes it into a socket that is no longer
        // connected.
        m_socket->write(header(m_format));
        setTalking(true);
    });
    // Handled from the event loop: the talk is stopped, and the socket
    // aborted, outside the socket's own signal.
    connect(
        socket, &QTcpSocket::errorOccurred, this,
        [this, talk](QAbstractSocket::SocketError error) {
            if (talk != m_talkNumber || !m_socket)
                return;
            qDebug() << "AudioStreamer: talk connection:" << error;
            fail(m_talk.m_talking ? tr("The talk with the camera has ended: the connection was lost.")
                                  : tr("The camera does not accept a talk connection. Talking is not possible now."));
        },
        Qt::QueuedConnection);
    m_socket->connectToHost(address, m_port, QIODevice::ReadWrite);
    m_connectBound.start();

    m_output = std::make_unique<QAudioOutput>(QAudioDeviceInfo::defaultOutputDevice(), m_format);
    m_output->setBufferSize(kChunkBytes);
    m_output->start(m_socket.get());
}

void AudioStreamer::setTalking(bool talking)
{
    if (m_talk.m_talking == talking)
        return;
    m_talk.m_talking = talking;
    emit m_talk.talkingChanged(talking);
}

void AudioStreamer::fail(const QString &message)
{
    stopAudioRecord();
    // The caller (a screen's click, a socket's signal) finishes first.
    QMetaObject::invokeMethod(
        this, [this, message] { emit m_talk.talkFailed(message); }, Qt::QueuedConnection);
}

void AudioStreamer::process()
{
    if (!m_socket || !m_socket->isOpen() || !m_inputDevice)
        return;
    const QByteArray captured = m_inputDevice->read(kChunkBytes);
    // Audio captured before the connection is up is dropped rather than
    // piling up in the socket.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(captured);
}

void AudioStreamer::handleStateChanged(QAudio::State state)
{
    qDebug() << "AudioStreamer State changed: " << state;
}

void AudioStreamer::stopAudioRecord()
{
    ++m_talkNumber;
    m_connectBound.stop();
    setTalking(false);
    if (!m_socket && !m_output && !m_input) {
        qDebug() << "Stop audio record!";
        return;
    }
    qDebug() << "Stop audio record!";
    // The output pulls from the socket: it stops and goes first.
    if (m_output) {
        m_output->stop();
        m_output.reset();
    }
    if (m_input) {
        m_input->disconnect(this);
        if (m_inputDevice)
            m_inputDevice->disconnect(this);
        m_input->stop();
        m_input.reset();
        m_inputDevice = nullptr;
    }
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        // A failure stops the talk from inside the socket's own signal; the
        // parent takes it should no event loop run again.
        QTcpSocket *socket = m_socket.release();
        socket->setParent(this);
        socket->deleteLater();
    }
}
