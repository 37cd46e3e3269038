#pragma once

// Signed packages for the package tests: a fresh EC key, detached
// signatures as `openssl dgst -sha256 -sign` writes them, zip files with
// whatever entry names a test needs (also hostile ones) and the manifest
// that says what a package is.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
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

private:
    EVP_PKEY *m_key = nullptr;
};

struct ZipEntry {
    QString name;
    QByteArray data;
    bool symlink = false; // `data` is the link's target
};

// The zip's bytes; entries ending in "/" are folders.
inline QByteArray makeZip(const std::vector<ZipEntry> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_source_keep(buffer);
    for (const ZipEntry &e : entries) {
        const QByteArray name = e.name.toUtf8();
        if (e.name.endsWith('/')) {
            zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        void *copy = ::malloc(size_t(e.data.size()) + 1);
        ::memcpy(copy, e.data.constData(), size_t(e.data.size()));
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(e.data.size()), 1);
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (e.symlink)
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(S_IFLNK | 0777) << 16);
    }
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
// of each file entry.
inline std::vector<ZipEntry> withManifest(std::vector<ZipEntry> entries, const QString &product, const QString &version)
{
    QJsonObject files;
    for (const ZipEntry &e : entries) {
        if (!e.name.endsWith('/'))
            files.insert(e.name,
                         QString::fromLatin1(QCryptographicHash::hash(e.data, QCryptographicHash::Sha256).toHex()));
    }
    const QJsonObject manifest{{"product", product}, {"version", version}, {"files", files}};
    entries.push_back({"manifest.json", QJsonDocument(manifest).toJson()});
    return entries;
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
    std::vector<ZipEntry> images;
    for (const char *name : {"NON-HLOS.bin", "sbl1.mbn", "rpm.mbn", "tz.mbn", "sdi.mbn", "emmc_appsboot.mbn",
                             "boot.img", "system.img", "userdata.img", "recovery.img", "cache.img"})
        images.push_back({prefix + name, QByteArray("image ") + name});
    return images;
}

} // namespace zdtest
