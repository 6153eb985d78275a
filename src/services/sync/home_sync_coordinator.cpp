/*
 * Runs the enrollment and session syncs as one logged run that ends in summed counts or, when a
 * step fails, in a HomeSyncException. Each run keeps its own RunSteps in the coroutine frame; the
 * steps are awaited one after another, and once one has failed the later ones are skipped.
 * finishRun then closes the run with one log write, for success or for failure. Between runs the
 * coordinator holds nothing but its three services.
 */
#include "services/sync/home_sync_coordinator.h"

#include "common/artifact_state.h"
#include "common/errors.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_failure.h"
#include "services/sync/sync_log_repository.h"

namespace corvida {

namespace {

const QString kEnrollmentLabel = QStringLiteral("Enrollment sync");
const QString kSessionLabel = QStringLiteral("Session sync");

void report(const SyncProgressCallback &onProgress, const QString &message)
{
    if (onProgress) {
        onProgress(SyncProgress::phase(message));
    }
}

// Trims ids and hashes and drops a pair when either is blank, so such a pair cannot change the
// digest that runLoginSync compares with the server's.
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

// The steps of one run: each starts only while no earlier step failed; the
// first failure is kept with its step's label for the run's failure line.
// A step that counts into `gathered` as it goes keeps what it moved before
// failing: those items reached the server (or this device) all the same.
struct RunSteps {
    SyncRunStats stats;
    std::exception_ptr error;
    QString label;

