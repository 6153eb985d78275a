/*
 * Encrypts log texts for the signed-in user and decrypts them again. activate() derives a key from
 * the credential, user id and role and stores all but the credential in m_active; encrypt() seals
 * a text with that key and wraps the parts as JSON in Base64 behind envelopePrefix; decrypt()
 * undoes this after comparing the envelope's owner with m_active. m_generation settles which of
 * several overlapping activate() and clear() calls counts. Neither member has a lock here.
 */
#include "security/log_crypto_service.h"

#include "common/aes_gcm.h"
#include "common/hashing.h"
#include "common/json.h"
#include "common/legacy_brand.h"
#include "security/pbkdf2.h"

#include <QCoroFuture>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <climits>
#include <cmath>
#include <memory>

namespace corvida {

namespace {

constexpr int kKeyLength = aesgcm::kKeyLength;
constexpr int kNonceLength = aesgcm::kNonceLength;

const char *const kUserIdKey = "user_id";
const char *const kRoleKey = "role";
const char *const kNonceKey = "nonce";
const char *const kCiphertextKey = "ciphertext";
const char *const kMacKey = "mac";

QString text(const char *latin1)
{
    return QString::fromLatin1(latin1);
}

[[noreturn]] void failState(const char *message)
{
    throw StateError(text(message));
}

// Used for Base64, UTF-8, key derivation and cipher failures. failState covers rejected arguments,
// a missing session and envelopes with missing or malformed parts.
[[noreturn]] void failCipher(const char *message)
{
    throw LogCryptoError(text(message));
}

// PBKDF2-HMAC-SHA256 over the raw password bytes. Runs on a worker thread;
// returns an empty array when the library fails.
QByteArray deriveKey(QByteArray password, QByteArray salt)
{
    return pbkdf2HmacSha256(password, salt, LogCryptoService::pbkdf2Iterations, kKeyLength);
}

// Standard Base64 with "=" fill; anything else (other alphabets, stray
// characters, white space) is a decoding error.
QByteArray decodeBase64(const QByteArray &encoded)
{
    // Qt's decoder accepts input whose "=" fill is missing, so the length is tested separately: 7
    // characters leave a remainder of 3 and are refused.
    if (encoded.size() % 4 != 0) {
        failCipher("Encrypted log payload is not valid Base64.");
    }
    auto result = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        failCipher("Encrypted log payload is not valid Base64.");
    }
    return std::move(result.decoded);
}

QString decodeUtf8(const QByteArray &utf8, const char *failure)
{
    // Keep a leading byte-order mark: it is part of the text that was sealed.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString decoded = decoder.decode(utf8);
    // Stateless decoding treats a sequence cut off at the end as an error instead of waiting for
    // more bytes.
    if (decoder.hasError()) {
        failCipher(failure);
    }
    return decoded;
}

QByteArray sealAesGcm(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain, QByteArray &tag)
{
    // Keeps the text and its tag together within the range of an int.
    if (plain.size() > INT_MAX - aesgcm::kTagLength) {
        failCipher("Log field is too long to encrypt.");
    }
    std::optional<aesgcm::Sealed> sealed = aesgcm::seal(key, nonce, plain);
    if (!sealed) {
        failCipher("Log field encryption failed.");
    }
    tag = sealed->tag;
    return sealed->cipher;
}

QByteArray openAesGcm(const QByteArray &key, const QByteArray &nonce, const QByteArray &cipher, const QByteArray &tag)
{
    std::optional<QByteArray> plain = aesgcm::open(key, nonce, cipher, tag);
    // No result covers a wrong key as well as a changed nonce, ciphertext or tag; GCM does not
    // tell them apart.
    if (!plain) {
        failCipher("Encrypted log field failed authentication.");
    }
    return *plain;
}

// The envelope's user id: a JSON number, truncated toward zero. Anything
// else, or a value no integer can hold, counts as missing.
std::optional<qint64> readUserId(const Json &payload)
{
    const auto it = payload.find(kUserIdKey);
    if (it == payload.end()) {
        return std::nullopt;
    }
    // Must come before the signed test, which is also true for unsigned numbers. Values above
    // LLONG_MAX would turn negative in the cast, so they count as missing.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(LLONG_MAX) ? std::optional<qint64>(static_cast<qint64>(value))
                                                                : std::nullopt;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        // 7.9 becomes 7, while 0.5 becomes 0, which decrypt() then refuses as an owner.
        const double value = std::trunc(it->get<double>());
        // 2^63 as a double; every finite value strictly inside fits.
        constexpr double limit = 9223372036854775808.0;
        if (std::isfinite(value) && value > -limit && value < limit) {
            return static_cast<qint64>(value);
        }
    }
    return std::nullopt;
}

