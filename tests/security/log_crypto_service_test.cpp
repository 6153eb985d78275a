/*
 * Checks the log encryption service against a second implementation of PBKDF2 and AES-256-GCM
 * written here on plain OpenSSL. An envelope is a fixed prefix followed by Base64 of a JSON object
 * with the owner, the nonce, the ciphertext and the tag; the helpers take it apart and rebuild it,
 * so a test can alter one part and see what the service says. The service is a process-wide
 * singleton, so the fixture clears it around each test, and a test must activate a user before it
 * can encrypt. Failures are compared by exact type and text, which also pins the order of the
 * service's checks.
 */
#include "security/log_crypto_service.h"

#include "common/json.h"
#include "common/legacy_brand.h"
#include "support/test_env.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>

using namespace corvida;

namespace {

// Text that does not begin with exactly this prefix is treated as plain and returned unchanged, so
// the prefix is what tells encrypted rows from older ones.
const QString kPrefix = QStringLiteral("enc:v1:");

// --- An independent implementation of the envelope, straight on OpenSSL. ---

QByteArray pbkdf2(const QByteArray &password, const QByteArray &salt)
{
    // 32 bytes is the key length of AES-256. The iteration count and the hash have to match the
    // service's: a change there would make rows already written unreadable, and the cross-checks
    // would fail.
    QByteArray key(32, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char *>(salt.constData()),
                                     static_cast<int>(salt.size()), 120000, EVP_sha256(), 32,
                                     reinterpret_cast<unsigned char *>(key.data()));
    if (ok != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return key;
}

// The salt is computed from the owner and not stored in the envelope. For user 42 and role teacher
// it ends in "_log_v1:42:teacher". The role has to be passed already trimmed and in lower case,
// because nothing is normalised here.
QByteArray saltFor(qint64 userId, const QString &role)
{
    // The prefix is spelled out here rather than taken from the helper, so a
    // change of the helper shows up as a failure.
    return (buildLegacyBrandToken() + QStringLiteral("_log_v1:") + QString::number(userId) + QLatin1Char(':') + role)
        .toUtf8();
}

// The two outputs of GCM, which the envelope carries as "ciphertext" and "mac".
struct Sealed {
    QByteArray cipher;
    QByteArray tag;
};

// Encrypts in one go. The key must be 32 bytes and the nonce 12; neither length is checked here,
// and OpenSSL would read past a shorter buffer.
Sealed gcmSeal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Sealed out{QByteArray(plain.size(), '\0'), QByteArray(16, '\0')};
    int len = 0;
    int tail = 0;
    // The chain stops at the first step that fails. Its order matters: the nonce length is set
    // before the key and nonce are loaded, and the tag exists only after the final step.
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData()))
               == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.cipher.data()), &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()), static_cast<int>(plain.size()))
               == 1
        && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.cipher.data()) + len, &tail) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) == 1;
    // Freed before the result is looked at, so the throw below does not leak the context.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("AES-GCM seal failed");
    }
    return out;
}

// The counterpart of gcmSeal, returning nullopt when any step fails, a wrong tag included. The tag
// is taken by value because OpenSSL wants a non-const pointer to it.
std::optional<QByteArray> gcmOpen(const QByteArray &key, const QByteArray &nonce, const QByteArray &cipher,
                                  QByteArray tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray plain(cipher.size(), '\0');
    int len = 0;
    int tail = 0;
    // The expected tag has to be set before the final step, since that is where it is compared.
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1
        && EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData()))
               == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &len,
                             reinterpret_cast<const unsigned char *>(cipher.constData()),
                             static_cast<int>(cipher.size()))
               == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The update step has already written plaintext by the time the tag is checked, so the buffer
    // is given out only if the whole chain succeeded.
    return ok ? std::optional<QByteArray>(plain) : std::nullopt;
}

// The prefix check does not stop the test: on a mismatch the failure is recorded and the rest is
// still parsed, so a JSON exception may follow it.
Json decodeEnvelope(const QString &envelope)
{
    EXPECT_TRUE(envelope.startsWith(kPrefix)) << envelope.toStdString();
    return parseJson(QByteArray::fromBase64(envelope.mid(kPrefix.size()).toLatin1()));
}

