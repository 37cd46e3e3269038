#pragma once

#include <QByteArray>
#include <QString>
#include <qopengl.h>

// Linked GL programs kept on disk as the driver's own program binaries, so
// that a later start links them without running the GLSL compiler.
//
// Why: the software renderer keeps its compiled shaders in a cache of its
// own, but only behind its GLSL front end; the first glCompileShader of a
// process still builds that compiler's library of built-in functions (about
// 6 MiB, kept for the process's life) and parses every source. A program
// loaded by glProgramBinary needs none of it. Drivers check their binaries
// (a checksum and their own build) and refuse a stale one with a failed
// link, after which the program is compiled from source as before.
//
// A driver update or a changed source gives new keys, so old binaries are
// never asked for again: the folder is kept to a size by removing the least
// recently used binaries when one is stored, and a refused binary goes when
// it is found refused.
namespace zd::render {

class ProgramBinaryCache {
public:
    // `folder`: where the binaries live (made when the first is stored);
    // `mostBytes`: what they may take together.
    explicit ProgramBinaryCache(QString folder, qint64 mostBytes = kMostFolderBytes);

    // The program cache of the current user (under the application's cache
    // location).
    static ProgramBinaryCache &standard();

    // The key of a program made of these sources on the current context's
    // driver; empty when the context cannot load program binaries.
    static QByteArray keyFor(const QByteArray &vertexSource, const QByteArray &fragmentSource);

    // Loads the binary stored under `key` into `program` (current context);
    // true when the program is then linked. A loaded binary counts as used
    // now; one that is damaged or that the driver refuses is removed.
    bool load(GLuint program, const QByteArray &key) const;
    // Stores the linked `program`'s binary under `key`, then trims the
    // folder (see trim; a failed trim fails no store); false when the driver
    // gave none or it could not be written.
    bool store(GLuint program, const QByteArray &key) const;

    // Where the binary of `key` is stored.
    QString pathFor(const QByteArray &key) const;

    // A stored binary larger than this is taken for damage and not read.
    static constexpr qint64 kMostBinaryBytes = 16 * 1024 * 1024;
    // What the binaries of the folder may take together, and how many there
    // may be. One program version stores about a dozen programs of 7 to
    // 17 KiB each with the software renderer (about 100 KiB); hardware
    // drivers' binaries are several times larger. The cap keeps many
    // versions' worth, and twice the largest binary read.
    static constexpr qint64 kMostFolderBytes = 32 * 1024 * 1024;
    static constexpr int kMostBinaries = 1024;

    // Removes the least recently used binaries of `folder` (the oldest
    // modification time first) until the rest are at most kMostBinaries
    // files of at most `mostBytes` together; the file named `keep` stays
    // whatever its age. Only files named as this cache names its binaries
    // are counted or removed. Returns how many were removed.
    static int trim(const QString &folder, qint64 mostBytes, const QString &keep = QString());

    // Whether `fileName` is the name this cache gives a binary.
    static bool isBinaryName(const QString &fileName);

private:
    // Removes the binary of `key` when the name is one of the cache's own.
    void drop(const QByteArray &key) const;

    // ---- set at construction, read from any render thread ----
    QString m_folder;
    qint64 m_mostBytes;
};

} // namespace zd::render
