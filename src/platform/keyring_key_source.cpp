#include "platform/protected_store.h"
#include "platform/protected_store_key_source.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QObject>

#include <qt6keychain/keychain.h>

#include <memory>

namespace corvida {

namespace {

struct JobDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

// Runs a keychain job to its end. The finished signal is connected before
// the job starts: a job with no backend may finish inside start().
QCoro::Task<void> runJob(QKeychain::Job &job)
{
    SharedResult<void> done;
    QObject::connect(&job, &QKeychain::Job::finished, &job, [done](QKeychain::Job *) mutable { done.setFinished(); });
    job.start();
    co_await done;
}

QString reasonOf(const QKeychain::Job &job)
{
    const QString detail = job.errorString().trimmed();
    if (!detail.isEmpty()) {
        return detail;
    }
    switch (job.error()) {
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("access was denied by the user");
    case QKeychain::AccessDenied:
        return QStringLiteral("access was denied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("no secret service is running");
    default:
        return QStringLiteral("keychain error %1").arg(static_cast<int>(job.error()));
    }
}

template <typename Job>
std::unique_ptr<Job, JobDeleter> makeJob(const QString &service, const QString &entry)
{
    std::unique_ptr<Job, JobDeleter> job(new Job(service));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(entry);
    return job;
}

const QString kSecretsService = QStringLiteral("org.freedesktop.secrets");

} // namespace

void KeyringKeySource::confirmKeyAbsent()
{
    // Plain method calls: an interface object would first ask the service to
    // describe itself, one more round trip, and Qt keeps that description.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage readAlias =
        QDBusMessage::createMethodCall(kSecretsService, QStringLiteral("/org/freedesktop/secrets"),
                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"))
        << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> alias = bus.call(readAlias);
    if (!alias.isValid()) {
        throw ProtectedStoreUnavailable(QStringLiteral("the secret service could not be asked: ")
                                        + alias.error().message());
    }
    const QString collection = alias.value().path();
    if (collection.isEmpty() || collection == QStringLiteral("/")) {
        throw ProtectedStoreUnavailable(QStringLiteral("there is no default (login) keyring"));
    }
    const QDBusMessage getLocked =
        QDBusMessage::createMethodCall(kSecretsService, collection, QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"))
        << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusReply<QDBusVariant> locked = bus.call(getLocked);
    if (!locked.isValid()) {
        throw ProtectedStoreUnavailable(QStringLiteral("the login keyring could not be asked: ")
                                        + locked.error().message());
    }
    if (locked.value().variant().toBool()) {
        throw ProtectedStoreUnavailable(QStringLiteral("the login keyring is locked"));
    }
}

KeyringKeySource::KeyringKeySource(QString service, QString entry)
    : m_service(std::move(service)), m_entry(std::move(entry))
{
}

void KeyringKeySource::startReading()
{
    if (!m_cached) {
        reading();
    }
}

KeyringKeySource::Reading KeyringKeySource::reading()
{
    if (m_reading) {
        return *m_reading;
    }
    Reading reading;
    m_reading = reading;
    // A keyring that answers at once finishes (and forgets) the read inside
    // this call; the copy returned still holds its outcome.
    runDetached(read(reading), QStringLiteral("Reading the sealing key from the keyring"));
    return reading;
}

QCoro::Task<void> KeyringKeySource::read(Reading reading)
{
    try {
        QCoro::Task<std::optional<QByteArray>> asking = askKeyring();
        reading.setValue(co_await std::move(asking));
    } catch (...) {
        reading.setException(std::current_exception());
    }
    // Only a key is kept: after a failure or a missing key the next read asks again.
    if (m_reading && m_reading->sameAs(reading)) {
        m_reading.reset();
    }
}

QCoro::Task<std::optional<QByteArray>> KeyringKeySource::readKey()
{
    if (m_cached) {
        co_return std::optional<QByteArray>(m_cached);
    }
    const Reading answer = reading();
    co_return co_await answer;
}

QCoro::Task<std::optional<QByteArray>> KeyringKeySource::askKeyring()
{
    const auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, m_entry);
    co_await runJob(*job);
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        // Error 7 ("other") is what a missing session bus gives: still only
        // "unavailable", never evidence that the stored entries are damaged.
        throw ProtectedStoreUnavailable(reasonOf(*job));
    }
    // Kept as Base64 text; anything that does not decode is handed on as it
    // is and fails as a wrong key.
    const QByteArray text = job->textData().toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    m_cached = decoded ? *decoded : text;
    co_return std::optional<QByteArray>(m_cached);
}

QCoro::Task<void> KeyringKeySource::writeKey(QByteArray key)
{
    const auto job = makeJob<QKeychain::WritePasswordJob>(m_service, m_entry);
    job->setTextData(QString::fromLatin1(key.toBase64()));
    co_await runJob(*job);
    if (job->error() != QKeychain::NoError) {
        throw ProtectedStoreUnavailable(reasonOf(*job));
    }
    m_cached = key;
}

} // namespace corvida
