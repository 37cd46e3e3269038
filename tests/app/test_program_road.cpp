// The program's first road, taken the way a user takes it and seen only
// from outside: scripts/run.sh starts its demo (the simulated cloud, the
// simulated camera with its live stream, and the real program pointed at
// them), on a private X server with a window manager. The test types and
// clicks with xdotool, looks at the window through ffmpeg's x11grab and
// reads the program's own log and the cloud's request log.
//
//   sign in (typed) -> camera list -> "Living room" -> live sphere -> MIC
//   (the camera takes no talk: a message) -> close -> LogOut -> the second account -> none of the first's cameras,
//   no firmware update mark -> its "Guest hall" -> live sphere (a simulated camera of its own) -> close
//   -> "Add Zelvo" (the USB search runs the adb tool) -> back, LogOut -> the demo account
//   -> the header's cloud button, and a camera's settings -> "Select Plan" (the cloud storage pages)
//   -> the live camera -> close the window over its page: every peer is gone, the user's home
//   holds no new file, and the terminal got no line a user could not act on.
//
// The program runs as a user starts it, without --verbose (the test sees
// it only through its window and the peers' logs); ZD_ROAD_VERBOSE=1 adds
// --verbose to follow a failing run, and then the terminal is not counted.
//
// With ZD_UPDATE_SCREENSHOTS=1 the grabs of the camera list and the player
// page are also written to docs/images/ (the README shows them).
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QtMath>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/X11Windows.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>
#include <queue>

namespace {

// ---- what the demo seeds (testing/demo) ----

constexpr const char *kDemoLogin = "demo@zelvo.test";
constexpr const char *kDemoPassword = "demo-password";
constexpr const char *kGuestLogin = "guest@zelvo.test";
constexpr const char *kGuestPassword = "guest-password";
// The dominant colours of the cameras' thumbnails: the demo user's two
// ("Living room", EVENT, served by the simulated camera, and "Front door",
// SECURITY) magenta, the guest's "Guest hall" green.
const QColor kDemoThumbnail(0xC0, 0x30, 0xC0);
const QColor kGuestThumbnail(0x30, 0xC0, 0x40);
// The mode label under a tile: "Home" (EVENT) in orange.
const QColor kHomeLabel(0xf4, 0x8e, 0x34);
// The sign-in form's "Log in" button (its look while the fields are empty).
const QColor kLogInButton(230, 158, 95);
// Link texts ("Select Plan" on the camera settings).
const QColor kLink(0x4a, 0x90, 0xe2);
// The tile menu's rows, a shade darker than the page.
const QColor kMenuRow(0xf0, 0xf0, 0xf0);

// The one line scripts/run.sh itself prints for the demo: how to sign in.
const QString kRunNotice = QStringLiteral("Demo: simulated cloud at ");

// ---- the window's layout (1200x700 by default) ----

// The player page places the player 110 px in from the sides and 15 px
// below the 56-px header and above the 66-px footer.
QRect playerArea(const QSize &window)
{
    return QRect(110, 56 + 15, window.width() - 220, window.height() - 56 - 66 - 30);
}
// The header's close button (player page) and profile button (lists), and
// the profile menu's "LogOut" row: 160 px wide, 8 px from the right, its
// 40-px rows from 2 px below its top at 50.
QPoint closeButton(const QSize &window)
{
    return QPoint(window.width() - 30, 28);
}
QPoint profileButton(const QSize &window)
{
    return QPoint(window.width() - 36, 28);
}
// The player's MIC button: 360 px in from the player's right end, 29 px up
// from its bottom.
QPoint micButton(const QSize &window)
{
    return QPoint(window.width() - 110 - 360, window.height() - 66 - 15 - 29);
}
QPoint logOutRow(const QSize &window)
{
    return QPoint(window.width() - 8 - 80, 50 + 2 + 40 + 20);
}
// The header's cloud button on the lists: 20 px left of the separator that
// stands 22 px left of the profile button.
QPoint cloudButton(const QSize &window)
{
    return QPoint(window.width() - 108, 28);
}

QString buildDir()
{
    return QStringLiteral(ZD_BINARY_DIR);
}
QString sourceDir()
{
    return QStringLiteral(ZD_SOURCE_DIR);
}

// ---- the program, as scripts/run.sh starts it ----

class DemoRun {
public:
    // `home`: the user's own home of the run, with the XDG folders a
    // desktop session sets under it.
    DemoRun(const QString &workDir, const QString &home)
        : m_workDir(workDir)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] {
            const QByteArray chunk = m_process.readAll();
            m_log += QString::fromLocal8Bit(chunk);
            std::cout << chunk.constData() << std::flush;
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZD_BUILD_DIR", buildDir());
        env.insert("ZD_DEMO_DIR", workDir);
        // The render loop Qt picks by itself (threaded), as a user's program
        // runs, whatever loop the test harness sets for its own windows;
        // ZD_ROAD_RENDER_LOOP takes the road on another one.
        env.remove("QSG_RENDER_LOOP");
        if (env.contains("ZD_ROAD_RENDER_LOOP"))
            env.insert("QSG_RENDER_LOOP", env.value("ZD_ROAD_RENDER_LOOP"));
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        // As from a terminal: the program's own logging rules apply.
        env.remove("QT_LOGGING_RULES");
        m_process.setProcessEnvironment(env);
    }
    ~DemoRun();

    bool start()
    {
        QStringList args{sourceDir() + "/scripts/run.sh", "--no-build"};
        if (verbose())
            args << "--"
                 << "--verbose";
        m_process.start(QStringLiteral("bash"), args);
        return m_process.waitForStarted(10000);
    }
    static bool verbose() { return qEnvironmentVariableIntValue("ZD_ROAD_VERBOSE") == 1; }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }
    QString workDir() const { return m_workDir; }

    QString log() const { return m_log; }
    // A value the demo recorded in its work folder while it runs.
    QString demoValue(const QString &name) const
    {
        QFile f(m_workDir + "/demo.env");
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith(name.toLatin1() + '='))
                return QString::fromUtf8(line.mid(name.size() + 1));
        return QString();
    }

private:
    QString m_workDir;
    QProcess m_process;
    QString m_log;
};

// ---- processes ----

