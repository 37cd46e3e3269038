/*
 * Moves linked GL programs between the driver and files named after a hash of the driver strings
 * and both shader sources. A caller asks keyFor for a key, tries load, and after a false result
 * compiles the program and hands it to store. The GL steps go through binaryFunctions, so a
 * context that cannot handle binaries turns them into harmless refusals. The folder itself is the
 * shared state: load refreshes a file's modification time, and the trim run by store removes files
 * by that time.
 */
#include "render/ProgramBinaryCache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <cstring>
#include <vector>

#ifndef GL_PROGRAM_BINARY_LENGTH
#define GL_PROGRAM_BINARY_LENGTH 0x8741
#endif
#ifndef GL_NUM_PROGRAM_BINARY_FORMATS
#define GL_NUM_PROGRAM_BINARY_FORMATS 0x87FE
#endif

namespace zd::render {

namespace {

// A stored binary: this tag, the driver's binary format, then its bytes.
constexpr char kTag[8] = {'Z', 'D', 'P', 'R', 'G', 'B', 'N', '1'};
// 8 tag bytes plus 4 format bytes make 12; the driver's data starts at that offset in both load
// and store.
constexpr qint64 kHeaderBytes = qint64(sizeof(kTag)) + qint64(sizeof(quint32));
// A key is a SHA-1 in hex.
constexpr int kKeyChars = 40;
const char kSuffix[] = ".bin";
// How many of the folder's binaries one trim looks at: a folder holding
// more than the cache ever leaves is brought down over several stores.
constexpr int kMostListed = 8 * ProgramBinaryCache::kMostBinaries;

// Null means program binaries cannot be used: no current context, an OpenGL ES context, desktop GL
// below 4.1 without the extension, or a driver that offers no format. The result belongs to the
// current context and must not outlive it.
QOpenGLExtraFunctions *binaryFunctions()
{
    QOpenGLContext *ctx = QOpenGLContext::currentContext();
    if (!ctx || ctx->isOpenGLES())
        return nullptr;
    const bool core41 = ctx->format().version() >= qMakePair(4, 1);
    if (!core41 && !ctx->hasExtension(QByteArrayLiteral("GL_ARB_get_program_binary")))
        return nullptr;
    QOpenGLExtraFunctions *f = ctx->extraFunctions();
    GLint formats = 0;
    // A driver may have the entry points and still report zero formats, in which case it has no
    // binary to give or take.
    f->glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    return formats > 0 ? f : nullptr;
}

} // namespace

ProgramBinaryCache::ProgramBinaryCache(QString folder, qint64 mostBytes)
    : m_folder(std::move(folder))
    , m_mostBytes(mostBytes)
{}

ProgramBinaryCache &ProgramBinaryCache::standard()
{
    // The location is worked out once, on the first call, and depends on the application's name,
    // so that name has to be set before then.
    static ProgramBinaryCache cache(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                                    + QStringLiteral("/programs"));
    return cache;
}

QByteArray ProgramBinaryCache::keyFor(const QByteArray &vertexSource, const QByteArray &fragmentSource)
{
    QOpenGLExtraFunctions *f = binaryFunctions();
    if (!f)
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (GLenum name : {GLenum(GL_VENDOR), GLenum(GL_RENDERER), GLenum(GL_VERSION)}) {
        const auto *text = reinterpret_cast<const char *>(f->glGetString(name));
        hash.addData(text ? text : "", text ? int(std::strlen(text)) : 0);
        // The zero byte ends each driver string, so moving characters from one string to the next
        // changes the hash. A null string counts as empty.
        hash.addData("\0", 1);
    }
    // Lengths keep the two sources apart.
    for (const QByteArray *source : {&vertexSource, &fragmentSource}) {
        // Sources "ab" and "c" are hashed as "2:ab1:c", while "a" and "bc" give "1:a2:bc"; without
        // lengths both would be "abc".
        const QByteArray length = QByteArray::number(source->size()) + ':';
        hash.addData(length);
        hash.addData(*source);
    }
    return hash.result().toHex();
}

QString ProgramBinaryCache::pathFor(const QByteArray &key) const
{
    return m_folder + QLatin1Char('/') + QString::fromLatin1(key) + QLatin1String(kSuffix);
}

// Guards deletion in drop and trim: 40 lowercase hex digits plus ".bin", 44 characters in all. The
// form must stay in step with keyFor's toHex and with pathFor, or stored files would no longer be
// trimmed.
bool ProgramBinaryCache::isBinaryName(const QString &fileName)
{
    const int suffixChars = int(sizeof(kSuffix)) - 1;
    if (fileName.size() != kKeyChars + suffixChars || !fileName.endsWith(QLatin1String(kSuffix)))
        return false;
    for (int i = 0; i < kKeyChars; ++i) {
        const QChar c = fileName.at(i);
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

void ProgramBinaryCache::drop(const QByteArray &key) const
{
    const QString path = pathFor(key);
    if (isBinaryName(QFileInfo(path).fileName()))
        QFile::remove(path);
}

int ProgramBinaryCache::trim(const QString &folder, qint64 mostBytes, const QString &keep)
{
    struct Binary {
        QString name;
        qint64 bytes;
        qint64 usedMs;
    };
    std::vector<Binary> binaries;
    qint64 total = 0;
    // Links are nobody's binaries here, whatever their name: never followed, never removed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    // The limit counts matching binaries, not other files in the folder, and bounds the memory and
    // sorting of one call.
    while (it.hasNext() && int(binaries.size()) < kMostListed) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (!isBinaryName(info.fileName()))
            continue;
        binaries.push_back({info.fileName(), info.size(), info.lastModified().toMSecsSinceEpoch()});
        total += info.size();
    }
    if (total <= mostBytes && int(binaries.size()) <= kMostBinaries)
        return 0;
    // Equal times (a coarse clock) go by name, so every process picks alike.
    std::sort(binaries.begin(), binaries.end(), [](const Binary &a, const Binary &b) {
        return a.usedMs != b.usedMs ? a.usedMs < b.usedMs : a.name < b.name;
    });
    QDir dir(folder);
    int left = int(binaries.size());
    int removed = 0;
    for (const Binary &b : binaries) {
        // Tested before each removal, so trimming stops as soon as both limits hold. With a limit
        // of 100 bytes and files of 60, 30 and 40 from oldest to newest, removing the 60 leaves 70
        // and ends the loop.
        if (total <= mostBytes && left <= kMostBinaries)
            break;
        // The kept file still counts in total and left, so older or newer files have to make room
        // for it.
        if (b.name == keep)
            continue;
        // Another process may have removed it already: it is gone either way.
        if (dir.remove(b.name) || !dir.exists(b.name)) {
            total -= b.bytes;
            --left;
            ++removed;
        }
    }
    return removed;
}

bool ProgramBinaryCache::load(GLuint program, const QByteArray &key) const
{
    if (key.isEmpty() || program == 0)
        return false;
    QOpenGLExtraFunctions *f = binaryFunctions();
    if (!f)
        return false;
    QFile file(pathFor(key));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    // The size is checked before reading, so an oversized file is not pulled into memory, and a
    // file with a header but no data is refused too.
    if (size <= kHeaderBytes || size > kMostBinaryBytes + kHeaderBytes) {
        drop(key);
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.size() != size)
        return false;
    if (std::memcmp(bytes.constData(), kTag, sizeof(kTag)) != 0) {
        drop(key);
        return false;
    }
    quint32 format = 0;
    // Copied rather than cast, since the byte array promises no quint32 alignment at that offset.
    // The value is in the machine's own byte order, as store wrote it.
    std::memcpy(&format, bytes.constData() + sizeof(kTag), sizeof(format));
    f->glProgramBinary(program, GLenum(format), bytes.constData() + kHeaderBytes, GLsizei(size - kHeaderBytes));
    GLint linked = GL_FALSE;
    f->glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // A refused binary (another driver build) leaves only an error behind.
    while (f->glGetError() != GL_NO_ERROR) {}
    if (linked != GL_TRUE) {
        // It would be refused on every later start as well.
        drop(key);
        return false;
    }
    // The trim keeps what is used: one metadata write on an open file.
    file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
    return true;
}

bool ProgramBinaryCache::store(GLuint program, const QByteArray &key) const
{
    if (key.isEmpty() || program == 0)
        return false;
    QOpenGLExtraFunctions *f = binaryFunctions();
    if (!f)
        return false;
    GLint length = 0;
    // The driver reports zero for a program that is not successfully linked, so nothing is stored
    // for it.
    f->glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
    if (length <= 0 || length > kMostBinaryBytes)
        return false;
    // Room for the header is left in front, so the driver writes straight into its final place.
    // The driver may write less than announced: with length 5000 and written 4800, the array is
    // cut to 4812 bytes.
    QByteArray bytes(int(kHeaderBytes) + length, '\0');
    GLenum format = 0;
    GLsizei written = 0;
    f->glGetProgramBinary(program, length, &written, &format, bytes.data() + kHeaderBytes);
    if (written <= 0 || written > length)
        return false;
    std::memcpy(bytes.data(), kTag, sizeof(kTag));
    const quint32 stored = quint32(format);
    std::memcpy(bytes.data() + sizeof(kTag), &stored, sizeof(stored));
    bytes.truncate(int(kHeaderBytes) + written);
    if (!QDir().mkpath(m_folder))
        return false;
    // Another process may read the file meanwhile: it appears whole or not at all.
    QSaveFile out(pathFor(key));
    // Returning before commit discards the temporary file and leaves an existing binary of this
    // key as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return false;
    if (!out.commit())
        return false;
    // Runs after the commit so that the new file is counted, and names it as the one to keep so
    // that equal timestamps cannot make it the first to go.
    trim(m_folder, m_mostBytes, QFileInfo(out.fileName()).fileName());
    return true;
}

} // namespace zd::render
