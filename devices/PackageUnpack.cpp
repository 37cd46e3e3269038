/*
 * Turns an untrusted zip into a folder of files, or into an error text and no folder.
 * unpackPackage first walks the archive's directory and fills a list of Entry records, refusing
 * bad names, links and sizes; with a requirement it then reads the manifest and compares the file
 * list. After that it makes a temporary folder and passes each file to writeEntry, which hashes
 * while it writes. The order matters: the later steps rely on sizes and names that the first walk
 * has accepted. Every failure is an early return, and the smart pointers and the temporary folder
 * do the cleanup.
 */
#include "devices/PackageUnpack.h"

#include "core/FreeSpace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <zip.h>

#include <memory>
#include <sys/stat.h>

namespace zd::devices {

namespace {

// Closes by discarding: the archive is opened read-only, so there is nothing to commit, and
// zip_discard frees it without trying to write.
struct ZipClose {
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};
struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Unpacking runs in free functions: this names the context of their texts
// in a form lupdate reads.
class PackageUnpack {
    Q_DECLARE_TR_FUNCTIONS(PackageUnpack)
};

// One archive entry as accepted by the first walk in unpackPackage. `size` is the unpacked size
// the archive states, which the readers use as the upper bound for the real stream.
struct Entry {
    zip_uint64_t index;
    QString name;
    bool folder;
    zip_uint64_t size;
};

// Refuses when in doubt: attributes that cannot be read count as a link, so the caller turns the
// package away.
bool isLinkOrDevice(zip_t *archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return true;
    // Other systems store no Unix mode in the attributes, so there are no type bits to judge.
    if (system != ZIP_OPSYS_UNIX)
        return false;
    // The Unix mode sits in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, octal 120777, a symbolic
    // link, which is refused. A mode without type bits passes, as some zip writers leave them out.
    const mode_t mode = mode_t(attributes >> 16);
    return (mode & S_IFMT) != 0 && !S_ISREG(mode) && !S_ISDIR(mode);
}

QString mismatchText()
{
    return PackageUnpack::tr("A file of the package does not match the package's manifest. The package was not used.");
}

// The manifest's bytes (bounded by its stored size, which was checked).
bool readManifest(zip_t *archive, const Entry &entry, QByteArray *text)
{
    if (entry.size > zip_uint64_t(kMaxManifestBytes))
        return false;
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive, entry.index, 0));
    if (!in)
        return false;
    // One byte more than stated, so that an overlong stream shows itself. With a stated size of
    // 100 the buffer holds 101: a longer stream brings the total to 101 and fails, while an exact
    // one leaves one byte of room and the next read returns 0 for the real end.
    text->resize(int(entry.size) + 1);
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), text->data() + total, zip_uint64_t(text->size()) - total);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        total += zip_uint64_t(n);
        if (total > entry.size)
            return false;
    }
    text->resize(int(total));
    // A stream shorter than stated is refused too, so the parser gets the whole manifest or
    // nothing.
    return total == entry.size;
}

