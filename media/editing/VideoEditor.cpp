#include "media/editing/VideoEditor.h"

#include "core/AccountFolders.h"
#include "media/ThreadedVideoDecoder.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

VideoEditor::VideoEditor(QObject *parent)
    : QObject(parent)
{
    RecorderController *recorder = RecorderController::instance();
    connect(recorder, &RecorderController::recordingDurationChanged, this, &VideoEditor::onRecordingDurationChanged);
    qRegisterMetaType<ZuduziZAD360_RecorderState>("ZuduziZAD360_RecorderState&");
    // A status reaches the editor queued: the end of a cut's record may
    // arrive after the next cut has started, and only the record it belongs
    // to is the editor's to act on.
    connect(recorder->news(), &RecorderNews::recordStatusChanged, this,
            [this](quint64 record, ZuduziZAD360_RecorderState status) {
                if (record != m_record)
                    return;
                onRecorderStatus(RecorderController::instance(), status);
            });
}

VideoEditor::~VideoEditor()
{
    // Without its editor the cut would get no more packets and its record
    // would stay open, refusing every later one. Its dialog stays while it
    // runs unless the user cancels it or the program quits: the log says
    // what went.
    if (m_cutting && RecorderController::instance()->isRecording()) {
        qWarning().noquote() << "[VideoEditor]: the trim under way is cancelled, its file removed:" << m_outputPath;
        RecorderController::instance()->requestStop();
    }
}

QString VideoEditor::userFolder()
{
    const AccountFolders folders = accountFolders();
    // Without a sign-in the login is empty: the video folder itself, with
    // no doubled separator in the names the finished cut reports.
    return QDir::cleanPath(folders.video + QLatin1Char('/') + folders.login) + QLatin1Char('/');
}

bool VideoEditor::isSafeName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)) || name.contains(QLatin1String("..")))
        return false;
    return true;
}

bool VideoEditor::checkFile(const QString &fileName) const
{
    // A name that could leave the folder names no file of the user's.
    if (!isSafeName(fileName))
        return false;
    return QFileInfo::exists(userFolder() + fileName);
}

float VideoEditor::getTrimProgress() const
{
    qDebug("float VideoEditor::getTrimProgress()");
    RecorderController *recorder = RecorderController::instance();
    if (!m_cutting || !recorder->isRecording() || m_endTime <= m_startTime)
        return 0;
    return recorder->recordedDuration() / (m_endTime - m_startTime);
}

void VideoEditor::stopTrim()
{
    qDebug("void VideoEditor::stopTrim()");
    RecorderController *recorder = RecorderController::instance();
    if (m_cutting && recorder->isRecording()) {
        m_cutting = false;
        recorder->requestStop();
    }
}

void VideoEditor::releaseDecoder()
{
    m_decoder.reset();
}

