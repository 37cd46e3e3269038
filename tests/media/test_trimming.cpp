// Trimming recordings of the user's folder through the stream recorder, with
// ffmpeg-made clips and ffprobe as the judge; another open decoder must
// neither leak into the cut nor stop decoding.
#include "MediaTestUtil.h"
#include "RecordingTestUtil.h"
#include "support/LogCapture.h"
#include "support/ThreadSlot.h"

#include "core/AccountFolders.h"
#include "media/editing/VideoEditor.h"
#include "media/recording/MediaInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSignalSpy>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>

using zdtest::recording::clip;
using zdtest::recording::decodeErrors;
using zdtest::recording::keyFrameTimes;

namespace {

std::string s(const QString &q)
{
    return q.toUtf8().toStdString();
}

} // namespace

class TrimTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        ASSERT_FALSE(clip("clip.mp4").isEmpty());
        folder = path("videos/someone@example.com");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::copy(clip("clip.mp4"), folder + "/rec.mp4"));
        ASSERT_TRUE(QFile::copy(clip("clip.ts"), folder + "/rec.ts"));
        const QString video = path("videos");
        setAccountFoldersSource([video] {
            AccountFolders f;
            f.video = video;
            f.login = QStringLiteral("someone@example.com");
            return f;
        });
    }
    void TearDown() override
    {
        setAccountFoldersSource(nullptr);
        RecorderController::instance()->requestStop();
        RecorderController::instance()->waitForFinished();
    }
    QString folder;
};

TEST_F(TrimTest, TenSecondsFromTheStartIntoTheNameGiven)
{
    for (const char *input : {"rec.mp4", "rec.ts"}) {
        VideoEditor editor;
        QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
        QSignalSpy progress(&editor, &VideoEditor::trimVideoProgressChanged);
        QSignalSpy errors(&editor, &VideoEditor::trimVideoError);
        ASSERT_TRUE(editor.trimVideo(input, 0, 10, "b"));
        const QString expected = folder + (QString(input).endsWith(".ts") ? "/b.ts" : "/b.mp4");
        EXPECT_EQ(editor.getTrimedFilename(), expected);
        ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty() || !errors.isEmpty(); }, 30000)) << input;
        ASSERT_TRUE(errors.isEmpty()) << input;
        EXPECT_EQ(finished[0][0].toString(), expected);
        EXPECT_EQ(decodeErrors(expected), QString()) << input;
        const QList<double> keys = keyFrameTimes(expected);
        ASSERT_FALSE(keys.isEmpty());
        EXPECT_NEAR(keys.first(), 0.0, 0.05);
        // The second packet past the end (of any stream) ends the piece; the
        // inputs carry their audio up to half a second ahead of the picture.
        EXPECT_NEAR(MediaInfo::durationOf(s(expected)), 10.0, 0.6) << input;
        // Progress is the written share of the piece.
        ASSERT_FALSE(progress.isEmpty());
        float last = 0;
        for (const auto &p : progress)
            last = std::max(last, p[0].toFloat());
        EXPECT_NEAR(last, 1.0, 0.1);
        EXPECT_EQ(editor.getTrimProgress(), 0.0f);
    }
}

TEST_F(TrimTest, APieceFromTheMiddleStartsOnAKeyFrameAndAnEndPastTheInputEndsThere)
{
    VideoEditor editor;
    QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
    ASSERT_TRUE(editor.trimVideo("rec.mp4", 4.2f, 60, "tail"));
    ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty(); }, 30000));
    const QString out = folder + "/tail.mp4";
    EXPECT_EQ(decodeErrors(out), QString());
    EXPECT_NEAR(keyFrameTimes(out).value(0, -1), 0.0, 0.05);
    // The seek lands on the key frame at or before 4.2 s; the input ends at 12 s.
    const double seconds = MediaInfo::durationOf(s(out));
    EXPECT_GE(seconds, 7.7);
    EXPECT_LE(seconds, 8.4);
}

