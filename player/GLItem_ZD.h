#pragma once

#include "core/ZDTypes.h"
#include "player/GLItem.h"

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>

class ListenCameraServer;
struct SourceState;

// The camera player item's news beside it: its saved recordings and
// snapshots, besides the player item's.
class CameraItemNews : public GLItemNews {
    Q_OBJECT
public:
    using GLItemNews::GLItemNews;

signals:
    // A recording stopped by the user is complete at `path`.
    void recordingSaved(QString path);
    // A snapshot of the view is written at `path`.
    void snapshotSaved(QString path);
};

// The product's player item: GLItem plus what it knows of the product's
// cameras and files. It turns a camera address or a file into a one-source
// player configuration and runs it, remembers each camera's view, records
// the camera's stream, takes snapshots, converts two-lens recordings to 360
// MP4 and streams the view live. Registered as QML type "GLItem" of
// "ZuvevoruZida" 1.0; one instance lives for the whole run. Everything here
// runs on the GUI thread.
class GLItem_ZD : public GLItem {
    Q_OBJECT
    Q_PROPERTY(bool sound READ sound WRITE setSound NOTIFY soundChanged)
    Q_PROPERTY(int stitchQuality READ stitchQuality WRITE setStitchQuality NOTIFY stitchQualityChanged)
    Q_PROPERTY(bool streamPaused READ streamPaused WRITE setStreamPaused NOTIFY streamPausedChanged)
public:
    explicit GLItem_ZD(QQuickItem *parent = nullptr);
    ~GLItem_ZD() override;

    // Registers the item as QML type "GLItem" of "ZuvevoruZida" 1.0.
    static void registerQmlType();

    // ---- Property readers ----
    bool sound() const { return soundOn(); }
    int stitchQuality() const { return m_stitchQuality; }
    bool streamPaused() const { return m_streamPaused; }

    // ---- Invokable from QML, in the order of the item's interface ----
    Q_INVOKABLE void stopRender() override;
    Q_INVOKABLE void applyDrawerParameters(bool updateView, bool updateUp = true) override;
    Q_INVOKABLE void setUrl(QString url, bool useOrientation = false);
    Q_INVOKABLE void playDemo(QString url);
    // The framing view of a conversion, stood by the camera's accelerometer
    // as the movie is by default.
    Q_INVOKABLE void prepareConverting(QString url);
    Q_INVOKABLE void rememberCurrentSourceState();
    Q_INVOKABLE bool startRecord(QString cameraName);
    Q_INVOKABLE void stopRecord();
    Q_INVOKABLE int getCurrentRecordTime();
    Q_INVOKABLE bool takeSnapshotZD(QString cameraName, bool isJTS = false);
    Q_INVOKABLE void setOrientation(ZDTypes::ZDOrientation orientation) { m_orientation = orientation; }
    ZDTypes::ZDOrientation orientation() const { return ZDTypes::ZDOrientation(m_orientation); }
    Q_INVOKABLE void clearPathSnapShots();
    Q_INVOKABLE float getCurrentDuration();
    Q_INVOKABLE void setCameraName(QString name, bool isPlayback = false);
    Q_INVOKABLE void initDestructor();
    Q_INVOKABLE void stopConverting(bool success);
    Q_INVOKABLE void setCurrentUrl(QString url) { m_currentUrl = url; }
    Q_INVOKABLE bool hasAudioChannel();
    Q_INVOKABLE void updateStitchThetaFactor(int drawerIndex, float targetDist);
    Q_INVOKABLE void startConvertingVideo(QString inputFile, QString outputFile, bool needRemoveoriginalFile = false,
                                          bool useAccelerometerData = true);
    Q_INVOKABLE QString write360MetaData(QString inputUrl) { return write360Metadata(inputUrl); }
    Q_INVOKABLE void createScreenShotForFile(QString pathToFile);
    Q_INVOKABLE void connectToLocalHost();
    Q_INVOKABLE void closeServer();
    Q_INVOKABLE void setInternalPort(int port) { m_internalPort = port; }
    Q_INVOKABLE void startLiveStreamYoutube(QString url, int width, int height);
    Q_INVOKABLE bool continueStream();
    Q_INVOKABLE void setSpeedValue(int speed);
    Q_INVOKABLE bool removeFile(QString fileName);
    // The address the camera connects to the relay from, as the cloud or
    // the port mapping announced it; empty: connections from this computer
    // only. Applies to the current relay and the next ones.
    Q_INVOKABLE void setCameraPeerAddress(QString address);
    // The framing view of a conversion: the recording's first picture, the
    // right way up as the movie will be (by the camera's accelerometer, or
    // as if it stood on a desk).
    Q_INVOKABLE void prepareConvertingWithAccelerometer(QString url, bool useAccelerometerData);

