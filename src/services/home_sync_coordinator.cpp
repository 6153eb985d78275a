/*
 * Runs enrollment sync and then session sync as one operation, adds up their statistics and
 * records the outcome in the sync log. The login path first compares a digest of the local
 * artifact hashes with the server's and fetches the artifact list only when they differ. Errors
 * caught from a sync step go to failStep, which logs them and throws a HomeSyncException;
 * otherwise the run ends in logSuccess.
 */
#include "services/home_sync_coordinator.h"

#include "common/artifact_state.h"
#include "common/errors.h"
#include "services/enrollment_sync_service.h"
#include "services/session_sync_service.h"
#include "services/sync_failure.h"
#include "services/sync_log_repository.h"

namespace corvida {

namespace {

const QString kEnrollmentLabel = QStringLiteral("Enrollment sync");
const QString kSessionLabel = QStringLiteral("Session sync");

// An empty callback means nobody is listening, so the message is dropped.
void report(const SyncProgressCallback &onProgress, const QString &message)
{
    if (onProgress) {
        onProgress(SyncProgress::phase(message));
    }
}

// Entries whose id or hash is blank after trimming are left out and do not affect the digest: {" a
// ": "x", "b": ""} contributes only a with x.
QString localDigest(const QMap<QString, QString> &hashes)
{
    std::vector<ArtifactStateEntry> entries;
    entries.reserve(std::size_t(hashes.size()));
    for (auto it = hashes.cbegin(); it != hashes.cend(); ++it) {
        const QString id = it.key().trimmed();
        const QString hash = it.value().trimmed();
        if (!id.isEmpty() && !hash.isEmpty()) {
            entries.push_back({.artifactId = id, .sha256 = hash});
        }
    }
    return artifactState2Digest(std::move(entries));
}

} // namespace

HomeSyncCoordinator::HomeSyncCoordinator(std::shared_ptr<EnrollmentSyncService> enrollmentSync,
                                         std::shared_ptr<SessionSyncService> sessionSync,
                                         std::shared_ptr<SyncLogRepository> syncLog)
    : m_enrollmentSync(std::move(enrollmentSync))
    , m_sessionSync(std::move(sessionSync))
    , m_syncLog(std::move(syncLog))
{
}

// Never returns normally, since both paths end in a throw; callers rely on this and place no
// return after awaiting it.
QCoro::Task<void> HomeSyncCoordinator::failStep(std::exception_ptr error, QString label, QString trigger,
                                                User user, SyncRunStats stats)
{
    const SyncFailurePresentation presentation = describeSyncFailure(error, label);
    // The write error is kept aside so that a failing log cannot hide the sync error that led
    // here.
    std::exception_ptr writeError;
    try {
        QCoro::Task<void> write =
            m_syncLog->appendRunEvent(user.role, user.id, stats, false, trigger, presentation.logText);
        co_await std::move(write);
    } catch (...) {
        writeError = std::current_exception();
    }
    // The user still sees the text of the sync failure; only the log text gains the second error.
    if (writeError) {
        const QString logText =
            presentation.logText + QStringLiteral("; sync log write failed: ") + errorText(writeError);
        throw HomeSyncException(presentation.userText, logText.trimmed());
    }
    throw HomeSyncException(presentation.userText, presentation.logText);
}

// A run whose log entry cannot be written ends as a failure for the caller, even though the sync
// itself succeeded.
QCoro::Task<void> HomeSyncCoordinator::logSuccess(QString trigger, User user, SyncRunStats stats)
{
    std::exception_ptr writeError;
    try {
        QCoro::Task<void> write = m_syncLog->appendRunEvent(user.role, user.id, stats, true, trigger);
        co_await std::move(write);
    } catch (...) {
        writeError = std::current_exception();
    }
    if (writeError) {
        const QString text = QStringLiteral("Sync log write failed: ") + errorText(writeError);
        throw HomeSyncException(text, text.trimmed());
    }
}

QCoro::Task<SyncRunStats> HomeSyncCoordinator::runCoreSync(QString trigger, User user, bool includeEnrollmentSync)
{
    SyncRunStats stats;
    // C++ forbids co_await inside a catch handler, so the error is stored and failStep is awaited
    // after the try blocks.
    std::exception_ptr error;
    QString label;
    if (includeEnrollmentSync) {
        try {
            QCoro::Task<SyncRunStats> enrollment = m_enrollmentSync->syncIfReady(user);
            // Statistics are added only once the step has finished, so a step that throws
            // contributes nothing.
            stats.absorb(co_await std::move(enrollment));
        } catch (...) {
            error = std::current_exception();
            label = kEnrollmentLabel;
        }
    }
    // Sessions are skipped after an enrollment failure, so `error` and `label` always describe the
    // first step that failed.
    if (!error) {
        try {
            QCoro::Task<SyncRunStats> sessions = m_sessionSync->syncIfReady(user);
            stats.absorb(co_await std::move(sessions));
        } catch (...) {
            error = std::current_exception();
            label = kSessionLabel;
        }
    }
    // failStep throws, so the success entry below is not reached after an error. Numbers from an
    // enrollment sync that did finish still go into the failure entry.
    if (error) {
        QCoro::Task<void> fail = failStep(error, label, trigger, user, stats);
        co_await std::move(fail);
    }
    QCoro::Task<void> log = logSuccess(trigger, user, stats);
    co_await std::move(log);
    const SyncRunStats result = stats;
    co_return result;
}

QCoro::Task<SyncRunStats> HomeSyncCoordinator::runLoginSync(SyncProgressCallback onProgress, QString trigger,
                                                            User user)
{
    SyncRunStats stats;
    report(onProgress, QStringLiteral("Checking server sync state..."));
    QMap<QString, QString> hashes = m_enrollmentSync->buildCanonicalVisibleArtifactHashes(user);
    QCoro::Task<QMap<QString, QString>> sessionHashesTask = m_sessionSync->buildCanonicalVisibleArtifactHashes(user);
    const QMap<QString, QString> sessionHashes = co_await std::move(sessionHashesTask);
    // insert() overwrites, so if both maps hold the same id the session hash wins.
    for (auto it = sessionHashes.cbegin(); it != sessionHashes.cend(); ++it) {
        hashes.insert(it.key(), it.value());
    }
    const QString local = localDigest(hashes);
    QCoro::Task<QString> remoteTask = m_enrollmentSync->readCanonicalRemoteState2();
    const QString remote = (co_await std::move(remoteTask)).trimmed();

    // A blank server digest never counts as a match and leads to the full sync below.
    if (!remote.isEmpty() && remote == local) {
        std::exception_ptr error;
        // Matching digests cover the artifacts only, so the scaffolds are still repaired. The
        // stored local state is refreshed afterwards, so that it is computed on what the repair
        // left behind.
        try {
            QCoro::Task<void> scaffolds = m_enrollmentSync->repairTeacherEnrollmentScaffoldsFromServer(user);
            co_await std::move(scaffolds);
            QCoro::Task<void> refresh = m_enrollmentSync->refreshStoredLocalState2(user);
            co_await std::move(refresh);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // No step on this branch reports statistics, so the failure is logged with empty ones.
            QCoro::Task<void> fail = failStep(error, kEnrollmentLabel, trigger, user, stats);
            co_await std::move(fail);
        }
    } else {
        report(onProgress, QStringLiteral("Fetching server artifact list..."));
        QCoro::Task<ArtifactState1Result> listTask = m_enrollmentSync->readCanonicalRemoteState1();
        // Fetched once and given to both syncs, so enrollments and sessions work from the same
        // server list.
        const std::vector<ArtifactState1Item> items = (co_await std::move(listTask)).items;

        std::exception_ptr error;
        QString label;
        report(onProgress, QStringLiteral("Syncing enrollments from server..."));
        try {
            QCoro::Task<SyncRunStats> enrollment = m_enrollmentSync->syncFromCanonicalState1(user, items);
            stats.absorb(co_await std::move(enrollment));
        } catch (...) {
            error = std::current_exception();
            label = kEnrollmentLabel;
        }
        if (!error) {
            report(onProgress, QStringLiteral("Syncing sessions/progress from server..."));
            try {
                // The callback is passed on as well, so the session sync can report its own
                // progress during the longer work.
                QCoro::Task<SyncRunStats> sessions = m_sessionSync->syncFromCanonicalState1(user, onProgress, items);
                stats.absorb(co_await std::move(sessions));
            } catch (...) {
                error = std::current_exception();
                label = kSessionLabel;
            }
        }
        if (error) {
            QCoro::Task<void> fail = failStep(error, label, trigger, user, stats);
            co_await std::move(fail);
        }
    }
    // Both branches arrive here; when the digests matched, the run is logged as a success with
    // empty statistics.
    QCoro::Task<void> log = logSuccess(trigger, user, stats);
    co_await std::move(log);
    const SyncRunStats result = stats;
    co_return result;
}

} // namespace corvida