// Wraps any JSON value, well-formed envelope or not, which lets a test change one member and keep
// the rest intact.
QString encodeEnvelope(const Json &payload)
{
    return kPrefix + QString::fromLatin1(dumpJsonUtf8(payload).toBase64());
}

// Takes bytes instead of JSON, for payloads that a Json value could not hold, such as broken JSON
// or invalid UTF-8.
QString encodeRaw(const QByteArray &payloadBytes)
{
    return kPrefix + QString::fromLatin1(payloadBytes.toBase64());
}

// Returns the decoded bytes of one member. A missing key or a value that is not a string throws,
// so the test fails there instead of comparing empty bytes.
QByteArray field(const Json &payload, const char *key)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(payload.at(key).get<std::string>()));
}

std::string b64(const QByteArray &bytes)
{
    return bytes.toBase64().toStdString();
}

// All helpers work on the one shared service instance, so a key left by one test would be visible
// to the next. Clearing in both SetUp and TearDown also protects against code that ran before this
// fixture.
class LogCryptoServiceTest : public ::testing::Test {
protected:
    void SetUp() override { crypto().clear(); }
    void TearDown() override { crypto().clear(); }

    static LogCryptoService &crypto() { return LogCryptoService::instance(); }

    static void activate(const QString &credential, const QString &role, qint64 userId)
    {
        // test::run drives the coroutine to its end, so the new user is in place when this
        // returns. Tests about overlapping calls use crypto().activate() directly and hold the
        // task.
        test::run(crypto().activate(credential, role, userId));
    }
    static QString encrypt(const QString &text) { return test::run(crypto().encryptForCurrentUser(text)); }
    static std::optional<QString> decrypt(const std::optional<QString> &text)
    {
        return test::run(crypto().decryptForCurrentUser(text));
    }

    // Runs `action` and checks that it throws exactly `Error` with `message`.
    template <typename Error>
    static void expectFailure(const std::function<void()> &action, const QString &message)
    {
        try {
            action();
            // ADD_FAILURE records a failure without throwing, so reaching this line cannot be
            // mistaken for the expected exception by the handlers below.
            ADD_FAILURE() << "no failure, expected: " << message.toStdString();
        } catch (const Error &error) {
            EXPECT_EQ(error.message(), message);
            // The handler also catches classes derived from Error. typeid of a reference gives the
            // dynamic type, so a subclass is reported here.
            EXPECT_EQ(typeid(error), typeid(Error)) << message.toStdString();
        } catch (const std::exception &error) {
            ADD_FAILURE() << "unexpected failure: " << error.what() << "; expected: " << message.toStdString();
        }
    }
};

} // namespace

TEST_F(LogCryptoServiceTest, RoundTripUsesAFreshNonceAndTheEnvelopeLayout)
{
    // The role is given with blanks and a capital so that the stored "student" below proves it was
    // trimmed and lowered.
    activate(QStringLiteral("correct horse"), QStringLiteral("  Student "), 5);
    // Mixes characters of two, three and four UTF-8 bytes with a line break and quotes, so a step
    // that counts characters instead of bytes, or loses an escape, shows up.
    const QString plain = QStringLiteral("Réponse: 二次方程 \U0001F600\n\"quoted\"");
    const QString first = encrypt(plain);
    const QString second = encrypt(plain);
    // Equal texts must not give equal envelopes, or a reader of the log could see which entries
    // repeat. A new nonce per call is what makes them differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt(first), plain);
    EXPECT_EQ(decrypt(second), plain);

    const Json payload = decodeEnvelope(first);
    std::vector<std::string> keys;
    for (const auto &item : payload.items()) {
        keys.push_back(item.key());
    }
    // Comparing vectors checks the order as well as the names, and this order is not alphabetical,
    // so it pins the order in which the members are written.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "role", "nonce", "ciphertext", "mac"}));
    EXPECT_TRUE(payload.at("user_id").is_number_integer());
    EXPECT_EQ(payload.at("user_id").get<qint64>(), 5);
    EXPECT_EQ(payload.at("role"), "student");
    EXPECT_EQ(field(payload, "nonce").size(), 12);
    EXPECT_EQ(field(payload, "mac").size(), 16);
    // GCM adds no padding, so the ciphertext has as many bytes as the UTF-8 text. That is more
    // than plain.size(), which counts UTF-16 units.
    EXPECT_EQ(field(payload, "ciphertext").size(), plain.toUtf8().size());
    EXPECT_NE(field(payload, "nonce"), field(decodeEnvelope(second), "nonce"));
    // Compact JSON inside standard padded Base64.
    const QByteArray inner = QByteArray::fromBase64(first.mid(kPrefix.size()).toLatin1());
    // Writing the parsed payload again must give the same bytes, which would fail if the service
    // put blanks or line breaks into its JSON.
    EXPECT_EQ(inner, dumpJsonUtf8(payload));
    EXPECT_EQ(first.mid(kPrefix.size()).size() % 4, 0);
}

