#pragma once

#include <QMatrix4x4>
#include <QQuaternion>
#include <QVector3D>
#include <utility>

class BaseDrawer;
class ShaderInstance;
class Viewport;

// Turns a drawer's view state into the model-view-projection matrix and the
// flat-frame fitting values its shaders receive.
class ViewportCamera {
public:
    explicit ViewportCamera(Viewport *owner)
        : viewport(owner)
    {}

    void updateMatrices(float yaw, float pitch, float roll, const QVector3D &translation);
    float zoomRatio(float frameWidth, float frameHeight);
    void pan(float dx, float dy);
    void setPan(float x, float y);
    // Vertical field of view (radians) of the last updateMatrices.
    float fieldOfView() const { return m_fieldOfView; }

    Viewport *viewport;
    QVector3D up{1.0f, 0.0f, 0.0f};
    QQuaternion orientation;
    QVector3D translation;
    QMatrix4x4 mvp;
    float zoom = 1.0f;
    bool zoomDistortion = false;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float panX = 0.0f;
    float panY = 0.0f;
    float minZoom = 0.8f;
    float aspectFactor = 1.0f;

private:
    float m_fieldOfView = 0.0f;
};

// A rectangle of the window's framebuffer (y from the bottom) that one
// drawer renders into.
class Viewport {
public:
    Viewport() = default;
    Viewport(const Viewport &) = delete;
    Viewport &operator=(const Viewport &) = delete;

    // Throws "The viewport's drawer already set" when one is set.
    void setDrawer(BaseDrawer *drawer);
    void setRect(int x, int y, int width, int height);
    float aspectRatio() const { return height != 0 ? float(width) / float(height) : 0.0f; }
    bool contains(double itemX, double itemY) const;
    void apply() const;
    float frameZoomRatio();

    bool enabled = true;
    int x = 0;
    int y = 0;
    int width = 640;
    int height = 480;
    ViewportCamera camera{this};
    BaseDrawer *drawer = nullptr;
};

// Head-mounted display eyes are drawn into this framebuffer area whatever
// the viewport's rectangle.
constexpr int kHeadsetViewportWidth = 960;
constexpr int kHeadsetViewportHeight = 1080;

// How much of the viewport an off-screen picture of width x height fills:
// (1, 1) when the aspects match, otherwise the larger side overflows so the
// picture keeps its own aspect. (1, 1) without a usable viewport or size.
std::pair<float, float> viewportFitScale(int width, int height, const Viewport *viewport);

// Sets an output shader to show a picture scaled by `scale` through the
// viewport's camera zoom and pan; upside down by default, as off-screen
// textures have their first row at the bottom. No viewport means no zoom
// and no pan.
void applyViewportCamera(ShaderInstance &shader, std::pair<float, float> scale, const Viewport *viewport,
                         bool upsideDown = true);
