/*
 * Turns shader text into linked GL programs and feeds them uniforms and vertex attributes.
 * ShaderInstance::build picks the text, lets its ShaderProgram load a cached binary or else
 * compile and link, and then sets default uniforms; the subclasses near the end name their files
 * and defines first and call build from their constructors. Uniform writes reach whichever program
 * is in use, so a bind has to come before them: the instance's setters do it themselves, while
 * apply relies on an earlier useProgram. Everything that touches GL needs the owning context to be
 * current.
 */
#include "render/ShaderInstance.h"

#include "core/ViewMath.h"

#include "core/Profile.h"

#include "render/GLFunctions.h"
#include "render/ProgramBinaryCache.h"
#include "render/Vertex.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <cstddef>
#include <vector>

using zd::gl;

// The shader resources live in a static library; their registration has to
// be pulled in explicitly or the linker drops it.
static void initShaderResources()
{
    // A static local runs the registration once, however many programs are built. The function
    // stays outside the unnamed namespace because Q_INIT_RESOURCE cannot be used inside one.
    static const bool done = [] {
        Q_INIT_RESOURCE(shaders);
        return true;
    }();
    (void)done;
}

namespace {

const char kResourceDir[] = ":/shaders2/glsl/";
// Defines the precision qualifiers away to nothing, so that shader text written with them still
// compiles as desktop GLSL.
const char kPrecisionBlock[] = "#define lowp\n#define mediump\n#define highp\n";

// Used when the resource files are missing: one lens drawn with the seam
// fade, without colour matrices or NV12. The precision statements are kept
// for GL ES; desktop GLSL 1.10 has no precision qualifiers.
const char kBuiltinVertex[] =
    "#ifdef GL_ES\nprecision highp int;\nprecision highp float;\n#endif\n"
    "attribute vec4 position; attribute vec2 uv0; attribute vec3 blend_params;"
    " attribute vec3 correction_shift; attribute vec3 correction_coef; attribute vec2 texCoordCorr;"
    " uniform mat4 mvp_matrix;"
    " varying vec2 oUv0; varying vec2 texCoordCorr0; varying vec3 vert0;"
    " varying vec3 correction_shift0; varying vec3 correction_coef0;"
    " varying float edgeDist; varying float bandWidth; varying float partIndex;"
    " void main() { gl_Position = mvp_matrix * position; oUv0 = uv0; texCoordCorr0 = texCoordCorr;"
    " vert0 = position.xyz; correction_shift0 = correction_shift; correction_coef0 = correction_coef;"
    " edgeDist = blend_params.x; bandWidth = blend_params.y; partIndex = blend_params.z; }\n";

// The fade only touches part 0, since the factor 1 - partIndex is 0 for part 1. With a = 1, part 0
// has alpha 0 at edgeDist 0, 0.5 at half the band width and 1 from the full band width on.
const char kBuiltinFragment[] =
    "#ifdef GL_ES\nprecision highp int;\nprecision highp float;\n#endif\n"
    "uniform sampler2D texture0; uniform sampler2D texture1; uniform sampler2D texture2;"
    " uniform float a; uniform float rgbTexture; uniform vec2 l;"
    " varying vec2 oUv0; varying vec2 texCoordCorr0; varying vec3 vert0;"
    " varying vec3 correction_shift0; varying vec3 correction_coef0;"
    " varying float edgeDist; varying float bandWidth; varying float partIndex;"
    " void main() { vec2 uv = oUv0 - texCoordCorr0; int e = int(partIndex);"
    " float y = texture2D(texture0, uv).r * (e == 0 ? l.x : l.y);"
    " float u = texture2D(texture1, uv).r - 128.0 / 255.0; float v = texture2D(texture2, uv).r - 128.0 / 255.0;"
    " vec3 yuv = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);"
    " vec3 c = rgbTexture * texture2D(texture0, uv).bgr + (1.0 - rgbTexture) * yuv;"
    " c = c * correction_coef0 + correction_shift0;"
    " float x = edgeDist / bandWidth; float f = x > 1.0 ? 0.0 : a * 0.5 * (1.0 + cos(3.1416 * x));"
    " gl_FragColor = vec4(c, 1.0 - (1.0 - partIndex) * f); }\n";

// Returns an empty string when the file cannot be opened. The text ends at the first zero byte, so
// nothing behind it reaches the compiler or the cache key.
QString readSource(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = f.readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromLatin1(bytes);
}

bool usableFile(const QString &path)
{
    QFileInfo info(path);
    return info.exists() && !info.isDir();
}

// Defines have to follow a "#version" line; in front of it they would make
// the version directive illegal.
QString withDefines(const QString &defines, const QString &text)
{
    if (defines.isEmpty())
        return text;
    // The position is counted in Latin-1 bytes, one per character, so it is valid as an index into
    // the QString too. The defines go in as they are and have to end with their own newline.
    const int at = precisionInsertionPoint(text.toLatin1());
    return text.left(at) + defines + text.mid(at);
}

// Builds the table behind colorMatrix, ids 0 to 11. The offsets sit in the alpha column and are
// therefore multiplied by the input's alpha: they come out right only for pixels whose alpha is 1.
// A new id needs an entry here and a larger kColorMatrixCount.
std::vector<QMatrix4x4> buildColorMatrices()
{
    // The three luma weights add up to 1 and each chroma row to about 0, so grey input gives its
    // own level as luma and 0.5 for both chroma values.
    const float Kr = 0.2989735f, Kg = 0.58706f, Kb = 0.1139665f;
    const float Cbr = -0.16872093f, Cbg = -0.33129796f, Cmax = 0.5000189f;
    const float Crg = -0.41873038f, Crb = -0.08128852f, off = 0.5f;
    // Row-major constructor: output channel per row, input (r, g, b, a) per column.
    std::vector<QMatrix4x4> m(kColorMatrixCount);
    m[0] = QMatrix4x4();
    // Swaps red and blue.
    m[1] = QMatrix4x4(0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1);
    // A single plane's value goes to the red channel, with green and blue zero, for targets that
    // keep one channel: luma here, then Cb and Cr in the next two.
    m[2] = QMatrix4x4(Kr, Kg, Kb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    m[3] = QMatrix4x4(Cbr, Cbg, Cmax, off, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    m[4] = QMatrix4x4(Cmax, Crg, Crb, off, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    // Cb in red and Cr in green, as an interleaved chroma plane takes them. Pure red (1, 0, 0, 1)
    // gives about 0.331 and 1.0.
    m[5] = QMatrix4x4(Cbr, Cbg, Cmax, off, Cmax, Crg, Crb, off, 0, 0, 0, 0, 0, 0, 0, 1);
    // Luma in all three colour channels, a grey picture.
    m[6] = QMatrix4x4(Kr, Kg, Kb, 0, Kr, Kg, Kb, 0, Kr, Kg, Kb, 0, 0, 0, 0, 1);
    // Spreads the red channel over all three, which shows a one-channel texture as grey.
    m[7] = QMatrix4x4(1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1);
    // Video range: luma 219 and chroma 224 steps of 255 around their offsets.
    const float y0 = 16.0f / 255.0f, yr = 219.0f / 255.0f, cr = 224.0f / 255.0f;
    // White comes out as 219/255 + 16/255 = 235/255 and black as 16/255.
    m[8] = QMatrix4x4(Kr * yr, Kg * yr, Kb * yr, y0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    m[9] = QMatrix4x4(Cbr * cr, Cbg * cr, Cmax * cr, off, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    m[10] = QMatrix4x4(Cmax * cr, Crg * cr, Crb * cr, off, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    m[11] = QMatrix4x4(Cbr * cr, Cbg * cr, Cmax * cr, off, Cmax * cr, Crg * cr, Crb * cr, off, 0, 0, 0, 0, 0, 0, 0, 1);
    return m;
}

} // namespace

// The table is built on first use and never changes, so the reference stays valid. An id out of
// range yields the identity instead of failing.
const QMatrix4x4 &colorMatrix(int id)
{
    static const std::vector<QMatrix4x4> table = buildColorMatrices();
    if (id < 0 || id >= kColorMatrixCount)
        return table[0];
    return table[static_cast<size_t>(id)];
}

// Returns the offset just behind the leading #version and #extension lines, where inserted text is
// still legal. "#version 120\nvoid main()" gives 13; text that starts with anything else, even a
// blank line or a comment, gives 0. When the last directive has no newline the result is the
// text's size.
int precisionInsertionPoint(const QByteArray &source)
{
    int pos = 0;
    while (pos < source.size() && (source.mid(pos, 8) == "#version" || source.mid(pos, 10) == "#extension")) {
        const int lf = source.indexOf('\n', pos);
        if (lf < 0)
            return source.size();
        pos = lf + 1;
    }
    return pos;
}

// ---------------------------------------------------------------------------

ShaderProgram::ShaderProgram()
{
    auto *f = gl();
    if (!f)
        return;
    programId = f->glCreateProgram();
    vertexShaderId = f->glCreateShader(GL_VERTEX_SHADER);
    fragmentShaderId = f->glCreateShader(GL_FRAGMENT_SHADER);
}

ShaderProgram::~ShaderProgram()
{
    auto *f = gl();
    if (!f)
        return;
    // Detaching comes first because GL only marks a shader for deletion while it is still attached
    // to a program.
    detachShaders();
    if (programId && f->glIsProgram(programId))
        f->glDeleteProgram(programId);
    if (vertexShaderId && f->glIsShader(vertexShaderId))
        f->glDeleteShader(vertexShaderId);
    if (fragmentShaderId && f->glIsShader(fragmentShaderId))
        f->glDeleteShader(fragmentShaderId);
}

// Hands GL the source in pieces with the precision block between them. Program defines that build
// has already put in end up behind the block, because the insertion point is worked out afresh on
// the finished text. GL copies the strings, so the local buffer may go when this returns.
bool ShaderProgram::insertPrecisionDefines(GLuint shader, const char *source)
{
    if (shader == 0)
        return false;
    const QByteArray text(source);
    const int at = precisionInsertionPoint(text);
    // Without the terminating zero, which must not land in the middle of the shader text.
    const GLint blockLength = GLint(sizeof(kPrecisionBlock) - 1);
    if (at == 0) {
        const char *pieces[2] = {kPrecisionBlock, text.constData()};
        const GLint lengths[2] = {blockLength, GLint(text.size())};
        gl()->glShaderSource(shader, 2, pieces, lengths);
    } else {
        const char *pieces[3] = {text.constData(), kPrecisionBlock, text.constData() + at};
        const GLint lengths[3] = {GLint(at), blockLength, GLint(text.size() - at)};
        gl()->glShaderSource(shader, 3, pieces, lengths);
    }
    return true;
}

// Compiles into the shader object made by the constructor and attaches it on success, so link
// needs no further step. On failure nothing is attached and m_log holds the compiler's message, if
// there is one.
bool ShaderProgram::compile(int kind, const QString &source)
{
    m_log.clear();
    GLuint shader;
    const char *title;
    if (kind == Vertex) {
        shader = vertexShaderId;
        title = "*** Problematic vertex shader source code ***";
    } else if (kind == Fragment) {
        shader = fragmentShaderId;
        title = "*** Problematic fragment shader source code ***";
    } else {
        return false;
    }
    auto *f = gl();
    if (!f || !insertPrecisionDefines(shader, source.toLatin1().constData()))
        return false;
    f->glCompileShader(shader);
    GLint status = GL_FALSE;
    f->glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (!status) {
        GLint length = 0;
        f->glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        if (length > 0) {
            QByteArray info(length, '\0');
            f->glGetShaderInfoLog(shader, length, nullptr, info.data());
            m_log = QString::fromLatin1(info.constData());
        }
        // The text is read back from GL and not taken from `source`, because it then contains the
        // three inserted define lines and its line numbers fit those in the compiler's message.
        // The length counts the terminating zero, so 1 means empty.
        GLint sourceLength = 0;
        f->glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &sourceLength);
        if (sourceLength > 1) {
            QByteArray text(sourceLength, '\0');
            f->glGetShaderSource(shader, sourceLength, nullptr, text.data());
            qWarning().noquote() << title;
            qWarning().noquote() << QString::fromLatin1(text.constData());
            qWarning().noquote() << "***";
        }
        return false;
    }
    f->glAttachShader(programId, shader);
    return true;
}

bool ShaderProgram::link()
{
    m_log.clear();
    auto *f = gl();
    if (!f || !programId)
        return false;
    f->glLinkProgram(programId);
    fromBinary = false;
    GLint status = GL_FALSE;
    f->glGetProgramiv(programId, GL_LINK_STATUS, &status);
    if (status) {
        // detachShaders clears `linked`, so the flag has to be set after it. The linked program
        // runs on without its shaders attached.
        detachShaders();
        linked = true;
        return true;
    }
    GLint length = 0;
    f->glGetProgramiv(programId, GL_INFO_LOG_LENGTH, &length);
    if (length > 0) {
        QByteArray info(length, '\0');
        f->glGetProgramInfoLog(programId, length, nullptr, info.data());
        m_log = QString::fromLatin1(info.constData());
    }
    return false;
}

// Takes the place of compile and link when the cache holds a binary for this key. The key is kept
// even if loading fails; `linked` is then left alone, and the caller goes on to compile.
bool ShaderProgram::linkFromBinary(const zd::render::ProgramBinaryCache &cache, const QByteArray &key)
{
    m_log.clear();
    binaryKey = key;
    if (!programId || !cache.load(programId, key))
        return false;
    linked = true;
    fromBinary = true;
    return true;
}

// Also marks the program as not linked, with or without a GL context, so bind refuses it until
// link or linkFromBinary succeeds again.
void ShaderProgram::detachShaders()
{
    auto *f = gl();
    if (f && programId && f->glIsProgram(programId)) {
        // Detaching a shader that is not attached only raises GL_INVALID_OPERATION.
        GLuint attached[2] = {0, 0};
        GLsizei count = 0;
        f->glGetAttachedShaders(programId, 2, &count, attached);
        for (GLsizei i = 0; i < count; ++i) {
            if (f->glIsShader(attached[i]))
                f->glDetachShader(programId, attached[i]);
        }
    }
    linked = false;
}

bool ShaderProgram::bind()
{
    if (!programId || !linked)
        return false;
    gl()->glUseProgram(programId);
    return true;
}

void ShaderProgram::release()
{
    if (auto *f = gl())
        f->glUseProgram(0);
}

// Returns -1 both for a program that is not linked and for a name the program does not use; only
// the first case logs a warning. Callers skip the attribute either way.
GLint ShaderProgram::attributeLocation(const char *name)
{
    if (!linked || !programId) {
        qWarning() << "shader program is not linked";
        return -1;
    }
    return gl()->glGetAttribLocation(programId, name);
}

GLint ShaderProgram::uniformLocation(const char *name)
{
    if (!linked || !programId) {
        qWarning() << "uniformLocation(" << name << "): shader program is not linked";
        return -1;
    }
    return gl()->glGetUniformLocation(programId, name);
}

// The location is looked up in this program, but glUniform writes to the program in use. This one
// must be bound first, or the value goes to another program's uniform. The same holds for the
// other overloads; names without a location are skipped.
void ShaderProgram::setUniform(const char *name, float value)
{
    const GLint loc = uniformLocation(name);
    if (loc != -1)
        gl()->glUniform1fv(loc, 1, &value);
}

// Samplers go through here as well: GL takes their texture unit only as an integer.
void ShaderProgram::setUniform(const char *name, int value)
{
    const GLint loc = uniformLocation(name);
    if (loc != -1)
        gl()->glUniform1i(loc, value);
}

void ShaderProgram::setUniform(const char *name, const QVector2D &value)
{
    const GLint loc = uniformLocation(name);
    if (loc != -1) {
        const GLfloat v[2] = {value.x(), value.y()};
        gl()->glUniform2fv(loc, 1, v);
    }
}

void ShaderProgram::setUniform(const char *name, const QVector4D &value)
{
    const GLint loc = uniformLocation(name);
    if (loc != -1) {
        const GLfloat v[4] = {value.x(), value.y(), value.z(), value.w()};
        gl()->glUniform4fv(loc, 1, v);
    }
}

void ShaderProgram::setUniform(const char *name, const QMatrix4x4 &value)
{
    const GLint loc = uniformLocation(name);
    // QMatrix4x4 stores its values column by column, as GL expects, hence no transposing.
    if (loc != -1)
        gl()->glUniformMatrix4fv(loc, 1, GL_FALSE, value.constData());
}

void ShaderProgram::setUniform(const char *name, const QMatrix4x4 *values, int count)
{
    const GLint loc = uniformLocation(name);
    if (loc == -1 || count <= 0)
        return;
    // A QMatrix4x4 holds more than its 16 floats, so an array of them cannot be passed to GL
    // directly and is packed first. Up to 16 matrices fit the stack buffer; 17 would take 272
    // floats on the heap.
    constexpr int kStackMatrices = 16;
    GLfloat stackBuffer[kStackMatrices * 16];
    std::vector<GLfloat> heapBuffer;
    GLfloat *packed = stackBuffer;
    if (count > kStackMatrices) {
        heapBuffer.resize(size_t(count) * 16);
        packed = heapBuffer.data();
    }
    for (int i = 0; i < count; ++i)
        std::copy(values[i].constData(), values[i].constData() + 16, packed + i * 16);
    gl()->glUniformMatrix4fv(loc, count, GL_FALSE, packed);
}

void ShaderProgram::setUniform(const char *name, const int *values, int count)
{
    const GLint loc = uniformLocation(name);
    if (loc != -1 && count > 0)
        gl()->glUniform1iv(loc, count, values);
}

// ---------------------------------------------------------------------------

ShaderInstance::ShaderInstance(int type)
    : m_type(type)
{
    // Types 1 to 7 pass, 6 included, although createShader has no class for it. What is thrown is
    // a const char pointer, so a handler has to catch that type.
    if (type < 1 || type > 7) {
        // The program record is a member: it is destroyed on the way out.
        throw "Unknown shader type";
    }
}

ShaderInstance::~ShaderInstance() = default;

// Chooses the text in rising priority: the built-in pair, the resource files, then sources set by
// setShaderSources. Failures are only logged; the instance stays usable, but bind fails and the
// setters have no effect.
void ShaderInstance::build()
{
    initShaderResources();
    QString vertex = QString::fromLatin1(kBuiltinVertex);
    QString fragment = QString::fromLatin1(kBuiltinFragment);
    const QString vertexPath = QLatin1String(kResourceDir) + vertexShaderFile;
    const QString fragmentPath = QLatin1String(kResourceDir) + fragmentShaderFile;
    // Both files have to exist. A file paired with a built-in stage could disagree with it on the
    // varyings.
    if (usableFile(vertexPath) && usableFile(fragmentPath)) {
        vertex = withDefines(defines, readSource(vertexPath));
        fragment = withDefines(defines, readSource(fragmentPath));
    } else {
        qDebug().noquote() << vertexPath + QStringLiteral(" or ") + fragmentPath + QStringLiteral(" not exist");
    }
    // Explicit sources count only as a pair, and `defines` is not added to them: the caller's text
    // has to contain its own.
    if (!vertexSource.isEmpty() && !fragmentSource.isEmpty()) {
        vertex = vertexSource;
        fragment = fragmentSource;
    }
    auto &binaries = zd::render::ProgramBinaryCache::standard();
    // The key is made from the final text, defines included, so variants of the same files get
    // separate cache entries.
    const QByteArray binaryKey = zd::render::ProgramBinaryCache::keyFor(vertex.toLatin1(), fragment.toLatin1());
    if (m_program.linkFromBinary(binaries, binaryKey)) {
        if (!m_program.bind())
            qDebug().noquote() << QStringLiteral("program is not bound: ") + m_program.log();
        // A program loaded from a binary starts with its initial uniform values, just like a newly
        // linked one, so it needs the defaults too.
        setUniforms();
        return;
    }
    bool compiled = true;
    if (!m_program.compile(ShaderProgram::Vertex, vertex)) {
        qDebug().noquote() << QStringLiteral("vert shader is not added: ") + m_program.log();
        compiled = false;
    }
    if (!m_program.compile(ShaderProgram::Fragment, fragment)) {
        qDebug().noquote() << QStringLiteral("frag shader is not added: ") + m_program.log();
        compiled = false;
    }
    // A compatibility context links a program that lacks a stage (it falls
    // back to the fixed pipeline); such a program is not the one asked for.
    if (!compiled) {
        m_program.detachShaders();
        qDebug().noquote() << QStringLiteral("program is not linked: ") + m_program.log();
    } else if (!m_program.link()) {
        qDebug().noquote() << QStringLiteral("program is not linked: ") + m_program.log();
    } else {
        // Stored only after a successful link, so a broken program never enters the cache.
        binaries.store(m_program.programId, binaryKey);
    }
    if (!m_program.bind())
        qDebug().noquote() << QStringLiteral("program is not bound: ") + m_program.log();
    setUniforms();
}

// The setters ignore the result: when the program is not linked, the uniform lookup warns and
// returns -1, and nothing is written.
bool ShaderInstance::makeCurrentIfLinked()
{
    return m_program.bind();
}

void ShaderInstance::setUniforms()
{
    // Every program gets the same defaults; a program that does not declare
    // a uniform has no location for it and the set is skipped.
    mvpMatrix = QMatrix4x4();
    // Has to agree with the identity written to colorMat at the end. setColorMatrices skips ids
    // equal to these, so a stale list would leave a new program with the wrong matrices.
    m_colorMatrixIds = {0};
    if (!makeCurrentIfLinked())
        return;
    ShaderProgram &p = m_program;
    p.setUniform("aspect_x", 1.0f);
    p.setUniform("aspect_y", 1.0f);
    p.setUniform("scale", 1.0f);
    p.setUniform("shift_x", 0.0f);
    p.setUniform("shift_y", 0.0f);
    const int rgbOrder[4] = {0, 1, 2, 3};
    p.setUniform("rgbOrder", rgbOrder, 4);
    p.setUniform("mvp_matrix", mvpMatrix);
    p.setUniform("a", 1.0f);
    p.setUniform("rgbTexture", 0.0f);
    p.setUniform("nv12", 0.0f);
    p.setUniform("l", QVector2D(1.0f, 1.0f));
    // Samplers hold texture unit numbers. The built-in fragment shader reads luma, or the whole
    // RGB picture, from unit 0 and the two chroma planes from units 1 and 2.
    p.setUniform("texture0", 0);
    p.setUniform("texture1", 1);
    p.setUniform("texture2", 2);
    p.setUniform("vertShift", QVector4D(0, 0, 0, 0));
    p.setUniform("linesizeFactor", 1.0f);
    p.setUniform("LensCentre", QVector2D(0.5f, 0.5f));
    p.setUniform("Scale", QVector2D(0.4f, 0.3f));
    p.setUniform("ScaleIn", QVector2D(2.0f, 2.0f));
    p.setUniform("HmdWarpParam", QVector4D(1.0f, 0.22f, 0.24f, 0.0f));
    p.setUniform("rotMatrix", QMatrix4x4());
    p.setUniform("matIndex", 0);
    p.setUniform("borderCx", 0.5f);
    p.setUniform("borderCy", 0.5f);
    p.setUniform("rBorderX", 2.0f);
    p.setUniform("rBorderY", 2.0f);
    p.setUniform("blend_width", 0.5f);
    p.setUniform("texelSizeX", 0.00001f);
    p.setUniform("texelSizeY", 0.00001f);
    p.setUniform("threshold", 1.0f);
    p.setUniform("width", 1.0f);
    p.setUniform("height", 1.0f);
    p.setUniform("colorMat", &colorMatrix(0), 1);
}

void ShaderInstance::apply()
{
    setCommonUniforms();
}

// Only stores the names; they take effect at the next build or rebuild.
void ShaderInstance::setShaderFiles(const QString &vertexFile, const QString &fragmentFile)
{
    vertexShaderFile = vertexFile;
    fragmentShaderFile = fragmentFile;
}

// Takes effect at the next build or rebuild. An empty string for either stage brings the files
// back.
void ShaderInstance::setShaderSources(const QString &vertex, const QString &fragment)
{
    vertexSource = vertex;
    fragmentSource = fragment;
}

namespace {
struct Attribute {
    const char *name;
    // Need not equal the size declared in the shader: GL fills a missing w with 1, so three
    // position floats feed a vec4, and surplus components are dropped.
    GLint components;
    size_t offset;
};
// The names have to match the shaders' attribute names exactly; one that a program does not use is
// skipped. A new Vertex field reaches the shaders only through an entry here.
const Attribute kAttributes[] = {
    {"position", 3, offsetof(Vertex, position)},
    {"uv0", 4, offsetof(Vertex, uv0)},
    {"correction_shift", 3, offsetof(Vertex, correction_shift)},
    {"correction_coef", 3, offsetof(Vertex, correction_coef)},
    {"blend_params", 3, offsetof(Vertex, blend_params)},
    {"texCoordCorr", 2, offsetof(Vertex, texCoordCorr)},
    {"phi", 1, offsetof(Vertex, phi)},
    {"theta", 1, offsetof(Vertex, theta)},
};
} // namespace

// Points each attribute the program uses at its field of the first vertex. With a vertex buffer
// bound, GL reads the pointer as an offset into it, so null then means the buffer's start;
// otherwise it is an address that has to stay valid until the draw is done.
void ShaderInstance::bindAttributes(const void *vertices)
{
    auto *f = gl();
    const auto *base = static_cast<const char *>(vertices);
    for (const Attribute &attr : kAttributes) {
        const GLint loc = m_program.attributeLocation(attr.name);
        if (loc == -1)
            continue;
        f->glEnableVertexAttribArray(GLuint(loc));
        // The stride is the whole Vertex, as the fields are interleaved. The normalising flag has
        // no effect on float data.
        f->glVertexAttribPointer(GLuint(loc), attr.components, GL_FLOAT, GL_TRUE, GLsizei(sizeof(Vertex)),
                                 base + attr.offset);
    }
}

// Asks GL directly after one check, so an unlinked program does not log a warning for each
// attribute. Call it before a rebuild, which may change the locations that were enabled.
void ShaderInstance::unbindAttributes()
{
    if (!m_program.linked)
        return;
    auto *f = gl();
    for (const Attribute &attr : kAttributes) {
        const GLint loc = f->glGetAttribLocation(m_program.programId, attr.name);
        if (loc != -1)
            f->glDisableVertexAttribArray(GLuint(loc));
    }
}

// Writes the instance's public state to the program without binding it, unlike the single setters
// below. The sampler units are written again along with it.
void ShaderInstance::setCommonUniforms()
{
    m_program.setUniform("mvp_matrix", mvpMatrix);
    m_program.setUniform("a", a);
    m_program.setUniform("rgbTexture", rgbTexture);
    m_program.setUniform("nv12", nv12);
    m_program.setUniform("l", l);
    m_program.setUniform("texture0", 0);
    m_program.setUniform("texture1", 1);
    m_program.setUniform("texture2", 2);
}

void ShaderInstance::useProgram()
{
    if (!m_program.bind())
        qDebug() << "program is not bound";
}

void ShaderInstance::releaseProgram()
{
    m_program.release();
}

// Detaches first, because a failed link leaves the shaders attached and compile attaches them
// again. The GL ids stay the same, but uniforms set since the last build fall back to the defaults
// of setUniforms.
void ShaderInstance::rebuild()
{
    m_program.detachShaders();
    build();
}

// The position in `ids` is the index in the shader's colorMat array: {3, 4} puts the Cb matrix in
// element 0 and the Cr matrix in element 1. Elements beyond the list keep what they held.
void ShaderInstance::setColorMatrices(const QVector<int> &ids)
{
    // Saves the upload when nothing changed. The program is not made current on this path, so
    // callers cannot count on it being bound afterwards.
    if (ids == m_colorMatrixIds)
        return;
    m_colorMatrixIds = ids;
    QVector<QMatrix4x4> matrices;
    matrices.reserve(ids.size());
    for (int id : ids) {
        if (id < 0 || id >= kColorMatrixCount)
            qWarning() << "setColorMatrices: unknown colour matrix" << id << "taken as identity";
        matrices.append(colorMatrix(id));
    }
    // An empty list is remembered but uploads nothing; the matrices set before stay in the
    // program.
    if (matrices.isEmpty())
        return;
    makeCurrentIfLinked();
    m_program.setUniform("colorMat", matrices.constData(), matrices.size());
}

// Like the setters after it, makes this program current and leaves it so: a caller in the middle
// of another program's draw has to bind that one again. The values are not kept in the instance.
void ShaderInstance::setAspectScaleShift(float aspectX, float aspectY, float scale, float shiftX, float shiftY)
{
    makeCurrentIfLinked();
    m_program.setUniform("aspect_x", aspectX);
    m_program.setUniform("aspect_y", aspectY);
    m_program.setUniform("scale", scale);
    m_program.setUniform("shift_x", shiftX);
    m_program.setUniform("shift_y", shiftY);
}

void ShaderInstance::setSize(float width, float height)
{
    makeCurrentIfLinked();
    m_program.setUniform("width", width);
    m_program.setUniform("height", height);
}

void ShaderInstance::setLinesizeFactor(float factor)
{
    makeCurrentIfLinked();
    m_program.setUniform("linesizeFactor", factor);
}

void ShaderInstance::setXScroll(float scroll)
{
    makeCurrentIfLinked();
    m_program.setUniform("xScroll", scroll);
}

void ShaderInstance::setVertShift(const QVector4D &shift)
{
    makeCurrentIfLinked();
    m_program.setUniform("vertShift", shift);
}

void ShaderInstance::setBorderEllipse(float cx, float cy, float rx, float ry)
{
    makeCurrentIfLinked();
    m_program.setUniform("borderCx", cx);
    m_program.setUniform("borderCy", cy);
    m_program.setUniform("rBorderX", rx);
    m_program.setUniform("rBorderY", ry);
}

void ShaderInstance::setBlendWidth(float width)
{
    makeCurrentIfLinked();
    m_program.setUniform("blend_width", width);
}

void ShaderInstance::setSharpenParams(float texelSizeX, float texelSizeY, float threshold)
{
    makeCurrentIfLinked();
    m_program.setUniform("texelSizeX", texelSizeX);
    m_program.setUniform("texelSizeY", texelSizeY);
    m_program.setUniform("threshold", threshold);
}

// Shaders get the flag as a float: 1.0 for border type 1, 0.0 for every other type.
void ShaderInstance::setBorderFlag(const char *name, int borderType)
{
    makeCurrentIfLinked();
    m_program.setUniform(name, borderType == 1 ? 1.0f : 0.0f);
}

// ---------------------------------------------------------------------------

PlainShader::PlainShader(bool sharpen, bool rectTarget)
    : ShaderInstance(1)
{
    vertexShaderFile = QStringLiteral("video_yuv.vsh");
    fragmentShaderFile = sharpen ? QStringLiteral("sharpen.fsh") : QStringLiteral("video_yuv.fsh");
    // `defines` and the file names have to be in place before build, which reads them only once.
    if (rectTarget)
        defines = QStringLiteral("#define RECT_TARGET\n");
    build();
}

SemispheresShader::SemispheresShader(const QString &programDefines)
    : ShaderInstance(2)
{
    vertexShaderFile = QStringLiteral("pano.vsh");
    fragmentShaderFile = QStringLiteral("pano_yuv.fsh");
    // Each define has to end with a newline, since the text goes in front of the shader source
    // unchanged.
    defines = programDefines;
    build();
}

CylinderShader::CylinderShader()
    : ShaderInstance(3)
{
    vertexShaderFile = QStringLiteral("cylinder.vsh");
    fragmentShaderFile = QStringLiteral("cylinder_yuv.fsh");
    build();
}

SphereShader::SphereShader()
    : ShaderInstance(4)
{
    vertexShaderFile = QStringLiteral("single_sphere.vsh");
    fragmentShaderFile = QStringLiteral("single_sphere.fsh");
    build();
}

UnwarpShader::UnwarpShader(Mode mode)
    : ShaderInstance(5)
    , m_mode(mode)
{
    vertexShaderFile = QStringLiteral("equirectangular_unwarp.vsh");
    fragmentShaderFile = QStringLiteral("equirectangular_unwarp.fsh");
    if (mode == KeepDirections)
        defines = QStringLiteral("#define KEEP_DIRECTIONS\n");
    build();
    // These follow build because it resets the rotation to identity and the colour matrix to id 0.
    // Id 1 swaps red and blue.
    setRotationMatrix(QMatrix4x4());
    setColorMatrices({1});
}

void UnwarpShader::setRotationMatrix(const QMatrix4x4 &m)
{
    // Kept even when the program is not linked and the upload is skipped.
    rotationMatrix = m;
    makeCurrentIfLinked();
    m_program.setUniform("rotMatrix", m);
}

// Each rotate multiplies from the right, so the factors written last act first on a direction:
// mirror z, turn about z by 270 degrees minus phi, apply r, then the inverse of b, then relabel.
// Swapping any two of these steps gives a different picture.
QMatrix4x4 unwrapInitialRotation(const QVector3D &up, float phiDegrees)
{
    QMatrix4x4 x90;
    // Maps (x, y, z) to (x, -z, y): an up of (0, 0, 1) becomes (0, -1, 0), while (-1, 0, 0) stays
    // as it is.
    x90.rotate(90.0f, 1.0f, 0.0f, 0.0f);
    const QVector3D turnedUp = x90.map(up);
    const QMatrix4x4 r = rotationMatrixBetween(QVector3D(0, 0, 1), turnedUp, QVector3D(1, 0, 0));
    // The two turns together swap x and y and negate z.
    QMatrix4x4 b;
    b.rotate(180.0f, 0.0f, 1.0f, 0.0f);
    b.rotate(-90.0f, 0.0f, 0.0f, -1.0f);
    QMatrix4x4 m = b.inverted() * r;
    // A phi of 0 turns by 270 degrees and a phi of 90 by 180, so a growing phi turns the start
    // direction backwards about z.
    m.rotate(270.0f - phiDegrees, 0.0f, 0.0f, 1.0f);
    // The unwrap-mode meshes lay lens 0's axis on the layout's pole with the
    // axes relabelled (x, y, z) -> (y, z, x), and the layout's rows run from
    // the other pole: relabel in front, mirror z behind.
    const QMatrix4x4 relabel(0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1);
    QMatrix4x4 mirror;
    mirror.scale(1.0f, 1.0f, -1.0f);
    return relabel * m * mirror;
}

OculusShader::OculusShader()
    : ShaderInstance(7)
{
    vertexShaderFile = QStringLiteral("oculus.vsh");
    fragmentShaderFile = QStringLiteral("oculus.fsh");
    build();
    // Replaces two defaults from setUniforms, Scale (0.4, 0.3) and ScaleIn (2, 2), so it has to
    // come after build; the other two values repeat the defaults.
    if (makeCurrentIfLinked()) {
        m_program.setUniform("LensCentre", QVector2D(0.5f, 0.5f));
        m_program.setUniform("Scale", QVector2D(0.4f, 0.4f));
        m_program.setUniform("ScaleIn", QVector2D(1.7f, 1.7f));
        m_program.setUniform("HmdWarpParam", QVector4D(1.0f, 0.22f, 0.24f, 0.0f));
    }
}

// The caller owns the result and has to check for null, which type 6 and anything outside 1 to 7
// give. The constructors build their programs at once, so a GL context must be current.
ShaderInstance *createShader(int type)
{
    switch (type) {
    case 1: return new PlainShader(false, false);
    case 2: return new SemispheresShader();
    case 3: return new CylinderShader();
    case 4: return new SphereShader();
    case 5: return new UnwarpShader();
    case 7: return new OculusShader();
    default: return nullptr;
    }
}

// The four border setters differ only in the uniform they write. Only the border's type counts
// here; its other fields do not reach the shader this way.
void ShaderInstance::setBorderX0(const Border &border)
{
    setBorderFlag("borderX0", border.type);
}
void ShaderInstance::setBorderX1(const Border &border)
{
    setBorderFlag("borderX1", border.type);
}
void ShaderInstance::setBorderY0(const Border &border)
{
    setBorderFlag("borderY0", border.type);
}
void ShaderInstance::setBorderY1(const Border &border)
{
    setBorderFlag("borderY1", border.type);
}
