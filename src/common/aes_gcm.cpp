#include "common/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace corvida::aesgcm {

namespace {

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

unsigned char *bytes(QByteArray &array)
{
    return reinterpret_cast<unsigned char *>(array.data());
}

const unsigned char *bytes(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

bool fits(const QByteArray &array)
{
    return array.size() <= INT_MAX - kTagLength;
}

} // namespace

std::optional<Sealed> seal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain,
                           const QByteArray &associated)
{
    if (key.size() != kKeyLength || nonce.size() != kNonceLength || !fits(plain) || !fits(associated)) {
        return std::nullopt;
    }
    CipherContext ctx(EVP_CIPHER_CTX_new());
    Sealed sealed{QByteArray(plain.size(), Qt::Uninitialized), QByteArray(kTagLength, Qt::Uninitialized)};
    int written = 0;
    int ignored = 0;
    int finalWritten = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1
        || (!associated.isEmpty()
            && EVP_EncryptUpdate(ctx.get(), nullptr, &ignored, bytes(associated), static_cast<int>(associated.size()))
                   != 1)
        || EVP_EncryptUpdate(ctx.get(), bytes(sealed.cipher), &written, bytes(plain), static_cast<int>(plain.size()))
               != 1
        || EVP_EncryptFinal_ex(ctx.get(), bytes(sealed.cipher) + written, &finalWritten) != 1
        || written + finalWritten != plain.size()
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, sealed.tag.data()) != 1) {
        return std::nullopt;
    }
    return sealed;
}

std::optional<QByteArray> open(const QByteArray &key, const QByteArray &nonce, const QByteArray &cipher,
                               const QByteArray &tag, const QByteArray &associated)
{
    if (key.size() != kKeyLength || nonce.size() != kNonceLength || tag.size() != kTagLength || !fits(cipher)
        || !fits(associated)) {
        return std::nullopt;
    }
    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    QByteArray tagCopy = tag;
    int written = 0;
    int ignored = 0;
    int finalWritten = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1
        || (!associated.isEmpty()
            && EVP_DecryptUpdate(ctx.get(), nullptr, &ignored, bytes(associated), static_cast<int>(associated.size()))
                   != 1)
        || EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, bytes(cipher), static_cast<int>(cipher.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tagCopy.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &finalWritten) != 1
        || written + finalWritten != cipher.size()) {
        return std::nullopt;
    }
    return plain;
}

} // namespace corvida::aesgcm