namespace {

// A 12.02 s clip with a key frame every second (30 fps), as "keys.ts" and
// "keys.mp4" in `folder`: a piece that starts between key frames shows which
// one the cut took.
bool makeKeyEverySecond(const QString &folder)
{
    const QString ts = folder + "/keys.ts";
    return zdtest::runFfmpeg({"-f",      "lavfi",     "-i",       "testsrc2=size=320x160:rate=30",
                              "-f",      "lavfi",     "-i",       "sine=frequency=1000:sample_rate=48000",
                              "-t",      "12.02",     "-c:v",     "libx264",
                              "-preset", "ultrafast", "-g",       "30",
                              "-bf",     "0",         "-pix_fmt", "yuv420p",
                              "-c:a",    "aac",       "-ac",      "2",
                              ts})
        == 0
        && zdtest::runFfmpeg({"-i", ts, "-c", "copy", "-bsf:a", "aac_adtstoasc", folder + "/keys.mp4"}) == 0;
}

// The decoded picture `index` of the file's video, as ffmpeg gives it.
QByteArray picture(const QString &file, int index)
{
    QByteArray out;
    zdtest::runTool("ffmpeg",
                    {"-v", "error", "-nostdin", "-i", file, "-vf", QString("select=eq(n\\,%1)").arg(index), "-frames:v",
                     "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                    &out);
    return out;
}

// One value ffprobe prints for the file's first stream of `type` (v or a);
// -1 when there is none. (Transport streams list their streams twice.)
double streamValue(const QString &file, const char *type, const QString &entry)
{
    QByteArray out;
    zdtest::runTool("ffprobe",
                    {"-v", "error", "-count_packets", "-select_streams", QString("%1:0").arg(type), "-show_entries",
                     "stream=" + entry, "-of", "csv=p=0", file},
                    &out);
    for (const QByteArray &line : out.split('\n')) {
        bool ok = false;
        const double v = line.trimmed().toDouble(&ok);
        if (ok)
            return v;
    }
    return -1;
}

double streamStart(const QString &file, const char *type)
{
    return streamValue(file, type, "start_time");
}

// The pictures' span at the clips' 30 frames a second.
double videoDuration(const QString &file)
{
    return streamValue(file, "v", "nb_read_packets") / 30.0;
}

} // namespace

// A piece starts at the key frame at or before its start, as a copy by the
// command-line tool does, for transport streams as for MP4, and its sound
// starts with its pictures.
TEST_F(TrimTest, APieceStartsAtTheKeyFrameAtOrBeforeItsStartWithItsSound)
{
    ASSERT_TRUE(makeKeyEverySecond(folder));
    const struct {
        float start, end;
        int key; // second of the key frame the piece must start on
    } pieces[] = {{2.5f, 6.0f, 2}, {10.2f, 20.0f, 10}, {3.0f, 5.0f, 3}};
    for (const char *input : {"keys.ts", "keys.mp4"}) {
        const QString source = folder + "/" + input;
        for (const auto &piece : pieces) {
            SCOPED_TRACE(std::string(input) + " from " + std::to_string(piece.start));
            VideoEditor editor;
            QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
            QSignalSpy errors(&editor, &VideoEditor::trimVideoError);
            const QString name = QString("piece%1").arg(int(piece.start * 10));
            ASSERT_TRUE(editor.trimVideo(input, piece.start, piece.end, name));
            ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty() || !errors.isEmpty(); }, 60000));
            ASSERT_TRUE(errors.isEmpty());
            const QString out = finished[0][0].toString();
            EXPECT_EQ(decodeErrors(out), QString());
            // The piece's first picture is the input's key frame, bit for bit.
            const QByteArray first = picture(out, 0);
            ASSERT_EQ(first.size(), 320 * 160);
            EXPECT_TRUE(first == picture(source, piece.key * 30)) << "not the key frame at " << piece.key << " s";
            // From that key frame to the piece's end (or the input's, 12.02 s).
            EXPECT_NEAR(videoDuration(out), std::min(double(piece.end), 12.02) - piece.key, 0.1);
            const double video = streamStart(out, "v");
            const double audio = streamStart(out, "a");
            ASSERT_GE(video, 0.0);
            ASSERT_GE(audio, 0.0) << "the piece has its sound";
            EXPECT_NEAR(audio, video, 0.05) << "the sound starts with the pictures";
        }
    }
}

