/*
 * Runs OpenSSL's PBKDF2 through its EVP_KDF interface: fetch the algorithm, make a context,
 * describe the inputs as parameters, derive. Each step that fails ends in an empty array, so
 * callers must check the size of the result before using it as a key.
 */
#include "security/pbkdf2.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace corvida {

namespace {

// One deleter serves both handle types, so every early return frees what was acquired so far.
struct KdfDeleter {
    void operator()(EVP_KDF *kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX *ctx) const { EVP_KDF_CTX_free(ctx); }
};

} // namespace

QByteArray pbkdf2HmacSha256(const QByteArray &password, const QByteArray &salt, unsigned int iterations,
                            int length)
{
    if (length <= 0 || iterations == 0) {
        return {};
    }
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
    if (!kdf) {
        return {};
    }
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) {
        return {};
    }
    // The parameter constructors take non-const pointers, so they get local copies. The array
    // below stores addresses, not values: the copies, `pkcs5`, `digest` and `iterations` must all
    // live until the derivation returns.
    QByteArray passwordCopy = password;
    QByteArray saltCopy = salt;
    // Plain PKCS#5 rules: short passwords are the user's choice, not an error.
    int pkcs5 = 1;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, passwordCopy.data(),
                                          static_cast<size_t>(passwordCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(), static_cast<size_t>(saltCopy.size())),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    QByteArray key(length, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char *>(key.data()), static_cast<size_t>(key.size()),
                       params) != 1) {
        return {};
    }
    return key;
}

} // namespace corvida
