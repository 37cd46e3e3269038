// The sectors view of a four-sensor rig at 1200x700 against the two-lens
// view of the same size, both played by the player item through the same
// harness: fresh processes (one per run, alternating), each counting the
// frame sets it showed itself and timing its own CPU over the measured
// window. The rig plays four 960x960 fisheye streams, the two-lens view the
// 1920x960 dual-fisheye clip. A third kind of run plays the rig with the
// seam balancer switched off by its profile, which gives the balancer's
// share; the balancer's own cost per frame set is then timed in-process on
// decoded frame sets of the rig. A fourth kind plays the rig on the
// detection profile: the view plays while the detector's worker searches
// the four sensors' poses, and the run lasts until the aligned profile is
// applied, which gives the search's length and the view's rate meanwhile.
//
//   taskset -c 0,1 bash scripts/with-test-env.sh build/bench/bench_sectors [seconds] [rounds]
#include "core/Config.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "render/SphereVertexBuffer.h"
#include "stitching/SeamColorBalancer.h"
#include "stitching/SectorsMapper.h"
#include "stitching/VertexCorrection.h"

#include "bench/support/BenchGl.h"
#include "bench/support/BenchPlayerItem.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/PlayerChild.h"
#include "testing/media/DualFisheyeSource.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Runs as both parent and child. The parent renders the clips, then starts its own executable
// again for each kind of run and reads back one line of figures, so that every playback begins in
// a fresh process. The child plays one configuration and prints counters taken as differences over
// its measured window. After the rounds the parent compares runs of the same round, then times the
// balancer on decoded frames and relates that cost to the rig's CPU figures. Any failed check ends
// the benchmark instead of entering the results.
const QString kDual = QStringLiteral(ZD_TEST_MEDIA_DIR "/dfisheye.mp4");
const QString kTruth = QStringLiteral(ZD_TEST_MEDIA_DIR "/equirect.jpg");
constexpr int kSensorSide = 960;
// Bounds both kinds of window: a timed run may last at most 45 s, and the pose search is given 46
// s.
constexpr int kClipSeconds = 48;

// Builds a one-source configuration whose profile holds four sensors with identical geometry. The
// path is escaped because it becomes XML text, where a bare ampersand or angle bracket would break
// the document.
QByteArray rigConfig(const QString &clip, bool balancing)
{
    QByteArray doc = "<config><sources><source name=\"rig\" uid=\"5\" profile=\"rig\"><url>"
        + clip.toHtmlEscaped().toUtf8()
        + "</url></source></sources><profiles><profile name=\"rig\">"
          "<camera type=\"pano_reactor\" phi=\"0\" theta=\"90\"/>";
    // The switch for the balancer sits in the first sensor's colour alone: s1=0 and s2=0.5 turn it
    // off, while the other three sensors read the same in both variants.
    for (int k = 0; k < 4; ++k)
        doc += QByteArray("<cyl_sensor><geometry cx=\"0.5\" cy=\"0.5\" rad_x=\"0.75\" rad_y=\"0.75\" phi=\"0\" "
                          "shift_phi=\"0\" shift_theta=\"0\"/><color r=\"1\" g=\"1\" b=\"1\" ")
            + (k == 0 && !balancing ? "s1=\"0\" s2=\"0.5\"" : "s1=\"1\" s2=\"0\"") + "/></cyl_sensor>";
    return doc + "</profile></profiles></config>";
}

// The rig on the built-in detection profile, as a rig without a profile of
// its own is first played.
QByteArray detectionConfig(const QString &clip)
{
    return "<config><sources><source name=\"rig\" uid=\"5\" profile=\"_a\"><url>" + clip.toHtmlEscaped().toUtf8()
        + "</url></source></sources></config>";
}

// Plays until the detector's profile is applied (or the clip ends):
// the window of the pose search.
zd::bench::PlayWindow measureAligning(GLDrawer *drawer, Source *source, int boundMs, bool *aligned)
{
    QElapsedTimer clock;
    // The drawer's counters already include frames shown before the window, so their starting
    // values are kept and subtracted at the end. The same holds for the CPU time.
    const qint64 shown0 = drawer->framesShown(), dropped0 = drawer->framesDropped();
    const double cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
    clock.start();
    *aligned = false;
    // The source starts on profile "_a", and a name beginning with "_aR" marks the aligned one.
    // The check comes every 20 ms, so the measured length can overshoot by about that much. If the
    // bound runs out first, the flag stays false and the parent rejects the run.
    while (clock.elapsed() < boundMs && !*aligned) {
        zd::bench::runFor(20);
        *aligned = source->currentProfile()->name.startsWith("_aR");
    }
    zd::bench::PlayWindow w;
    w.wall = clock.elapsed() / 1000.0;
    w.cpu = zd::bench::cpuSeconds(RUSAGE_SELF) - cpu0;
    w.shown = drawer->framesShown() - shown0;
    w.dropped = drawer->framesDropped() - dropped0;
    return w;
}