// Pieces at the very end, short ones and one between key frames: each ends
// in a file or an error, never silence; a piece between key frames of a
// transport stream is cut as from its MP4 copy.
TEST_F(TrimTest, EveryPieceEndsInAFileOrAnError)
{
    ASSERT_TRUE(makeKeyEverySecond(folder));
    const struct {
        float start, end;
    } pieces[] = {{12.0f, 20.0f}, {11.5f, 12.0f}, {0.1f, 0.2f}, {5.5f, 6.0f}};
    QMap<QString, bool> madeFile;
    int n = 0;
    for (const auto &piece : pieces) {
        for (const char *input : {"keys.ts", "keys.mp4"}) {
            SCOPED_TRACE(std::string(input) + " " + std::to_string(piece.start) + "-" + std::to_string(piece.end));
            VideoEditor editor;
            QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
            QSignalSpy errors(&editor, &VideoEditor::trimVideoError);
            const QString name = QString("end%1").arg(n++);
            ASSERT_TRUE(editor.trimVideo(input, piece.start, piece.end, name));
            ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty() || !errors.isEmpty(); }, 90000))
                << "neither a file nor an error";
            RecorderController::instance()->waitForFinished();
            EXPECT_FALSE(RecorderController::instance()->isRecording());
            const QStringList made = QDir(folder).entryList({name + ".*"});
            if (finished.isEmpty()) {
                ASSERT_EQ(errors.size(), 1);
                EXPECT_NE(errors[0][0].toString(), QString("Error")) << "the user reads why";
                EXPECT_EQ(made, QStringList()) << "an error leaves no file";
            } else {
                EXPECT_TRUE(errors.isEmpty());
                ASSERT_EQ(made.size(), 1);
                EXPECT_EQ(decodeErrors(folder + "/" + made[0]), QString());
                EXPECT_GE(MediaInfo::durationOf(s(folder + "/" + made[0])), 1.0);
            }
            madeFile[QString("%1-%2 %3").arg(piece.start).arg(piece.end).arg(QString(input).section('.', 1))] =
                !finished.isEmpty();
        }
    }
    // A piece from 5.5 s starts at the 5 s key frame and holds a second in
    // either container, and so does the input's last half second: both
    // containers give a file for the same pieces.
    EXPECT_TRUE(madeFile.value("5.5-6 ts"));
    EXPECT_TRUE(madeFile.value("5.5-6 mp4"));
    EXPECT_TRUE(madeFile.value("11.5-12 ts"));
    EXPECT_TRUE(madeFile.value("11.5-12 mp4"));
    for (const auto &piece : pieces) {
        const QString name = QString("%1-%2 ").arg(piece.start).arg(piece.end);
        EXPECT_EQ(madeFile.value(name + "ts"), madeFile.value(name + "mp4")) << qPrintable(name);
    }
}

namespace {

// A 12 s clip (30 fps, a key frame every second, sound) made by ffmpeg
// straight into `file`; with B-frames the pictures come out of order.
bool makeTwelveSeconds(const QString &file, bool bFrames)
{
    return zdtest::runFfmpeg({"-f",       "lavfi",   "-i",      "testsrc2=size=320x160:rate=30:duration=12",
                              "-f",       "lavfi",   "-i",      "sine=frequency=1000:sample_rate=48000:duration=12",
                              "-c:v",     "libx264", "-preset", "ultrafast",
                              "-g",       "30",      "-bf",     bFrames ? "2" : "0",
                              "-pix_fmt", "yuv420p", "-c:a",    "aac",
                              "-ac",      "2",       file})
        == 0;
}

// Presentation times (s) of the pictures ffprobe decodes, in showing order;
// `errors` gets what the decoding complained of.
QList<double> pictureTimes(const QString &file, QString *errors = nullptr)
{
    QByteArray out, err;
    zdtest::runTool(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0", file},
        &out, &err);
    if (errors)
        *errors = QString::fromUtf8(err).trimmed();
    QList<double> times;
    for (const QByteArray &line : out.split('\n')) {
        bool ok = false;
        // Some pictures carry a second (empty) field.
        const double t = line.split(',').value(0).trimmed().toDouble(&ok);
        if (ok)
            times << t;
    }
    std::sort(times.begin(), times.end());
    return times;
}

} // namespace