// Writes an entry; with `digest` the SHA-256 of its bytes must equal it.
bool writeEntry(zip_t *archive, const Entry &entry, const QString &target, const QByteArray *digest, QString *error)
{
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive, entry.index, 0));
    if (!in) {
        *error = PackageUnpack::tr("The package is damaged.");
        return false;
    }
    // Stays null without a digest, and the later hash steps are then skipped.
    std::unique_ptr<EVP_MD_CTX, MdFree> hash;
    if (digest) {
        hash.reset(EVP_MD_CTX_new());
        if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
            *error = PackageUnpack::tr("The package cannot be unpacked here.");
            return false;
        }
    }
    QFile out(target);
    // A fresh folder holds nothing yet: a name that exists is a repeated
    // entry, never a file to write through.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = PackageUnpack::tr("The package cannot be unpacked here.");
        return false;
    }
    char buffer[1 << 16];
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            *error = PackageUnpack::tr("The package is damaged.");
            return false;
        }
        if (n == 0)
            break;
        total += zip_uint64_t(n);
        // The stored size was checked against the limits: a stream that
        // runs past it is damaged.
        if (total > entry.size || out.write(buffer, n) != n) {
            *error = total > entry.size ? PackageUnpack::tr("The package is damaged.")
                                        : PackageUnpack::tr("There is not enough free space to unpack the package.");
            return false;
        }
        if (hash && EVP_DigestUpdate(hash.get(), buffer, size_t(n)) != 1) {
            *error = PackageUnpack::tr("The package cannot be unpacked here.");
            return false;
        }
    }
    if (hash) {
        unsigned char actual[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The comparison is on the raw 32 bytes, so `digest` must hold the binary SHA-256 and not
        // its hex text. The file is already written at this point; on a mismatch the caller's
        // temporary folder takes it away.
        if (EVP_DigestFinal_ex(hash.get(), actual, &length) != 1
            || QByteArray(reinterpret_cast<const char *>(actual), int(length)) != *digest) {
            *error = mismatchText();
            return false;
        }
    }
    // QFile buffers its writes, so a full disk may show up only here and not in write().
    if (!out.flush()) {
        *error = PackageUnpack::tr("There is not enough free space to unpack the package.");
        return false;
    }
    out.close();
    // Closing can report an error of its own, so the state is read once more after it.
    if (out.error() != QFileDevice::NoError) {
        *error = PackageUnpack::tr("There is not enough free space to unpack the package.");
        return false;
    }
    return true;
}

} // namespace

// Judges the text of the name alone, without touching the disk. "a/b.txt" and "a/" pass; "/a",
// "C:x", "a\b" and "a/../b" do not, the last even though it would end up inside the folder.
bool isConfinedEntryName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QChar(0)) || (name.size() >= 2 && name.at(1) == QLatin1Char(':')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    // Whole parts are compared, so a file named "a..b" is still allowed.
    for (const QString &part : parts) {
        if (part == QLatin1String("..") || part == QLatin1String("."))
            return false;
    }
    return true;
}

