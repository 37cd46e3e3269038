// The media pipeline's encoding side against its peers on the same input.
//
//   encode  The video encoder (libx264 through the program's settings: GOP 20,
//           no B-frames, 8 slice threads, Main, "faster", 20 fps, the height's
//           bitrate) against ffmpeg's libx264 with the same settings. Both read
//           the same raw YUV file in a fresh process of their own, started and
//           timed the same way; each side's output packets are counted.
//   nv21    convertBgraToNv21 against sws_scale BGRA->NV21 at 4096x2048, both
//           in this process, single thread, after the same warm-up.
//   live    Sustained live output to a loopback RTMP peer (nginx with its RTMP
//           module) at 20 fps for a fixed time: frames delivered per second and
//           the writer's queue length.
//
// Usage: bench_media_encoder [encode|nv21|live|all] [--runs N] [--frames N]

#include "media/encoder/BgraToNv21.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/VideoEncoder.h"
#include "media/frames/FrameUtils.h"

#include "bench/support/BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

using zd::bench::fail;

// Stands for standard output until main points it at a duplicate of that stream and sends
// descriptor 1 to /dev/null. Figures have to be printed through it, since a plain printf would
// vanish from then on.
FILE *g_out = stdout;

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value, not
// a mean: {1, 2, 3, 4} yields v[2] = 3. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Stops one short of the last argument, so an option without a value after it counts as absent and
// gives the fallback. The first match wins.
std::string arg(int argc, char **argv, const char *name, const char *fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (!strcmp(argv[i], name))
            return argv[i + 1];
    return fallback;
}

int countPackets(const std::string &file)
{
    // Has ffprobe read through the video stream and count packets without decoding them. A failed
    // probe gives -1, which no frame count equals, so the callers' single comparison catches that
    // case too.
    const auto p = zd::bench::runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-count_packets",
                                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file});
    return p.succeeded() ? std::atoi(p.out.c_str()) : -1;
}

// ---------------------------------------------------------------- encode

// Child mode: encodes `frames` frames of the raw file through the program's encoder.
int encodeFile(const std::string &raw, int width, int height, int frames, const std::string &out)
{
    EditorSettings *s = EditorSettings::instance();
    s->setConvertingType(EditorSettings::LIBX264_CODEC);
    VideoEncoder *encoder = VideoEncoder::instance();
    encoder->streaming = false;
    // One tick is one frame at 20 fps, which is why the plain frame number serves as pts in the
    // loop below.
    encoder->setInputTimeBase({1, 20});
    encoder->startEncode(QString::fromStdString(out), true);
    encoder->initialize(width, height);
    // The one check on the start, made after both startEncode and initialize. The return values
    // become the child's exit code, which benchEncode prints: 2 for an encoder that is not active,
    // 3 for an input that cannot be opened, 4 for one that ends early.
    if (!encoder->isActive())
        return 2;
    FILE *in = fopen(raw.c_str(), "rb");
    if (!in)
        return 3;
    setvbuf(in, nullptr, _IOFBF, 1 << 20); // large reads, as the peer's demuxer does
    AVFrame *f = allocVideoFrame(width, height, AV_PIX_FMT_YUV420P);
    int done = 0;
    for (; done < frames; ++done) {
        // The raw file has its rows packed, while a frame's linesize may be wider than the
        // picture, so each row is read to its own start. At 4096x2048 that is 2048 rows of 4096
        // bytes, then 1024 rows of 2048 bytes for each chroma plane.
        bool ok = true;
        for (int r = 0; r < height && ok; ++r)
            ok = fread(f->data[0] + size_t(r) * f->linesize[0], 1, size_t(width), in) == size_t(width);
        for (int plane = 1; plane < 3 && ok; ++plane)
            for (int r = 0; r < height / 2 && ok; ++r)
                ok = fread(f->data[plane] + size_t(r) * f->linesize[plane], 1, size_t(width / 2), in)
                    == size_t(width / 2);
        // A short read leaves done below frames. The encoder is still finalized, and the function
        // then returns 4.
        if (!ok)
            break;
        f->pts = done;
        encoder->putFrame(f);
    }
    av_frame_free(&f);
    fclose(in);
    // Runs inside the child, so the time needed to finish the output is part of the wall time that
    // benchEncode compares.
    encoder->finalize(true);
    return done == frames ? 0 : 4;
}