    // ---- Not invokable ----
    // Stores every main drawer's view under `name`; `turnPhi` turns phi by
    // half a turn (a snapshot opens later as an equirectangular picture).
    void saveSourceState(QString name, bool turnPhi);
    void applyStitchQuality(int quality);
    QString write360Metadata(QString path) override;
    // The local time names of recordings and snapshots are taken from;
    // tests give a fixed clock. An empty function restores the real one.
    void setClock(std::function<QDateTime()> clock);
    QDateTime now() const;
    // The relay of the current remote-viewing session (null without one).
    ListenCameraServer *relay() const { return m_relay; }
    CameraItemNews *news() const { return static_cast<CameraItemNews *>(GLItem::news()); }

    // ---- Invokable, after the interface ----
    // Whether the encoder output news being told now is of the output this
    // page started (see GLItem::ownsOutputNews); the page asks before it
    // acts on EditorSettings' encodingError or openOutputError.
    Q_INVOKABLE bool outputNewsIsOwn() const { return ownsOutputNews(); }
    // Whether the item's own news being told now (encodingCompited,
    // encodingError) is of the last output it started. An output that ends
    // after a later one has begun tells its news to no page: the later
    // page would close, or stop its own conversion, on it.
    Q_INVOKABLE bool newsIsOfLastOutput() const;

signals:
    void soundChanged(bool sound);
    void stitchQualityChanged(int stitchQuality);
    void encodingCompited(QString outputUrl);
    void encodingError(QString message);
    void recordingError(QString message);
    void streamPausedChanged(bool streamPaused);

public slots:
    void setSound(bool sound);
    void setStitchQuality(int stitchQuality);
    void setStreamPaused(bool streamPaused);

private slots:
    void onSkipTimerTriggered();
    void onReadData(char *data, int size);

protected:
    void frameSkipped() override;
    void viewMovedByUser() override;

private:
    // The state of the page item when no page is open.
    static constexpr char kClosedPage[] = "Closed";

    // ==== GUI thread (all members) ====
    int m_orientation = ZDTypes::AUTO;
    QString m_outputPath;
    QString m_cameraName;
    bool m_isPlayback = false;
    QString m_currentUrl;
    QString m_inputPath;
    QString m_recordFolder;
    QTimer m_skipTimer;
    QString m_streamUrl;
    int m_streamWidth = 0;
    int m_streamHeight = 0;
    // Owned; deleted later (its sockets may be inside a signal of theirs).
    ListenCameraServer *m_relay = nullptr;
    int m_internalPort = 0;
    // Counted by the drawers on the render thread.
    std::atomic<int> m_skippedFrames{0};
    bool m_stoppingConversion = false;
    bool m_removeInput = false;
    bool m_unwrapPreview = false;
    // The middle-low preset: what a camera's own configuration comes closest to.
    int m_stitchQuality = 1;
    std::unique_ptr<SourceState> m_rememberedState;
    bool m_streamPaused = false;
    std::function<QDateTime()> m_clock;
    // Whether the view of the current source is one the user saw: restored
    // from its stored state, or moved by the user once a picture showed.
    // Only such a view is stored when rendering stops: a source that
    // failed before its first picture leaves the stored view as it was.
    // Both go with the view, when rendering stops or a new source is run.
    bool m_viewToStore = false;
    bool m_pictureShown = false;

    // ==== GUI thread: sources and configuration (GLItem_ZD.cpp) ====
    // Loads a one-source configuration and hands its source to the current
    // drawer (the configuration's default source when the text has none).
    SourcePtr runConfigText(const QByteArray &text, bool logUpVector = false);
    // Calls `fill` with the view of each drawer that shows a real source, in
    // list order, up to the first that does not; selects quality 1 of each.
    template<typename Fill> void forEachViewedSource(Fill fill);
    // Render thread: a drawer applied the lens profile of its source; the
    // remembered or stored view is restored on the GUI thread.
    bool onDrawerProfileApplied(bool updateView, bool updateUp) override;