// `result.ok` starts false and is set at the very end, so each early return needs to fill in only
// `error`. Without a requirement no manifest is looked for, a file of that name is unpacked like
// the others, and `version` stays empty.
UnpackResult unpackPackage(const QString &zipPath, const QString &parentFolder, const UnpackLimits &limits,
                           const PackageRequirement *requirement)
{
    UnpackResult result;
    int zipError = 0;
    std::unique_ptr<zip_t, ZipClose> archive(zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &zipError));
    if (!archive) {
        result.error = PackageUnpack::tr("The package is not a readable zip file.");
        return result;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count <= 0 || count > limits.maxEntries) {
        result.error = count <= 0 ? PackageUnpack::tr("The package is empty.")
                                  : PackageUnpack::tr("The package holds too many files.");
        return result;
    }
    // Every entry is checked before the first byte is written.
    std::vector<Entry> entries;
    qint64 totalBytes = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // The valid bits tell which fields libzip filled in; without a name or a size the checks
        // below would work on nothing. ZIP_FL_ENC_GUESS has the name converted to UTF-8, which
        // fromUtf8 below expects.
        if (zip_stat_index(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS, &st) != 0 || !(st.valid & ZIP_STAT_NAME)
            || !(st.valid & ZIP_STAT_SIZE)) {
            result.error = PackageUnpack::tr("The package is damaged.");
            return result;
        }
        const QString name = QString::fromUtf8(st.name);
        if (!isConfinedEntryName(name) || isLinkOrDevice(archive.get(), zip_uint64_t(i))) {
            result.error = PackageUnpack::tr("The package holds a file outside its own folder and was refused.");
            return result;
        }
        // The single size is compared unsigned first: a huge value would turn negative in the cast
        // to qint64 and slip under the limit. Then the sum is tested: with a limit of 10 and 6
        // already counted, an entry of 5 makes 11 and is refused.
        if (st.size > zip_uint64_t(limits.maxTotalBytes) || totalBytes + qint64(st.size) > limits.maxTotalBytes) {
            result.error = PackageUnpack::tr("The package is too large.");
            return result;
        }
        totalBytes += qint64(st.size);
        // Zip marks a folder by a trailing slash in its name.
        entries.push_back({zip_uint64_t(i), name, name.endsWith(QLatin1Char('/')), st.size});
    }

    // What the package says it is, before the first byte is written: the
    // product, a newer version, and exactly the files it holds.
    PackageManifest manifest;
    if (requirement) {
        const Entry *manifestEntry = nullptr;
        QSet<QString> files;
        for (const Entry &entry : entries) {
            if (entry.folder)
                continue;
            if (entry.name == QLatin1String(kManifestName)) {
                // Two manifests would leave open which one describes the files.
                if (manifestEntry) {
                    result.error = mismatchText();
                    return result;
                }
                manifestEntry = &entry;
                continue;
            }
            files.insert(entry.name);
        }
        QByteArray text;
        if (!manifestEntry || !readManifest(archive.get(), *manifestEntry, &text)) {
            // Parsing empty bytes is done for its error text, so that a missing or unreadable
            // manifest is reported in the parser's own words.
            parsePackageManifest(QByteArray(), &manifest, &result.error);
            return result;
        }
        if (!parsePackageManifest(text, &manifest, &result.error))
            return result;
        result.error = manifestRefusal(manifest, *requirement);
        if (!result.error.isEmpty())
            return result;
        const QList<QString> listed = manifest.digests.keys();
        // The sets must be equal in both directions: a file the manifest does not list is refused,
        // and so is a listed file that the archive lacks. Folder entries are not compared. A set
        // hides repeated names; those fail later, when writeEntry opens the second one as a new
        // file.
        if (files != QSet<QString>(listed.begin(), listed.end())) {
            result.error = mismatchText();
            return result;
        }
    }

    if (!QDir().mkpath(parentFolder)) {
        result.error = PackageUnpack::tr("The package cannot be unpacked here.");
        return result;
    }
    const qint64 available = zd::storage::availableBytes(parentFolder);
    // A negative answer does not stop the unpacking. Equality is refused: 100 bytes free for 100
    // bytes of files leaves no room for the folders themselves.
    if (available >= 0 && available <= totalBytes) {
        result.error = PackageUnpack::tr("There is not enough free space to unpack the package.");
        return result;
    }
    // Removes itself with its content when it goes out of scope, which covers each return below
    // until setAutoRemove(false).
    QTemporaryDir folder(QDir(parentFolder).filePath(QStringLiteral("unpack-XXXXXX")));
    if (!folder.isValid()) {
        result.error = PackageUnpack::tr("The package cannot be unpacked here.");
        return result;
    }
    const QDir root(folder.path());
    for (const Entry &entry : entries) {
        const QString target = root.filePath(entry.name);
        if (requirement && entry.name == QLatin1String(kManifestName))
            continue;
        if (entry.folder) {
            if (!root.mkpath(entry.name)) {
                result.error = PackageUnpack::tr("The package cannot be unpacked here.");
                return result;
            }
            continue;
        }
        // The lookup finds an existing digest for each file, because the file list was compared
        // with the manifest's keys above.
        const QByteArray *digest = requirement ? &manifest.digests[entry.name] : nullptr;
        // An archive may list "a/b.txt" without an entry for "a/", so the parent is made for each
        // file.
        if (!root.mkpath(QFileInfo(target).path())
            || !writeEntry(archive.get(), entry, target, digest, &result.error)) {
            if (result.error.isEmpty())
                result.error = PackageUnpack::tr("The package cannot be unpacked here.");
            return result;
        }
    }
    // From here on the folder belongs to the caller, who has to remove it.
    folder.setAutoRemove(false);
    result.ok = true;
    result.folder = folder.path();
    result.version = manifest.version.trimmed();
    return result;
}

} // namespace zd::devices