// Starts this same program again through `self` for each of our runs, so that neither side gains
// from an already warm process. A framesOverride of 0 keeps each case's own frame count.
void benchEncode(const char *self, int runs, int framesOverride)
{
    struct Case {
        int width, height, frames;
        const char *bitrate;
    } cases[] = {{2048, 1024, 100, "8M"}, {4096, 2048, 40, "15M"}};
    // Holds the raw inputs of both sizes until the function returns. With the default counts they
    // take about 315 MB (2048 * 1024 * 1.5 * 100) and 503 MB (4096 * 2048 * 1.5 * 40).
    QTemporaryDir dir;
    for (Case &c : cases) {
        if (framesOverride > 0)
            c.frames = framesOverride;
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string raw = dir.filePath(QString::fromStdString("in_" + size + ".yuv")).toStdString();
        // The input is made once per size and outside the timed runs, so generating the pattern
        // costs neither side anything.
        auto gen = zd::bench::runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=s=" + size + ":r=20", "-frames:v", std::to_string(c.frames),
                                          "-pix_fmt", "yuv420p", "-f", "rawvideo", raw});
        if (!gen.succeeded())
            fail("could not make the raw input: %s", gen.err.c_str());
        const std::string ours = dir.filePath("ours.mp4").toStdString();
        const std::string theirs = dir.filePath("theirs.mp4").toStdString();
        std::vector<double> oursWall, theirsWall, oursCpu, theirsCpu;
        for (int run = 0; run < runs; ++run) {
            // With the program name these make exactly the seven arguments that main asks for
            // before it enters child mode. Their order has to match the call to encodeFile there.
            auto a = zd::bench::runProcess({self, "--encode-file", raw, std::to_string(c.width),
                                            std::to_string(c.height), std::to_string(c.frames), ours});
            if (!a.succeeded())
                fail("our encoder failed (%d): %s", a.exitCode, a.err.substr(0, 400).c_str());
            // Checked after every run, because an encoder that lost frames would otherwise look
            // faster than it is.
            const int ourCount = countPackets(ours);
            if (ourCount != c.frames)
                fail("our encoder wrote %d of %d frames", ourCount, c.frames);
            // The height rule gives 8 Mbit/s at 1024 lines and 15 at 2048: the peer gets the same.
            auto b = zd::bench::runProcess(
                {"ffmpeg",  "-v",      "error",    "-y", "-f",           "rawvideo", "-pix_fmt",   "yuv420p",
                 "-s",      size,      "-r",       "20", "-i",           raw,        "-c:v",       "libx264",
                 "-preset", "faster",  "-g",       "20", "-bf",          "0",        "-profile:v", "main",
                 "-b:v",    c.bitrate, "-threads", "8",  "-thread_type", "slice",    theirs});
            if (!b.succeeded())
                fail("ffmpeg failed: %s", b.err.c_str());
            const int theirCount = countPackets(theirs);
            if (theirCount != c.frames)
                fail("ffmpeg wrote %d of %d frames", theirCount, c.frames);
            oursWall.push_back(a.wallSeconds);
            theirsWall.push_back(b.wallSeconds);
            oursCpu.push_back(a.cpuSeconds);
            theirsCpu.push_back(b.cpuSeconds);
        }
        // The wall time spans the whole process, with its start, the reading and the writing: 100
        // frames in 2 s count as 50 fps. A ratio above 1 means that ours is faster.
        const double ourFps = c.frames / median(oursWall), theirFps = c.frames / median(theirsWall);
        fprintf(g_out,
                "encode %s %d frames, %s: ours %.1f fps (cpu %.2f s), ffmpeg %.1f fps (cpu %.2f s), ratio %.2f "
                "(median of %d)\n",
                size.c_str(), c.frames, c.bitrate, ourFps, median(oursCpu), theirFps, median(theirsCpu),
                ourFps / theirFps, runs);
        fflush(g_out);
    }
}

// ---------------------------------------------------------------- nv21

