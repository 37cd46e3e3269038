/*
 * Turns lists of entries into zip packages and signs the result. A list passes through
 * withManifest, which appends the digests of what it holds, and then through makeZip, which builds
 * the archive in memory, so the entries must be final before the manifest is made.
 * writeLargePackage does both steps itself and works through files on disk. SigningKey then signs
 * either bytes or a file, and publicPem gives the half of the key that checks the signature.
 */
#pragma once

// Signed packages for the package tests: a fresh EC key, detached
// signatures as `openssl dgst -sha256 -sign` writes them, zip files with
// whatever entry names a test needs (also hostile ones) and the manifest
// that says what a package is.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <sys/stat.h>

namespace zdtest {

class SigningKey {
public:
    SigningKey() { m_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
    ~SigningKey() { EVP_PKEY_free(m_key); }
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    QByteArray publicPem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, m_key);
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // The pointer from BIO_get_mem_data still belongs to the BIO, so the bytes are copied
        // before BIO_free releases them.
        QByteArray pem(data, int(n));
        BIO_free(bio);
        return pem;
    }

    QByteArray privatePem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, m_key, nullptr, nullptr, 0, nullptr, nullptr);
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        QByteArray pem(data, int(n));
        BIO_free(bio);
        return pem;
    }

    QByteArray sign(const QByteArray &data) const
    {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        size_t size = 0;
        QByteArray signature;
        // The first EVP_DigestSign has no buffer and only reports the largest possible size. An
        // ECDSA signature is DER encoded and varies in length, for P-256 up to 72 bytes and often
        // 70 or 71, so the array is cut to the real size afterwards.
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key) == 1
            && EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char *>(data.constData()),
                              size_t(data.size()))
                == 1) {
            signature.resize(int(size));
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size,
                           reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()));
            signature.resize(int(size));
        }
        EVP_MD_CTX_free(ctx);
        return signature;
    }

    // The signature of a file's bytes, read a piece at a time.
    QByteArray signFile(const QString &path) const
    {
        QFile file(path);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        QByteArray signature;
        if (file.open(QIODevice::ReadOnly) && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key) == 1) {
            QByteArray piece(1 << 20, Qt::Uninitialized);
            qint64 n = 0;
            bool ok = true;
            while (ok && (n = file.read(piece.data(), piece.size())) > 0)
                ok = EVP_DigestSignUpdate(ctx, piece.constData(), size_t(n)) == 1;
            size_t size = 0;
            // A read gives 0 at the end of the file and a negative number on error. Going on after
            // an error would sign only the start of the file, so the result stays empty then. An
            // empty file gets here at once and is signed as zero bytes.
            if (ok && n == 0 && EVP_DigestSignFinal(ctx, nullptr, &size) == 1) {
                signature.resize(int(size));
                if (EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size) == 1)
                    signature.resize(int(size));
                else
                    signature.clear();
            }
        }
        EVP_MD_CTX_free(ctx);
        return signature;
    }

private:
    EVP_PKEY *m_key = nullptr;
};

struct ZipEntry {
    QString name;
    QByteArray data;
    bool symlink = false; // `data` is the link's target
};

inline void addZipEntries(zip_t *archive, const std::vector<ZipEntry> &entries)
{
    for (const ZipEntry &e : entries) {
        const QByteArray name = e.name.toUtf8();
        if (e.name.endsWith('/')) {
            zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip reads the buffer only in zip_close, when the entries may be gone:
        // writeLargePackage passes a temporary list. So each source gets its own copy, which the
        // final 1 hands to libzip to free.
        void *copy = ::malloc(size_t(e.data.size()) + 1);
        ::memcpy(copy, e.data.constData(), size_t(e.data.size()));
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(e.data.size()), 1);
        // A later entry replaces an earlier one of the same name, so a manifest.json already in
        // the list gives way to the one withManifest appends.
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // The upper 16 bits of the external attributes hold the Unix mode: S_IFLNK | 0777 is
        // 0xA1FF and becomes 0xA1FF0000. Without it the entry would be a plain file holding the
        // target's path.
        if (e.symlink)
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(S_IFLNK | 0777) << 16);
    }
}