TEST_F(LogCryptoServiceTest, EnvelopeMatchesAnIndependentPbkdf2AndAesGcm)
{
    // The credential is used as given, blanks included; the role is normalised.
    const QString password = QStringLiteral(" pass wörd ");
    // The role goes in as upper case while the salt below uses "teacher", so the keys agree only
    // if the service normalises the role before deriving.
    activate(password, QStringLiteral("TEACHER"), 42);
    const QByteArray key = pbkdf2(password.toUtf8(), saltFor(42, QStringLiteral("teacher")));

    // What the service sealed opens with the independently derived key.
    const QString plain = QStringLiteral("the student wrote: 3/4 ≈ 0.75");
    const Json payload = decodeEnvelope(encrypt(plain));
    // This direction proves the written format: salt, iteration count, nonce length and tag all
    // have to agree for the open to succeed.
    const auto opened = gcmOpen(key, field(payload, "nonce"), field(payload, "ciphertext"), field(payload, "mac"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(QString::fromUtf8(*opened), plain);

    // And what was sealed independently opens in the service.
    const QByteArray nonce = QByteArray::fromHex("000102030405060708090a0b");
    // The text starts with a byte-order mark, which UTF-8 decoders often drop. The service has to
    // return it, or the log would lose a character the user wrote.
    const Sealed sealed = gcmSeal(key, nonce, QStringLiteral("\uFEFFbyte-order mark kept").toUtf8());
    const Json foreign{{"user_id", 42}, {"role", "teacher"}, {"nonce", b64(nonce)},
                       {"ciphertext", b64(sealed.cipher)}, {"mac", b64(sealed.tag)}};
    EXPECT_EQ(decrypt(encodeEnvelope(foreign)), QStringLiteral("\uFEFFbyte-order mark kept"));

    // The same password trimmed is another key.
    activate(password.trimmed(), QStringLiteral("teacher"), 42);
    // A wrong key cannot be told from altered data in GCM, so a changed password is reported as an
    // authentication failure.
    expectFailure<LogCryptoError>([&] { decrypt(encodeEnvelope(foreign)); },
                                  QStringLiteral("Encrypted log field failed authentication."));
}

TEST_F(LogCryptoServiceTest, AnotherUserOrRoleReadsNullAndRolesAreNormalised)
{
    activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    const QString envelope = encrypt(QStringLiteral("mine"));

    // The two activations that follow differ from the owner in one respect each, first the id and
    // then the role. Both must give null, not an error, so that a list holding other people's rows
    // can still be read.
    activate(QStringLiteral("pw"), QStringLiteral("student"), 6);
    EXPECT_EQ(decrypt(envelope), std::nullopt);
    activate(QStringLiteral("pw"), QStringLiteral("teacher"), 5);
    EXPECT_EQ(decrypt(envelope), std::nullopt);

    // Activating again derives the same key from the same credential, id and normalised role, so
    // envelopes survive a new sign-in.
    activate(QStringLiteral("pw"), QStringLiteral(" STUDENT\t"), 5);
    EXPECT_EQ(decrypt(envelope), QStringLiteral("mine"));

    // The envelope's own role and a fractional id are read leniently too.
    Json payload = decodeEnvelope(envelope);
    payload["role"] = " Student ";
    // The fraction is cut off: 5.9 becomes 5 and matches the active user. Rounding would give 6
    // and the row would read as null.
    payload["user_id"] = 5.9;
    EXPECT_EQ(decrypt(encodeEnvelope(payload)), QStringLiteral("mine"));

    // Someone else's row is recognised before its completeness is checked.
    EXPECT_EQ(decrypt(encodeEnvelope(Json{{"user_id", 7}, {"role", "student"}})), std::nullopt);
}

TEST_F(LogCryptoServiceTest, PlainValuesPassThroughWithoutAKey)
{
    // No user is active in this test. Empty text is returned as it is, before the service asks for
    // a key.
    EXPECT_EQ(encrypt(QString()), QString());
    EXPECT_EQ(decrypt(std::nullopt), std::nullopt);
    // Null and empty stay distinct: nullopt gives nullopt, while a present but empty string comes
    // back present and empty.
    const std::optional<QString> empty = decrypt(QString());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
    // Near misses of the prefix: other case, a leading blank and a missing colon. They count as
    // plain text, so they are returned and not rejected as broken envelopes.
    for (const QString &plain : {QStringLiteral("older plain row"), QStringLiteral("ENC:v1:abc"),
                                 QStringLiteral(" enc:v1:abc"), QStringLiteral("enc:v1")}) {
        EXPECT_EQ(decrypt(plain), plain);
    }
}

TEST_F(LogCryptoServiceTest, ActivationFailuresKeepThePreviousState)
{
    struct Case {
        QString credential;
        QString role;
        qint64 userId;
        const char *message;
    };
    // Rows with several bad values pin the order of the checks: id, then role, then credential.
    // The second row has all three wrong and reports the id; the fourth has a positive id and
    // reports the role. A credential of blanks is refused, although blanks around a real one are
    // kept.
    const Case cases[] = {
        {QStringLiteral("pw"), QStringLiteral("student"), 0, "Log crypto activation requires a positive user id."},
        {QString(), QString(), -4, "Log crypto activation requires a positive user id."},
        {QStringLiteral("pw"), QStringLiteral(" \t "), 3, "Log crypto activation requires a user role."},
        {QString(), QString(), 3, "Log crypto activation requires a user role."},
        {QStringLiteral("   "), QStringLiteral("student"), 3,
         "Log crypto activation requires non-empty user credentials."},
        {QString(), QStringLiteral("student"), 3, "Log crypto activation requires non-empty user credentials."},
    };

    // Inactive stays inactive.
    for (const Case &c : cases) {
        expectFailure<StateError>([&] { activate(c.credential, c.role, c.userId); }, QString::fromLatin1(c.message));
    }
    expectFailure<StateError>([] { encrypt(QStringLiteral("x")); },
                              QStringLiteral("Encrypted logging requires an authenticated user session."));

    // Active stays the same user.
    activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    // The same failures again with user 5 active. An activation that cleared the old key before
    // checking its arguments would pass the first loop and break the checks below.
    for (const Case &c : cases) {
        expectFailure<StateError>([&] { activate(c.credential, c.role, c.userId); }, QString::fromLatin1(c.message));
    }
    const QString envelope = encrypt(QStringLiteral("still me"));
    EXPECT_EQ(decodeEnvelope(envelope).at("user_id"), 5);
    // Decrypting as well as encrypting shows that the key and the owner are both still in place.
    EXPECT_EQ(decrypt(envelope), QStringLiteral("still me"));
}

TEST_F(LogCryptoServiceTest, ClearForgetsTheKeyAtOnce)
{
    activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    const QString envelope = encrypt(QStringLiteral("x"));
    // A plain call with nothing to await, so the key has to be gone by the next line.
    crypto().clear();
    expectFailure<StateError>([] { encrypt(QStringLiteral("x")); },
                              QStringLiteral("Encrypted logging requires an authenticated user session."));
    // The envelope is valid and was readable a moment ago, so the missing session is the one cause
    // left. Reading and writing have separate messages.
    expectFailure<StateError>([&] { decrypt(envelope); },
                              QStringLiteral("Encrypted log access requested without active user credentials."));
    // Ownership is checked before the session: a broken envelope says so even when inactive.
    expectFailure<StateError>([] { decrypt(encodeEnvelope(Json{{"user_id", 0}, {"role", "student"}})); },
                              QStringLiteral("Encrypted log payload is missing ownership metadata."));
}

TEST_F(LogCryptoServiceTest, MalformedEnvelopesFailWithTheirTexts)
{
    activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    // A real envelope is the starting point, so each altered copy differs from a valid one in a
    // single member and the error can be put down to that member.
    const Json good = decodeEnvelope(encrypt(QStringLiteral("hello")));
    auto with = [&](const char *key, const Json &value) {
        Json payload = good;
        payload[key] = value;
        return encodeEnvelope(payload);
    };
    auto without = [&](const char *key) {
        Json payload = good;
        payload.erase(key);
        return encodeEnvelope(payload);
    };

    const QString empty = QStringLiteral("Encrypted log payload is empty.");
    const QString invalidFormat = QStringLiteral("Encrypted log payload has invalid format.");
    const QString ownership = QStringLiteral("Encrypted log payload is missing ownership metadata.");
    const QString incomplete = QStringLiteral("Encrypted log payload is incomplete.");
    // The groups follow the order of the service's checks: an empty payload, a payload that is no
    // object, the ownership, then the remaining members. Thus "{}" lacks everything but reports
    // ownership. An id of 0.5 is cut to 0, which is not positive, 1e300 does not fit a 64-bit
    // integer, and the string "5" is not converted. A member of the wrong type counts as missing.
    const std::pair<QString, QString> stateCases[] = {
        {kPrefix, empty},
        {kPrefix + QStringLiteral("  \t "), empty},
        {encodeRaw("[1,2]"), invalidFormat},
        {encodeRaw("\"text\""), invalidFormat},
        {encodeRaw("null"), invalidFormat},
        {encodeRaw("{}"), ownership},
        {without("user_id"), ownership},
        {with("user_id", 0), ownership},
        {with("user_id", -2), ownership},
        {with("user_id", 0.5), ownership},
        {with("user_id", "5"), ownership},
        {with("user_id", 1e300), ownership},
        {with("user_id", nullptr), ownership},
        {without("role"), ownership},
        {with("role", "   "), ownership},
        {with("role", 7), ownership},
        {without("nonce"), incomplete},
        {with("nonce", ""), incomplete},
        {without("ciphertext"), incomplete},
        {with("ciphertext", 12), incomplete},
        {without("mac"), incomplete},
        {with("mac", nullptr), incomplete},
    };
    for (const auto &[envelope, message] : stateCases) {
        // Puts the envelope into the failure output, since all rows share the assertion below.
        SCOPED_TRACE(envelope.toStdString());
        expectFailure<StateError>([&] { decrypt(envelope); }, message);
    }
}

TEST_F(LogCryptoServiceTest, UndecodableOrTamperedEnvelopesFailAuthenticationOrDecoding)
{
    activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    const QString envelope = encrypt(QStringLiteral("hello world"));
    const Json good = decodeEnvelope(envelope);
    // Replaces one member with other bytes in valid Base64, so the damage gets past decoding and
    // reaches the cryptographic check.
    auto withBytes = [&](const char *key, const QByteArray &bytes) {
        Json payload = good;
        payload[key] = b64(bytes);
        return encodeEnvelope(payload);
    };
    QByteArray flippedCipher = field(good, "ciphertext");
    // One changed bit must be enough. XOR with 0x01 always alters the byte, where assigning a
    // constant might happen to equal it.
    flippedCipher[0] = static_cast<char>(flippedCipher[0] ^ 0x01);
    QByteArray flippedMac = field(good, "mac");
    // Changes the last byte of the 16-byte tag, which catches a comparison that stops early.
    flippedMac[15] = static_cast<char>(flippedMac[15] ^ 0x80);
    Json badNonceText = good;
    badNonceText["nonce"] = "not*base64";

    const QString base64 = QStringLiteral("Encrypted log payload is not valid Base64.");
    const QString utf8 = QStringLiteral("Encrypted log payload is not valid UTF-8.");
    const QString authentication = QStringLiteral("Encrypted log field failed authentication.");
    // The Base64 rows require strict decoding: Qt's default decoder skips characters it does not
    // know, so it would accept the trailing blank. In the second UTF-8 row, e4 b8 are two bytes of
    // a three-byte character. The 4-byte tag is a true prefix of the right one and OpenSSL can
    // verify shortened tags, so the service has to insist on the full length.
    const std::pair<QString, QString> cases[] = {
        {kPrefix + QStringLiteral("!!!!"), base64},
        {envelope.chopped(1), base64},
        {envelope + QStringLiteral(" "), base64},
        {kPrefix + QStringLiteral("eyJ1c2VyX2lkIjo1fQ"), base64}, // missing "=" fill
        {kPrefix + QStringLiteral("QQ==QQ=="), base64},
        {kPrefix + QStringLiteral("ää=="), base64},
        {encodeRaw(QByteArray("{\"role\":\"\xff\xfe\"}")), utf8},
        {encodeRaw(QByteArray("{\"user_id\":5,\"role\":\"student\xe4\xb8\"}")), utf8},
        {encodeEnvelope(badNonceText), base64},
        {withBytes("ciphertext", flippedCipher), authentication},
        {withBytes("ciphertext", field(good, "ciphertext").chopped(1)), authentication},
        {withBytes("mac", flippedMac), authentication},
        {withBytes("mac", field(good, "mac").left(4)), authentication},
        {withBytes("nonce", field(good, "nonce").left(8)), authentication},
        {withBytes("nonce", QByteArray(12, '\0')), authentication},
    };
    for (const auto &[bad, message] : cases) {
        SCOPED_TRACE(bad.toStdString());
        expectFailure<LogCryptoError>([&] { decrypt(bad); }, message);
    }
    // A payload that is not JSON, or cut at a Base64 quad boundary, fails in the JSON reader.
    EXPECT_THROW(decrypt(encodeRaw("{\"user_id\":5,")), JsonReadError);
    // Four Base64 characters stand for at most three bytes, so the rest is still valid Base64, but
    // the JSON has lost its closing brace.
    EXPECT_THROW(decrypt(envelope.chopped(4)), JsonReadError);

    // A sealed text whose bytes are not UTF-8 is refused rather than mangled.
    const QByteArray key = pbkdf2("pw", saltFor(5, QStringLiteral("student")));
    const QByteArray nonce(12, '\x07');
    // The byte c3 opens a two-byte character that never ends. It is sealed with the right key, so
    // the tag is valid and the failure has to come from decoding the text after authentication.
    const Sealed sealed = gcmSeal(key, nonce, QByteArray("ok \xc3"));
    const Json notText{{"user_id", 5}, {"role", "student"}, {"nonce", b64(nonce)}, {"ciphertext", b64(sealed.cipher)},
                       {"mac", b64(sealed.tag)}};
    expectFailure<LogCryptoError>([&] { decrypt(encodeEnvelope(notText)); },
                                  QStringLiteral("Decrypted log field is not valid UTF-8."));

    // The untouched envelope still reads.
    EXPECT_EQ(decrypt(envelope), QStringLiteral("hello world"));
}

TEST_F(LogCryptoServiceTest, CallsDuringActivationSeeThePreviousState)
{
    activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    // The task is kept instead of run, which leaves the switch to user 9 under way while the next
    // line encrypts.
    QCoro::Task<void> pending = crypto().activate(QStringLiteral("pw"), QStringLiteral("teacher"), 9);
    // Until the activation completes, the service must go on working for user 5; a half-switched
    // state could label a row with one user and seal it with another's key.
    EXPECT_EQ(decodeEnvelope(encrypt(QStringLiteral("x"))).at("user_id"), 5);
    // The task can be moved but not copied. Once it has run to its end, the new user is visible to
    // the next call.
    test::run(std::move(pending));
    EXPECT_EQ(decodeEnvelope(encrypt(QStringLiteral("x"))).at("user_id"), 9);
}

TEST_F(LogCryptoServiceTest, ActivationOvertakenByALaterCallStoresNothing)
{
    // A logout while the key is still being derived keeps the service signed out.
    QCoro::Task<void> signIn = crypto().activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    crypto().clear();
    // The overtaken activation still ends normally: it drops its result and throws nothing, so a
    // caller awaiting it sees no error.
    test::run(std::move(signIn));
    expectFailure<StateError>([] { encrypt(QStringLiteral("x")); },
                              QStringLiteral("Encrypted logging requires an authenticated user session."));

    // Of two activations the later call wins, whichever derivation ends last.
    QCoro::Task<void> first = crypto().activate(QStringLiteral("pw"), QStringLiteral("student"), 5);
    // The later call is run to its end first and the earlier one after it, the order in which a
    // plain "last to finish wins" would leave user 5 active.
    QCoro::Task<void> second = crypto().activate(QStringLiteral("pw"), QStringLiteral("student"), 6);
    test::run(std::move(second));
    test::run(std::move(first));
    const QString envelope = encrypt(QStringLiteral("x"));
    // User 6 proves that the order of the calls decides, not the order in which they finish.
    EXPECT_EQ(decodeEnvelope(envelope).at("user_id"), 6);
    EXPECT_EQ(decrypt(envelope), QStringLiteral("x"));
}
