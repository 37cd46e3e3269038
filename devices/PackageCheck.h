#pragma once

// What the program checks of a package before anything in it is unpacked,
// flashed or run, and how it compares the versions packages carry.

#include <QByteArray>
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
