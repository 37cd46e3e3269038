#pragma once

#include <QMatrix4x4>
#include <QString>
#include <QVector2D>
#include <QVector4D>
#include <QVector>
#include <qopengl.h>

struct Border;
namespace zd::render {
class ProgramBinaryCache;
}

// One compiled and linked GL program with its two shader objects.
struct ShaderProgram {
    ShaderProgram();
    ~ShaderProgram();
    ShaderProgram(const ShaderProgram &) = delete;
    ShaderProgram &operator=(const ShaderProgram &) = delete;

    enum Kind { Vertex = 1, Fragment = 2 };

    bool compile(int kind, const QString &source);
    bool insertPrecisionDefines(GLuint shader, const char *source);
    bool link();
    // Links the program from the binary `cache` keeps under `key`; false
    // (nothing changed) when there is none the driver takes.
    bool linkFromBinary(const zd::render::ProgramBinaryCache &cache, const QByteArray &key);
    void detachShaders();
    bool bind();
    void release();
    GLint attributeLocation(const char *name);
    GLint uniformLocation(const char *name);

    void setUniform(const char *name, float value);
    void setUniform(const char *name, int value);
    void setUniform(const char *name, const QVector2D &value);
    void setUniform(const char *name, const QVector4D &value);
    void setUniform(const char *name, const QMatrix4x4 &value);
    void setUniform(const char *name, const QMatrix4x4 *values, int count);
    void setUniform(const char *name, const int *values, int count);

    QString log() const { return m_log; }

    GLuint vertexShaderId = 0;
    GLuint fragmentShaderId = 0;
    GLuint programId = 0;
    bool linked = false;
    bool fromBinary = false; // linked from a stored binary, not compiled
    QByteArray binaryKey;    // its key in the binary cache (empty: none kept)

private:
    QString m_log;
};

// Where the precision block goes: after the leading "#version" and
// "#extension" lines, or at 0. Exposed for the shader tests.
int precisionInsertionPoint(const QByteArray &source);

// The eight colour matrices the fragment programs end with (ids 0..7):
// identity, red/blue swap, luma, Cb, Cr, Cb+Cr, grayscale, red to gray.
// Ids 8..11 are luma, Cb, Cr and Cb+Cr in the video range of ITU-R BT.601
// (16..235, 16..240), the planes an encoder takes.
const QMatrix4x4 &colorMatrix(int id);
constexpr int kColorMatrixCount = 12;
enum VideoRangeMatrix { kVideoLuma = 8, kVideoCb = 9, kVideoCr = 10, kVideoCbCr = 11 };

class ShaderInstance {
public:
    explicit ShaderInstance(int type);
    virtual void build();
    virtual void setUniforms();
    virtual ~ShaderInstance();
    virtual void apply();
    virtual void setShaderFiles(const QString &vertexFile, const QString &fragmentFile);
    virtual void setShaderSources(const QString &vertexSource, const QString &fragmentSource);
    virtual void bindAttributes(const void *vertices);
    virtual void setCommonUniforms();
    // Disables the attribute arrays bindAttributes enabled, so no array is
    // left pointing into a mesh that may be freed before the next draw.
    void unbindAttributes();

    ShaderInstance(const ShaderInstance &) = delete;
    ShaderInstance &operator=(const ShaderInstance &) = delete;

    void useProgram();
    void releaseProgram();
    ShaderProgram &program() { return m_program; }
    void rebuild();
    void setMvpMatrix(const QMatrix4x4 &m) { mvpMatrix = m; }
    void setColorMatrices(const QVector<int> &ids);

    void setAspectScaleShift(float aspectX, float aspectY, float scale, float shiftX, float shiftY);
    void setSize(float width, float height);
    void setLinesizeFactor(float factor);
    void setXScroll(float scroll);
    void setVertShift(const QVector4D &shift);
    void setBorderX0(const Border &border);
    void setBorderX1(const Border &border);
    void setBorderY0(const Border &border);
    void setBorderY1(const Border &border);
    void setBorderEllipse(float cx, float cy, float rx, float ry);
    void setBlendWidth(float width);
    void setSharpenParams(float texelSizeX, float texelSizeY, float threshold);

    int type() const { return m_type; }
    QVector<int> colorMatrixIds() const { return m_colorMatrixIds; }

    QMatrix4x4 mvpMatrix;
    QString vertexShaderFile;
    QString fragmentShaderFile;
    QString vertexSource;
    QString fragmentSource;
    QVector2D l{1.0f, 1.0f};
    float a = 1.0f;
    float rgbTexture = 0.0f;
    float nv12 = 0.0f;
    QString defines;

protected:
    bool makeCurrentIfLinked();
    void setBorderFlag(const char *name, int borderType);

    ShaderProgram m_program;
    int m_type;
    QVector<int> m_colorMatrixIds;
};

class PlainShader : public ShaderInstance {
public:
    explicit PlainShader(bool sharpen = false, bool rectTarget = false);
};

class SemispheresShader : public ShaderInstance {
public:
    // Built once with `defines` in front of the sources.
    explicit SemispheresShader(const QString &defines = QString());
};

class CylinderShader : public ShaderInstance {
public:
    CylinderShader();
};

class SphereShader : public ShaderInstance {
public:
    SphereShader();
};

class UnwarpShader : public ShaderInstance {
public:
    // KeepDirections: the source picture is turned already; the program
    // only copies it through the colour matrices.
    enum Mode { Rotate, KeepDirections };
    explicit UnwarpShader(Mode mode = Rotate);
    void setRotationMatrix(const QMatrix4x4 &m);
    bool keepsDirections() const { return m_mode == KeepDirections; }
    QMatrix4x4 rotationMatrix;

private:
    Mode m_mode;
};

// The unwarp rotation that levels the unwrapped two-lens picture with the
// mounted camera's horizon, for the source's up vector and the camera phi
// of its profile (degrees): applied to the directions of the output
// picture, it gives the directions of the two-lens layout.
QMatrix4x4 unwrapInitialRotation(const QVector3D &up, float phiDegrees);

class OculusShader : public ShaderInstance {
public:
    OculusShader();
};

// A new built program of the given type (1..5, 7), or null for any other.
ShaderInstance *createShader(int type);