// One measured run in this process: `kind` is "dual", "rig", "rig-off" or
// "rig-align".
int runPlayer(int argc, char **argv, const std::string &kind, const QString &clip, int seconds)
{
    const bool aligning = kind == "rig-align";
    const QByteArray doc = kind == "dual" ? zdtest::dualFisheyeConfig(clip)
        : aligning                        ? detectionConfig(clip)
                                          : rigConfig(clip, kind == "rig");
    zd::bench::PlayerChild child(argc, argv, doc, "player");
    GLItem *item = child.item;
    // Counts stream ends over the whole run. The parent refuses a run with any, since a clip that
    // ran out would distort the rate.
    int ends = 0;
    QObject::connect(item, &GLItem::streamEOF, item, [&] { ++ends; });
    QTimer page;
    GLDrawer *drawer = zd::bench::startPlaying(item, child.source.get(), page);
    if (!zd::bench::waitUntilPlaying(drawer, kind.c_str())) {
        zd::bench::endPlaying(item, page);
        return 1;
    }
    // Confirms that the configuration led to the intended view before anything is measured;
    // otherwise the figures would describe another renderer. The aligning run is exempt from this
    // check.
    if (!aligning && drawer->viewType() != (kind == "dual" ? VIEW_PANO : VIEW_REACTOR)) {
        fprintf(stderr, "%s: view type %d\n", kind.c_str(), drawer->viewType());
        zd::bench::endPlaying(item, page);
        return 1;
    }
    bool aligned = false;
    const zd::bench::PlayWindow w = aligning
        ? measureAligning(drawer, child.source.get(), (kClipSeconds - 2) * 1000, &aligned)
        : zd::bench::measurePlaying(drawer, seconds);
    zd::bench::endPlaying(item, page);
    // The parent looks these fields up by name and finds the line by its leading "shown=", so that
    // field has to stay first.
    printf("shown=%lld dropped=%lld wall=%.3f cpu=%.3f ends=%d aligned=%d\n", static_cast<long long>(w.shown),
           static_cast<long long>(w.dropped), w.wall, w.cpu, ends, int(aligned));
    fflush(stdout);
    return 0;
}

