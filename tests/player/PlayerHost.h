#pragma once

// A player page in miniature: a 1200x700 window with one GLItem, the page's
// 10 ms initialise cadence, and a record of what the item reported.
#include "core/Config.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/GLItem_ZD.h"
#include "support/TestSupport.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QVector>
#include <memory>
#include <utility>

namespace zdtest::player {

// A configuration with one source at `url` on a two-lens profile matching
// the generated dual-fisheye clip (190-degree circles of radius 480).
SourcePtr loadDualFisheyeSource(const QString &url, const QByteArray &sourceAttributes = QByteArray());
// A configuration with one source `name` (uid 9) at `url` on `profile`: the
// single-sphere profile "sphere" it defines, or a built-in one.
// `configPrefix` goes into the document before the sources as it is.
SourcePtr loadSingleSphereSource(const QString &url, const QByteArray &name = "Front door",
                                 const QByteArray &profile = "sphere", const QByteArray &configPrefix = QByteArray());

// PSNR of a grabbed view against ffmpeg's flat view (of `size`) of the first
// frame of `media` in the v360 `projection` (e.g. "e"), measured by ffmpeg's
// psnr filter; the reference is turned into RGB with the colour contract of
// our programs (full-range BT.601). 0 with a test failure when ffmpeg fails.
double psnrAgainstFlatView(const QImage &ours, const QString &media, const QString &projection, double yaw,
                           double pitch, double hFov, double vFov, const QSize &size);

// The page's cadence: initialise the item again after each new source.
class PageTimer {
public:
    explicit PageTimer(GLItem *item)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, item, [item] {
            if (!item->isInitialized())
                item->initialize();
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

class PlayerHost {
public:
    // The item alone, or the given QML text (its root must be the GLItem).
    // With `cameraItem` the QML "GLItem" is the product's camera player item,
    // as in the program.
    explicit PlayerHost(const QByteArray &qml = QByteArray(), bool cameraItem = false);
    bool ok() const { return m_host && m_host->ok() && m_item; }
    QString errors() const { return m_host ? m_host->errors() : QString(); }
    GLItem *item() const { return m_item; }
    // The camera player item; null unless the host was made with one.
    GLItem_ZD *cameraItem() const { return qobject_cast<GLItem_ZD *>(m_item.data()); }
    GLDrawer *drawer() const { return m_item->drawer(0); }
    QQuickView *view() { return m_host->view(); }

    // Shows the view and selects the source, as the player page does.
    void play(Source *source, bool paused = false);
    QImage grab() { return m_host->view()->grabWindow(); }
    // Waits until the scene graph has drawn n more frames.
    bool waitFrames(int n, int timeoutMs = 5000);
    // Frames the window has drawn so far.
    int frames() const { return m_frames; }
    // Waits until a frame that started after this call has been drawn, so
    // that every request made before it has been taken over and drawn.
    bool settle(int timeoutMs = 5000);

    QVector<std::pair<int, int>> events;
    int videoShows = 0;
    int firstPaints = 0;
    int openErrors = 0;
    int framesLostCount = 0;
    int loadingFailed = 0; // loadingWindowShow(2)
    int glVersion = -1;

private:
    std::unique_ptr<zdtest::QuickViewHost> m_host;
    QPointer<GLItem> m_item;
    QTimer m_page;
    int m_frames = 0;
};

// Index of the first (type, value) in events at or after `from`; -1 if none.
int indexOf(const QVector<std::pair<int, int>> &events, int type, int value, int from = 0);
// The first address of a source's first quality; empty when it has none.
QString firstUrl(const SourcePtr &source);
// Points the services' settings store of this process at a temporary folder
// (once, before the store is first opened) and answers that folder.
QString useTemporarySettings();

} // namespace zdtest::player
