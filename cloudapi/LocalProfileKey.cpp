/*
 * Turns a password into two separate 32-byte values, one to check the password against and one to
 * encrypt with, through OpenSSL. create() only draws a salt and passes it to derive(), which does
 * the slow work and builds the object. The object does not change after that, so seal() and open()
 * may follow in any order, each with a cipher context of its own. open() needs back the result of
 * seal(), its nonce and the same associated bytes.
 */
#include "cloudapi/LocalProfileKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

constexpr int kMasterSize = 32;

// The label separates the outputs: one key with two labels gives two values that do not reveal
// each other. Its closing zero byte is not hashed. A failure gives an empty array, which derive()
// catches by size.
QByteArray hmacSha256(const QByteArray &key, const char *label)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char *>(label), strlen(label),
              out, &length))
        return QByteArray();
    QByteArray result(reinterpret_cast<const char *>(out), int(length));
    // The stack buffer held key material; a plain memset before the return could be optimised
    // away.
    OPENSSL_cleanse(out, sizeof out);
    return result;
}

// The array must be the sole holder of its bytes: on a shared one data() detaches first, and the
// zeros go into the new copy.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

// Frees the context on every early return. A failed allocation leaves ctx null, which callers
// check before use and the free function accepts.
struct CipherContext {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

std::unique_ptr<LocalProfileKey> LocalProfileKey::create(const QString &password)
{
    QByteArray salt(kSaltSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), salt.size()) != 1)
        return nullptr;
    return derive(password, salt, kIterations);
}

std::unique_ptr<LocalProfileKey> LocalProfileKey::derive(const QString &password, const QByteArray &salt,
                                                         int iterations)
{
    // Checked before the slow derivation, since both values may come from a stored record. A
    // missing count reads as 0 and is refused, as are 99999 and 2100001; a salt longer than 16
    // bytes passes.
    if (salt.size() < kSaltSize || iterations < kMinIterations || iterations > kMaxIterations)
        return nullptr;
    QByteArray secret = password.toUtf8();
    QByteArray master(kMasterSize, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(secret.constData(), secret.size(),
                                     reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), iterations,
                                     EVP_sha256(), master.size(), reinterpret_cast<unsigned char *>(master.data()));
    wipe(secret);
    if (ok != 1) {
        wipe(master);
        return nullptr;
    }
    std::unique_ptr<LocalProfileKey> key(new LocalProfileKey);
    key->m_salt = salt;
    key->m_iterations = iterations;
    // Both labels are part of the stored format: with either one changed, existing records no
    // longer match or open.
    key->m_verifier = hmacSha256(master, "zelvo offline profile verifier");
    key->m_key = hmacSha256(master, "zelvo offline profile key");
    wipe(master);
    // A failed HMAC left an empty array here; no object leaves with half its keys.
    if (key->m_verifier.size() != 32 || key->m_key.size() != 32)
        return nullptr;
    return key;
}

LocalProfileKey::~LocalProfileKey()
{
    wipe(m_key);
    wipe(m_verifier);
}

bool LocalProfileKey::matchesVerifier(const QByteArray &stored) const
{
    // The sizes must agree first, because the comparison reads the same number of bytes from both
    // arrays.
    return stored.size() == m_verifier.size()
        && CRYPTO_memcmp(stored.constData(), m_verifier.constData(), size_t(stored.size())) == 0;
}

QByteArray LocalProfileKey::seal(const QByteArray &plain, const QByteArray &associated, QByteArray *nonce) const
{
    // GCM breaks down if a nonce repeats under one key, and one key may seal many times, so each
    // call draws a new one.
    QByteArray iv(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), iv.size()) != 1)
        return QByteArray();
    CipherContext c;
    if (!c.ctx)
        return QByteArray();
    const auto *key = reinterpret_cast<const unsigned char *>(m_key.constData());
    const auto *ivp = reinterpret_cast<const unsigned char *>(iv.constData());
    int length = 0;
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce loaded.
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, ivp) != 1)
        return QByteArray();
    // With a null output the bytes are authenticated but not encrypted. They are not in the
    // result, so the caller must be able to supply them again.
    if (!associated.isEmpty()
        && EVP_EncryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(associated.constData()),
                             associated.size())
            != 1)
        return QByteArray();
    // GCM does not pad: 100 plain bytes give 116 here, and empty input still gives the 16-byte
    // tag. An empty result therefore always means failure.
    QByteArray out(plain.size() + kTagSize, '\0');
    auto *outp = reinterpret_cast<unsigned char *>(out.data());
    int total = 0;
    if (!plain.isEmpty()) {
        if (EVP_EncryptUpdate(c.ctx, outp, &length, reinterpret_cast<const unsigned char *>(plain.constData()),
                              plain.size())
            != 1)
            return QByteArray();
        total = length;
    }
    // Adds no bytes in GCM but completes the tag, which can be read only afterwards.
    if (EVP_EncryptFinal_ex(c.ctx, outp + total, &length) != 1)
        return QByteArray();
    total += length;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, outp + total) != 1)
        return QByteArray();
    out.resize(total + kTagSize);
    *nonce = iv;
    return out;
}

bool LocalProfileKey::open(const QByteArray &sealed, const QByteArray &nonce, const QByteArray &associated,
                           QByteArray *plain) const
{
    // Keeps bodySize from going negative: 16 sealed bytes are a bare tag with an empty body.
    if (nonce.size() != kNonceSize || sealed.size() < kTagSize)
        return false;
    CipherContext c;
    if (!c.ctx)
        return false;
    const int bodySize = sealed.size() - kTagSize;
    int length = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(m_key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData()))
            != 1)
        return false;
    if (!associated.isEmpty()
        && EVP_DecryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(associated.constData()),
                             associated.size())
            != 1)
        return false;
    QByteArray out(bodySize, '\0');
    auto *outp = reinterpret_cast<unsigned char *>(out.data());
    int total = 0;
    if (bodySize > 0) {
        if (EVP_DecryptUpdate(c.ctx, outp, &length, reinterpret_cast<const unsigned char *>(sealed.constData()),
                              bodySize)
            != 1)
            return false;
        total = length;
    }
    // A copy, because the control call takes a pointer to writable bytes and the input is const.
    QByteArray tag = sealed.right(kTagSize);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        return false;
    // Until this succeeds the decrypted bytes are unverified, so on failure they are wiped and the
    // caller's output stays untouched.
    if (EVP_DecryptFinal_ex(c.ctx, outp + total, &length) != 1) {
        wipe(out);
        return false;
    }
    out.resize(total + length);
    *plain = out;
    return true;
}
