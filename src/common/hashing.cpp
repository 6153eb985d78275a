/*
 * Computes SHA-256 digests and draws random bytes through OpenSSL. One-shot digests share a
 * context per thread, while a Sha256Stream owns its context, so several streams can be in progress
 * on one thread without disturbing each other or the one-shot calls. A stream is fed with add and
 * closed once with finishHex. Failures in OpenSSL surface as CorvidaError.
 */
#include "common/hashing.h"

#include "common/errors.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvida {

namespace {

// Fetched once: looking the method up again on every digest costs more than
// hashing a short text (an id, a line).
const EVP_MD *sha256Method()
{
    // The fetched method is kept for the life of the process. Should the fetch fail, OpenSSL's
    // built-in method object serves instead.
    static EVP_MD *const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

// One context a thread, set up again for each digest rather than made anew.
EVP_MD_CTX *threadContext()
{
    struct Owned {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        ~Owned() { EVP_MD_CTX_free(context); }
    };
    // The destructor frees the context when its thread ends.
    thread_local Owned owned;
    return owned.context;
}

} // namespace

QByteArray sha256(const QByteArray &bytes)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_MD_CTX *context = threadContext();
    // The init call also clears whatever an earlier digest left in the shared context, even one
    // that failed halfway.
    if (!context || EVP_DigestInit_ex2(context, sha256Method(), nullptr) != 1
        || EVP_DigestUpdate(context, bytes.constData(), static_cast<size_t>(bytes.size())) != 1
        || EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char *>(digest.data()), &length) != 1
        || length != 32) {
        throw CorvidaError(QStringLiteral("SHA-256 failed"));
    }
    return digest;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(sha256(bytes).toHex());
}

QString sha256Hex(const QString &text)
{
    return sha256Hex(text.toUtf8());
}

struct Sha256Stream::Context {
    EVP_MD_CTX *md = nullptr;
};

Sha256Stream::Sha256Stream() : m_context(new Context{EVP_MD_CTX_new()})
{
    if (!m_context->md || EVP_DigestInit_ex2(m_context->md, sha256Method(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so both allocations are released by
        // hand; EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(m_context->md);
        delete m_context;
        throw CorvidaError(QStringLiteral("SHA-256 failed"));
    }
}

Sha256Stream::Sha256Stream(const Sha256Stream &other) : m_context(new Context{EVP_MD_CTX_new()})
{
    // Copies the running hash state, so the two streams can then take different bytes without
    // affecting each other.
    if (!m_context->md || EVP_MD_CTX_copy_ex(m_context->md, other.m_context->md) != 1) {
        EVP_MD_CTX_free(m_context->md);
        delete m_context;
        throw CorvidaError(QStringLiteral("SHA-256 failed"));
    }
}

Sha256Stream::~Sha256Stream()
{
    EVP_MD_CTX_free(m_context->md);
    delete m_context;
}

void Sha256Stream::add(const char *data, qsizetype length)
{
    // An empty piece is skipped, so `data` is not looked at when `length` is 0.
    if (length > 0 && EVP_DigestUpdate(m_context->md, data, static_cast<size_t>(length)) != 1) {
        throw CorvidaError(QStringLiteral("SHA-256 failed"));
    }
}

QString Sha256Stream::finishHex()
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->md, reinterpret_cast<unsigned char *>(digest.data()), &length) != 1
        || length != 32) {
        throw CorvidaError(QStringLiteral("SHA-256 failed"));
    }
    return QString::fromLatin1(digest.toHex());
}

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // A count of 0 returns an empty array without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1) {
        throw CorvidaError(QStringLiteral("Secure random generator failed"));
    }
    return bytes;
}

} // namespace corvida
