#pragma once

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QIODevice>
#include <QThread>
#include <QVector>
#include <atomic>
#include <functional>
#include <mutex>

class IAudioStream;

// Plays the sound of one source on a thread of its own by pulling PCM from the
// source's audio streams. The streams align what they give to the picture, so
// the players keep no time of their own. The stream list belongs to the
// synchronizer and is complete before the player starts.
class AudioPlayer : public QThread {
    Q_OBJECT
public:
    explicit AudioPlayer(const QVector<IAudioStream *> &streams);
    ~AudioPlayer() override;

    void setEnabled(bool on) { m_enabled = on; }
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void setVolume(double volume) = 0;

protected:
    // Fills `length` bytes from the first stream; every other stream is read
    // with the same size and discarded so its queue keeps pace. Answers the
    // length, 0 when stopped or a stream ends, -1 without streams.
    qint64 pull(char *data, qint64 length);

    // ---- fixed at construction: the synchronizer's list, complete before start
    const QVector<IAudioStream *> &m_streams;
    // ---- shared, lock-free (the owner's thread writes, the player's thread reads)
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_enabled{true};
    std::atomic<double> m_volume{1.0};
};

// The output's pull device over the streams.
class AudioDevice : public QIODevice {
    Q_OBJECT
public:
    using Pull = std::function<qint64(char *, qint64)>;
    explicit AudioDevice(Pull pull);
    void setRunning(bool on) { m_running = on; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 length) override;
    qint64 writeData(const char *, qint64) override { return 0; }

private:
    // ---- fixed at construction
    Pull m_pull;
    // ---- shared, lock-free
    std::atomic<bool> m_running{true};
};

class AudioOutput : public QAudioOutput {
    Q_OBJECT
public:
    AudioOutput(const QAudioDeviceInfo &device, const QAudioFormat &format)
        : QAudioOutput(device, format, nullptr)
    {}

private slots:
    void onPause() { suspend(); }
    void onResume() { resume(); }
};

// Plays the first stream through the default audio output device.
class QAudioPlayer : public AudioPlayer {
    Q_OBJECT
public:
    static constexpr qint64 kDeviceBufferUs = 100000;

    explicit QAudioPlayer(const QVector<IAudioStream *> &streams);
    ~QAudioPlayer() override;

    void stop() override;
    void pause() override { emit pausePlayback(); }
    void resume() override { emit resumePlayback(); }
    void setVolume(double volume) override;

    // Whether the default output device plays this format as it is.
    static bool deviceSupports(const QAudioFormat &format);

signals:
    void pausePlayback();
    void resumePlayback();

protected:
    void run() override;

private:
    // ---- the player's thread (the device is read by the output there)
    AudioDevice m_device;
    // ---- m_outputMutex: the output the player's thread made (owned by run()), for setVolume
    std::mutex m_outputMutex;
    AudioOutput *m_output = nullptr;
};

// Used when no device can play the format: drains 1024 bytes every 10 ms so
// the audio queues keep moving.
class FakeAudioPlayer : public AudioPlayer {
    Q_OBJECT
public:
    explicit FakeAudioPlayer(const QVector<IAudioStream *> &streams);
    ~FakeAudioPlayer() override;

    void stop() override;
    void pause() override {}
    void resume() override {}
    void setVolume(double) override {}

protected:
    void run() override;
};