struct ProcInfo {
    qint64 pid = 0;
    qint64 ppid = 0;
    qint64 group = 0;
    char state = '?';
    QString name;
};

QList<ProcInfo> allProcesses()
{
    QList<ProcInfo> out;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok)
            continue;
        QFile f("/proc/" + e + "/stat");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        // "pid (name) state ppid ...": the name may hold blanks and brackets.
        const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() < 3)
            continue;
        ProcInfo p;
        p.pid = pid;
        p.name = QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1));
        p.state = rest.at(0).isEmpty() ? '?' : rest.at(0).at(0);
        p.ppid = rest.at(1).toLongLong();
        p.group = rest.at(2).toLongLong();
        out.append(p);
    }
    return out;
}

// Every process below `root` (whatever session it moved to) or in one of
// `groups` (peers started in groups of their own, whose parent has gone),
// and what those start in turn.
QList<ProcInfo> processesOf(qint64 root, const QSet<qint64> &groups)
{
    const QList<ProcInfo> all = allProcesses();
    QList<ProcInfo> found;
    QSet<qint64> parents{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const ProcInfo &p : all) {
            if ((parents.contains(p.ppid) || groups.contains(p.group)) && !parents.contains(p.pid)) {
                parents.insert(p.pid);
                found.append(p);
                grew = true;
            }
        }
    }
    return found;
}

// The process groups of the demo's peers, from the work folder's record.
QSet<qint64> peerGroups(const QString &workDir)
{
    QSet<qint64> groups;
    QFile f(workDir + "/demo.env");
    if (!f.open(QIODevice::ReadOnly))
        return groups;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("ZD_DEMO_PGIDS="))
            for (const QByteArray &id : line.mid(14).split(' '))
                if (id.toLongLong() > 0)
                    groups.insert(id.toLongLong());
    return groups;
}

bool alive(qint64 pid)
{
    for (const ProcInfo &p : allProcesses())
        if (p.pid == pid)
            return p.state != 'Z' && p.state != 'X';
    return false;
}

DemoRun::~DemoRun()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // run.sh stops the program and its peers on TERM.
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (m_process.waitForFinished(20000))
        return;
    // A run.sh stuck on a program that ignores TERM: what it started lives
    // in sessions of its own and would outlive it.
    const QList<ProcInfo> left = processesOf(m_process.processId(), peerGroups(m_workDir));
    m_process.kill();
    m_process.waitForFinished(5000);
    for (const ProcInfo &p : left)
        ::kill(pid_t(p.pid), SIGKILL);
}

// ---- the window ----

using zdtest::windowName;

// The largest mapped window titled `title`.
Window findWindow(Display *dpy, Window w, const QString &title, int *area)
{
    Window best = 0;
    XWindowAttributes attrs;
    if (windowName(dpy, w) == title && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable
        && attrs.width * attrs.height > *area) {
        *area = attrs.width * attrs.height;
        best = w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n))
        return best;
    for (unsigned int i = 0; i < n; ++i) {
        if (const Window found = findWindow(dpy, children[i], title, area))
            best = found;
    }
    if (children)
        XFree(children);
    return best;
}

// Windows come and go while the tree is walked (the program makes and drops
// some while it starts): a request about one that has gone fails, and that
// is no reason to end the test process, Xlib's default.
int ignoreXError(Display *, XErrorEvent *)
{
    return 0;
}

