#pragma once

#include "common/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QLatin1String>
#include <QString>

#include <optional>

namespace corvida {

// A log envelope that could not be decoded (bad Base64 or UTF-8) or whose
// cipher text failed authentication (wrong key, altered data). Ownership and
// session problems are StateErrors instead; a payload that is not JSON fails
// with JsonReadError.
class LogCryptoError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// The process-wide cipher of log fields. Sign-in activates it with the
// signed-in user's password, role and local id; logout clears it. Fields are
// sealed with AES-256-GCM under a key derived once per activation with
// PBKDF2-HMAC-SHA256, and stored as "enc:v1:" + Base64 of the compact JSON
// {"user_id","role","nonce","ciphertext","mac"} (standard Base64 inside).
// The user id and role in an envelope are plain: they pick who may decrypt.
//
// Use it from the UI thread only. Nothing is stored on disk, nothing is logged.
class LogCryptoService {
public:
    static constexpr QLatin1String envelopePrefix{"enc:v1:"};
    static constexpr int pbkdf2Iterations = 120000;

    // The one instance, created on first use.
    static LogCryptoService &instance();

    LogCryptoService(const LogCryptoService &) = delete;
    LogCryptoService &operator=(const LogCryptoService &) = delete;

    // Derives the key for this user (off the UI thread) and, once derived,
    // makes it, the user id and the role (trimmed, lower case) the active
    // ones, replacing any earlier activation. Until then callers see the
    // previous state. An activation overtaken by a later activate() or clear()
    // stores nothing, so a logout during sign-in is never undone.
    // Throws StateError (state unchanged) for a user id below 1, a blank
    // role or a blank credential. The credential is used exactly as given.
    QCoro::Task<void> activate(QString credential, QString role, qint64 userId);

    // Forgets the key, user id and role at once.
    void clear();

    // Who the active key belongs to: the local user id and the role (trimmed,
    // lower case), or nullopt while inactive. Log readers pick rows by it and
    // log writers name it as a row's owner.
    struct Owner {
        qint64 userId = 0;
        QString role;
    };
    std::optional<Owner> activeOwner() const;

    // "" for "" (active or not); otherwise the envelope sealed for the active
    // user. Throws StateError without an active user. Completes without
    // suspending.
    QCoro::Task<QString> encryptForCurrentUser(QString text);

    // nullopt for nullopt, "" for "", a text without the "enc:v1:" prefix
    // unchanged (a plain value of an older row), nullopt for an envelope of
    // another user id or role, else the plain text. Throws StateError for an
    // empty, non-object, ownerless or incomplete envelope and when no user is
    // active; JsonReadError for a payload that is not JSON; LogCryptoError for
    // bad Base64 or UTF-8 and for a failed authentication. Completes without
    // suspending.
    QCoro::Task<std::optional<QString>> decryptForCurrentUser(std::optional<QString> text);

private:
    LogCryptoService() = default;

    struct ActiveUser {
        QByteArray key;
        qint64 userId = 0;
        QString role;
    };

    QString encrypt(const QString &text) const;
    std::optional<QString> decrypt(const QString &text) const;
    void dropActiveUser();

    std::optional<ActiveUser> m_active;
    // Bumped by every activate() and clear(); a derivation finishing under
    // an older generation has been overtaken.
    quint64 m_generation = 0;
};

} // namespace corvida
