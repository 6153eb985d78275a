// Users: creation, lookups, renames, teacher links, the signed-in user's row,
// and the merging of two local rows that are one person.

#include "db/app_database.h"

#include "security/pin_hasher.h"

#include <algorithm>

namespace corvida {

namespace {

const QString kAdmin = QStringLiteral("admin");
const QString kTeacher = QStringLiteral("teacher");
const QString kStudent = QStringLiteral("student");

// The role a merged user keeps: the stronger of the two, as stored trimmed
// and lower-case.
QString preferCanonicalRole(const QString &keptRole, const QString &droppedRole)
{
    const QString kept = keptRole.trimmed().toLower();
    const QString dropped = droppedRole.trimmed().toLower();
    if (kept == dropped) {
        return kept;
    }
    if (kept == kAdmin || dropped == kAdmin) {
        return kAdmin;
    }
    if (kept == kTeacher || dropped == kTeacher) {
        return kTeacher;
    }
    return kept.isEmpty() ? dropped : kept;
}

// Of two different rows matched at sign-in, the one that stays: a real user
// over a placeholder, else the lower id.
const User &preferAuthCanonicalUser(const User &nameMatch, const User &remoteMatch)
{
    const bool namePlaceholder = AppDatabase::isPlaceholderUser(nameMatch);
    const bool remotePlaceholder = AppDatabase::isPlaceholderUser(remoteMatch);
    if (namePlaceholder != remotePlaceholder) {
        return namePlaceholder ? remoteMatch : nameMatch;
    }
    return nameMatch.id <= remoteMatch.id ? nameMatch : remoteMatch;
}

} // namespace

const QString &AppDatabase::remoteUserPlaceholderPinHash()
{
    static const QString hash = PinHasher::hash(QStringLiteral("remote_user_placeholder"));
    return hash;
}

const QString &AppDatabase::remoteStudentPlaceholderPinHash()
{
    static const QString hash = PinHasher::hash(QStringLiteral("remote_student_placeholder"));
    return hash;
}

const QString &AppDatabase::remoteTeacherPlaceholderPinHash()
{
    static const QString hash = PinHasher::hash(QStringLiteral("remote_teacher_placeholder"));
    return hash;
}

bool AppDatabase::isPlaceholderUser(const User &user)
{
    return user.pinHash == remoteTeacherPlaceholderPinHash() || user.pinHash == remoteStudentPlaceholderPinHash() ||
           user.pinHash == remoteUserPlaceholderPinHash();
}

qint64 AppDatabase::createUser(const NewUser &user)
{
    return m_users.insert({.username = user.username,
                           .pinHash = user.pinHash,
                           .role = user.role,
                           .teacherId = user.teacherId,
                           .remoteUserId = user.remoteUserId});
}

std::optional<User> AppDatabase::getUserById(qint64 userId)
{
    return m_users.selectFirst(m_users.col.id == userId);
}

std::optional<User> AppDatabase::findUserByUsername(const QString &username)
{
    return m_users.selectFirst(m_users.col.username == username);
}

std::optional<User> AppDatabase::findUserByRemoteId(qint64 remoteUserId)
{
    return m_users.selectFirst(m_users.col.remoteUserId == remoteUserId);
}

void AppDatabase::updateUsername(qint64 userId, const QString &username)
{
    m_users.update({.username = username}, m_users.col.id == userId);
}

int AppDatabase::updateUserPin(qint64 userId, const QString &pinHash)
{
    return m_users.update({.pinHash = pinHash}, m_users.col.id == userId);
}

void AppDatabase::updateStudentTeacherId(qint64 studentId, qint64 teacherId)
{
    m_users.update({.teacherId = std::optional<qint64>(teacherId)},
                   m_users.col.id == studentId && m_users.col.role == kStudent);
}

std::unique_ptr<QueryStream<std::vector<User>>> AppDatabase::watchStudents(qint64 teacherId)
{
    return m_users.watch(m_users.col.role == kStudent && m_users.col.teacherId == teacherId);
}

User AppDatabase::upsertAuthenticatedUser(const AuthenticatedUser &signIn)
{
    return transaction([&]() -> User {
        const QString username = signIn.username.trimmed().toLower();
        // A server id below 1 is no id: stored, it would collide with the next
        // one on the unique index.
        const std::optional<qint64> remoteUserId =
            signIn.remoteUserId && *signIn.remoteUserId >= 1 ? signIn.remoteUserId : std::nullopt;

        const std::optional<User> remoteMatch = remoteUserId ? findUserByRemoteId(*remoteUserId) : std::nullopt;
        const std::optional<User> nameMatch = findUserByUsername(username);

        std::optional<qint64> foundId;
        if (remoteMatch && nameMatch && remoteMatch->id != nameMatch->id) {
            const User &canonical = preferAuthCanonicalUser(*nameMatch, *remoteMatch);
            const qint64 dropped = canonical.id == nameMatch->id ? remoteMatch->id : nameMatch->id;
            mergeUsers(canonical.id, dropped);
            foundId = canonical.id;
        } else if (nameMatch) {
            foundId = nameMatch->id;
        } else if (remoteMatch) {
            foundId = remoteMatch->id;
        }

        if (!foundId) {
            const qint64 id = createUser({.username = username,
                                          .pinHash = signIn.pinHash,
                                          .role = signIn.role,
                                          .remoteUserId = remoteUserId,
                                          .teacherId = std::nullopt});
            return *getUserById(id);
        }

        UsersCompanion changes{.username = username, .pinHash = signIn.pinHash, .role = signIn.role};
        if (remoteUserId) {
            changes.remoteUserId = remoteUserId;
        }
        m_users.update(changes, m_users.col.id == *foundId);
        return *getUserById(*foundId);
    });
}

void AppDatabase::mergeUsers(qint64 keptUserId, qint64 droppedUserId)
{
    if (keptUserId == droppedUserId) {
        return;
    }
    transaction([&]() {
        const std::optional<User> kept = getUserById(keptUserId);
        const std::optional<User> dropped = getUserById(droppedUserId);
        if (!kept || !dropped) {
            return;
        }
        mergeTeacherReferences(keptUserId, droppedUserId);
        mergeStudentReferences(keptUserId, droppedUserId);
        m_users.deleteWhere(m_users.col.id == droppedUserId);

        UsersCompanion changes{
            .role = preferCanonicalRole(kept->role, dropped->role),
            .teacherId = kept->teacherId ? kept->teacherId : dropped->teacherId,
        };
        if (const std::optional<qint64> remote = kept->remoteUserId ? kept->remoteUserId : dropped->remoteUserId) {
            changes.remoteUserId = remote;
        }
        m_users.update(changes, m_users.col.id == keptUserId);
    });
}

void AppDatabase::mergeTeacherReferences(qint64 keptUserId, qint64 droppedUserId)
{
    m_users.update({.teacherId = std::optional<qint64>(keptUserId)}, m_users.col.teacherId == droppedUserId);
    m_courseVersions.update({.teacherId = keptUserId}, m_courseVersions.col.teacherId == droppedUserId);
    m_llmCalls.update({.teacherId = std::optional<qint64>(keptUserId)}, m_llmCalls.col.teacherId == droppedUserId);
    m_promptTemplates.update({.teacherId = keptUserId}, m_promptTemplates.col.teacherId == droppedUserId);
    m_studentPromptProfiles.update({.teacherId = keptUserId},
                                   m_studentPromptProfiles.col.teacherId == droppedUserId);
}

void AppDatabase::mergeStudentReferences(qint64 keptUserId, qint64 droppedUserId)
{
    // Assignments: the kept student gets every course of the dropped one; one
    // already held keeps its own time.
    auto &assignments = m_studentCourseAssignments;
    for (const StudentCourseAssignment &assignment : assignments.select(assignments.col.studentId == droppedUserId)) {
        assignments.insert({.studentId = keptUserId, .courseVersionId = assignment.courseVersionId},
                           InsertMode::InsertOrIgnore);
    }

    // Progress: a knowledge point only the dropped student has moves over;
    // one both have folds into the kept row.
    auto &progress = m_progressEntries;
    for (const ProgressEntry &entry : progress.select(progress.col.studentId == droppedUserId)) {
        const std::optional<ProgressEntry> keptEntry =
            progress.selectFirst(progress.col.studentId == keptUserId &&
                                 progress.col.courseVersionId == entry.courseVersionId &&
                                 progress.col.kpKey == entry.kpKey);
        if (!keptEntry) {
            progress.update({.studentId = keptUserId}, progress.col.id == entry.id);
            continue;
        }
        // TODO fold with the progress-row merge
        progress.deleteWhere(progress.col.id == entry.id);
    }

    m_chatSessions.update({.studentId = keptUserId}, m_chatSessions.col.studentId == droppedUserId);
    m_llmCalls.update({.studentId = std::optional<qint64>(keptUserId)}, m_llmCalls.col.studentId == droppedUserId);
    m_promptTemplates.update({.studentId = std::optional<qint64>(keptUserId)},
                             m_promptTemplates.col.studentId == droppedUserId);
    m_studentPromptProfiles.update({.studentId = std::optional<qint64>(keptUserId)},
                                   m_studentPromptProfiles.col.studentId == droppedUserId);
    assignments.deleteWhere(assignments.col.studentId == droppedUserId);
}

void AppDatabase::ensureRemoteUserUniqueness()
{
    const std::vector<SqlRow> groups = select({QStringLiteral("SELECT remote_user_id AS remote_user_id\n"
                                                              "FROM users\n"
                                                              "WHERE remote_user_id IS NOT NULL\n"
                                                              "GROUP BY remote_user_id\n"
                                                              "HAVING COUNT(*) > 1\n"),
                                               {},
                                               {QStringLiteral("users")}});
    for (const SqlRow &group : groups) {
        const SqlValue *value = group.find(u"remote_user_id");
        const qint64 remoteUserId = value == nullptr || value->isNull() ? 0 : sqlread::integer(*value);
        if (remoteUserId < 1) {
            continue;
        }
        std::vector<User> users = m_users.select(m_users.col.remoteUserId == remoteUserId, {m_users.col.id.asc()});
        if (users.size() < 2) {
            continue;
        }
        std::vector<User> ordered = users;
        std::stable_sort(ordered.begin(), ordered.end(), [](const User &left, const User &right) {
            const bool leftPlaceholder = isPlaceholderUser(left);
            const bool rightPlaceholder = isPlaceholderUser(right);
            if (leftPlaceholder != rightPlaceholder) {
                return !leftPlaceholder;
            }
            return left.id < right.id;
        });
        const qint64 keptId = ordered.front().id;
        for (const User &user : users) {
            if (user.id != keptId) {
                mergeUsers(keptId, user.id);
            }
        }
    }
}

} // namespace corvida