class ProgramWindow {
public:
    ProgramWindow()
        : m_dpy(XOpenDisplay(nullptr))
    {
        XSetErrorHandler(ignoreXError);
    }
    ~ProgramWindow()
    {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    bool connected() const { return m_dpy != nullptr; }

    bool find()
    {
        int area = 0;
        m_window = findWindow(m_dpy, DefaultRootWindow(m_dpy), QStringLiteral("Zelvo Desk"), &area);
        return m_window != 0;
    }
    Window id() const { return m_window; }
    QSize size() const
    {
        XWindowAttributes attrs;
        if (!m_window || !XGetWindowAttributes(m_dpy, m_window, &attrs))
            return QSize();
        return QSize(attrs.width, attrs.height);
    }

    // ---- input, through xdotool as a user's devices ----

    bool activate() { return xdotool({"windowactivate", "--sync", windowArg()}); }
    bool type(const QString &text) { return xdotool({"type", "--delay", "40", text}); }
    bool key(const QString &name) { return xdotool({"key", name}); }
    // A click at a point of the window.
    bool click(const QPoint &at)
    {
        return xdotool({"mousemove", "--window", windowArg(), "--sync", QString::number(at.x()),
                        QString::number(at.y()), "click", "1"});
    }
    // The pointer out of the way of hover effects, over the footer's edge.
    bool parkPointer()
    {
        const QSize s = size();
        return xdotool({"mousemove", "--window", windowArg(), "--sync", QString::number(s.width() - 2),
                        QString::number(s.height() - 2)});
    }

    // ---- output, through ffmpeg's screen grabber ----

    QImage grab(const QString &path)
    {
        QByteArray err;
        const int rc = zdtest::runFfmpeg({"-f", "x11grab", "-draw_mouse", "0", "-window_id", windowArg(), "-i",
                                          QString::fromLocal8Bit(qgetenv("DISPLAY")), "-frames:v", "1", path},
                                         nullptr, &err, 30000);
        if (rc != 0) {
            ADD_FAILURE() << "x11grab: " << err.toStdString();
            return QImage();
        }
        return QImage(path).convertToFormat(QImage::Format_RGB888);
    }

    // Closes the window the way the window manager's close button does.
    void close() { zdtest::closeWindow(m_dpy, m_window); }

private:
    QString windowArg() const { return QString::number(m_window); }
    static bool xdotool(const QStringList &args)
    {
        QByteArray err;
        const int rc = zdtest::runTool(QStringLiteral("xdotool"), args, nullptr, &err, 20000);
        if (rc != 0)
            std::cout << "xdotool " << args.join(' ').toStdString() << ": rc " << rc << " " << err.toStdString()
                      << "\n";
        return rc == 0;
    }

    Display *m_dpy = nullptr;
    Window m_window = 0;
};

// ---- looking at a grab ----

// The largest patch of pixels near a colour (one tile's thumbnail), on a
// grid of 4-px cells so text and anti-aliasing do not split it.
struct Patch {
    int cells = 0;
    QRect box;
    QPoint centre() const { return box.center(); }
};

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

QList<Patch> patchesOf(const QImage &image, const QColor &colour, int tolerance = 70)
{
    constexpr int kStep = 4;
    const int cols = image.width() / kStep, rows = image.height() / kStep;
    QVector<char> hit(cols * rows, 0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            hit[r * cols + c] = near(image.pixelColor(c * kStep + kStep / 2, r * kStep + kStep / 2), colour, tolerance);
    QList<Patch> patches;
    QVector<char> seen(cols * rows, 0);
    for (int start = 0; start < cols * rows; ++start) {
        if (!hit[start] || seen[start])
            continue;
        Patch p;
        std::queue<int> todo;
        todo.push(start);
        seen[start] = 1;
        while (!todo.empty()) {
            const int i = todo.front();
            todo.pop();
            const int r = i / cols, c = i % cols;
            ++p.cells;
            p.box |= QRect(c * kStep, r * kStep, kStep, kStep);
            // Neighbours up to two cells away: a line of text across the
            // picture does not cut it in two.
            for (int dr = -2; dr <= 2; ++dr)
                for (int dc = -2; dc <= 2; ++dc) {
                    const int rr = r + dr, cc = c + dc;
                    if (rr < 0 || cc < 0 || rr >= rows || cc >= cols)
                        continue;
                    const int j = rr * cols + cc;
                    if (hit[j] && !seen[j]) {
                        seen[j] = 1;
                        todo.push(j);
                    }
                }
        }
        patches.append(p);
    }
    std::sort(patches.begin(), patches.end(), [](const Patch &a, const Patch &b) { return a.cells > b.cells; });
    return patches;
}

// A tile's picture: a patch of at least 60x40 px.
QList<Patch> tilesOf(const QImage &image, const QColor &colour)
{
    QList<Patch> tiles;
    for (const Patch &p : patchesOf(image, colour))
        if (p.box.width() >= 60 && p.box.height() >= 40 && p.cells >= (60 / 4) * (40 / 4))
            tiles.append(p);
    return tiles;
}

// The tile of an EVENT camera among `tiles`: the one whose caption (the
// strip below its picture) holds the orange "Home" label.
int homeTile(const QImage &image, const QList<Patch> &tiles)
{
    int found = -1;
    for (int i = 0; i < tiles.size(); ++i) {
        // The caption's left half: its right end holds the tile's own
        // (orange) buttons.
        const QRect caption = QRect(tiles[i].box.left(), tiles[i].box.bottom() + 1, tiles[i].box.width() / 2, 60)
                                  .intersected(image.rect());
        int orange = 0;
        for (int y = caption.top(); y <= caption.bottom(); ++y)
            for (int x = caption.left(); x <= caption.right(); ++x)
                orange += near(image.pixelColor(x, y), kHomeLabel, 60);
        if (orange >= 20) {
            if (found >= 0)
                return -1;
            found = i;
        }
    }
    return found;
}

// Whether a tile shows the firmware update mark: the orange disc at the
// right end of its caption (the menu's dots beside it are grey while the
// pointer is away).
bool updateMarked(const QImage &image, const Patch &tile)
{
    const int half = tile.box.width() / 2;
    const QRect caption =
        QRect(tile.box.left() + half, tile.box.bottom() + 1, tile.box.width() - half, 50).intersected(image.rect());
    int orange = 0;
    for (int y = caption.top(); y <= caption.bottom(); ++y)
        for (int x = caption.left(); x <= caption.right(); ++x)
            orange += near(image.pixelColor(x, y), kHomeLabel, 60);
    return orange >= 100;
}

// The "Add Zelvo" button below a list's one big tile: the orange 141x41
// patch nearest under the tile's picture; a null point when there is none.
QPoint addZelvoButton(const QImage &image, const Patch &tile)
{
    QPoint found;
    int nearest = image.height();
    for (const Patch &p : patchesOf(image, kHomeLabel, 60)) {
        const int below = p.box.top() - tile.box.bottom();
        if (p.box.width() >= 120 && p.box.width() <= 160 && p.box.height() >= 28 && p.box.height() <= 52 && below > 0
            && below < nearest) {
            nearest = below;
            found = p.centre();
        }
    }
    return found;
}

// A small tile's menu button: its "⋮" stands 18 px in from the picture's
// right edge, 36 px below its bottom (in the tile's caption).
QPoint tileMenuButton(const Patch &tile)
{
    return QPoint(tile.box.right() - 18, tile.box.bottom() + 36);
}
// The tile menu's third row ("Camera settings"), at a point clear of its
// text: the 30-px rows start 4 px below the menu's top, which opens under
// the button's left edge (for a tile clear of the window's right and bottom
// edges, where the menu would be pushed back).
QPoint cameraSettingsRow(const Patch &tile)
{
    const QPoint menu(tile.box.right() - 32, tile.box.bottom() + 49);
    return menu + QPoint(150, 4 + 2 * 30 + 15);
}

// The topmost link of a page, found by its underline (a run of at least 40
// pixels of the link colour; text's coloured fringes make no such run): a
// point of its text, or a null point when there is none.
QPoint firstLink(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            run = near(image.pixelColor(x, y), kLink, 30) ? run + 1 : 0;
            if (run >= 40)
                return QPoint(x - run / 2, y - 6);
        }
    }
    return QPoint();
}

// Share of a region's pixels that are nearly black, and the spread of its
// grey levels (a loading page is flat).
double darkShare(const QImage &image, const QRect &r)
{
    int dark = 0, all = 0;
    for (int y = r.top(); y <= r.bottom(); y += 8)
        for (int x = r.left(); x <= r.right(); x += 8, ++all)
            if (qGray(image.pixel(x, y)) < 12)
                ++dark;
    return all ? double(dark) / all : 1.0;
}

// ---- the live sphere against ffmpeg's v360 ----