    template <typename Start>
    QCoro::Task<void> step(QString stepLabel, Start start, const SyncRunStats *gathered = nullptr)
    {
        // Checked before `start` is called, so a skipped step has no side effects at all, not even
        // the progress message its lambda may send.
        if (error) {
            co_return;
        }
        // The call to `start` stands inside the try as well, so an exception thrown before there
        // is a task to await is kept like one from the running step.
        try {
            QCoro::Task<SyncRunStats> running = start();
            stats.absorb(co_await std::move(running));
        } catch (...) {
            error = std::current_exception();
            label = stepLabel;
            // Only the failure path adds `gathered`; on success the returned stats alone are
            // added, so nothing is counted from both. If a step counted 3 uploads and then threw,
            // the run's failure line still carries those 3.
            if (gathered) {
                stats.absorb(*gathered);
            }
        }
    }
};

// On agreeing digests nothing is pulled: a teacher's new students still get
// their scaffolds, and the stored state is written again.
QCoro::Task<SyncRunStats> repairOnAgreeingDigests(std::shared_ptr<EnrollmentSyncService> enrollmentSync, User user)
{
    QCoro::Task<void> scaffolds = enrollmentSync->repairTeacherEnrollmentScaffoldsFromServer(user);
    co_await std::move(scaffolds);
    QCoro::Task<void> refresh = enrollmentSync->refreshStoredLocalState2(user);
    co_await std::move(refresh);
    co_return SyncRunStats{};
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

// Never returns normally: both ways out throw. finishRun relies on this, since its success line
// follows the failure branch directly.
QCoro::Task<void> HomeSyncCoordinator::failStep(std::exception_ptr error, QString label, QString trigger,
                                                User user, SyncRunStats stats)
{
    const SyncFailurePresentation presentation = describeSyncFailure(error, label);
    std::exception_ptr writeError;
    // A failing log write must not hide the sync failure: the user text stays that of the step,
    // and only the log text gains the write error.
    try {
        QCoro::Task<void> write =
            m_syncLog->appendRunEvent(user.role, user.id, stats, false, trigger, presentation.logText);
        co_await std::move(write);
    } catch (...) {
        // C++ allows no co_await inside a catch block, so the handler only keeps the exception and
        // the work goes on after it.
        writeError = std::current_exception();
    }
    if (writeError) {
        const QString logText =
            presentation.logText + QStringLiteral("; sync log write failed: ") + errorText(writeError);
        throw HomeSyncException(presentation.userText, logText.trimmed());
    }
    throw HomeSyncException(presentation.userText, presentation.logText);
}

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

// `error` decides the outcome: when it is set, failStep throws and neither logSuccess nor the
// return is reached; when it is null, the stats are returned only after the success line was
// written.
QCoro::Task<SyncRunStats> HomeSyncCoordinator::finishRun(std::exception_ptr error, QString label, QString trigger,
                                                         User user, SyncRunStats stats)
{
    if (error) {
        QCoro::Task<void> fail = failStep(error, label, trigger, user, stats);
        co_await std::move(fail);
    }
    QCoro::Task<void> log = logSuccess(trigger, user, stats);
    co_await std::move(log);
    co_return stats;
}

QCoro::Task<SyncRunStats> HomeSyncCoordinator::runCoreSync(QString trigger, User user, bool includeEnrollmentSync)
{
    RunSteps run;
    if (includeEnrollmentSync) {
        QCoro::Task<void> enrollment =
            run.step(kEnrollmentLabel, [&] { return m_enrollmentSync->syncIfReady(user); });
        co_await std::move(enrollment);
    }
    // Declared ahead of the task because the session sync gets a pointer to it and `step` reads it
    // after a failure; it has to live until the task has been awaited.
    SyncRunStats sessionCounts;
    QCoro::Task<void> sessions =
        run.step(kSessionLabel, [&] { return m_sessionSync->syncIfReady(user, &sessionCounts); }, &sessionCounts);
    co_await std::move(sessions);
    if (!includeEnrollmentSync) {
        // After the session step, which takes the courses it holds
        // artifacts of off the device itself.
        QCoro::Task<void> removals =
            run.step(kEnrollmentLabel, [&] { return m_enrollmentSync->removeCoursesGoneFromServer(user); });
        co_await std::move(removals);
    }
    QCoro::Task<SyncRunStats> finishing = finishRun(run.error, run.label, trigger, user, run.stats);
    const SyncRunStats result = co_await std::move(finishing);
    co_return result;
}

// Gathers the local hashes of both services into one digest and compares it with the server's.
// Equal digests lead to the short repair step, different ones to the two passes over one fetched
// list; both branches end in finishRun.
QCoro::Task<SyncRunStats> HomeSyncCoordinator::runLoginSync(SyncProgressCallback onProgress, QString trigger,
                                                            User user)
{
    report(onProgress, QStringLiteral("Checking server sync state..."));
    QMap<QString, QString> hashes = m_enrollmentSync->buildCanonicalVisibleArtifactHashes(user);
    QCoro::Task<QMap<QString, QString>> sessionHashesTask = m_sessionSync->buildCanonicalVisibleArtifactHashes(user);
    const QMap<QString, QString> sessionHashes = co_await std::move(sessionHashesTask);
    for (auto it = sessionHashes.cbegin(); it != sessionHashes.cend(); ++it) {
        // Should both services report the same artifact id, the session side's hash replaces the
        // enrollment side's.
        hashes.insert(it.key(), it.value());
    }
    const QString local = localDigest(hashes);
    QCoro::Task<QString> remoteTask = m_enrollmentSync->readCanonicalRemoteState2();
    const QString remote = (co_await std::move(remoteTask)).trimmed();

    RunSteps run;
    // A blank server digest never counts as agreement, so that case goes through the full passes
    // instead of the repair.
    if (!remote.isEmpty() && remote == local) {
        QCoro::Task<void> repair =
            run.step(kEnrollmentLabel, [&] { return repairOnAgreeingDigests(m_enrollmentSync, user); });
        co_await std::move(repair);
    } else {
        report(onProgress, QStringLiteral("Fetching server artifact list..."));
        QCoro::Task<ArtifactState1Result> listTask = m_enrollmentSync->readCanonicalRemoteState1();
        // Both passes read this one list by reference, so it must stay alive and unchanged until
        // the session step is done.
        const std::vector<ArtifactState1Item> items = (co_await std::move(listTask)).items;

        report(onProgress, QStringLiteral("Syncing enrollments from server..."));
        QCoro::Task<void> enrollment =
            run.step(kEnrollmentLabel,
                     [&] { return m_enrollmentSync->syncFromCanonicalState1(user, items, onProgress); });
        co_await std::move(enrollment);
        SyncRunStats sessionCounts;
        QCoro::Task<void> sessions = run.step(
            kSessionLabel,
            [&] {
                // Sent from within the lambda, so the message does not appear when the enrollment
                // step has failed and this one is skipped.
                report(onProgress, QStringLiteral("Syncing sessions/progress from server..."));
                return m_sessionSync->syncFromCanonicalState1(user, onProgress, items, &sessionCounts);
            },
            &sessionCounts);
        co_await std::move(sessions);
    }
    QCoro::Task<SyncRunStats> finishing = finishRun(run.error, run.label, trigger, user, run.stats);
    const SyncRunStats result = co_await std::move(finishing);
    co_return result;
}

} // namespace corvida