// The rig clip: four fisheye views of the ground truth, one stream each.
void makeRig(const std::string &out)
{
    std::string graph = "[0:v]split=4[i0][i1][i2][i3]";
    // The yaws come out as 0, 90, 180 and -90. The last is not written as 270 because v360 takes
    // yaw from -180 to 180. Views of 120 degrees at 90-degree steps overlap by 30 degrees at each
    // seam.
    for (int k = 0; k < 4; ++k)
        graph += ";[i" + std::to_string(k) + "]v360=input=e:output=fisheye:h_fov=120:v_fov=120:yaw="
            + std::to_string(k == 3 ? -90 : 90 * k) + ":w=" + std::to_string(kSensorSide)
            + ":h=" + std::to_string(kSensorSide) + ",format=yuv420p[o" + std::to_string(k) + "]";
    // The still picture is looped at 30 frames per second, so 48 s give 1440 frames in each
    // stream.
    std::vector<std::string> args{
        "ffmpeg",     "-hide_banner", "-nostdin", "-loglevel",          "error",           "-loop", "1",
        "-framerate", "30",           "-i",       kTruth.toStdString(), "-filter_complex", graph};
    // One map per filter output makes four separate video streams in the file, which the decoding
    // below relies on.
    for (int k = 0; k < 4; ++k)
        args.insert(args.end(), {"-map", "[o" + std::to_string(k) + "]"});
    args.insert(args.end(),
                {"-t", std::to_string(kClipSeconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-y", out});
    const zd::bench::ProcessFigures made = zd::bench::runProcess(args);
    if (!made.succeeded())
        zd::bench::fail("ffmpeg could not make the rig clip: %s", made.err.c_str());
}

// Decodes the first `count` frame sets of the rig clip (all four streams).
std::vector<std::vector<zd::bench::FramePtr>> decodeRig(const std::string &clip, int count)
{
    std::vector<std::vector<zd::bench::FramePtr>> sets;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, clip.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0)
        zd::bench::fail("cannot open %s", clip.c_str());
    std::vector<AVCodecContext *> decoders(fmt->nb_streams, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id);
        decoders[i] = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoders[i], fmt->streams[i]->codecpar);
        if (avcodec_open2(decoders[i], codec, nullptr) < 0)
            zd::bench::fail("cannot open decoder %u", i);
    }
    std::vector<std::vector<zd::bench::FramePtr>> perStream(fmt->nb_streams);
    AVPacket *pkt = av_packet_alloc();
    // Takes out whatever the decoder has ready, until it asks for more input or reports an error.
    // Frames beyond the wanted count are still received, then dropped, because a decoder with
    // undelivered frames may refuse further packets.
    auto drain = [&](unsigned s) {
        for (;;) {
            zd::bench::FramePtr f(av_frame_alloc());
            if (avcodec_receive_frame(decoders[s], f.get()) < 0)
                break;
            if (int(perStream[s].size()) < count)
                perStream[s].push_back(std::move(f));
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        const unsigned s = unsigned(pkt->stream_index);
        if (s < decoders.size() && avcodec_send_packet(decoders[s], pkt) >= 0)
            drain(s);
        av_packet_unref(pkt);
        // Reading goes on until the slowest stream has enough frames, since packets of the four
        // streams are interleaved and decoders may hold back frames by different amounts.
        bool full = true;
        for (auto &l : perStream)
            full = full && int(l.size()) >= count;
        if (full)
            break;
    }
    av_packet_free(&pkt);
    for (AVCodecContext *c : decoders)
        avcodec_free_context(&c);
    avformat_close_input(&fmt);
    if (perStream.size() != 4)
        zd::bench::fail("the rig clip has %zu streams", perStream.size());
    // Regroups the per-stream lists by position: set i holds frame i of each stream. Frames are
    // moved, so the sets become their owners, and a stream that is too short stops the benchmark.
    for (int i = 0; i < count; ++i) {
        std::vector<zd::bench::FramePtr> set;
        for (auto &l : perStream) {
            if (i >= int(l.size()))
                zd::bench::fail("only %zu frames decoded of %d", l.size(), count);
            set.push_back(std::move(l[size_t(i)]));
        }
        sets.push_back(std::move(set));
    }
    return sets;
}

// The balancer and the vertex correction per frame set, as the sectors
// strategy runs them on its render thread, timed in-process.
// Answers the median microseconds of one frame set's balancing and vertex
// correction with the grid the benchmark's rig profile uses (5x25).
double timeBalancer(const std::string &clip)
{
    // 60 sets over 5 rounds give 300 timings for each grid. The first balancing is kept apart,
    // which leaves 299 for its median and 300 for the correction's.
    constexpr int kSets = 60, kRounds = 5;
    auto sets = decodeRig(clip, kSets);
    Config::instance()->loadFromString(rigConfig(QString::fromStdString(clip), true).constData());
    SourcePtr source = Config::instance()->sourceAt(0);
    // Owns the meshes; the list beside it holds plain pointers to them for the mapper, so this
    // vector has to outlive each mapper made below.
    std::vector<std::unique_ptr<SphereSectorVertexBuffer>> meshes;
    QVector<SharedVertexBuffer *> list;
    for (int i = 0; i < 4; ++i) {
        meshes.emplace_back(new SphereSectorVertexBuffer(0, 0, 15));
        meshes.back()->configureSector(i, 4);
        meshes.back()->build(nullptr);
        list.append(meshes.back().get());
    }
    double coarseUs = 0;
    // The fine grid has seven times the rows and columns of the coarse one, 6125 cells against
    // 125, and shows how the cost grows. Mapper, balancer and correction are made anew for each
    // grid, so the first call pays for its projections both times.
    for (const bool fine : {false, true}) {
        SectorsMapper mapper;
        mapper.init(*source->currentProfile(), &list, fine ? 35 : 5, fine ? 175 : 25, 0.0f, 3.14159265f);
        SeamColorBalancer balancer(source.get());
        balancer.mapper = &mapper;
        VertexCorrection correction(source.get(), list.first());
        std::vector<double> balanceUs, correctUs;
        double first = 0;
        for (int r = 0; r < kRounds; ++r) {
            QElapsedTimer t;
            for (auto &set : sets) {
                QVector<AVFrame *> frames;
                for (auto &f : set)
                    frames.append(f.get());
                t.start();
                balancer.processFrames(frames);
                const double b = t.nsecsElapsed() / 1000.0;
                // Zero means that no call has been timed yet. The first call also computes the
                // projections, and mixing it in would raise the upper percentile of the steady
                // cost.
                if (first == 0)
                    first = b;
                else
                    balanceUs.push_back(b);
                // Timed after the balancing because the correction reads the state that the
                // balancer has just updated. One sample covers all four meshes.
                t.start();
                for (int s = 0; s < 4; ++s)
                    correction.correctSector(meshes[size_t(s)]->vertexData(), &balancer.state, s,
                                             meshes[size_t(s)]->vertexCount());
                correctUs.push_back(t.nsecsElapsed() / 1000.0);
            }
        }
        // Guards against timing a balancer that did no work: without a gain table of the expected
        // height the figures would mean nothing.
        if (balancer.state.gainTable.rows != 17)
            zd::bench::fail("the balancer produced no gain table");
        std::sort(balanceUs.begin(), balanceUs.end());
        std::sort(correctUs.begin(), correctUs.end());
        printf("balancer, %s grid, per frame set of 4x%d: first %.0f us (projections), then median %.0f us, "
               "p95 %.0f us; vertex correction of the 4 meshes: median %.0f us, p95 %.0f us\n",
               fine ? "35x175" : "5x25", kSensorSide, first, balanceUs[balanceUs.size() / 2],
               balanceUs[balanceUs.size() * 95 / 100], correctUs[correctUs.size() / 2],
               correctUs[correctUs.size() * 95 / 100]);
        // The fine grid is printed but does not enter the result. The sum of two medians stands
        // for one frame set.
        if (!fine)
            coarseUs = balanceUs[balanceUs.size() / 2] + correctUs[correctUs.size() / 2];
    }
    return coarseUs;
}

// Each vector gets one entry per round, in round order, so the same index in two kinds refers to
// runs of the same round.
struct Figures {
    std::vector<double> cpuMs;
    std::vector<double> rate;
    std::vector<double> wall;
};

// Gives the smallest and largest value as text. The vector must not be empty, because both
// iterators are dereferenced; at least one round is always run. The format has to take exactly one
// double.
std::string range(const std::vector<double> &v, const char *format)
{
    char a[64], b[64];
    snprintf(a, sizeof(a), format, *std::min_element(v.begin(), v.end()));
    snprintf(b, sizeof(b), format, *std::max_element(v.begin(), v.end()));
    return std::string(a) + " .. " + b;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the arguments are read as numbers, since a child gets the marker, kind,
    // clip and seconds in their place.
    if (argc > 4 && std::strcmp(argv[1], "--player-child") == 0)
        return runPlayer(argc, argv, argv[2], QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]));

    // Text that is not a number reads as 0 and is raised to the minimum, 2 seconds here and 1
    // round below.
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    // Leaves 3 s of the clip for what plays outside the measured window.
    if (seconds + 3 > kClipSeconds)
        zd::bench::fail("at most %d seconds", kClipSeconds - 3);
    QTemporaryDir dir;
    const std::string rig = dir.filePath("rig.mp4").toStdString();
    makeRig(rig);
    // The dual clip lasts 3 s: joined into one as long as the rig's.
    const QString list = dir.filePath("list.txt"), dual = dir.filePath("dual.mp4");
    {
        // The inner scope closes the file, so its contents are written out before ffmpeg reads it.
        QFile f(list);
        if (!f.open(QIODevice::WriteOnly))
            zd::bench::fail("cannot write %s", qPrintable(list));
        // Rounds up to whole copies: (48 + 2) / 3 gives 16 copies of 3 s, which is 48 s.
        for (int i = 0; i < (kClipSeconds + 2) / 3; ++i)
            f.write("file '" + kDual.toUtf8() + "'\n");
    }
    if (!zd::bench::runProcess({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe",
                                "0", "-i", list.toStdString(), "-c", "copy", dual.toStdString()})
             .succeeded())
        zd::bench::fail("ffmpeg could not join the dual clip");

    char self[4096] = {};
    // readlink does not terminate the string, so the last byte of the zeroed buffer is left
    // untouched.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        zd::bench::fail("cannot find this program");
    // The summary picks results by position in this list, so a changed order would put figures
    // under the wrong labels.
    const std::vector<std::string> kinds{"dual", "rig", "rig-off", "rig-align"};
    std::vector<Figures> figures(kinds.size());
    for (int r = 0; r < rounds; ++r) {
        // Running every kind once per round spreads slow drifts of the machine, such as heating,
        // over all of them.
        for (size_t k = 0; k < kinds.size(); ++k) {
            const std::string clip = kinds[k] == "dual" ? dual.toStdString() : rig;
            const zd::bench::ProcessFigures child =
                zd::bench::runProcess({self, "--player-child", kinds[k], clip, std::to_string(seconds)});
            if (!child.succeeded())
                zd::bench::fail("%s child failed (exit %d):\n%s", kinds[k].c_str(), child.exitCode, child.err.c_str());
            // The detector prints its own lines on the same output: the
            // report is the line that starts with its first field.
            const size_t at = child.out.rfind("shown=");
            const std::string line =
                at == std::string::npos ? child.out : child.out.substr(at, child.out.find('\n', at) - at);
            const double shown = zd::bench::reportField(line, "shown"), wall = zd::bench::reportField(line, "wall"),
                         cpu = zd::bench::reportField(line, "cpu");
            if (zd::bench::reportField(line, "ends") > 0)
                zd::bench::fail("%s reached the end of its clip during the run", kinds[k].c_str());
            if (kinds[k] == "rig-align" && zd::bench::reportField(line, "aligned") != 1)
                zd::bench::fail("the pose search did not end within %.1f s of the clip", wall);
            // Also keeps the divisions below away from a zero count.
            if (shown < 30)
                zd::bench::fail("%s stalled: %.0f sets in %.1f s", kinds[k].c_str(), shown, wall);
            // CPU seconds become milliseconds per shown set: 4 s over 200 sets is 20 ms.
            figures[k].cpuMs.push_back(1000.0 * cpu / shown);
            figures[k].rate.push_back(shown / wall);
            figures[k].wall.push_back(wall);
            printf("round %d %-7s shown sets/s %.1f skipped %.0f CPU per shown set %.1f ms\n", r + 1, kinds[k].c_str(),
                   shown / wall, zd::bench::reportField(line, "dropped"), 1000.0 * cpu / shown);
            fflush(stdout);
        }
    }
    printf("1200x700 view, %d s measured per run, %d alternating rounds\n", seconds, rounds);
    printf("  two-lens 1920x960:        CPU per shown set %s ms, %s sets/s\n", range(figures[0].cpuMs, "%.1f").c_str(),
           range(figures[0].rate, "%.1f").c_str());
    printf("  sectors 4x%dx%d:        CPU per shown set %s ms, %s sets/s\n", kSensorSide, kSensorSide,
           range(figures[1].cpuMs, "%.1f").c_str(), range(figures[1].rate, "%.1f").c_str());
    printf("  sectors, balancer off:    CPU per shown set %s ms, %s sets/s\n", range(figures[2].cpuMs, "%.1f").c_str(),
           range(figures[2].rate, "%.1f").c_str());
    printf("  rig on the detection profile while the pose search runs: %s sets/s; the search, from a second after "
           "the first shown set to the aligned profile applied: %s s\n",
           range(figures[3].rate, "%.1f").c_str(), range(figures[3].wall, "%.1f").c_str());
    std::vector<double> ratio, difference;
    for (int r = 0; r < rounds; ++r) {
        // Compared within a round, so that a condition affecting the whole round weighs on both
        // sides. The ratio is rig to two-lens; the difference is rig with the balancer minus rig
        // without it.
        ratio.push_back(figures[1].cpuMs[size_t(r)] / figures[0].cpuMs[size_t(r)]);
        difference.push_back(figures[1].cpuMs[size_t(r)] - figures[2].cpuMs[size_t(r)]);
    }
    printf("  sectors / two-lens CPU per shown set: %s\n", range(ratio, "%.2f").c_str());
    printf("  balancer on minus off, CPU per shown set: %s ms (whole-view noise included)\n",
           range(difference, "%.1f").c_str());
    const double balancerMs = timeBalancer(rig) / 1000.0;
    std::vector<double> share;
    // The one in-process figure is set against each rig run: 0.5 ms of a 25 ms set would be 2 %.
    for (const double ms : figures[1].cpuMs)
        share.push_back(100.0 * balancerMs / ms);
    printf("balancer and vertex correction: %.3f ms per frame set, %s %% of the sectors view's CPU per shown set\n",
           balancerMs, range(share, "%.2f").c_str());
    return 0;
}