// The view a camera opens with when none is stored for it: looking along
// phi 4.71 (the axis of ffmpeg's back lens, yaw 180), level, at the widest
// zoom, 0.8, where the eye has moved back onto the sphere (the zoom's
// distortion). A perspective from a point of the sphere is the
// stereographic projection around the opposite point, and an angle seen
// from there is half the angle at the centre: a vertical field of
// 90 / 0.8 / aspect degrees spans twice that of the sphere.
struct View {
    double yaw = 180.0;
    double zoom = 0.8;
    // A view turned off level: its pitch and roll (degrees).
    double pitch = 0.0;
    double roll = 0.0;
};

// The best PSNR, over the frames of the camera's clip, of `ours` (the
// player's picture, `crop` of it compared) against ffmpeg's projection of
// the same frame. The stream is live, so which frame was shown is not
// known: every frame of the clip's first `seconds` is tried (the demo's
// scene repeats every 8 s).
double bestPsnr(const QImage &ours, const QString &clip, const View &view, const QRect &crop, const QString &workDir,
                int seconds)
{
    const QString grabbed = workDir + "/psnr-ours.png";
    if (!ours.save(grabbed))
        return 0.0;
    const double aspect = double(ours.width()) / ours.height();
    const double vFov = (aspect > 1.0 ? 90.0 / aspect : 90.0) / view.zoom;
    const double hFov = qRadiansToDegrees(2.0 * std::atan(std::tan(qDegreesToRadians(vFov / 2)) * aspect));
    const QString stats = workDir + "/psnr-stats.txt";
    QFile::remove(stats);
    const QString cropping =
        QStringLiteral("crop=%1:%2:%3:%4").arg(crop.width()).arg(crop.height()).arg(crop.x()).arg(crop.y());
    const QString graph =
        QStringLiteral("[1:v]settb=1/25,setpts=N,v360=input=dfisheye:ih_fov=190:iv_fov=190:output=sg:yaw=%1:"
                       "pitch=%8:roll=%9:"
                       "h_fov=%2:v_fov=%3:w=%4:h=%5:interp=linear,%6,scale=in_range=full:out_range=full,"
                       "format=rgb24[ref];"
                       "[0:v]settb=1/25,setpts=N,%6,format=rgb24[ours];[ours][ref]psnr=stats_file=%7:shortest=1")
            .arg(view.yaw)
            .arg(2.0 * hFov)
            .arg(2.0 * vFov)
            .arg(ours.width())
            .arg(ours.height())
            .arg(cropping)
            .arg(stats)
            .arg(view.pitch)
            .arg(view.roll);
    QByteArray err;
    const int rc = zdtest::runTool(QStringLiteral("ffmpeg"), {"-hide_banner", "-nostdin", "-loglevel",
                                                              "error",        "-loop",    "1",
                                                              "-framerate",   "25",       "-i",
                                                              grabbed,        "-t",       QString::number(seconds),
                                                              "-i",           clip,       "-filter_complex",
                                                              graph,          "-an",      "-f",
                                                              "null",         "-"},
                                   nullptr, &err, 180000);
    QFile f(stats);
    if (rc != 0 || !f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "ffmpeg v360/psnr: rc " << rc << " " << err.toStdString();
        return 0.0;
    }
    double best = 0.0;
    const QRegularExpression value(QStringLiteral("psnr_avg:([0-9.]+|inf)"));
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QRegularExpressionMatch m = value.match(QString::fromLatin1(line));
        if (m.hasMatch())
            best = std::max(best, m.captured(1) == "inf" ? 99.0 : m.captured(1).toDouble());
    }
    return best;
}

// ---- the cloud's request log ----

struct CloudRequest {
    QString method, path, query, authorization, body;
};

QList<CloudRequest> cloudRequests(const QString &file)
{
    QList<CloudRequest> out;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty())
            continue;
        CloudRequest r;
        r.method = o.value("method").toString();
        r.path = o.value("path").toString();
        r.query = o.value("query").toString();
        // The log escapes the body once more, apart from its form's "=&[]".
        r.body = QUrl::fromPercentEncoding(o.value("body").toString().toLatin1());
        const QJsonObject headers = o.value("headers").toObject();
        for (auto it = headers.begin(); it != headers.end(); ++it)
            if (it.key().compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0)
                r.authorization = it.value().toString();
        out.append(r);
    }
    return out;
}

// ---- the user's home and the demo's helpers ----

// Every file and folder under `dir` (hidden ones too), relative to it.
QStringList filesUnder(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    return out;
}

// Whether something takes connections on a loopback port.
bool listening(int port)
{
    if (port <= 0)
        return false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(2000);
}

// ---- the road ----

class ProgramRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_grabs = m_tmp.filePath("grabs");
        ASSERT_TRUE(QDir().mkpath(m_grabs));
        ASSERT_TRUE(m_window.connected()) << "no X display";
        // The user's home, as a desktop session lays it out.
        m_home = m_tmp.filePath("home");
        for (const char *dir : {"/.config", "/.local/share", "/.cache"})
            ASSERT_TRUE(QDir().mkpath(m_home + dir));
        m_homeBefore = filesUnder(m_home);
        m_run = std::make_unique<DemoRun>(m_tmp.filePath("demo"), m_home);
    }
    void TearDown() override
    {
        if (HasFailure() && m_run) {
            // The last grab of each step, to see where the road ended.
            const QString kept = buildDir() + "/tests/app/program-road-failed";
            QDir(kept).removeRecursively();
            QDir().mkpath(kept);
            for (const QString &name : QDir(m_grabs).entryList({"*.png"}, QDir::Files))
                QFile::copy(m_grabs + "/" + name, kept + "/" + name);
            std::cout << "grabs kept in " << kept.toStdString() << "\n---- the demo's work folder ----\n";
            for (const char *name : {"simcloud.log", "simcam.log", "simcam-guest.log"}) {
                QFile f(m_run->workDir() + "/" + name);
                if (f.open(QIODevice::ReadOnly))
                    std::cout << "== " << name << "\n" << f.readAll().right(4000).toStdString() << "\n";
            }
        }
        m_run.reset();
    }

    // Signs in from the sign-in form by typing into the e-mail field
    // (focused when the form opens), Tab to the password, Return; true when
    // the camera list showed after it, with a tile of the account's
    // `thumbnail` colour.
    bool signIn(const QString &login, const QString &password, const QColor &thumbnail)
    {
        if (!waitSignInForm()) {
            ADD_FAILURE() << "the sign-in form did not open";
            return false;
        }
        EXPECT_TRUE(m_window.activate());
        EXPECT_TRUE(m_window.type(login));
        EXPECT_TRUE(m_window.key("Tab"));
        EXPECT_TRUE(m_window.type(password));
        EXPECT_TRUE(m_window.key("Return"));
        const auto listed = [&](const QImage &shot) { return !tilesOf(shot, thumbnail).isEmpty(); };
        if (!listed(grabUntil("signed-in.png", listed, 90000))) {
            ADD_FAILURE() << "no camera list after signing in as " << login.toStdString();
            return false;
        }
        return true;
    }

    // Signs out from a list through the profile menu's "LogOut" row; a
    // click on the list's `emptyPage` first answers an update notice.
    bool signOut(const QPoint &emptyPage, const QString &grab)
    {
        const QSize windowSize = m_window.size();
        if (!m_window.click(emptyPage) || !m_window.click(profileButton(windowSize)))
            return false;
        // The menu's white rows are drawn (over the page's #f8f8f8) before
        // one is clicked.
        m_window.parkPointer();
        const auto menuShown = [&](const QImage &shot) {
            const QPoint row = logOutRow(windowSize) + QPoint(20, 0);
            return near(shot.pixelColor(row), Qt::white, 3) && near(shot.pixelColor(row - QPoint(0, 40)), Qt::white, 3);
        };
        if (!menuShown(grabUntil(grab, menuShown, 15000))) {
            ADD_FAILURE() << "the profile menu did not open";
            return false;
        }
        return m_window.click(logOutRow(windowSize));
    }

    // The sign-in form is there: its wide "Log in" button stands still in
    // two grabs in a row (the screen's slide is over).
    bool waitSignInForm()
    {
        QRect before;
        const bool shown = zdtest::waitFor(
            [&] {
                QRect button;
                for (const Patch &p : patchesOf(m_window.grab(m_grabs + "/sign-in.png"), kLogInButton, 30))
                    if (p.box.width() >= 300 && p.box.height() >= 25)
                        button = p.box;
                const bool still = !button.isNull() && button == before;
                before = button;
                return still || !m_run->running();
            },
            60000);
        return shown && m_run->running();
    }

    // Grabs the window until `done` holds for the grab (or the time runs
    // out); the last grab.
    QImage grabUntil(const QString &name, const std::function<bool(const QImage &)> &done, int timeoutMs)
    {
        QImage shot;
        zdtest::waitFor(
            [&] {
                shot = m_window.grab(m_grabs + "/" + name);
                return shot.isNull() || done(shot) || !m_run->running();
            },
            timeoutMs);
        return shot;
    }

    // Grabs the list until `count` tiles of `colour` show and stand where
    // they stood in the grab before (the page's opening slide is over).
    QImage settledTiles(const QString &name, const QColor &colour, int count)
    {
        QList<QRect> before;
        return grabUntil(
            name,
            [&](const QImage &shot) {
                QList<QRect> boxes;
                for (const Patch &p : tilesOf(shot, colour))
                    boxes << p.box;
                const bool still = boxes.size() == count && boxes == before;
                before = boxes;
                return still;
            },
            60000);
    }

    // Keeps a grab in the build folder (tests/app/program-road/), and as a
    // screenshot of the README when asked to.
    void keepScreenshot(const QImage &shot, const QString &name)
    {
        const QString kept = buildDir() + "/tests/app/program-road/" + name;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(kept).path()));
        ASSERT_TRUE(shot.save(kept));
        if (qEnvironmentVariableIntValue("ZD_UPDATE_SCREENSHOTS") == 1) {
            const QString target = sourceDir() + "/docs/images/" + name;
            ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
            ASSERT_TRUE(shot.save(target)) << target.toStdString();
            std::cout << "screenshot written: " << target.toStdString() << "\n";
        }
    }

    QTemporaryDir m_tmp;
    QString m_grabs;
    QString m_home;
    QStringList m_homeBefore;
    ProgramWindow m_window;
    std::unique_ptr<DemoRun> m_run;
};

