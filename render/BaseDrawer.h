#pragma once

#include "core/Source.h"

#include <QMatrix4x4>
#include <QObject>
#include <QQuaternion>
#include <QSizeF>
#include <QVector3D>
#include <QVector>

class QQuickItem;
class Viewport;

// What render strategies, meshes, texture controllers and viewports need of
// the drawer they work for. The player's drawer implements it; tests use it
// as it stands.
class BaseDrawer : public QObject {
public:
    explicit BaseDrawer(int viewType = 0, QObject *parent = nullptr);
    ~BaseDrawer() override;

    // The player item of the view; null without one.
    virtual QQuickItem *item() const { return nullptr; }
    // Height of the player item in item coordinates (0 without an item);
    // viewports turn item points into framebuffer pixels with it.
    virtual qreal itemHeight() const { return 0.0; }

    // ==== Frame read-backs of the off-screen strategies (render thread) ====
    // The player item records its view (the encoder plane controllers read
    // their planes into the encoder's frame, the RGB one drops its picture).
    virtual bool viewEncoding() const { return false; }
    // The view is encoded into a file (a conversion), not streamed live:
    // nobody watches every picture, only that the work goes on.
    virtual bool encodingToFile() const { return false; }
    // Some encoder output is running and takes rendered frames: the RGB
    // read-backs without a file are wanted only then.
    virtual bool frameEncodingPending() const { return false; }
    // This pass draws the window: false for a pass that only hands frame
    // sets on to an encoder, where nothing drawn into the window is shown.
    virtual bool passOnScreen() const { return true; }
    // One read-back RGB picture (packed rows of width * 3 bytes) for the
    // player item's encoder; nothing without an item.
    virtual void encodeVideoPacket(const uchar *rgb, int width, int height)
    {
        (void)rgb;
        (void)width;
        (void)height;
    }
    // ==== Unwrapped two-lens views (render thread; UnwrapBuilders.h) ====
    // Off-screen strategy T (the RGB framebuffer or a plane controller) of
    // the configured unwrap size around a two-lens strategy in unwrap mode,
    // with an unwarp output shader turned by unwrapRotation().
    template<class T>
    T *createUnwrapController(int renderType, int colourMatrix, bool suppressStitching, bool fineMesh);
    // The same, the unwrap first rendered at the output size by an RGB
    // framebuffer strategy, then sharpened on its way into T.
    template<class T> T *createSharpenedUnwrapController(int renderType, int colourMatrix);
    // Turns the unwrapped picture so that the horizon of the mounted camera
    // is level (from the source's up vector and its profile's camera phi).
    // A drawer with a view of its own stands it by the up vector that view
    // uses.
    virtual QMatrix4x4 unwrapRotation() const;

    // Called by Viewport::setDrawer; no duplicate check.
    virtual void addViewport(Viewport *viewport);
    // Viewport::apply of the first viewport (the window's view).
    virtual void applyViewport();
    // Recomputes the first viewport's camera from the view state; nothing
    // without a viewport.
    virtual void refreshCamera();
    // Pushes the view state into the first viewport's camera.
    virtual void updateCamera();

    // ==== Render thread (or the owner's thread while no render thread draws
    // the drawer): the strategies, meshes and viewports read these while
    // they draw ====
    SourcePtr m_source;
    QVector3D m_up;
    float m_zoom = 1.0f;
    float m_phi = 0.0f;
    float m_theta = 0.0f;
    float m_roll = 0.0f;
    QVector3D m_translation;
    QQuaternion m_headOrientation;
    QMatrix4x4 m_viewMatrix;
    QMatrix4x4 m_projection;
    int m_viewType;
    QSizeF m_frameSize{-1.0, -1.0};
    QVector<Viewport *> m_viewports;

    // How the seam corrector of a two-lens strategy steps on a set.
    struct SeamStep {
        // No step: the view is behind its clock.
        bool held = false;
    };
    // Render thread, asked by the strategies while a set is uploaded: the
    // step the drawer's frame loop decided for the set it uploads; any other
    // upload takes a full step on its own stripes.
    virtual SeamStep seamStep() const { return {}; }

    // Render thread (the off-screen strategies): an output of the view is
    // starting (its own source not there yet) or has just stopped: the sets
    // shown meanwhile are no output's.
    virtual bool viewOutputInTransition() const { return false; }
};
