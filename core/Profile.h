#pragma once

// Lens and view profiles and the stitching parameter records that sources
// carry. All of these are plain value records: they are copied between the
// configuration, the sources, the drawers, the stitching code and the lens
// detector by value, so the field names, order and defaults form a contract
// with those consumers.

#include <QColor>
#include <QList>
#include <QMatrix4x4>
#include <QString>
#include <QVector3D>
#include <QVector>
#include <atomic>
#include <memory>

struct Profile;
using ProfilePtr = std::shared_ptr<Profile>;

// Rotation of a lens's viewing direction; the matrix always follows the angles.
struct LensRotation {
    float shift_phi = 0.0f;   // degrees
    float shift_theta = 0.0f; // degrees
    QMatrix4x4 matrix;        // identity

    void setShiftPhi(float degrees);
    void setShiftTheta(float degrees);

private:
    void rebuild();
};

// Offset of a lens's viewpoint; both matrices always follow the two numbers.
struct LensConvergence {
    float value = 0.0f; // sphere units
    float phi = 0.0f;   // degrees
    QMatrix4x4 translation;
    QMatrix4x4 inverse;

    void setValue(float v);
    void setPhi(float degrees);

private:
    void rebuild();
};

struct ColorCorrectionPolyfit {
    QVector<double> coefficients[3]; // r, g, b
    float offset_r = 40.0f;
    float offset_g = 40.0f;
    float offset_b = 40.0f;
    float poly_scale_r = 1.0f;
    float poly_scale_g = 1.0f;
    float poly_scale_b = 1.0f;
    float defaultOffset = 40.0f;
    QString defaultCoefficientText[3] = {
        QStringLiteral("-1.60699e-12 1.56841e-09 -5.46529e-07 7.8967e-05 -0.00439863 1.04684"),
        QStringLiteral(" -1.39003e-12 1.34135e-09 -4.60285e-07 6.56757e-05 -0.00416574 1.04211"),
        QStringLiteral("-5.99059e-13 5.63999e-10 -1.91335e-07 2.62835e-05 -0.00149373 1.01829"),
    };
    double r_norm = -1.0;
    double g_norm = -1.0;
    double b_norm = -1.0;
    float k_line = 0.6f;
    float offset_line = 1065.0f;
    float a_R = -0.00138265f;
    float b_R = 1.00117f;
    float a_G = -0.00177127f;
    float b_G = 0.997967f;
    float a_B = -0.00149518f;
    float b_B = 0.99991f;
    int am_p = -1;
    double min_d = -1.0;
    double max_d = -1.0;
    double rads = -1.0;
    double scale = -1.0;

    // channel 0 red, 1 green, 2 blue; an empty text takes the channel's default.
    void setCoefficients(const QString &text, int channel);
    QString coefficientsText(int channel) const;
};

// One fisheye lens of a two-lens profile.
struct Semisphere {
    bool relative = false;
    float cx = 0.0f;
    float cy = 0.0f;
    float radius = 10000.0f;
    float phi = 0.0f; // radians
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;
    float rel_cx = 0.5f;
    float rel_cy = 0.5f;
    float rad_x = 0.5f;
    float rad_y = 0.5f;
    float border_cx = 0.5f;
    float border_cy = 0.5f;
    float border_rad_x = 100.0f;
    float border_rad_y = 100.0f;
    LensRotation shift;
    LensConvergence convergence;
    float r = 1.0f;
    float g = 1.0f;
    float b = 1.0f;
    float s1 = 1.0f;
    float s2 = 0.0f;
    float l = 1.0f;
    float color_extra0 = 0.0f; // not carried by the document or the store
    float color_extra1 = 0.0f;
    float vignetting_param = 1.0f;
    ColorCorrectionPolyfit polyfit;
};

// One sensor lens of a four-sector profile (relative geometry only).
struct CylSensor {
    float cx = 0.5f;
    float cy = 0.5f;
    float rad_x = 0.66f;
    float rad_y = 0.62f;
    float phi = 0.0f;
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;
    LensRotation shift;
    float r = 1.0f;
    float g = 1.0f;
    float b = 1.0f;
    float s1 = 1.0f;
    float s2 = 0.0f;
    float l = 1.0f;
    float color_extra0 = 0.0f;
    float color_extra1 = 0.0f;
    float vignetting_param = 1.0f;
    ColorCorrectionPolyfit polyfit;
};

struct CorrectionParams {
    int type = 1;
    float dampingValue = 30.0f;
    float relationLimit = 5.0f;
    float threshold = 85.0f;
    float vignetting_param = 1.0f;
    float interframe = 0.5f;
};