TEST_F(ProgramRoad, SignInOpenTheLiveCameraSignOutAndTheNextUserSeesOnlyTheirs)
{
    const QString clip = buildDir() + "/testing/demo-media/live.ts";
    ASSERT_TRUE(QFile::exists(clip)) << "the demo media is built with the test: " << clip.toStdString();

    // ---- the program starts as scripts/run.sh starts it ----
    ASSERT_TRUE(m_run->start());
    ASSERT_TRUE(zdtest::waitFor([&] { return m_window.find() || !m_run->running(); }, 90000) && m_window.id())
        << "no window titled \"Zelvo Desk\"";
    const QSize windowSize = m_window.size();
    ASSERT_GE(windowSize.width(), 1000);
    ASSERT_GE(windowSize.height(), 600);

    // ---- the demo account signs in by typing ----
    ASSERT_TRUE(signIn(kDemoLogin, kDemoPassword, kDemoThumbnail));

    // The list shows both of the user's cameras with their thumbnails, and
    // "Living room" (the EVENT camera) is the one marked "Home".
    m_window.parkPointer();
    const QImage list = settledTiles("camera-list-demo.png", kDemoThumbnail, 2);
    const QList<Patch> demoTiles = tilesOf(list, kDemoThumbnail);
    ASSERT_EQ(demoTiles.size(), 2) << "the demo user's two cameras show their thumbnails";
    EXPECT_TRUE(tilesOf(list, kGuestThumbnail).isEmpty());
    const int livingRoom = homeTile(list, demoTiles);
    ASSERT_GE(livingRoom, 0) << "one tile is marked \"Home\"";
    // Both are offered the cloud's newer firmware.
    for (const Patch &tile : demoTiles)
        EXPECT_TRUE(updateMarked(list, tile)) << "a demo camera without the update mark";
    keepScreenshot(list, "camera-list.png");
    // The demo's cloud offers a newer program: the list's update notice
    // takes the next click anywhere, so a click on the empty page answers
    // it first (and does nothing when no notice shows).
    const QPoint emptyPage(windowSize.width() / 2, windowSize.height() * 3 / 4);
    ASSERT_TRUE(m_window.click(emptyPage));

    // ---- the EVENT camera opens on its live stream ----
    ASSERT_TRUE(m_window.click(demoTiles[livingRoom].centre()));
    // The picture: the player covered by the sphere's inside (no loading
    // page, no black), then its middle against ffmpeg's view of the clip.
    m_window.parkPointer();
    const QRect player = playerArea(windowSize);
    // The player page has replaced the list, and its player holds no black
    // (the page opens on a black player).
    // The list is gone when no thumbnail sits where the list's tiles were:
    // the clip's own magenta lens can match the thumbnail's colour anywhere
    // in the live picture, but not in a tile's place and size.
    const auto tilesShown = [](const QImage &shot, const QColor &colour, const QList<Patch> &tiles) {
        for (const Patch &p : tilesOf(shot, colour))
            for (const Patch &t : tiles)
                if ((p.centre() - t.centre()).manhattanLength() < 16 && qAbs(p.box.width() - t.box.width()) < 16
                    && qAbs(p.box.height() - t.box.height()) < 16)
                    return true;
        return false;
    };
    const auto livePicture = [&](const QImage &shot) {
        return !tilesShown(shot, kDemoThumbnail, demoTiles) && darkShare(shot, player) < 0.05;
    };
    QImage page = grabUntil("player-wait.png", livePicture, 90000);
    ASSERT_TRUE(livePicture(page)) << "the click on \"Living room\" opened no live picture";
    // The simulated camera's stream server runs now: every peer of the run.
    QList<ProcInfo> peers = processesOf(m_run->pid(), peerGroups(m_run->workDir()));
    QStringList peerNames;
    for (const ProcInfo &p : peers)
        peerNames << p.name;
    std::cout << "processes of the run: " << peerNames.join(", ").toStdString() << "\n";
    for (const char *name : {"zelvodesk", "zd-simcloud", "zd-simcam", "zd-rtsp-server"})
        EXPECT_TRUE(peerNames.contains(QString::fromLatin1(name))) << name << " runs";
    const QRect middle(player.width() / 4, player.height() / 4, player.width() / 2, player.height() / 2);
    double db = 0.0, control = 0.0;
    // A live stream may stall for a moment on a loaded machine: a few tries.
    for (int attempt = 0; attempt < 3 && db < 16.0; ++attempt) {
        page = m_window.grab(m_grabs + "/player-page.png");
        ASSERT_FALSE(page.isNull());
        const QImage picture = page.copy(player);
        db = bestPsnr(picture, clip, View{}, middle, m_tmp.path(), 10);
        control = bestPsnr(picture, clip, View{0.0, 0.8}, middle, m_tmp.path(), 10);
        std::cout << "live sphere against v360: " << db << " dB (the other lens: " << control << " dB)\n";
    }
    RecordProperty("live_sphere_psnr_db", QString::number(db, 'f', 2).toStdString());
    EXPECT_GE(db, 16.0) << "the player shows the camera's live sphere";
    EXPECT_GE(db, control + 8.0) << "the back lens, as the default view looks";
    // Upright, its horizon level: the same view on its side, or tipped
    // towards a pole, matches the picture worse.
    {
        const QImage picture = page.copy(player);
        const double onItsSide = bestPsnr(picture, clip, View{180.0, 0.8, 0.0, 90.0}, middle, m_tmp.path(), 10);
        const double tipped = bestPsnr(picture, clip, View{180.0, 0.8, -90.0, 0.0}, middle, m_tmp.path(), 10);
        std::cout << "live sphere on its side: " << onItsSide << " dB, tipped down: " << tipped << " dB\n";
        EXPECT_GE(db, std::max(onItsSide, tipped) + 6.0) << "the live view stands upright";
    }
    keepScreenshot(page, "player.png");

    // ---- MIC: the demo's camera takes no talk, and the window says so ----
    ASSERT_TRUE(m_window.click(micButton(windowSize)));
    // The message dims the whole window, its header too.
    const auto dimmed = [](const QImage &shot) { return qGray(shot.pixel(20, 20)) < 180; };
    ASSERT_TRUE(dimmed(grabUntil("talk-refused.png", dimmed, 30000))) << "MIC at a camera without talk said nothing";
    // A click on the dimmed backdrop closes it.
    ASSERT_TRUE(m_window.click(QPoint(20, windowSize.height() / 2)));
    const auto undimmed = [&](const QImage &shot) { return !dimmed(shot); };
    ASSERT_TRUE(undimmed(grabUntil("talk-closed.png", undimmed, 15000))) << "the talk's message did not close";

    // ---- back to the list, and sign out ----
    ASSERT_TRUE(m_window.click(closeButton(windowSize)));
    m_window.parkPointer();
    ASSERT_EQ(tilesOf(settledTiles("camera-list-back.png", kDemoThumbnail, 2), kDemoThumbnail).size(), 2)
        << "the player page did not close";
    ASSERT_TRUE(signOut(emptyPage, "profile-menu.png"));

    // ---- the second account sees none of the first one's cameras ----
    ASSERT_TRUE(signIn(kGuestLogin, kGuestPassword, kGuestThumbnail));
    m_window.parkPointer();
    QImage guestList = settledTiles("camera-list-guest.png", kGuestThumbnail, 1);
    EXPECT_EQ(tilesOf(guestList, kGuestThumbnail).size(), 1) << "the guest's own camera";
    // Its tiles are all drawn: what is missing stays missing.
    QThread::msleep(2000);
    guestList = m_window.grab(m_grabs + "/camera-list-guest.png");
    EXPECT_TRUE(tilesOf(guestList, kDemoThumbnail).isEmpty()) << "no camera of the demo user";
    EXPECT_EQ(homeTile(guestList, tilesOf(guestList, kGuestThumbnail)), 0) << "the guest's EVENT camera";
    // Its camera runs the firmware on offer: no update it could not take.
    for (const Patch &tile : tilesOf(guestList, kGuestThumbnail))
        EXPECT_FALSE(updateMarked(guestList, tile)) << "\"Guest hall\" shows the update mark";

    // The cloud saw the guest sign in with the password grant and, from
    // then on, only the guest's tokens and no request about the demo
    // user's cameras.
    const QString requestLog = m_run->workDir() + "/cloud-requests.jsonl";
    const QList<CloudRequest> requests = cloudRequests(requestLog);
    EXPECT_EQ(QFileInfo(requestLog).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    {
        QFile log(requestLog);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QByteArray logged = log.readAll();
        EXPECT_FALSE(logged.contains(kDemoPassword) || logged.contains(kGuestPassword)) << "a password in the log";
    }
    int guestGrant = -1;
    for (int i = 0; i < requests.size(); ++i) {
        const QUrlQuery form(requests[i].body);
        if (requests[i].path.endsWith("oauth/v2/token") && form.queryItemValue("grant_type") == "password"
            && form.queryItemValue("username", QUrl::FullyDecoded) == kGuestLogin)
            guestGrant = i;
    }
    ASSERT_GE(guestGrant, 0) << "the guest's sign-in reached the cloud";
    const auto typedGrant = [&](const CloudRequest &r) {
        const QUrlQuery form(r.body);
        return r.path.endsWith("oauth/v2/token") && form.queryItemValue("grant_type") == "password"
            && form.queryItemValue("username", QUrl::FullyDecoded) == kDemoLogin
            && form.queryItemValue("password", QUrl::FullyDecoded).startsWith("redacted-");
    };
    // The log keeps the password only as a fingerprint.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.begin() + guestGrant, typedGrant))
        << "the demo user's typed login and password reached the cloud";
    QSet<QString> demoTokens;
    for (int i = 0; i < guestGrant; ++i)
        if (!requests[i].authorization.isEmpty())
            demoTokens.insert(requests[i].authorization);
    EXPECT_FALSE(demoTokens.isEmpty()) << "the demo user's calls carried a token";
    bool listedAsGuest = false;
    for (int i = guestGrant + 1; i < requests.size(); ++i) {
        const CloudRequest &r = requests[i];
        EXPECT_FALSE(demoTokens.contains(r.authorization) && !r.authorization.isEmpty())
            << r.method.toStdString() << " " << r.path.toStdString() << " with the first user's token";
        EXPECT_FALSE(r.path.contains("/1001") || r.path.contains("/1002")) << r.path.toStdString();
        if (r.method == "GET" && r.path.endsWith("api/users/me/cameras") && !r.authorization.isEmpty())
            listedAsGuest = true;
    }
    EXPECT_TRUE(listedAsGuest) << "the guest's camera list came from the cloud";

    // The demo's caches (camera thumbnails, the renderer's programs) went
    // to the demo's own folder, not the user's home.
    EXPECT_FALSE(QDir(m_run->workDir() + "/xdg/cache").isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot))
        << "nothing cached under the demo's folder";

    // ---- the guest's camera opens on the live stream of a simulated
    // camera of its own ----
    const QList<Patch> guestTiles = tilesOf(guestList, kGuestThumbnail);
    ASSERT_EQ(guestTiles.size(), 1);
    // The update notice takes the first click (beside the one big tile:
    // "Add Zelvo" is where the page is empty in the demo user's list).
    const QPoint besideBigTile(windowSize.width() / 8, windowSize.height() / 2);
    ASSERT_TRUE(m_window.click(besideBigTile));
    ASSERT_TRUE(m_window.click(guestTiles[0].centre()));
    m_window.parkPointer();
    const auto guestPicture = [&](const QImage &shot) {
        return !tilesShown(shot, kGuestThumbnail, guestTiles) && darkShare(shot, player) < 0.05;
    };
    ASSERT_TRUE(guestPicture(grabUntil("player-guest.png", guestPicture, 90000)))
        << "the click on \"Guest hall\" opened no live picture";
    double guestDb = 0.0;
    for (int attempt = 0; attempt < 3 && guestDb < 16.0; ++attempt) {
        const QImage shot = m_window.grab(m_grabs + "/player-guest.png");
        ASSERT_FALSE(shot.isNull());
        guestDb = bestPsnr(shot.copy(player), clip, View{}, middle, m_tmp.path(), 10);
        std::cout << "the guest's live sphere against v360: " << guestDb << " dB\n";
    }
    EXPECT_GE(guestDb, 16.0) << "the player shows the guest camera's live sphere";
    // Its stream server is one more peer that must end with the run.
    for (const ProcInfo &p : processesOf(m_run->pid(), peerGroups(m_run->workDir())))
        if (std::none_of(peers.begin(), peers.end(), [&](const ProcInfo &known) { return known.pid == p.pid; }))
            peers.append(p);
    ASSERT_TRUE(m_window.click(closeButton(windowSize)));
    m_window.parkPointer();
    ASSERT_EQ(tilesOf(settledTiles("camera-list-guest-closed.png", kGuestThumbnail, 1), kGuestThumbnail).size(), 1)
        << "the guest's player page did not close";

    // ---- "Add Zelvo": the USB search runs the adb tool, in the demo's home
    // and on the demo's own server port ----
    const QString adbPort = m_run->demoValue("ZD_DEMO_ADB_PORT");
    EXPECT_GT(adbPort.toInt(), 0) << "the demo gives the program's adb a server port of its own";
    const QPoint addZelvo = addZelvoButton(guestList, guestTiles[0]);
    ASSERT_FALSE(addZelvo.isNull()) << "no \"Add Zelvo\" button under the guest's camera";
    ASSERT_TRUE(m_window.click(besideBigTile));
    ASSERT_TRUE(m_window.click(addZelvo));
    const QString demoKey = m_run->workDir() + "/home/.android/adbkey";
    EXPECT_TRUE(zdtest::waitFor([&] { return QFile::exists(demoKey) || !m_run->running(); }, 60000))
        << "\"Add Zelvo\" ran no adb server with the demo's home";
    EXPECT_TRUE(zdtest::waitFor([&] { return listening(adbPort.toInt()) || !m_run->running(); }, 30000))
        << "no adb server on the demo's port " << adbPort.toStdString();

    // ---- back to the demo user's live camera, and the window closes over
    // its page ----
    ASSERT_TRUE(m_window.key("Escape"));
    m_window.parkPointer();
    ASSERT_EQ(tilesOf(settledTiles("camera-list-guest-back.png", kGuestThumbnail, 1), kGuestThumbnail).size(), 1)
        << "Escape did not lead back from \"Add Zelvo\"";
    ASSERT_TRUE(signOut(emptyPage, "profile-menu-guest.png"));
    ASSERT_TRUE(signIn(kDemoLogin, kDemoPassword, kDemoThumbnail));
    m_window.parkPointer();
    const QImage listAgain = settledTiles("camera-list-demo-again.png", kDemoThumbnail, 2);
    const QList<Patch> tilesAgain = tilesOf(listAgain, kDemoThumbnail);
    ASSERT_EQ(tilesAgain.size(), 2);
    const int livingRoomAgain = homeTile(listAgain, tilesAgain);
    ASSERT_GE(livingRoomAgain, 0);
    ASSERT_TRUE(m_window.click(emptyPage));

    // ---- the account's cloud storage, from the header's cloud button and
    // from "Select Plan" of a camera's settings: each asks the cloud for the
    // user's record (and the terminal, checked at the end, stays quiet) ----
    const auto userRequests = [&] {
        const QList<CloudRequest> all = cloudRequests(requestLog);
        return std::count_if(all.begin(), all.end(), [](const CloudRequest &r) {
            return r.method == "GET" && r.path.endsWith("api/users/me");
        });
    };
    // A page over the whole list, with no busy notice over it.
    const auto listCovered = [&](const QImage &shot) {
        return !dimmed(shot) && tilesOf(shot, kDemoThumbnail).isEmpty();
    };
    // Clicks `at` until the cloud is asked for the user's record: a busy
    // notice of the page (it reads its camera) may take a click.
    const auto askUser = [&](const QPoint &at) {
        const auto asked = userRequests();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!m_window.click(at))
                return false;
            m_window.parkPointer();
            if (zdtest::waitFor([&] { return userRequests() > asked || !m_run->running(); }, 15000))
                return m_run->running();
        }
        return false;
    };
    ASSERT_TRUE(askUser(cloudButton(windowSize))) << "the cloud button asked the cloud for no user record";
    ASSERT_TRUE(listCovered(grabUntil("cloud-storage.png", listCovered, 30000))) << "the cloud button opened no page";
    ASSERT_TRUE(m_window.click(closeButton(windowSize)));
    m_window.parkPointer();
    ASSERT_EQ(tilesOf(settledTiles("camera-list-storage-closed.png", kDemoThumbnail, 2), kDemoThumbnail).size(), 2)
        << "the cloud storage page did not close";

    ASSERT_TRUE(m_window.click(tileMenuButton(tilesAgain[livingRoomAgain])));
    m_window.parkPointer();
    const QPoint settingsRow = cameraSettingsRow(tilesAgain[livingRoomAgain]);
    const auto menuShown = [&](const QImage &shot) { return near(shot.pixelColor(settingsRow), kMenuRow, 4); };
    ASSERT_TRUE(menuShown(grabUntil("tile-menu.png", menuShown, 15000))) << "the tile's menu did not open";
    ASSERT_TRUE(m_window.click(settingsRow));
    m_window.parkPointer();
    const auto settingsShown = [&](const QImage &shot) { return listCovered(shot) && !firstLink(shot).isNull(); };
    const QImage settings = grabUntil("camera-settings.png", settingsShown, 60000);
    ASSERT_TRUE(settingsShown(settings)) << "the camera's settings did not open with their \"Select Plan\"";
    ASSERT_TRUE(askUser(firstLink(settings))) << "\"Select Plan\" asked the cloud for no user record";
    // The storage page opens inside the settings, whose header then has a
    // back button ("‹", dark on white) at its left end.
    const auto storageShown = [&](const QImage &shot) {
        int dark = 0;
        for (int y = 14; y < 42; ++y)
            for (int x = 16; x < 44; ++x)
                dark += qGray(shot.pixel(x, y)) < 160;
        return listCovered(shot) && dark >= 5;
    };
    ASSERT_TRUE(storageShown(grabUntil("camera-settings-storage.png", storageShown, 30000)))
        << "\"Select Plan\" opened no cloud storage page";
    ASSERT_TRUE(m_window.click(closeButton(windowSize)));
    m_window.parkPointer();
    ASSERT_EQ(tilesOf(settledTiles("camera-list-settings-closed.png", kDemoThumbnail, 2), kDemoThumbnail).size(), 2)
        << "the camera's settings did not close";

    ASSERT_TRUE(m_window.click(tilesAgain[livingRoomAgain].centre()));
    m_window.parkPointer();
    ASSERT_TRUE(livePicture(grabUntil("player-again.png", livePicture, 90000))) << "the live picture did not come back";

    // ---- the window closes: the program and every peer end ----
    m_window.close();
    ASSERT_TRUE(zdtest::waitFor([&] { return !m_run->running(); }, 60000)) << "run.sh did not end with the window";
    EXPECT_EQ(m_run->process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_run->process().exitCode(), 0);
    for (const ProcInfo &p : peers)
        EXPECT_TRUE(zdtest::waitFor([&] { return !alive(p.pid); }, 15000))
            << p.name.toStdString() << " (" << p.pid << ") is left running";
    EXPECT_FALSE(m_run->log().contains(QStringLiteral("QThread: Destroyed while thread is still running")));
    // The adb server the program started ended with it.
    EXPECT_TRUE(zdtest::waitFor([&] { return !listening(adbPort.toInt()); }, 15000))
        << "an adb server still listens on the demo's port " << adbPort.toStdString();

    // Nothing of the demo, its peers or the helpers they started went to
    // the user's home.
    const QStringList homeAfter = filesUnder(m_home);
    QStringList added;
    for (const QString &f : homeAfter)
        if (!m_homeBefore.contains(f))
            added << f;
    EXPECT_TRUE(added.isEmpty()) << "new in the user's home: " << added.join(", ").toStdString();

    // The terminal: run.sh's own notice of how to sign in, and no line of
    // the walk a user could not act on.
    QStringList printed;
    for (const QString &line : m_run->log().split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith(kRunNotice))
            printed << line;
    RecordProperty("terminal_lines", printed.size());
    if (!DemoRun::verbose())
        EXPECT_TRUE(printed.isEmpty()) << printed.size() << " lines printed without --verbose:\n"
                                       << printed.join('\n').toStdString();
}

} // namespace