// A piece holds the pictures from the key frame at or before its start to
// the last one at or before its end, alike in both containers and with or
// without B-frames; the last half second of an input makes a file too.
TEST_F(TrimTest, APieceEndsAtTheLastPictureAtOrBeforeItsEndInEitherContainer)
{
    const struct {
        float start, end;
    } pieces[] = {{2.5f, 6.0f}, {4.2f, 9.7f}, {1.0f, 9.75f}, {11.5f, 12.0f}, {7.0f, 30.0f}};
    int n = 0;
    for (const bool bFrames : {false, true}) {
        for (const char *extension : {"ts", "mp4"}) {
            const QString input = QString("twelve%1.%2").arg(bFrames ? "b" : "").arg(extension);
            ASSERT_TRUE(makeTwelveSeconds(folder + "/" + input, bFrames));
            const QList<double> source = pictureTimes(folder + "/" + input);
            ASSERT_EQ(source.size(), 360);
            for (const auto &piece : pieces) {
                SCOPED_TRACE(qPrintable(QString("%1 %2-%3").arg(input).arg(piece.start).arg(piece.end)));
                VideoEditor editor;
                QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
                QSignalSpy errors(&editor, &VideoEditor::trimVideoError);
                ASSERT_TRUE(editor.trimVideo(input, piece.start, piece.end, QString("p%1").arg(n++)));
                ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty() || !errors.isEmpty(); }, 60000));
                RecorderController::instance()->waitForFinished();
                if (!errors.isEmpty()) {
                    ADD_FAILURE() << "refused: " << qPrintable(errors[0][0].toString());
                    continue;
                }
                const QString out = finished[0][0].toString();
                // Picture numbers of the input: the key frame at or before the
                // start, the last picture at or before the end (or the input's).
                const int first = int(piece.start) * 30;
                int last = std::min(int(std::floor(double(piece.end) * 30 + 1e-3)), 359);
                // With B-frames a picture shown before a reference picture
                // past the end cannot be kept: the last reference picture then
                // (every third one and the last of each second).
                if (bFrames && last % 30 != 29)
                    last -= last % 3;
                QString decoding;
                const QList<double> times = pictureTimes(out, &decoding);
                EXPECT_EQ(decoding, QString());
                ASSERT_FALSE(times.isEmpty());
                const double span = times.last() - times.first();
                std::printf("%-14s %5.2f-%5.2f  pictures %3d (want %3d)  span %.3f s (want %.3f)\n", qPrintable(input),
                            double(piece.start), double(piece.end), int(times.size()), last - first + 1, span,
                            (last - first) / 30.0);
                EXPECT_EQ(times.size(), last - first + 1);
                EXPECT_NEAR(span, (last - first) / 30.0, 0.002);
            }
        }
    }
}

// Without a sign-in the login is empty: a finished cut names a file of the
// video folder itself, without a doubled separator.
TEST_F(TrimTest, WithoutASignInTheCutIsNamedInTheVideoFolder)
{
    const QString video = path("videos");
    ASSERT_TRUE(QFile::copy(clip("clip.ts"), video + "/rec.ts"));
    setAccountFoldersSource([video] {
        AccountFolders f;
        f.video = video;
        return f;
    });
    VideoEditor editor;
    QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
    ASSERT_TRUE(editor.trimVideo("rec.ts", 0, 3, "anon"));
    EXPECT_EQ(editor.getTrimedFilename(), video + "/anon.ts");
    ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty(); }, 60000));
    EXPECT_EQ(finished[0][0].toString(), video + "/anon.ts");
    EXPECT_TRUE(QFileInfo(video + "/anon.ts").isFile());
}

