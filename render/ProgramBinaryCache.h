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
namespace zd::render {

class ProgramBinaryCache {
public:
    // `folder`: where the binaries live (made when the first is stored).
    explicit ProgramBinaryCache(QString folder);

    // The program cache of the current user (under the application's cache
    // location).
    static ProgramBinaryCache &standard();

    // The key of a program made of these sources on the current context's
    // driver; empty when the context cannot load program binaries.
    static QByteArray keyFor(const QByteArray &vertexSource, const QByteArray &fragmentSource);

    // Loads the binary stored under `key` into `program` (current context);
    // true when the program is then linked.
    bool load(GLuint program, const QByteArray &key) const;
    // Stores the linked `program`'s binary under `key`; false when the
    // driver gave none or it could not be written.
    bool store(GLuint program, const QByteArray &key) const;

    // Where the binary of `key` is stored.
    QString pathFor(const QByteArray &key) const;

    // A stored binary larger than this is taken for damage and not read.
    static constexpr qint64 kMostBinaryBytes = 16 * 1024 * 1024;

private:
    QString m_folder;
};

} // namespace zd::render