void benchNv21(int runs)
{
    // The result line spells this size out as text, so the two have to be changed together.
    const int w = 4096, h = 2048;
    std::vector<uint32_t> src(size_t(w) * h);
    // The fixed seed gives the same picture at every start, which keeps figures from separate runs
    // comparable.
    std::mt19937 rng(1);
    // Pixels 0, 7, 14 and so on are random, and the six after each step up from their left
    // neighbour. Index 0 takes the random branch, so no pixel before the first is needed.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (i % 7 == 0) ? rng() : src[i ? i - 1 : 0] + 0x010203u; // smooth with noise
    // NV21 has one Y byte per pixel and one V,U pair per 2x2 block, so the second plane is half
    // the size of the first: 4,194,304 against 8,388,608 bytes.
    std::vector<uint8_t> y(size_t(w) * h), vu(size_t(w) * h / 2);
    // Source and target have the same size, which leaves the pixel format as the thing to convert.
    SwsContext *sws =
        sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_NV21, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws)
        fail("no scaler context");
    const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(src.data())};
    const int inStride[1] = {w * 4};
    uint8_t *out[2] = {y.data(), vu.data()};
    // A chroma row has w / 2 pairs of two bytes, hence the same stride as a luma row.
    const int outStride[2] = {w, w};
    // Times each call by itself and returns the median in seconds. The first call is left out
    // because it pays for cold caches and untouched memory. The default of 3 runs gives 12 timed
    // calls, of which the seventh fastest is reported.
    auto timeIt = [&](const std::function<void()> &fn) {
        fn(); // warm-up
        std::vector<double> t;
        for (int i = 0; i < runs * 4; ++i) {
            const auto start = std::chrono::steady_clock::now();
            fn();
            t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return median(t);
    };
    const double ours = timeIt([&] {
        if (!convertBgraToNv21(src.data(), y.data(), vu.data(), nullptr, w, h, w * 4, w, w))
            fail("conversion refused");
    });
    const double theirs = timeIt([&] {
        // sws_scale returns the number of output rows it wrote, so anything but h means an
        // incomplete picture.
        if (sws_scale(sws, in, inStride, 0, h, out, outStride) != h)
            fail("sws_scale did not convert the whole picture");
    });
    sws_freeContext(sws);
    const double mpix = double(w) * h / 1e6;
    // Seconds are divided the other way round than frame rates, so here too a ratio above 1 means
    // that ours is faster. At 4 ms a picture of 8.39 Mpix gives about 2097 Mpix/s.
    fprintf(g_out, "nv21 4096x2048: ours %.1f Mpix/s (%.2f ms), sws_scale %.1f Mpix/s (%.2f ms), ratio %.2f\n",
            mpix / ours, ours * 1e3, mpix / theirs, theirs * 1e3, theirs / ours);
    fflush(g_out);
}

// ---------------------------------------------------------------- live