TEST_F(TrimTest, RefusedAndFailingCuts)
{
    VideoEditor editor;
    LogCapture log;
    struct Refused {
        const char *input;
        float start, end;
        const char *output;
    } refused[] = {{"rec.mp4", 5, 5, "a"},    {"missing.mp4", 0, 5, "a"}, {"rec.mp4", 6, 2, "a"},
                   {"rec.mp4", 0, 5, "../a"}, {"rec.mp4", 0, 5, "x/a"},   {"rec.mp4", 0, 5, ".a"},
                   {"../rec.mp4", 0, 5, "a"}, {"rec.mp4", 0, 5, "rec"},   {"rec.ts", 0, 5, "kept"},
                   {"rec.mp4", -1, 5, "a"}};
    // A file of the user's under the output name stays as it is.
    ASSERT_TRUE(QFile::copy(clip("clip.ts"), folder + "/kept.ts"));
    const qint64 keptSize = QFileInfo(folder + "/kept.ts").size();
    for (const Refused &r : refused) {
        EXPECT_FALSE(editor.trimVideo(r.input, r.start, r.end, r.output)) << r.input << " " << r.output;
        EXPECT_EQ(editor.getTrimedFilename(), QString());
    }
    EXPECT_EQ(log.matching("incorrect parameters").size(), int(std::size(refused)));
    EXPECT_EQ(QFileInfo(folder + "/kept.ts").size(), keptSize);

    // No container for a name without a known extension; a piece under a
    // second; pieces that start at or past the end of the 12 s inputs. The
    // user reads why a piece is refused.
    QFile::copy(clip("clip.mp4"), folder + "/x.mkv");
    const QString tooShort("The piece is shorter than the one-second minimum and was not saved. "
                           "Please choose a longer piece.");
    const QString pastEnd("The piece starts after the end of the video. Please choose an earlier start.");
    struct Failing {
        const char *input;
        float start, end;
        QString error;
    } failing[] = {
        {"x.mkv", 0, 5, "Error"},         {"rec.mp4", 2, 2.5f, tooShort},
        {"rec.ts", 2, 2.5f, tooShort},    {"broken.mp4", 0, 5, "The video cannot be opened, so nothing was trimmed."},
        {"rec.mp4", 12, 20, pastEnd},     {"rec.ts", 12, 20, pastEnd},
        {"rec.mp4", 100, 110, pastEnd},   {"rec.mp4", 1e30f, 2e30f, pastEnd},
        {"rec.ts", 1e30f, 2e30f, pastEnd}};
    // An MP4 whose index is cut off: the input cannot be opened at all.
    QFile::copy(zdtest::mediaPath("truncated_dfisheye.mp4"), folder + "/broken.mp4");
    for (const Failing &f : failing) {
        QSignalSpy errors(&editor, &VideoEditor::trimVideoError);
        QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
        ASSERT_TRUE(editor.trimVideo(f.input, f.start, f.end, "c")) << f.input;
        ASSERT_TRUE(zdtest::waitFor([&] { return !errors.isEmpty(); }, 30000)) << f.input;
        EXPECT_EQ(s(errors[0][0].toString()), s(f.error)) << f.input << " " << f.start;
        EXPECT_TRUE(finished.isEmpty());
        RecorderController::instance()->waitForFinished();
        EXPECT_FALSE(RecorderController::instance()->isRecording());
        EXPECT_EQ(QDir(folder).entryList({"c*"}), QStringList()) << f.input;
    }
    EXPECT_TRUE(log.containsText("cannot open")) << "the broken input ends its cut without any packet";
    EXPECT_TRUE(log.containsText("starts past the end of"));
}

