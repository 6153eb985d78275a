#pragma once

#include "common/errors.h"

#include <QList>
#include <QString>

namespace corvida {

// An error of the SQLite engine (a failed statement, a file that is not a
// database, a violated UNIQUE or CHECK constraint), with the engine's own
// message unchanged and its result codes; also a stored value that cannot be
// read as the type its column declares.
class DatabaseError : public CorvidaError {
public:
    explicit DatabaseError(const QString &message, int code = 1, int extendedCode = 1)
        : CorvidaError(message), m_code(code), m_extendedCode(extendedCode) {}

    // SQLITE_* primary and extended result codes (SQLITE_ERROR when the
    // failure did not come from the engine).
    int code() const noexcept { return m_code; }
    int extendedCode() const noexcept { return m_extendedCode; }
    bool isConstraintViolation() const noexcept;

private:
    int m_code;
    int m_extendedCode;
};

// One reason why a companion's values cannot be written.
struct IntegrityFailure {
    QString field;   // the record field name ("pinHash", not "pin_hash")
    QString message;
    bool operator==(const IntegrityFailure &) const = default;
};

// A companion refused before any SQL ran. The message lists every failure.
class IntegrityError : public CorvidaError {
public:
    IntegrityError(const QString &companionText, QList<IntegrityFailure> failures);

    const QList<IntegrityFailure> &failures() const noexcept { return m_failures; }

private:
    QList<IntegrityFailure> m_failures;
};

} // namespace corvida
