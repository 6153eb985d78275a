#include "server/recovery_codes.h"

#include "server/account_tables.h"
#include "server/credentials.h"
#include "server/server_database.h"

#include <algorithm>

namespace corvida::server {

namespace {

QString recoveryCodeHash(const QString &salt, const QString &code)
{
    return tokenDigest(salt + QLatin1Char(':') + code);
}

} // namespace

void storeRecoveryCode(ServerDatabase &db, qint64 userId, const QString &address, const QString &code,
                       qint64 expiresAt, qint64 budgetWindow, qint64 now)
{
    auto codes = db.table<RecoveryCodes>();
    const SqlCondition sameAddress = codes.col.userId == userId && codes.col.requestedFrom == address;
    qint64 failedAttempts = 0;
    for (const RecoveryCode &older : codes.select(sameAddress)) {
        if (older.createdAt > now - budgetWindow) {
            failedAttempts = std::max(failedAttempts, older.failedAttempts);
        }
    }
    codes.deleteWhere(sameAddress);
    codes.deleteWhere(codes.col.userId == userId && codes.col.expiresAt <= now);
    const QString salt = newToken();
    codes.insert({.userId = userId,
                  .salt = salt,
                  .codeHash = recoveryCodeHash(salt, code),
                  .expiresAt = expiresAt,
                  .failedAttempts = failedAttempts,
                  .createdAt = now,
                  .requestedFrom = address});
}

std::optional<qint64> checkRecoveryCode(ServerDatabase &db, qint64 userId, const QString &address,
                                        const QString &code, qint64 maxFailures, qint64 now)
{
    auto codes = db.table<RecoveryCodes>();
    const std::optional<RecoveryCode> row =
        codes.selectFirst(codes.col.userId == userId && codes.col.requestedFrom == address && codes.col.usedAt.isNull(),
                          {codes.col.id.desc()});
    if (!row || row->expiresAt <= now || row->failedAttempts >= maxFailures) {
        return std::nullopt;
    }
    if (!constantTimeEquals(recoveryCodeHash(row->salt, code), row->codeHash)) {
        codes.update({.failedAttempts = row->failedAttempts + 1}, codes.col.id == row->id);
        return std::nullopt;
    }
    return row->id;
}

bool spendRecoveryCode(ServerDatabase &db, qint64 userId, qint64 codeId, qint64 now)
{
    auto codes = db.table<RecoveryCodes>();
    if (codes.update({.usedAt = now}, codes.col.id == codeId && codes.col.usedAt.isNull()) == 0) {
        return false;
    }
    // The password has changed: no other code may change it again.
    codes.deleteWhere(codes.col.userId == userId && codes.col.id != codeId);
    return true;
}

} // namespace corvida::server