// The end of a cut's record reaches the editors queued. Here the next cut's
// editor lives on a thread that does not run yet, so the first cut's end
// is delivered to it only once its own cut has started: the order a busy
// machine makes at random, made every time.
TEST_F(TrimTest, AnEndQueuedBehindTheNextCutIsNotThatCutsEnd)
{
    QThread later;
    auto next = std::make_unique<VideoEditor>();
    next->moveToThread(&later);
    std::mutex lock;
    QStringList nextFinished;
    QStringList nextErrors;
    const zdtest::ThreadSlot finished(next.get(), &VideoEditor::trimVideoFinished, [&](const QString &file) {
        std::lock_guard<std::mutex> l(lock);
        nextFinished << file;
    });
    const zdtest::ThreadSlot failed(next.get(), &VideoEditor::trimVideoError, [&](const QString &error) {
        std::lock_guard<std::mutex> l(lock);
        nextErrors << error;
    });

    // Under a second: the record ends unsaved.
    VideoEditor first;
    QSignalSpy firstErrors(&first, &VideoEditor::trimVideoError);
    ASSERT_TRUE(first.trimVideo("rec.ts", 2, 2.5f, "short"));
    ASSERT_TRUE(zdtest::waitFor([&] { return !firstErrors.isEmpty(); }, 30000));
    EXPECT_TRUE(firstErrors[0][0].toString().startsWith("The piece is shorter than the one-second minimum"));
    RecorderController::instance()->waitForFinished();

    // Started from here while its thread still holds the first cut's end.
    ASSERT_TRUE(next->trimVideo("rec.ts", 0, 3, "next"));
    later.start();
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            std::lock_guard<std::mutex> l(lock);
            return !nextFinished.isEmpty() || !nextErrors.isEmpty();
        },
        30000));
    later.quit();
    later.wait();
    EXPECT_EQ(s(nextErrors.join('\n')), "") << "the first cut's end taken for the next cut's";
    EXPECT_EQ(s(nextFinished.join('\n')), s(folder + "/next.ts"));
    EXPECT_NEAR(MediaInfo::durationOf(s(folder + "/next.ts")), 3.0, 0.6);
    next.reset();
}

TEST_F(TrimTest, StopTrimIsSilentAndARunningRecordRefusesACut)
{
    VideoEditor editor;
    QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
    QSignalSpy errors(&editor, &VideoEditor::trimVideoError);
    bool stopped = false;
    // Stopped from the progress report, as the dialog's cancel would be.
    QObject::connect(&editor, &VideoEditor::trimVideoProgressChanged, &editor, [&](float progress) {
        if (!stopped && progress > 0.05f) {
            stopped = true;
            editor.stopTrim();
        }
    });
    ASSERT_TRUE(editor.trimVideo("rec.ts", 0, 10, "stopped"));
    ASSERT_TRUE(zdtest::waitFor([&] { return stopped; }, 30000));
    RecorderController::instance()->waitForFinished();
    zdtest::waitFor([] { return false; }, 300);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(editor.getTrimProgress(), 0.0f);
    EXPECT_FALSE(QFile::exists(folder + "/stopped.ts"));

    // The player's stream recording runs: no cut, and its end is not the editor's.
    RecorderController::instance()->startRecord(path("stream.ts"));
    EXPECT_FALSE(editor.trimVideo("rec.ts", 0, 10, "busy"));
    RecorderController::instance()->stopRecord(true);
    zdtest::waitFor([] { return false; }, 200);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(TrimTest, AnotherOpenDecoderNeitherLeaksIntoTheCutNorStops)
{
    // The player's input: a different picture size, decoding all along.
    const QString other = path("other.ts");
    ASSERT_EQ(zdtest::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=256x128:rate=30", "-t", "20", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-g", "15", "-bf", "0", other}),
              0);
    RecorderController::instance(); // the decoders' recorder hook in place, as in the program
    ThreadedVideoDecoder player(other, 0, 0);
    ASSERT_TRUE(zdtest::media::waitOpened(player));
    std::atomic<int> frames{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        zdtest::media::takeAll(
            player.videoStreamAt(0),
            [&](AVFrame *) {
                ++frames;
                QThread::msleep(5);
                return !done;
            },
            60000);
    });
    VideoEditor editor;
    QSignalSpy finished(&editor, &VideoEditor::trimVideoFinished);
    const int before = frames;
    ASSERT_TRUE(editor.trimVideo("rec.mp4", 0, 10, "clean"));
    ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty(); }, 30000));
    const int during = frames - before;
    done = true;
    consumer.join();
    EXPECT_GT(during, 0) << "the other decoder kept decoding";
    const QString out = folder + "/clean.mp4";
    EXPECT_EQ(decodeErrors(out), QString());
    QByteArray sizes;
    zdtest::runTool(
        "ffprobe",
        {"-v", "error", "-select_streams", "v", "-show_entries", "stream=width,height", "-of", "csv=p=0", out}, &sizes);
    EXPECT_EQ(sizes.trimmed(), QByteArray("320,160"));
    EXPECT_NEAR(MediaInfo::durationOf(s(out)), 10.0, 0.6);
}