// A string member, or "" when absent or not a string.
QString readText(const Json &payload, const char *key)
{
    // A missing member and one of the wrong type look the same to the caller, so decrypt() only
    // has to test for empty text.
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) {
        return {};
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

LogCryptoService &LogCryptoService::instance()
{
    static LogCryptoService service;
    return service;
}

QCoro::Task<void> LogCryptoService::activate(QString credential, QString role, qint64 userId)
{
    // decrypt() normalises the envelope's role in the same way, so " Admin " and "admin" give the
    // same salt and the same owner.
    const QString activeRole = role.trimmed().toLower();
    if (userId < 1) {
        failState("Log crypto activation requires a positive user id.");
    }
    if (activeRole.isEmpty()) {
        failState("Log crypto activation requires a user role.");
    }
    // Only this test trims. The key is derived from the credential exactly as given, so
    // surrounding spaces change it.
    if (credential.trimmed().isEmpty()) {
        failState("Log crypto activation requires non-empty user credentials.");
    }

    // Claims a number before the wait. If a first call takes 1 and a second takes 2 while the
    // first is still deriving, the first finds 2 afterwards and leaves m_active alone. Until a new
    // key is stored, the previous owner stays active.
    const quint64 generation = ++m_generation;
    const QByteArray password = credential.toUtf8();
    // The salt is fixed by user id and role, so the same credential gives the same key in a later
    // session and older rows stay readable. Changing any part of it makes them undecryptable.
    const QByteArray salt =
        (buildLegacyLogSaltPrefix() + QLatin1Char(':') + QString::number(userId) + QLatin1Char(':') + activeRole)
            .toUtf8();
    // The derivation is deliberately slow; keep it off the UI thread.
    const QByteArray key = co_await QtConcurrent::run(deriveKey, password, salt);
    if (key.size() != kKeyLength) {
        failCipher("Log key derivation failed.");
    }
    // A later activate() or a clear() came during the derivation. Storing the key now would bring
    // back a user who has been replaced or signed out.
    if (generation != m_generation) {
        co_return;
    }
    m_active = ActiveUser{key, userId, activeRole};
}

void LogCryptoService::clear()
{
    // Raised even when nobody is active, so that a derivation still running cannot store its key
    // afterwards.
    ++m_generation;
    m_active.reset();
}

std::optional<LogCryptoService::Owner> LogCryptoService::activeOwner() const
{
    if (!m_active) {
        return std::nullopt;
    }
    return Owner{m_active->userId, m_active->role};
}

QCoro::Task<QString> LogCryptoService::encryptForCurrentUser(QString text)
{
    // Nothing is awaited, so the encryption runs on the calling thread, and errors reach the
    // caller through the task.
    co_return encrypt(text);
}

// An empty result has two meanings: there was no text to begin with, or the row belongs to another
// user.
QCoro::Task<std::optional<QString>> LogCryptoService::decryptForCurrentUser(std::optional<QString> text)
{
    if (!text) {
        co_return std::nullopt;
    }
    co_return decrypt(*text);
}

QString LogCryptoService::encrypt(const QString &plainText) const
{
    // Empty text is stored as it is, without an envelope and without needing a session. This is
    // why decrypt() can treat an empty ciphertext as incomplete.
    if (plainText.isEmpty()) {
        return QString();
    }
    if (!m_active) {
        failState("Encrypted logging requires an authenticated user session.");
    }
    // A copy, so the envelope names the owner of the key that sealed it.
    const ActiveUser owner = *m_active;

    // GCM must not use a nonce twice with the same key, so each text gets a fresh one. The same
    // text encrypted twice therefore gives different envelopes.
    const QByteArray nonce = secureRandomBytes(kNonceLength);
    QByteArray tag;
    const QByteArray cipher = sealAesGcm(owner.key, nonce, plainText.toUtf8(), tag);

    const Json envelope{
        {kUserIdKey, owner.userId},
        {kRoleKey, owner.role.toStdString()},
        {kNonceKey, nonce.toBase64().toStdString()},
        {kCiphertextKey, cipher.toBase64().toStdString()},
        {kMacKey, tag.toBase64().toStdString()},
    };
    // Both layers use Base64: each binary part inside the JSON, then the whole JSON, so the stored
    // value is plain ASCII after the prefix.
    return envelopePrefix + QString::fromLatin1(dumpJsonUtf8(envelope).toBase64());
}

// Returns the text for the active user's own rows, the value unchanged when it has no envelope,
// and no value for another owner's row. Damaged envelopes and a missing session throw instead.
std::optional<QString> LogCryptoService::decrypt(const QString &value) const
{
    if (value.isEmpty()) {
        return QString(); // "" stays "", never null
    }
    // Text without the prefix was not sealed by encrypt(), so it passes through and needs no
    // active user.
    if (!value.startsWith(envelopePrefix)) {
        return value;
    }

    const QString encoded = value.mid(envelopePrefix.size());
    if (encoded.trimmed().isEmpty()) {
        failState("Encrypted log payload is empty.");
    }
    const QByteArray payloadUtf8 = decodeBase64(encoded.toUtf8());
    // Called only for its check, which throws on invalid UTF-8; the decoded text is not used, as
    // the parser works on the bytes.
    decodeUtf8(payloadUtf8, "Encrypted log payload is not valid UTF-8.");
    const Json payload = parseJson(payloadUtf8);
    if (!payload.is_object()) {
        failState("Encrypted log payload has invalid format.");
    }

    const std::optional<qint64> userId = readUserId(payload);
    const QString role = readText(payload, kRoleKey).trimmed().toLower();
    if (!userId || *userId <= 0 || role.isEmpty()) {
        failState("Encrypted log payload is missing ownership metadata.");
    }
    if (!m_active) {
        failState("Encrypted log access requested without active user credentials.");
    }
    // Compared before the sealed parts are looked at, so another owner's row gives no value even
    // if its nonce or tag is missing. The role counts too: the same user id under a different role
    // has a different key.
    if (*userId != m_active->userId || role != m_active->role) {
        return std::nullopt; // someone else's row
    }

    const QString nonce = readText(payload, kNonceKey);
    const QString cipher = readText(payload, kCiphertextKey);
    const QString mac = readText(payload, kMacKey);
    if (nonce.isEmpty() || cipher.isEmpty() || mac.isEmpty()) {
        failState("Encrypted log payload is incomplete.");
    }
    const QByteArray plain = openAesGcm(m_active->key, decodeBase64(nonce.toUtf8()), decodeBase64(cipher.toUtf8()),
                                        decodeBase64(mac.toUtf8()));
    return decodeUtf8(plain, "Decrypted log field is not valid UTF-8.");
}

} // namespace corvida