// The zip's bytes; entries ending in "/" are folders.
inline QByteArray makeZip(const std::vector<ZipEntry> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    // The archive takes over the source and drops it in zip_close. The extra reference keeps the
    // buffer alive so that the finished bytes can be read afterwards.
    zip_source_keep(buffer);
    addZipEntries(archive, entries);
    zip_close(archive);
    QByteArray bytes;
    zip_stat_t st;
    if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        bytes.resize(int(st.size));
        zip_source_read(buffer, bytes.data(), st.size);
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

// `entries` with a manifest naming `product` and `version` and the digest
// of each file entry, and of `otherFiles` (name: SHA-256) added otherwise.
inline std::vector<ZipEntry> withManifest(std::vector<ZipEntry> entries, const QString &product, const QString &version,
                                          const QHash<QString, QByteArray> &otherFiles = {})
{
    // Entries go in after otherFiles, so on a shared name the entry's digest wins. Folders get no
    // digest, and a symlink gets that of its target text.
    QJsonObject files;
    for (auto it = otherFiles.begin(); it != otherFiles.end(); ++it)
        files.insert(it.key(), QString::fromLatin1(it.value().toHex()));
    for (const ZipEntry &e : entries) {
        if (!e.name.endsWith('/'))
            files.insert(e.name,
                         QString::fromLatin1(QCryptographicHash::hash(e.data, QCryptographicHash::Sha256).toHex()));
    }
    const QJsonObject manifest{{"product", product}, {"version", version}, {"files", files}};
    entries.push_back({"manifest.json", QJsonDocument(manifest).toJson()});
    return entries;
}

// Writes a package at `path` holding `entries`, a file `bigName` of
// `bigBytes` made up as it is written (its SHA-256 in *bigDigest) and the
// manifest of them all, without ever holding the large file in memory. The
// large file is stored as it is, so the package is as large as it.
inline bool writeLargePackage(const QString &path, const std::vector<ZipEntry> &entries, const QString &bigName,
                              qint64 bigBytes, const QString &product, const QString &version, QByteArray *bigDigest)
{
    const QString content = path + ".content";
    QFile out(content);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    // A xorshift generator with a fixed start, so the same size gives the same bytes on each run.
    // The start must not be zero, because shifts and XORs of zero stay zero.
    quint64 state = 0x9e3779b97f4a7c15ull;
    for (qint64 done = 0; done < bigBytes; done += piece.size()) {
        auto *words = reinterpret_cast<quint64 *>(piece.data());
        for (int i = 0; i < piece.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        // The last round may use only part of the piece: 2500000 bytes take two full pieces of
        // 1048576 and then 402848.
        const qint64 n = qMin<qint64>(piece.size(), bigBytes - done);
        hash.addData(piece.constData(), int(n));
        if (out.write(piece.constData(), n) != n)
            return false;
    }
    // Flushes what QFile still buffers, because libzip opens the file by name.
    out.close();
    *bigDigest = hash.result();

    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    addZipEntries(archive, withManifest(entries, product, version, {{bigName, *bigDigest}}));
    zip_source_t *source = zip_source_file(archive, QFile::encodeName(content).constData(), 0, 0);
    const zip_int64_t index =
        source ? zip_file_add(archive, bigName.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (source && index < 0)
        zip_source_free(source);
    // zip_close is what reads the content file and writes the package, so the content can't be
    // removed earlier. If it fails the archive is still open and zip_discard has to free it; after
    // a success the handle is gone.
    const bool ok = index >= 0 && zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0) == 0
        && zip_close(archive) == 0;
    if (!ok)
        zip_discard(archive);
    QFile::remove(content);
    return ok;
}

inline bool writeBytes(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The eleven partition images a camera firmware holds.
inline std::vector<ZipEntry> firmwareImages(const QString &prefix = QString())
{
    // The prefix brings its own slash: "fw/" gives "fw/boot.img". Each image holds its own name,
    // so swapping two of them changes their digests.
    std::vector<ZipEntry> images;
    for (const char *name : {"NON-HLOS.bin", "sbl1.mbn", "rpm.mbn", "tz.mbn", "sdi.mbn", "emmc_appsboot.mbn",
                             "boot.img", "system.img", "userdata.img", "recovery.img", "cache.img"})
        images.push_back({prefix + name, QByteArray("image ") + name});
    return images;
}

} // namespace zdtest
