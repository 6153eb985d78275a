#pragma once

// The stored password recovery codes: salted and hashed, each bound to the
// network address that asked for it, at most one live code per account and
// address, with a budget of wrong tries that a newer code of the same
// address inherits. Codes asked for elsewhere neither void nor spend it.

#include <QString>

#include <optional>

namespace corvida::server {

class ServerDatabase;

// Replaces the account's codes for `address` by a new one (salted hash of
// `code`); the wrong tries of those made within `budgetWindow` seconds stay
// counted. Codes of the account that have expired go as well.
void storeRecoveryCode(ServerDatabase &db, qint64 userId, const QString &address, const QString &code,
                       qint64 expiresAt, qint64 budgetWindow, qint64 now);

// The id of the account's live code for `address` when `code` is it; a wrong
// code counts a try. None as well for no code, an expired one or a spent
// budget.
std::optional<qint64> checkRecoveryCode(ServerDatabase &db, qint64 userId, const QString &address,
                                        const QString &code, qint64 maxFailures, qint64 now);

// Marks the checked code used and removes the account's other codes; false
// when a racing reset used it first.
bool spendRecoveryCode(ServerDatabase &db, qint64 userId, qint64 codeId, qint64 now);

} // namespace corvida::server
