#pragma once

// Key material of the offline profile, derived from the account password:
// PBKDF2-HMAC-SHA256 over a random salt gives one master secret, from which
// a password verifier and an AES-256-GCM key are split off with HMAC. Only
// the salt, the iteration count and the verifier are ever stored; the
// password and the key stay in memory.

#include <QByteArray>
#include <QString>
#include <memory>

class LocalProfileKey {
public:
    static constexpr int kIterations = 210000;
    // Stored records asking for fewer rounds are refused, and so are records
    // asking for far more than any this program writes: the derivation runs
    // on the GUI thread, and the count comes from a file.
    static constexpr int kMinIterations = 100000;
    static constexpr int kMaxIterations = 10 * kIterations;
    static constexpr int kSaltSize = 16;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    // A key with a new random salt; null when the random source fails.
    static std::unique_ptr<LocalProfileKey> create(const QString &password);
    // The key of a stored record; null for a salt or count it must refuse.
    static std::unique_ptr<LocalProfileKey> derive(const QString &password, const QByteArray &salt, int iterations);
    ~LocalProfileKey();
    LocalProfileKey(const LocalProfileKey &) = delete;
    LocalProfileKey &operator=(const LocalProfileKey &) = delete;

    const QByteArray &salt() const { return m_salt; }
    int iterations() const { return m_iterations; }
    const QByteArray &verifier() const { return m_verifier; }
    // Constant-time comparison with a stored verifier.
    bool matchesVerifier(const QByteArray &stored) const;

    // AES-256-GCM with a new random nonce; the result is ciphertext + tag.
    // Empty on failure.
    QByteArray seal(const QByteArray &plain, const QByteArray &associated, QByteArray *nonce) const;
    // False when the tag does not verify (wrong key, or any byte changed).
    bool open(const QByteArray &sealed, const QByteArray &nonce, const QByteArray &associated, QByteArray *plain) const;

private:
    LocalProfileKey() = default;

    QByteArray m_salt;
    int m_iterations = 0;
    QByteArray m_verifier;
    QByteArray m_key;
};
