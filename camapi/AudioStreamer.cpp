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
        return;
    }

    m_input = std::make_unique<QAudioInput>(QAudioDeviceInfo::defaultInputDevice(), m_format);
    connect(m_input.get(), &QAudioInput::stateChanged, this, &AudioStreamer::handleStateChanged);
    m_inputDevice = m_input->start();
    if (m_inputDevice)
        connect(m_inputDevice, &QIODevice::readyRead, this, &AudioStreamer::process);

    m_socket = std::make_unique<QTcpSocket>();
    m_socket->connectToHost(address, m_port, QIODevice::ReadWrite);
    m_socket->write(header(m_format));

    m_output = std::make_unique<QAudioOutput>(QAudioDeviceInfo::defaultOutputDevice(), m_format);
    m_output->setBufferSize(kChunkBytes);
    m_output->start(m_socket.get());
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
        m_socket.reset();
    }
}
