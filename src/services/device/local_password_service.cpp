#include "services/device/local_password_service.h"

#include "security/password_hash.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace corvida {

namespace {

// What the worker found: whether the confirming password matched, and the
// hashes to store then.
struct Hashes {
    PasswordHash::Match match = PasswordHash::Match::No;
    QString confirmingRehashed; // a legacy hash's replacement
    QString changed;
};

Hashes hashOff(const QString &confirming, const QString &storedHash, const QString &password)
{
    Hashes hashes;
    hashes.match = PasswordHash::verify(confirming, storedHash);
    if (hashes.match == PasswordHash::Match::No) {
        return hashes;
    }
    if (hashes.match == PasswordHash::Match::YesLegacy) {
        hashes.confirmingRehashed = PasswordHash::hash(confirming);
    }
    hashes.changed = PasswordHash::hash(password);
    return hashes;
}

} // namespace

QCoro::Task<LocalPasswordService::Result> LocalPasswordService::change(qint64 confirmingId, QString confirming,
                                                                        qint64 userId, QString password)
{
    const QPointer<AppDatabase> database(&m_database);
    const std::optional<User> row = m_database.getUserById(confirmingId);
    if (!row) {
        co_return Result::UnknownUser;
    }
    auto hashing = QtConcurrent::run(
        [confirming, storedHash = row->pinHash, password]() { return hashOff(confirming, storedHash, password); });
    const Hashes hashes = co_await hashing;
    if (hashes.match == PasswordHash::Match::No) {
        co_return Result::WrongPassword;
    }
    if (!database) {
        co_return Result::UnknownUser;
    }
    if (!hashes.confirmingRehashed.isEmpty()) {
        // Accepted this once: the row now keeps the salted form.
        database->updateUserPin(confirmingId, hashes.confirmingRehashed);
    }
    database->updateUserPin(userId, hashes.changed);
    co_return Result::Changed;
}

QCoro::Task<LocalPasswordService::Result> LocalPasswordService::changeOwnPassword(qint64 userId, QString current,
                                                                                   QString next)
{
    return change(userId, std::move(current), userId, std::move(next));
}

QCoro::Task<LocalPasswordService::Result> LocalPasswordService::changeStudentPassword(qint64 teacherId,
                                                                                       QString teacherPassword,
                                                                                       qint64 studentId,
                                                                                       QString password)
{
    return change(teacherId, std::move(teacherPassword), studentId, std::move(password));
}

} // namespace corvida