    // ==== GUI thread: local relay (GLItem_ZDRelay.cpp) ====
    void dropRelay();
    QString m_cameraPeerAddress;

    // ==== GUI thread: stream recording (GLItem_ZDRecording.cpp) ====
    // "<name without '/'><kind><y>-<m>-<d>_<h>-<min>-<s>", no leading zeros.
    static QString captureFileName(QString cameraName, const QString &kind, const QDateTime &at);
    // Stops this item's record when the item goes (the window closes).
    QMetaObject::Connection m_recordEndsWithItem;

    // ==== GUI thread: snapshots and previews (GLItem_ZDSnapshots.cpp) ====
    // Ends the wait of the snapshot being taken (empty without one).
    std::function<void()> m_endSnapshotWait;

    // ==== GUI thread: converting and live output (GLItem_ZDConverting.cpp) ====
public:
    // The period of the skip-count and free-space checks (5000 ms); tests
    // shorten it.
    void setSkipCheckInterval(int ms) { m_skipTimer.setInterval(ms); }

private:
    // The first steps both starts share: sound off, encoder un-paused, the
    // output not paused.
    void beginViewOutput();
    // A live output lets a slow machine drop frames; a conversion never does.
    void setFrameSkipping(bool allowed) override;
    // Deletes the input of a successful conversion; a file still held (by a
    // decoder letting go of it) is tried again a few times, then kept.
    void removeConvertedInput(const QString &path, int attemptsLeft);
    // Ends the encoder's part of a conversion or live output (no signal)
    // and returns at once: the encoder ends it on a thread of its own, and
    // `then` runs there once the output has closed, told whether the
    // encoder had opened (or begun to open) it and whether it was written.
    // `sendLiveRest`: a live output sends what it still holds first.
    void endViewOutput(bool success, bool sendLiveRest, std::function<void(bool opened, bool written)> then);
    // The output ends unfinished; its file goes once it has closed.
    void endViewOutputUnfinished();
    // GUI thread, once a finished conversion's file has closed: the input
    // goes when asked, the movie is marked, and the item says it is done.
    void completeConversion(const QString &created, bool live, bool removeInput, const QString &input);
    // Outputs ended whose encoder has not closed them yet (GUI thread).
    int m_outputsEnding = 0;
    // The view of an ended output stops (unless a next output has it).
    void stopOutputView();
    // The played input of a live output ended: the encoder sends the
    // pictures it holds back.
    void sendLiveOutputRest();
    // The encoder's picture count when the input last ended (-1: not yet).
    int m_picturesAtInputEnd = -1;
    // Any thread: deletes the file a conversion was writing (`created`),
    // if it wrote one.
    static void removeUnfinishedOutput(const QString &created, bool preexisted, bool outputOpened);
    // A start while an output runs ends that output unfinished first.
    void abandonViewOutput();
    // A conversion of a recording whose lens profile has no view that is
    // unwrapped ends at once with an error, before the file is played.
    void checkConvertedProfile();
    // A conversion whose recording ran out in one stream while another
    // went on fails: its movie would be shorter than the recording, or its
    // sectors out of step. A live output ends as at the file's end.
    void onOutputStreamsOutOfStep() override;
    // The converted input whose deletion is being retried; empty when none is.
    QString m_pendingInputRemoval;
    // The local file the running conversion's encoder writes to; empty for a
    // live output, whose "output" is an address.
    QString m_createdOutput;
    // Whether that file was there before the conversion began: a conversion
    // that never opened its output leaves it alone.
    bool m_outputPreexisted = false;
    // The drawer's count of shown frame sets when the conversion began.
    qint64 m_framesShownBeforeOutput = 0;
    // GUI thread: the view stopped this many times. A finished file's view
    // plays on until its output has closed, and is stopped then only if it
    // is still the one shown: the page may have closed meanwhile and a
    // later page (the item is the window's one player) play its own.
    unsigned m_viewStops = 0;
    // GUI thread: the output whose news is being told after its end (0:
    // news told at once, of the running output).
    unsigned m_newsOf = 0;
    // GUI thread: tells the news of `output` (emits one of the item's own
    // signals) once that output has ended.
    void tellNewsOf(unsigned output, const std::function<void()> &tell);
    // Ends an output still running when the item goes. The last member, so
    // every other one is still there when it does.
    struct OutputEnd {
        GLItem_ZD *item;
        ~OutputEnd();
    };
    OutputEnd m_outputEnd{this};
};
