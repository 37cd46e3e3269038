/*
 * Decides whether a downloaded package may be used: a signature over the whole file, then a
 * manifest naming product, version and file digests, then a comparison with the version in use.
 * The two text functions return an empty string for "no objection", so callers test for emptiness.
 * Version questions all go through one parser, which keeps validity and ordering in agreement. The
 * functions share no state between calls. The manifest proves nothing by itself, so the signature
 * has to be checked before its text is relied on.
 */
#include "devices/PackageCheck.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QVersionNumber>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace zd::devices {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Strips surrounding spaces, then the model prefix, then one "v", in that order, so "ZELVO-Rv1.2"
// becomes 1.2. The result is only meaningful when *ok is true; otherwise it is a null version.
QVersionNumber parsed(const QString &version, bool *ok)
{
    QString v = version.trimmed();
    if (v.startsWith(QLatin1String("ZELVO-R")))
        v = v.mid(7);
    if (v.startsWith(QLatin1Char('v')) || v.startsWith(QLatin1Char('V')))
        v = v.mid(1);
    // Nine digits at most keep each number within an int (999999999 fits), and the anchors refuse
    // suffixes such as "1.2-beta", which QVersionNumber would otherwise read as 1.2.
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,9}(\\.\\d{1,9}){0,7}$"));
    *ok = dotted.match(v).hasMatch();
    return *ok ? QVersionNumber::fromString(v) : QVersionNumber();
}

bool isLocalHost(const QString &host)
{
    if (host == QLatin1String("localhost"))
        return true;
    // Text that is no IP literal gives a null address; host names are not resolved here, so only
    // the literal name above or a loopback address passes.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

// Reads the file in pieces, so its size does not matter for memory. The checks run from cheap to
// costly: key, signature size, then file. Each early return releases the OpenSSL objects through
// their deleters.
SignatureCheck verifyPackageSignature(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem)
{
    if (publicKeyPem.trimmed().isEmpty())
        return SignatureCheck::NoKey;
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    if (publicKeyPem.contains("-----BEGIN")) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.constData(), publicKeyPem.size()));
        key.reset(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    } else {
        // One line of Base64 DER, for places that carry no line breaks.
        const QByteArray der = QByteArray::fromBase64(publicKeyPem.trimmed());
        // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a separate one
        // and not the array's own.
        const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
        key.reset(der.isEmpty() ? nullptr : d2i_PUBKEY(nullptr, &data, der.size()));
    }
    if (!key)
        return SignatureCheck::BadKey;
    if (signature.isEmpty() || signature.size() > kMaxSignatureBytes)
        return SignatureCheck::BadSignature;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return SignatureCheck::Unreadable;
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    // A key can parse and still be refused here, for instance an Ed25519 key, which does not
    // accept a separate digest such as SHA-256.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return SignatureCheck::BadKey;
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        // A read error must not pass for the end of the file, or a shortened content would be
        // judged and reported as a wrong signature.
        if (n < 0)
            return SignatureCheck::Unreadable;
        if (n == 0)
            break;
        if (EVP_DigestVerifyUpdate(ctx.get(), chunk.constData(), size_t(n)) != 1)
            return SignatureCheck::BadSignature;
    }
    const int verdict = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                              size_t(signature.size()));
    // Final returns 0 for a mismatch and may return a negative value for other errors, such as a
    // malformed signature, so only exactly 1 counts as valid.
    return verdict == 1 ? SignatureCheck::Valid : SignatureCheck::BadSignature;
}

QString signatureCheckText(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Valid: return QString();
    case SignatureCheck::NoKey:
        return QCoreApplication::translate("PackageCheck",
                                           "No key to check packages is configured, so the package was not used.");
    case SignatureCheck::BadKey:
        return QCoreApplication::translate("PackageCheck",
                                           "The configured package key is not usable, so the package was not used.");
    case SignatureCheck::BadSignature:
        return QCoreApplication::translate("PackageCheck",
                                           "The package's signature does not match. The package was not used.");
    case SignatureCheck::Unreadable: return QCoreApplication::translate("PackageCheck", "The package cannot be read.");
    }
    return QString();
}