bool VideoEditor::trimVideo(const QString &fileName, float startTime, float endTime, const QString &outFileName)
{
    const QString folder = userFolder();
    m_inputPath = folder + fileName;
    const QString extension = fileName.endsWith(QLatin1String(".ts")) ? QStringLiteral(".ts")
        : fileName.endsWith(QLatin1String(".mp4"))                    ? QStringLiteral(".mp4")
                                                                      : QString();
    m_outputPath = folder + outFileName + extension;
    m_startTime = startTime;
    m_endTime = endTime;
    qDebug() << "bool VideoEditor::trimVideo(QString, float, float, QString)"
             << "input:" << m_inputPath << "out:" << m_outputPath << "start:" << startTime << "end:" << endTime;
    RecorderController *recorder = RecorderController::instance();
    const bool ok = isSafeName(fileName) && isSafeName(outFileName) && QFileInfo(m_inputPath).isFile() && startTime >= 0
        && startTime < endTime && !recorder->isRecording()
        && m_outputPath != m_inputPath
        // The recorder empties its file, and removes it when the cut fails:
        // never another recording of the user's.
        && !QFileInfo::exists(m_outputPath);
    if (!ok) {
        m_inputPath.clear();
        m_outputPath.clear();
        qDebug() << "bool VideoEditor::trimVideo(QString, float, float, QString)"
                 << "incorrect parameters";
        return false;
    }
    m_decoder.reset();
    DecoderOptions options = ThreadedVideoDecoder::defaultOptions();
    // Only this decoder gives its packets away; other open inputs go on decoding.
    options.divertPackets = true;
    m_decoder = std::make_unique<ThreadedVideoDecoder>(m_inputPath, 0, startTime, options);
    connect(m_decoder.get(), &ThreadedVideoDecoder::packetReceived, this, &VideoEditor::onPacketInfo);
    // An input that cannot be opened sends no packet, not even an end marker,
    // and a piece that starts at or past the input's end gets none that
    // starts the record: without this the record would stay armed for ever
    // and refuse every later one. The opening is reported before any packet.
    connect(m_decoder.get(), &ThreadedVideoDecoder::streamOpened, this, [this, decoder = m_decoder.get()](bool ok) {
        if (!m_cutting || decoder != m_decoder.get())
            return;
        // The piece counts from the latest stream start, as the decoder's
        // seek does, and needs a picture after its start.
        const VideoStream *picture = ok ? decoder->videoStreamAt(0) : nullptr;
        const bool outside = picture && picture->duration() > 0
            && double(decoder->latestStreamStart()) + double(m_startTime) * 1e6 >= double(picture->endTime());
        if (ok && !outside)
            return;
        qDebug() << "bool VideoEditor::trimVideo(QString, float, float, QString)"
                 << (ok ? "starts past the end of" : "cannot open") << m_inputPath;
        m_cutting = false;
        decoder->stop();
        RecorderController::instance()->requestStop();
        emit trimVideoError(ok ? tr("The piece starts after the end of the video. Please choose an earlier start.")
                               : tr("The video cannot be opened, so nothing was trimmed."));
    });
    recorder->startRecord(m_outputPath, RecorderController::Feed::Owner);
    m_record = recorder->recordNumber();
    recorder->setMaxDuration(endTime);
    m_cutting = true;
    return true;
}

void VideoEditor::onRecordingDurationChanged(float duration)
{
    if (!m_cutting || m_endTime <= m_startTime)
        return;
    emit trimVideoProgressChanged(duration / (m_endTime - m_startTime));
}

void VideoEditor::onPacketInfo(const void *pSender, std::shared_ptr<AVPacket> &pktPtr)
{
    // Packets of a decoder this editor no longer owns (an earlier cut's) are stale.
    if (!m_cutting || !m_decoder || pSender != m_decoder.get() || !pktPtr)
        return;
    RecorderController *recorder = RecorderController::instance();
    if (recorder->isRecording())
        recorder->onPacket(pktPtr.get(), m_decoder->formatContext());
}

void VideoEditor::onRecorderStatus(const void *pSender, ZuduziZAD360_RecorderState &status)
{
    Q_UNUSED(pSender);
    qDebug() << "void VideoEditor::onRecorderStatus(const void*, ZuduziZAD360_RecorderState&)" << int(status)
             << RecorderController::instance()->path();
    if (!m_cutting)
        return;
    if (status == RECORDER_STATE_STOPPED) {
        m_cutting = false;
        if (m_decoder)
            m_decoder->stop();
        emit trimVideoFinished(m_outputPath);
    } else if (status >= 2 && status <= 8) {
        m_cutting = false;
        // An output that cannot be set up would be retried with every packet:
        // the cut is over, and its record goes.
        RecorderController *recorder = RecorderController::instance();
        if (recorder->isRecording())
            recorder->requestStop();
        if (m_decoder)
            m_decoder->stop();
        // A cut's record is only refused for holding less than a second of
        // pictures (a cancel reports nothing): the user is told so.
        emit trimVideoError(status == RECORDER_STATE_NOT_SAVED
                                ? tr("The piece is shorter than the one-second minimum and was not saved. "
                                     "Please choose a longer piece.")
                                : QStringLiteral("Error"));
    }
}