// View types of CameraParams::type.
enum ViewType {
    VIEW_PLAIN = 0,
    VIEW_PANO = 1,
    VIEW_CYLINDER = 2,
    VIEW_SINGLE_SPHERE = 3,
    VIEW_REACTOR = 5,
};

struct CameraParams {
    int type = 0;
    float phi = 0.0f;
    float theta = 0.0f;
    float theta_min = 0.01f;
    float theta_max = 180.0f;
    int sphere_unroll_type = 0; // 0 none, 1 wall, 2 ceiling
};

struct Cone {
    QVector3D axis{0.0f, 1.0f, 0.0f};
    float angle = 1000.0f; // 1000 (anything above 360) means no cone
};

struct Border {
    int type = 0; // 0 none, 1 fill, 2 mirror
    QColor color{0, 0, 0, 255};
    bool operator==(const Border &o) const { return type == o.type && color == o.color; }
    bool operator!=(const Border &o) const { return !(*this == o); }
};

struct StaticSectorShift {
    bool free = true;
    float value = 0.0f;
    float derived = 0.0f;
};

struct DynamicStitchSettings {
    // Bounds of the two stepping values; every reader stores them through
    // the setters below, which keep them inside.
    static constexpr int kMaxSectorStep = 1024;
    static constexpr int kMaxSectorMatches = 1024;

    int max_sector_matches = 10;
    int phi_skip = -1;
    QString process_scheme = QStringLiteral("1");
    int sector_step = 1;
    int stitch_interval = 10000;
    bool stitchOnce = false;
    int stripeHeight = 2048;
    int stripeWidth = 128;
    int stripeHeightLow = 512;
    int stripeWidthLow = 32;
    int sectorsCount = 36;
    float extSectorRelSize = 1.0f;
    int keypointRad = 3;
    int sectorMedianWinRad = 1;
    float kpStdDevThreshold = 10.0f;
    QList<StaticSectorShift> static_stitch;
    bool stitchVisible = true;
    QMatrix4x4 viewRotation;
    Semisphere lenses[2];
    float lensFov = -1.0f;
    int sourceDynamicStitch = 1; // -1 follow the profile, 1 on, other off
    int sourceColor = 1;

    // The stitcher advances by sector_step sectors and keeps at most
    // max_sector_matches matches: a step below 1 would never advance and a
    // negative count has no meaning. Return whether the value was inside.
    bool setSectorStep(int step);
    bool setMaxSectorMatches(int count);
};

// Equirectangular unwrap output; a configuration-wide value, not a profile field.
struct UnwrapSettings {
    bool enabled = false;
    bool unsharp = false;
    int render_type = 1;
    int class_ = 0; // the document attribute "class"
    int width = 2048;
    int height = 1024;
};

struct Profile {
    QVector3D up{0.0f, 0.0f, 0.0f};
    double scale = 0.001;
    QString name;
    Semisphere lenses[2];
    CorrectionParams correctionParams;
    QList<CylSensor> cylSensors;
    CameraParams camera;
    bool dynamic_stitch = false;
    Cone cone;
    bool color = false;
    bool stripe = false;
    float blend_width = 0.5f;
    Border border_x0;
    Border border_x1;
    Border border_y0;
    Border border_y1;
    float calib_dist = -1.0f;
    float target_dist = -1.0f;
    float lens_dist = -1.0f;

    Profile() { resetDefaults(); }
    Profile(const QString &name, int cameraType);

    QString displayName() const;
    void resetDefaults();
    // Compares name, lens colours, view type, cone and borders only.
    bool operator==(const Profile &o) const;
    bool operator!=(const Profile &o) const { return !(*this == o); }

    // A registered profile is never written once published; replacing it
    // registers a new record and marks this one, so that holders can tell
    // that their copy is out of date. The mark is no part of the value:
    // copies start unmarked.
    void markReplaced() const { m_replaced.mark(); }
    bool isReplaced() const { return m_replaced.isSet(); }

    // Process-wide records, created on first use and never changed afterwards.
    // Lookups that find nothing return defaultProfile(); callers compare
    // pointers with it to tell "no profile".
    static const ProfilePtr &defaultProfile();
    static const ProfilePtr &builtinVozarIva();   // "VozarIva", template of detected profiles
    static const ProfilePtr &builtinEmbedded();   // "_e", profile carried in the stream
    static const ProfilePtr &builtinAutoDetect(); // "_a", asks for lens detection

private:
    class ReplacedMark {
    public:
        ReplacedMark() = default;
        ReplacedMark(const ReplacedMark &) {}
        ReplacedMark &operator=(const ReplacedMark &) { return *this; }
        void mark() const { m_set.store(true, std::memory_order_release); }
        bool isSet() const { return m_set.load(std::memory_order_acquire); }

    private:
        mutable std::atomic<bool> m_set{false};
    };
    ReplacedMark m_replaced;
};
