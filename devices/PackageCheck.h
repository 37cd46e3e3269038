#pragma once

// What the program checks of a package before anything in it is unpacked,
// flashed or run, and how it compares the versions packages carry.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

namespace zd::devices {

// Plain key of the services' store holding the public key that signs
// firmware and program-update packages (PEM, or one line of Base64 DER);
// without it no package is used.
constexpr const char *kPackageKeySetting = "packagePublicKey";
// A detached signature lies beside its package under this suffix.
constexpr const char *kSignatureSuffix = ".sig";
// No signature is larger (an RSA-8192 one is 1024 bytes).
constexpr int kMaxSignatureBytes = 4096;

enum class SignatureCheck {
    Valid,
    NoKey,        // no public key configured
    BadKey,       // the configured text is no usable public key
    BadSignature, // the package is not what the key signed
    Unreadable,   // the package cannot be read
};

// Checks `signature` (DER, as `openssl dgst -sha256 -sign` writes it) of
// the file at `path` against the public key (RSA or EC; SHA-256).
SignatureCheck verifyPackageSignature(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem);

// The user's text for a failed check ("" for Valid).
QString signatureCheckText(SignatureCheck check);

// A package says what it is in a manifest at its root, which the package's
// signature covers with everything else:
//   {"product": "...", "version": "...", "files": {"<entry name>": "<SHA-256, hex>", ...}}
// Every file entry of the package but the manifest is listed, with the
// digest of its bytes. The name a package is offered under says nothing.
constexpr const char *kManifestName = "manifest.json";
constexpr int kMaxManifestBytes = 1 << 20;
// The products packages are made for: the program for this platform, and
// the firmware of the one camera model the program updates.
constexpr const char *kProgramProduct = "zelvo-desk-linux-x64";
constexpr const char *kFirmwareProduct = "ZELVO-R";

struct PackageManifest {
    QString product;
    QString version;
    QHash<QString, QByteArray> digests; // entry name -> SHA-256 (32 bytes)
};

// What a package must be to be used: made for `product`, and of a version
// newer than `newerThan` (what runs, or what the camera reports). While
// `newerThan` is no readable version no package is used.
struct PackageRequirement {
    QString product;
    QString newerThan;
};

// Reads a manifest's text; false with the user's text in *error when it is
// no manifest (also when a digest is no SHA-256).
bool parsePackageManifest(const QByteArray &text, PackageManifest *manifest, QString *error);

// Why the package this manifest describes is not to be used ("" when it is).
QString manifestRefusal(const PackageManifest &manifest, const PackageRequirement &requirement);

// Text from outside (an address, a version, a server's error) as a log line
// carries it: at most `maxChars` characters, line breaks and other control
// characters shown as "?", so that a peer can neither flood the log nor
// forge lines in it.
QString loggable(const QString &outside, int maxChars = 200);

// A camera firmware or program version: "ZELVO-R" and a leading "v" are
// dropped, then the dotted numbers are compared one by one ("1.0.12" is
// below "1.1.0"); missing trailing numbers count as 0. Text that is no
// dotted number is invalid and never newer than anything.
int compareVersions(const QString &left, const QString &right);
bool isNewerVersion(const QString &candidate, const QString &current);
bool isValidVersion(const QString &version);

// A download link is only followed on the host of the list that named it,
// over https (plain http only to this machine).
bool downloadAllowed(const QUrl &link, const QUrl &listUrl);

} // namespace zd::devices
