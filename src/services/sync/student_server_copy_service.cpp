/*
 * Checks the user, then runs two awaited sync steps in a fixed order and returns their merged
 * statistics. Both operations begin with the enrollment pull and differ in the second step: one
 * pulls sessions and wipes local student data, the other pushes this device's sessions. A failing
 * step throws out of its co_await, so the steps after it never start and the caller gets no
 * partial statistics.
 */
#include "services/sync/student_server_copy_service.h"

#include "common/errors.h"

namespace corvida {

namespace {

// An absent, zero or negative remote id counts as not synced. The action text only fills the error
// message.
void requireSyncedStudent(const User &user, const QString &action)
{
    if (user.role != QLatin1String("student")) {
        throw StateError(action + QStringLiteral(" requires a student user."));
    }
    if (user.remoteUserId.value_or(0) <= 0) {
        throw StateError(action + QStringLiteral(" requires a synced student account."));
    }
}

} // namespace

StudentServerCopyService::StudentServerCopyService(EnrollmentForcePull enrollmentForcePull,
                                                   SessionForcePull sessionForcePull,
                                                   SessionForcePush sessionForcePush)
    : m_enrollmentForcePull(std::move(enrollmentForcePull))
    , m_sessionForcePull(std::move(sessionForcePull))
    , m_sessionForcePush(std::move(sessionForcePush))
{
}

QCoro::Task<SyncRunStats> StudentServerCopyService::takeServerCopy(User currentUser,
                                                                   SyncProgressCallback onProgress) const
{
    // Checked before any progress is announced or any step is started, so a refused user causes no
    // sync work.
    requireSyncedStudent(currentUser, QStringLiteral("Take server copy"));
    // Copies, so the operation outlives a service object that goes meanwhile.
    const SessionForcePull sessionForcePull = m_sessionForcePull;
    SyncRunStats stats;
    onProgress(SyncProgress::phase(QStringLiteral("Taking server copy: syncing enrollments...")));
    // The member is read here, before the first suspension, so unlike the session step it needs no
    // copy.
    QCoro::Task<SyncRunStats> enrollment = m_enrollmentForcePull(currentUser, onProgress);
    stats.absorb(co_await std::move(enrollment));
    onProgress(SyncProgress::phase(QStringLiteral("Taking server copy: downloading sessions/progress...")));
    // The final true asks for the wipe of local student data, so this call must stay behind the
    // enrollment await.
    QCoro::Task<SyncRunStats> sessions = sessionForcePull(currentUser, onProgress, true);
    stats.absorb(co_await std::move(sessions));
    const SyncRunStats result = stats;
    co_return result;
}

QCoro::Task<SyncRunStats> StudentServerCopyService::takeThisDeviceCopy(User currentUser,
                                                                       SyncProgressCallback onProgress) const
{
    requireSyncedStudent(currentUser, QStringLiteral("Take this device copy"));
    // Copied before the first co_await, because the body must not read members through `this`
    // after it resumes.
    const SessionForcePush sessionForcePush = m_sessionForcePush;
    SyncRunStats stats;
    onProgress(SyncProgress::phase(QStringLiteral("Taking this device copy: syncing enrollments...")));
    QCoro::Task<SyncRunStats> enrollment = m_enrollmentForcePull(currentUser, onProgress);
    stats.absorb(co_await std::move(enrollment));
    onProgress(
        SyncProgress::phase(QStringLiteral("Taking this device copy: overwriting server sessions/progress...")));
    QCoro::Task<SyncRunStats> sessions = sessionForcePush(currentUser, onProgress);
    stats.absorb(co_await std::move(sessions));
    const SyncRunStats result = stats;
    co_return result;
}

} // namespace corvida
