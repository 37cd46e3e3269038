/*
 * Drives a GLItem inside a real window and measures the pictures it draws. A test loads one source
 * into the shared Config, constructs a PlayerHost, checks ok() and calls play(). Signals from the
 * item and the window then feed counters and an event list, which waitFrames() and settle() or the
 * test itself wait on. A grabbed picture can finally be scored against a view that ffmpeg renders
 * from the same media.
 */
#include "PlayerHost.h"
#include "testing/media/DualFisheyeSource.h"

#include <QQuickWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

namespace zdtest::player {

double psnrAgainstFlatView(const QImage &ours, const QString &media, const QString &projection, double yaw,
                           double pitch, double hFov, double vFov, const QSize &size)
{
    QTemporaryDir dir;
    const QString grabbed = dir.filePath("ours.png");
    // RGB888 drops any alpha, so the PNG holds just the three channels that are compared. A null
    // image cannot be saved and gives 0.0 before ffmpeg is started.
    if (!ours.convertToFormat(QImage::Format_RGB888).save(grabbed))
        return 0.0;
    // Input 0 is the grabbed picture and input 1 the media, cut to its first frame. Both get
    // timestamps from zero in one time base, so that psnr pairs the two frames. Each arg() fills
    // the lowest placeholder left, so the calls must keep the order %1 to %7.
    const QString graph = QStringLiteral("[1:v]trim=end_frame=1,setpts=PTS-STARTPTS,settb=AVTB,v360=input=%1:"
                                         "output=flat:yaw=%2:pitch=%3:h_fov=%4:v_fov=%5:w=%6:h=%7:interp=linear,"
                                         "scale=in_range=full:out_range=full,format=rgb24[ref];"
                                         "[0:v]setpts=PTS-STARTPTS,settb=AVTB,format=rgb24[ours];[ours][ref]psnr")
                              .arg(projection)
                              .arg(yaw)
                              .arg(pitch)
                              .arg(hFov)
                              .arg(vFov)
                              .arg(size.width())
                              .arg(size.height());
    QByteArray out, err;
    const int rc = zdtest::runTool("ffmpeg",
                                   {"-hide_banner", "-nostdin", "-i", grabbed, "-i", media, "-frames:v", "1",
                                    "-filter_complex", graph, "-an", "-f", "null", "-"},
                                   &out, &err);
    const QRegularExpressionMatch m = QRegularExpression("PSNR .*average:([0-9.]+|inf)").match(QString(err));
    if (rc != 0 || !m.hasMatch()) {
        ADD_FAILURE() << "ffmpeg: " << err.toStdString();
        return 0.0;
    }
    // Identical pictures have no error and ffmpeg prints "inf"; 99.0 keeps the result finite for
    // comparisons.
    return m.captured(1) == "inf" ? 99.0 : m.captured(1).toDouble();
}

SourcePtr loadDualFisheyeSource(const QString &url, const QByteArray &sourceAttributes)
{
    const QByteArray doc = zdtest::dualFisheyeConfig(url, sourceAttributes);
    Config *c = Config::instance();
    c->loadFromString(doc.constData());
    // EXPECT records a bad configuration but carries on, since ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(c->state(), Config::STATE_OK);
    return c->sourceAt(0);
}

SourcePtr loadSingleSphereSource(const QString &url, const QByteArray &name, const QByteArray &profile,
                                 const QByteArray &configPrefix)
{
    // Only the address is escaped here: "a&b" is written as "a&amp;b". The name, profile and
    // prefix go in as raw XML, so callers must pass them well formed.
    const QByteArray doc = "<config>" + configPrefix + "<sources><source name=\"" + name + "\" uid=\"9\" profile=\""
        + profile + "\" orientation=\"brenn_wall_v1\"><url>" + url.toHtmlEscaped().toUtf8()
        + "</url></source></sources><profiles><profile name=\"sphere\"><camera type=\"pano\" "
          "sphere_type=\"single\" phi=\"180\" theta=\"90\"/></profile></profiles></config>";
    Config *c = Config::instance();
    c->loadFromString(doc.constData());
    EXPECT_EQ(c->state(), Config::STATE_OK);
    return c->sourceAt(0);
}

PlayerHost::PlayerHost(const QByteArray &qml, bool cameraItem)
{
    // The registration made last decides what QML's "GLItem" is.
    static int registered = -1;
    // Registers only when the kind changes: hosts made with false, false, true register twice.
    // This has to precede the view below, which resolves "GLItem" while loading the QML.
    if (registered != int(cameraItem)) {
        if (cameraItem)
            GLItem_ZD::registerQmlType();
        else
            GLItem::registerQmlType();
        registered = int(cameraItem);
    }
    m_host = std::make_unique<zdtest::QuickViewHost>(
        qml.isEmpty() ? QByteArray("import QtQuick 2.15\nimport ZuvevoruZida 1.0\nGLItem { anchors.fill: parent }\n")
                      : qml);
    // A root of another type gives null here; ok() then answers false, and neither the signals nor
    // the timer are set up.
    m_item = qobject_cast<GLItem *>(m_host->root());
    if (!m_item)
        return;
    QObject::connect(m_item->news(), &GLItemNews::eventPosted, m_item, [this](int t, int v) { events.append({t, v}); });
    QObject::connect(m_item, &GLItem::videoShow, m_item, [this] { ++videoShows; });
    QObject::connect(m_item, &GLItem::firstPainted, m_item, [this] { ++firstPaints; });
    QObject::connect(m_item, &GLItem::openInputError, m_item, [this] { ++openErrors; });
    QObject::connect(m_item, &GLItem::framesLost, m_item, [this] { ++framesLostCount; });
    QObject::connect(m_item, &GLItem::glVersionDetected, m_item, [this](int v) { glVersion = v; });
    QObject::connect(m_item, &GLItem::loadingWindowShow, m_item, [this](int what) {
        if (what == 2)
            ++loadingFailed;
    });
    // The swap may be signalled from the render thread. With the view as context the lambda runs
    // in the view's thread, so m_frames needs no lock.
    QObject::connect(m_host->view(), &QQuickWindow::frameSwapped, m_host->view(), [this] { ++m_frames; });
    // The player page initialises the item again after each new source.
    m_page.setInterval(10);
    QObject::connect(&m_page, &QTimer::timeout, m_item, [this] {
        if (!m_item->isInitialized())
            m_item->initialize();
    });
    m_page.start();
}

void PlayerHost::play(Source *source, bool paused)
{
    // The pause state is set before the source is selected, so the item already has it when
    // opening begins.
    m_item->setPaused(paused);
    m_item->onVideoShow(true);
    m_item->startRender();
    drawer()->selectVideo_async(source, 0, false);
    if (paused)
        drawer()->requestFrameUpdate();
}

bool PlayerHost::waitFrames(int n, int timeoutMs)
{
    const int target = m_frames + n;
    return zdtest::waitFor([&] { return m_frames >= target; }, timeoutMs);
}

bool PlayerHost::settle(int timeoutMs)
{
    // The first step may end a frame that was already under way; the second
    // comes from a frame that started after this call. A frame reports its
    // step before it is swapped, and both reports arrive in that order.
    int framesAtStep = -1;
    for (int i = 0; i < 2; ++i) {
        bool done = false;
        // Connected before the step is requested, so the report cannot be missed. The lambda
        // refers to locals of this loop, which is why it is disconnected before a timeout returns.
        const QMetaObject::Connection c = QObject::connect(m_item, &GLItem::renderStepPerformed, m_item, [&] {
            done = true;
            framesAtStep = m_frames;
        });
        m_item->notifyAboutRenderStep();
        const bool ok = zdtest::waitFor([&] { return done; }, timeoutMs);
        QObject::disconnect(c);
        if (!ok)
            return false;
    }
    // The timeout applies to each of the three waits, so the default 5000 ms can add up to about
    // 15 seconds.
    return zdtest::waitFor([&] { return m_frames > framesAtStep; }, timeoutMs);
}

int indexOf(const QVector<std::pair<int, int>> &events, int type, int value, int from)
{
    // A negative start counts as 0. Passing the last result plus 1 finds the next match.
    for (int i = std::max(0, from); i < events.size(); ++i)
        if (events.at(i).first == type && events.at(i).second == value)
            return i;
    return -1;
}

QString firstUrl(const SourcePtr &source)
{
    // contains() comes first because operator[] on a Qt map would insert an empty entry for a
    // missing quality.
    return source && source->urls.contains(0) && !source->urls[0].isEmpty() ? source->urls[0][0].url : QString();
}

QString useTemporarySettings()
{
    static QTemporaryDir dir;
    // The static initialiser runs once, so later calls return the same folder, which is removed
    // when the process exits.
    static const bool set = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        return true;
    }();
    (void)set;
    return dir.path();
}

} // namespace zdtest::player
