#include "db/sql_errors.h"

#include <sqlite3.h>

namespace corvida {

namespace {

QString integrityMessage(const QString &companionText, const QList<IntegrityFailure> &failures)
{
    QString text = QStringLiteral("Sorry, ") + companionText + QStringLiteral(" cannot be used for that because: \n");
    for (const IntegrityFailure &failure : failures) {
        text += QStringLiteral("\u2022 ") + failure.field + QStringLiteral(": ") + failure.message + QLatin1Char('\n');
    }
    return text;
}

} // namespace

bool DatabaseError::isConstraintViolation() const noexcept
{
    return m_code == SQLITE_CONSTRAINT;
}

IntegrityError::IntegrityError(const QString &companionText, QList<IntegrityFailure> failures)
    : CorvidaError(integrityMessage(companionText, failures)), m_failures(std::move(failures))
{
}

} // namespace corvida