void benchLive(int seconds)
{
    // Declared before the nginx process object and so destroyed after it: the configuration, pid
    // file and log outlive the server that uses them.
    QTemporaryDir dir;
    const QString d = dir.path();
    int port = 0;
    {
        QTcpSocket probe; // a port nothing listens on
        // The process id spreads the starting point over 20000 to 39999, so benchmarks running
        // side by side tend to begin at different ports. A port counts as free once no connection
        // is made within 100 ms.
        for (port = 20000 + int(QCoreApplication::applicationPid() % 20000);; ++port) {
            probe.connectToHost("127.0.0.1", quint16(port));
            if (!probe.waitForConnected(100))
                break;
            // Returns the socket to its unconnected state, without which it could not try the next
            // port.
            probe.abort();
        }
    }
    QFile conf(d + "/nginx.conf");
    conf.open(QIODevice::WriteOnly);
    // With the daemon and the master process off, the server is the very process QProcess started,
    // so the kill at the end reaches it and leaves no worker behind.
    conf.write(QStringLiteral("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                              "daemon off;\nmaster_process off;\nworker_processes 1;\npid %1/nginx.pid;\n"
                              "error_log %1/error.log;\nevents { worker_connections 64; }\n"
                              "rtmp { server { listen 127.0.0.1:%2; application live { live on; } } }\n")
                   .arg(d)
                   .arg(port)
                   .toUtf8());
    conf.close();
    QProcess nginx;
    nginx.start("nginx", {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    if (!nginx.waitForStarted(5000))
        fail("nginx did not start");
    // A started process need not be listening yet, so readiness is found by connecting. A hundred
    // tries of up to 100 ms, with 50 ms between them, bound the wait to about 15 s.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        QTcpSocket s;
        s.connectToHost("127.0.0.1", quint16(port));
        up = s.waitForConnected(100);
        if (!up)
            QThread::msleep(50);
    }
    if (!up)
        fail("nginx does not listen");

    // The bitrate is a label for the result line and is not passed to the encoder.
    struct Case {
        int width, height;
        const char *bitrate;
    } cases[] = {{1920, 1080, "4 Mbit/s"}, {4096, 2048, "15 Mbit/s"}};
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    VideoEncoder *encoder = VideoEncoder::instance();
    for (const Case &c : cases) {
        encoder->streaming = true;
        // Ticks are milliseconds here, so successive pictures lie 50 apart, unlike in encodeFile,
        // where they lie 1 apart.
        encoder->setInputTimeBase({1, 1000});
        encoder->startEncode(QStringLiteral("rtmp://127.0.0.1:%1/live/bench").arg(port), true);
        encoder->initialize(c.width, c.height);
        if (!encoder->isActive())
            fail("live output did not start");
        AVFrame *f = allocVideoFrame(c.width, c.height, AV_PIX_FMT_YUV420P);
        const int frames = seconds * 20;
        int maxQueue = 0;
        long long queueSum = 0;
        QElapsedTimer clock;
        clock.start();
        std::mt19937 rng(3);
        for (int i = 0; i < frames; ++i) {
            // Moving noise bands: the encoder has real work at every bitrate.
            for (int r = 0; r < c.height; ++r)
                memset(f->data[0] + size_t(r) * f->linesize[0], int((r + i * 4) & 0xFF) ^ int(rng() & 0x1F),
                       size_t(c.width));
            // 128 is neutral chroma, so the picture is grey and its motion and noise are in the
            // luma plane alone.
            for (int p = 1; p < 3; ++p)
                memset(f->data[p], 128, size_t(f->linesize[p]) * c.height / 2);
            f->pts = i * 50;
            encoder->putFrame(f);
            // Sampled once per picture, right after it was handed over, so the mean and the
            // maximum describe these moments and not the peaks between them.
            const int q = encoder->writer().queuedPackets();
            maxQueue = std::max(maxQueue, q);
            queueSum += q;
            // Deadlines count from the start of the clock and not from the previous picture, so
            // one slow picture does not push back the rest: picture 0 is due to end at 50 ms,
            // picture 9 at 500 ms.
            const qint64 due = qint64(i + 1) * 50;
            if (clock.elapsed() < due)
                QThread::msleep(ulong(due - clock.elapsed()));
        }
        const double encodeSeconds = clock.elapsed() / 1000.0;
        // The stop sends what is left behind it: the time until all was
        // written is taken before.
        encoder->sendHeldPictures();
        encoder->writer().waitUntilDrained(10000);
        const double totalSeconds = clock.elapsed() / 1000.0;
        // Read before finalize, so that the count belongs to the same moment as totalSeconds.
        const long long written = encoder->writer().writtenPackets();
        encoder->finalize(true);
        av_frame_free(&f);
        if (encoder->writer().hasFailed())
            fail("the live output failed");
        // Also catches a drain that ran into its 10 s limit, whose result is not looked at above.
        // More packets than pictures are accepted.
        if (written < frames)
            fail("only %lld packets reached the peer for %d frames", written, frames);
        // The delivered rate includes the draining: 200 pictures that are all written after 10.5 s
        // give 19.0 fps, although they were fed at 20.
        fprintf(g_out,
                "live %dx%d (%s): %d frames in %.2f s fed, %.2f s until all was written: %.1f fps delivered; "
                "queue mean %.1f, max %d packets\n",
                c.width, c.height, c.bitrate, frames, encodeSeconds, totalSeconds, frames / totalSeconds,
                double(queueSum) / frames, maxQueue);
        fflush(g_out);
    }
    nginx.kill();
    nginx.waitForFinished(5000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qSetMessagePattern(QString());
    // Qt numbers QtInfoMsg after QtFatalMsg, so this comparison drops debug messages and lets
    // informational ones through along with the warnings.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type >= QtWarningMsg)
            fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
    });
    av_log_set_level(AV_LOG_ERROR);
    // The writer's diagnostics go to standard output: the figures get a
    // stream of their own and standard output goes nowhere.
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    const int devNull = open("/dev/null", O_WRONLY);
    if (!g_out || devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0)
        fail("cannot set up the output");
    // Has to come before the mode is chosen: "--encode-file" starts with a dash and would be taken
    // as "all", so each child would run the whole benchmark and start children of its own.
    if (argc >= 7 && !strcmp(argv[1], "--encode-file"))
        return encodeFile(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argv[6]);
    // A leading option leaves the mode at "all", so "--runs 5" alone runs everything. A word that
    // matches no mode runs nothing and still returns 0.
    const std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "all";
    const int runs = std::atoi(arg(argc, argv, "--runs", "3").c_str());
    const int frames = std::atoi(arg(argc, argv, "--frames", "0").c_str());
    if (mode == "nv21" || mode == "all")
        benchNv21(runs);
    if (mode == "encode" || mode == "all")
        benchEncode(argv[0], runs, frames);
    // --seconds is how long each live case is fed; the default of 10 makes 200 pictures per size.
    if (mode == "live" || mode == "all")
        benchLive(std::atoi(arg(argc, argv, "--seconds", "10").c_str()));
    return 0;
}