TEST_F(TrimTest, ADecoderGivingItsPacketsAwayReadsNoFurtherAheadThanItsReceiver)
{
    DecoderOptions options;
    options.divertPackets = true;
    ThreadedVideoDecoder decoder(folder + "/rec.ts", 0, 0, options);
    std::mutex lock;
    std::vector<std::shared_ptr<AVPacket>> held;
    bool ended = false;
    // A receiver that keeps every packet it gets, as a busy GUI thread's queue would.
    const zdtest::ThreadSlot receiver(&decoder, &ThreadedVideoDecoder::packetReceived,
                                      [&](const void *, std::shared_ptr<AVPacket> &p) {
                                          std::lock_guard<std::mutex> l(lock);
                                          held.push_back(p);
                                          ended = ended || p->size < 0;
                                      });
    const auto count = [&] {
        std::lock_guard<std::mutex> l(lock);
        return held.size();
    };
    ASSERT_TRUE(zdtest::waitFor([&] { return count() >= size_t(ThreadedVideoDecoder::kMaxPacketsGivenAway); }, 10000));
    zdtest::waitFor([] { return false; }, 300);
    EXPECT_EQ(count(), size_t(ThreadedVideoDecoder::kMaxPacketsGivenAway)) << "reading waits for the receiver";
    {
        std::lock_guard<std::mutex> l(lock);
        held.clear(); // the receiver catches up: reading goes on to the end
    }
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            std::lock_guard<std::mutex> l(lock);
            if (held.size() > 100)
                held.clear();
            return ended;
        },
        10000));
    decoder.stop();
}

// The trimmer's and the recorder's meta-objects hold their fixed methods at
// their fixed indices (signals, then slots, then invokables, as written);
// whatever either tells beyond them comes after, or from an object beside.
TEST(TrimMetaObjects, FixedMethodsKeepTheirIndices)
{
    const auto expectIndices = [](const QMetaObject *mo, const QStringList &table) {
        for (int i = 0; i < table.size(); ++i)
            EXPECT_EQ(mo->indexOfMethod(table[i].toLatin1().constData()) - mo->methodOffset(), i)
                << mo->className() << "::" << s(table[i]);
    };
    expectIndices(&RecorderController::staticMetaObject,
                  {"recordingStatusEvent(const void*,ZuduziZAD360_RecorderState&)", "recordingDurationChanged(float)",
                   "onRecordingDurationEventChanged(float)",
                   "onInternalRecorderStateChanged(ZuduziZAD360_RecorderState)"});
    expectIndices(&VideoEditor::staticMetaObject,
                  {"trimVideoFinished(QString)", "trimVideoProgressChanged(float)", "trimVideoError(QString)",
                   "onRecordingDurationChanged(float)", "onRecorderStatus(const void*,ZuduziZAD360_RecorderState&)",
                   "onPacketInfo(const void*,std::shared_ptr<AVPacket>&)", "getTrimedFilename()", "getTrimProgress()",
                   "stopTrim()", "trimVideo(QString,float,float,QString)", "checkFile(QString)"});
}