// Fills a local manifest and copies it out at the end, so *manifest is untouched when the text is
// refused. Both pointers must be non-null on the paths that write them.
bool parsePackageManifest(const QByteArray &text, PackageManifest *manifest, QString *error)
{
    const auto refuse = [error] {
        *error = QCoreApplication::translate("PackageCheck",
                                             "The package does not say what it is (its manifest is missing or "
                                             "damaged). The package was not used.");
        return false;
    };
    // Checked before parsing, so an oversized text costs no JSON work.
    if (text.size() > kMaxManifestBytes)
        return refuse();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse();
    const QJsonObject root = document.object();
    const QJsonValue product = root.value(QLatin1String("product"));
    const QJsonValue version = root.value(QLatin1String("version"));
    const QJsonValue files = root.value(QLatin1String("files"));
    // A missing key yields an undefined value, which fails these type tests just as a wrong type
    // does. An empty "files" object passes.
    if (!product.isString() || !version.isString() || !files.isObject())
        return refuse();
    PackageManifest read;
    read.product = product.toString();
    read.version = version.toString();
    const QJsonObject list = files.toObject();
    for (auto it = list.begin(); it != list.end(); ++it) {
        const QByteArray hex = it.value().toString().toLatin1();
        const QByteArray digest = QByteArray::fromHex(hex);
        // fromHex skips characters that are not hex and pads an odd count, so 63 digits and one
        // "x" still give 32 bytes. Encoding the digest again and comparing exposes that;
        // upper-case digits are accepted.
        if (!it.value().isString() || hex.size() != 64 || digest.size() != 32 || digest.toHex() != hex.toLower())
            return refuse();
        read.digests.insert(it.key(), digest);
    }
    *manifest = read;
    return true;
}

// Returns the first objection found. Both versions are validated before they are compared, because
// the comparison alone gives an answer for unreadable text too.
QString manifestRefusal(const PackageManifest &manifest, const PackageRequirement &requirement)
{
    if (manifest.product != requirement.product)
        return QCoreApplication::translate("PackageCheck",
                                           "The package is made for another product or camera model. "
                                           "The package was not used.");
    if (!isValidVersion(manifest.version))
        return QCoreApplication::translate("PackageCheck",
                                           "The package's version is not readable. The package was not used.");
    // Any version counts as newer than none: with nothing to compare with,
    // the package is not taken on a guess.
    if (!isValidVersion(requirement.newerThan))
        return QCoreApplication::translate("PackageCheck",
                                           "The version in use is not known, so the package cannot be checked "
                                           "against it. The package was not used.");
    if (!isNewerVersion(manifest.version, requirement.newerThan))
        return QCoreApplication::translate("PackageCheck",
                                           "The package holds version %1, which is not newer than %2. "
                                           "The package was not used.")
            .arg(manifest.version.trimmed(), requirement.newerThan.trimmed());
    return QString();
}

// Cuts first and replaces afterwards, so the work is bounded by maxChars even for a huge input.
QString loggable(const QString &outside, int maxChars)
{
    QString text = outside.left(maxChars);
    for (QChar &c : text) {
        // Format characters include invisible ones and those that reverse text direction. The line
        // and paragraph separators belong to other Unicode categories, so they are named
        // separately.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char('?');
    }
    // The number is the full length: 500 characters under the default limit end in "... (500
    // characters)".
    if (outside.size() > maxChars)
        text += QStringLiteral("... (%1 characters)").arg(outside.size());
    return text;
}

int compareVersions(const QString &left, const QString &right)
{
    bool leftOk = false;
    bool rightOk = false;
    const QVersionNumber a = parsed(left, &leftOk);
    const QVersionNumber b = parsed(right, &rightOk);
    // A readable version ranks above an unreadable one, and two unreadable ones are equal, so the
    // result is defined for any input.
    if (!leftOk || !rightOk)
        return leftOk ? 1 : (rightOk ? -1 : 0);
    // Normalizing drops trailing zeros. Without it QVersionNumber ranks 1.0 below 1.0.0, and the
    // same release would look like an update.
    const int order = QVersionNumber::compare(a.normalized(), b.normalized());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool isValidVersion(const QString &version)
{
    bool ok = false;
    parsed(version, &ok);
    return ok;
}

// True also when `current` is unreadable and the candidate is not; a caller for whom that is no
// update has to validate `current` first, as manifestRefusal does.
bool isNewerVersion(const QString &candidate, const QString &current)
{
    return isValidVersion(candidate) && compareVersions(candidate, current) > 0;
}

bool downloadAllowed(const QUrl &link, const QUrl &listUrl)
{
    // An empty host is refused here because it would equal an empty list host below. User info is
    // refused since "name@host" can make a link look as if it led elsewhere.
    if (!link.isValid() || link.host().isEmpty() || !link.userInfo().isEmpty())
        return false;
    if (link.host().compare(listUrl.host(), Qt::CaseInsensitive) != 0)
        return false;
    if (link.scheme() == QLatin1String("https"))
        return true;
    // QUrl stores the scheme in lower case, so exact comparison suffices. Schemes other than https
    // and http, such as file or ftp, end up refused.
    return link.scheme() == QLatin1String("http") && isLocalHost(link.host());
}

} // namespace zd::devices
