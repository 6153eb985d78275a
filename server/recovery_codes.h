#pragma once

// The stored password recovery codes: at most one live code per account,
// salted and hashed, with a budget of wrong tries that a newer code inherits.

#include <QString>

#include <optional>

namespace corvida::server {

class ServerDatabase;

// Replaces the account's codes by a new one (salted hash of `code`); the
// wrong tries of codes made within `budgetWindow` seconds stay counted.
void storeRecoveryCode(ServerDatabase &db, qint64 userId, const QString &code, qint64 expiresAt,
                       qint64 budgetWindow, qint64 now);

// The id of the account's live code when `code` is it; a wrong code counts
// a try. None as well for no code, an expired one or a spent budget.
std::optional<qint64> checkRecoveryCode(ServerDatabase &db, qint64 userId, const QString &code, qint64 maxFailures,
                                        qint64 now);

// Marks the checked code used; false when a racing reset used it first.
bool spendRecoveryCode(ServerDatabase &db, qint64 codeId, qint64 now);

} // namespace corvida::server
