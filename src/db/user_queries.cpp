/*
 * Reads and writes the users table and folds two rows that are one person into one. A sign-in
 * looks for a row by server id and by name, merges the two if they differ, then rewrites the row
 * found or inserts a new one. The merge moves references table by table, deletes the dropped row
 * and only then completes the kept one; the clean-up of shared server ids runs the same merge.
 * Writes that send notices collect the affected users before the change, and again afterwards
 * where links may have moved.
 */
#include "db/user_queries.h"

#include "db/app_database.h"

#include "security/pin_hasher.h"

#include <algorithm>

namespace corvida {

namespace {

// Role texts are lower-case. preferCanonicalRole lowers its inputs before comparing with them,
// whereas the queries below compare the role column with kStudent as it is stored.
const QString kAdmin = QStringLiteral("admin");
const QString kTeacher = QStringLiteral("teacher");
const QString kStudent = QStringLiteral("student");

// Of two different rows matched at sign-in, the one that stays: a real user
// over a placeholder, else the lower id.
const User &preferAuthCanonicalUser(const User &nameMatch, const User &remoteMatch)
{
    // The result refers to one of the arguments, so both must outlive its use. Two different rows
    // never tie, because their ids differ.
    return UserQueries::canonicalUserRank(remoteMatch.id, remoteMatch.pinHash) <
                   UserQueries::canonicalUserRank(nameMatch.id, nameMatch.pinHash)
               ? remoteMatch
               : nameMatch;
}

} // namespace

AppDatabase &UserQueries::db()
{
    // The downcast holds because this object is the base part of an AppDatabase; the protected
    // constructor keeps anyone from creating a bare UserQueries. It needs the full definition of
    // AppDatabase, hence the include above.
    return static_cast<AppDatabase &>(*this);
}

const QString &UserQueries::remoteUserPlaceholderPinHash()
{
    // Hashed once, on first use, and kept for the life of the program, so the returned reference
    // stays valid. Placeholders are recognised by equality, which requires the hasher to give the
    // same result for the same text on every run.
    static const QString hash = PinHasher::hash(QStringLiteral("remote_user_placeholder"));
    return hash;
}

const QString &UserQueries::remoteStudentPlaceholderPinHash()
{
    static const QString hash = PinHasher::hash(QStringLiteral("remote_student_placeholder"));
    return hash;
}

const QString &UserQueries::remoteTeacherPlaceholderPinHash()
{
    static const QString hash = PinHasher::hash(QStringLiteral("remote_teacher_placeholder"));
    return hash;
}

bool UserQueries::isPlaceholderPinHash(const QString &pinHash)
{
    // The hash is the only mark of a placeholder. Once a sign-in or updateUserPin replaces it, the
    // row counts as a real user.
    return pinHash == remoteTeacherPlaceholderPinHash() || pinHash == remoteStudentPlaceholderPinHash() ||
           pinHash == remoteUserPlaceholderPinHash();
}

bool UserQueries::isPlaceholderUser(const User &user)
{
    return isPlaceholderPinHash(user.pinHash);
}

std::pair<bool, qint64> UserQueries::canonicalUserRank(qint64 userId, const QString &pinHash)
{
    // Pairs compare their first members first, and false sorts before true. A real user with id 12
    // gives (false, 12), which ranks below a placeholder's (true, 3) and is therefore kept despite
    // the higher id.
    return {isPlaceholderPinHash(pinHash), userId};
}

QString UserQueries::preferCanonicalRole(const QString &keptRole, const QString &droppedRole)
{
    const QString kept = keptRole.trimmed().toLower();
    const QString dropped = droppedRole.trimmed().toLower();
    // Also ends the case where both roles are blank: the result is then an empty string.
    if (kept == dropped) {
        return kept;
    }
    if (kept == kAdmin || dropped == kAdmin) {
        return kAdmin;
    }
    if (kept == kTeacher || dropped == kTeacher) {
        return kTeacher;
    }
    // Reached when the roles differ and neither is admin or teacher. " Student " against a blank
    // role gives "student", whichever side is blank.
    return kept.isEmpty() ? dropped : kept;
}

qint64 UserQueries::createUser(const NewUser &user)
{
    // Designated initializers must follow the field order of the companion type, which has
    // teacherId before remoteUserId, the reverse of NewUser.
    return db().users().insert({.username = user.username,
                                .pinHash = user.pinHash,
                                .role = user.role,
                                .teacherId = user.teacherId,
                                .remoteUserId = user.remoteUserId});
}

std::optional<User> UserQueries::getUserById(qint64 userId)
{
    auto &users = db().users();
    return users.selectFirst(users.col.id == userId);
}

std::optional<User> UserQueries::findUserByUsername(const QString &username)
{
    auto &users = db().users();
    // The caller does the normalising: upsertAuthenticatedUser passes a name already trimmed and
    // lower-cased.
    return users.selectFirst(users.col.username == username);
}

std::optional<User> UserQueries::findUserByRemoteId(qint64 remoteUserId)
{
    auto &users = db().users();
    return users.selectFirst(users.col.remoteUserId == remoteUserId);
}

void UserQueries::updateUsername(qint64 userId, const QString &username)
{
    AppDatabase &database = db();
    const OrderedIdSet affected = database.syncAffectedUsersForUser(userId);
    database.users().update({.username = username}, database.users().col.id == userId);
    database.notifySyncRelevantUsers(affected);
}

int UserQueries::updateUserPin(qint64 userId, const QString &pinHash)
{
    auto &users = db().users();
    return users.update({.pinHash = pinHash}, users.col.id == userId);
}

void UserQueries::updateStudentTeacherId(const StudentTeacherLink &link)
{
    AppDatabase &database = db();
    auto &users = database.users();
    OrderedIdSet affected{link.studentId, link.teacherId};
    // Asked before and after the update, because the update replaces the very link that ties the
    // student to a teacher. The ids of the student and the new teacher are in the set from the
    // start.
    affected.unite(database.syncAffectedUsersForUser(link.studentId));
    // The role condition keeps a teacher_id from being written to a row that is not a student; for
    // such an id the update matches nothing.
    users.update({.teacherId = std::optional<qint64>(link.teacherId)},
                 users.col.id == link.studentId && users.col.role == kStudent);
    affected.unite(database.syncAffectedUsersForUser(link.studentId));
    database.notifySyncRelevantUsers(affected);
}

std::unique_ptr<QueryStream<std::vector<User>>> UserQueries::watchStudents(qint64 teacherId)
{
    auto &users = db().users();
    return users.watch(users.col.role == kStudent && users.col.teacherId == teacherId);
}

User UserQueries::upsertAuthenticatedUser(const AuthenticatedUser &signIn)
{
    AppDatabase &database = db();
    auto &users = database.users();
    // The notices go out inside the transaction, so a failing hook takes the
    // merge and the rewrite back with it.
    return database.transaction([&]() -> User {
        const QString username = signIn.username.trimmed().toLower();
        // A server id below 1 is no id: stored, a second one would collide
        // with it on the unique index.
        const std::optional<qint64> remoteUserId =
            signIn.remoteUserId && *signIn.remoteUserId >= 1 ? signIn.remoteUserId : std::nullopt;

        // Both lookups run before any write, so the choice below rests on the rows as they were at
        // sign-in.
        const std::optional<User> remoteMatch = remoteUserId ? findUserByRemoteId(*remoteUserId) : std::nullopt;
        const std::optional<User> nameMatch = findUserByUsername(username);

        std::optional<qint64> foundId;
        // Say the name finds placeholder 4 and the server id finds real user 9: 9 is kept, 4 is
        // merged into it, and the rewrite below gives 9 the name. When both lookups find the same
        // row, the next branch takes it. A match by server id alone is a user whose name has
        // changed.
        if (remoteMatch && nameMatch && remoteMatch->id != nameMatch->id) {
            const User &canonical = preferAuthCanonicalUser(*nameMatch, *remoteMatch);
            const qint64 dropped = canonical.id == nameMatch->id ? remoteMatch->id : nameMatch->id;
            mergeUsers({.keptUserId = canonical.id, .droppedUserId = dropped});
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
            // createUser sends no notice itself. The new row has no teacher and nothing refers to
            // it yet, so its own id is enough.
            database.notifySyncRelevantUsers({id});
            return *getUserById(id);
        }

        OrderedIdSet affected = database.syncAffectedUsersForUser(*foundId);
        // The role from the sign-in replaces the one a merge has just chosen, while teacher_id is
        // not set here and keeps its value.
        UsersCompanion changes{.username = username, .pinHash = signIn.pinHash, .role = signIn.role};
        // Without a usable server id the field stays unset, so an id already stored is not erased.
        if (remoteUserId) {
            changes.remoteUserId = remoteUserId;
        }
        // Any second row holding this name or server id was deleted by the merge above; otherwise
        // this update would break a unique index.
        users.update(changes, users.col.id == *foundId);
        affected.unite(database.syncAffectedUsersForUser(*foundId));
        database.notifySyncRelevantUsers(affected);
        return *getUserById(*foundId);
    });
}

void UserQueries::mergeUsers(const UserMerge &merge)
{
    if (merge.keptUserId == merge.droppedUserId) {
        return;
    }
    AppDatabase &database = db();
    auto &users = database.users();
    OrderedIdSet affected{merge.keptUserId, merge.droppedUserId};
    // Collected while both rows and their links still exist. After the merge only the kept user
    // can be asked.
    affected.unite(database.syncAffectedUsersForUser(merge.keptUserId));
    affected.unite(database.syncAffectedUsersForUser(merge.droppedUserId));

    database.transaction([&]() {
        // Copies taken before anything moves: the dropped row's role, teacher and server id are
        // still needed after it has been deleted.
        const std::optional<User> kept = getUserById(merge.keptUserId);
        const std::optional<User> dropped = getUserById(merge.droppedUserId);
        if (!kept || !dropped) {
            return;
        }
        mergeTeacherReferences(merge);
        mergeStudentReferences(merge);
        // Must come after the references have moved and before the update below. If the kept row
        // has no server id and the dropped one has 42, writing 42 while both rows exist would
        // break the unique index.
        users.deleteWhere(users.col.id == merge.droppedUserId);

        // Teacher and server id as both rows held them before any reference moved.
        UsersCompanion changes{
            .role = preferCanonicalRole(kept->role, dropped->role),
            .teacherId = kept->teacherId ? kept->teacherId : dropped->teacherId,
        };
        if (const std::optional<qint64> remote = kept->remoteUserId ? kept->remoteUserId : dropped->remoteUserId) {
            changes.remoteUserId = remote;
        }
        users.update(changes, users.col.id == merge.keptUserId);
    });

    affected.unite(database.syncAffectedUsersForUser(merge.keptUserId));
    database.notifySyncRelevantUsers(affected);
}

void UserQueries::mergeTeacherReferences(const UserMerge &merge)
{
    AppDatabase &database = db();
    const qint64 kept = merge.keptUserId;
    const qint64 dropped = merge.droppedUserId;
    auto &users = database.users();
    // Covers every student of the dropped teacher. These updates run whatever the dropped user's
    // role is; for someone who teaches nobody they match no rows. A new table with a teacher id
    // needs its own update here.
    users.update({.teacherId = std::optional<qint64>(kept)}, users.col.teacherId == dropped);
    auto &courses = database.courseVersions();
    courses.update({.teacherId = kept}, courses.col.teacherId == dropped);
    auto &calls = database.llmCalls();
    calls.update({.teacherId = std::optional<qint64>(kept)}, calls.col.teacherId == dropped);
    auto &templates = database.promptTemplates();
    templates.update({.teacherId = kept}, templates.col.teacherId == dropped);
    auto &profiles = database.studentPromptProfiles();
    profiles.update({.teacherId = kept}, profiles.col.teacherId == dropped);
}

void UserQueries::mergeStudentReferences(const UserMerge &merge)
{
    AppDatabase &database = db();
    const qint64 kept = merge.keptUserId;
    const qint64 dropped = merge.droppedUserId;

    // The kept student gets every course of the dropped one; one already held
    // keeps its own assignment time.
    auto &assignments = database.studentCourseAssignments();
    // If the kept student has course 3 and the dropped one 3 and 5, the kept one ends with 3 and
    // 5. The dropped student's own assignment rows stay until the last statement of this method.
    for (const StudentCourseAssignment &assignment : assignments.select(assignments.col.studentId == dropped)) {
        database.assignStudent({.studentId = kept, .courseVersionId = assignment.courseVersionId});
    }

    // A knowledge point only the dropped student has moves over; one both
    // have folds into the kept row.
    auto &progress = database.progressEntries();
    // The select returns a finished list, so updating and deleting rows inside the loop does not
    // disturb it.
    for (const ProgressEntry &entry : progress.select(progress.col.studentId == dropped)) {
        // Looks up the row that holds the same unique key for the kept student. Changing
        // student_id without this check would fail on a knowledge point both have.
        const std::optional<ProgressEntry> keptEntry =
            database.getProgress({.studentId = kept, .courseVersionId = entry.courseVersionId, .kpKey = entry.kpKey});
        if (!keptEntry) {
            progress.update({.studentId = kept}, progress.col.id == entry.id);
            continue;
        }
        // Folds first, then deletes, so the dropped student's values are in the kept row before
        // their source goes.
        database.mergeProgressRows({.target = *keptEntry, .other = entry});
        progress.deleteWhere(progress.col.id == entry.id);
    }

    auto &sessions = database.chatSessions();
    sessions.update({.studentId = kept}, sessions.col.studentId == dropped);
    auto &calls = database.llmCalls();
    calls.update({.studentId = std::optional<qint64>(kept)}, calls.col.studentId == dropped);
    auto &templates = database.promptTemplates();
    templates.update({.studentId = std::optional<qint64>(kept)}, templates.col.studentId == dropped);
    auto &profiles = database.studentPromptProfiles();
    profiles.update({.studentId = std::optional<qint64>(kept)}, profiles.col.studentId == dropped);
    assignments.deleteWhere(assignments.col.studentId == dropped);
}

void UserQueries::ensureRemoteUserUniqueness()
{
    auto &users = db().users();
    for (const qint64 remoteUserId : getSharedRemoteUserIds()) {
        // Each group is read afresh, because the merges of earlier groups have already changed the
        // table.
        const std::vector<User> sharing = users.select(users.col.remoteUserId == remoteUserId, {users.col.id.asc()});
        if (sharing.size() < 2) {
            continue;
        }
        // The lowest id is not always the right one. Of placeholder 3 and real users 8 and 12,
        // user 8 is kept, and 3 and 12 are merged into it one after the other.
        const auto kept = std::min_element(sharing.begin(), sharing.end(), [](const User &left, const User &right) {
            return canonicalUserRank(left.id, left.pinHash) < canonicalUserRank(right.id, right.pinHash);
        });
        const qint64 keptId = kept->id;
        for (const User &user : sharing) {
            if (user.id != keptId) {
                // Each merge is a transaction of its own. If one fails, the earlier ones stand
                // unless the caller has opened an outer transaction, and another run finds the
                // groups that are left.
                mergeUsers({.keptUserId = keptId, .droppedUserId = user.id});
            }
        }
    }
}

std::vector<qint64> UserQueries::getSharedRemoteUserIds()
{
    const std::vector<SqlRow> groups = db().select({QStringLiteral("SELECT remote_user_id AS remote_user_id\n"
                                                                   "FROM users\n"
                                                                   "WHERE remote_user_id IS NOT NULL\n"
                                                                   "GROUP BY remote_user_id\n"
                                                                   "HAVING COUNT(*) > 1\n"),
                                                    {},
                                                    {QStringLiteral("users")}});
    std::vector<qint64> remoteUserIds;
    for (const SqlRow &group : groups) {
        const SqlValue *value = group.find(u"remote_user_id");
        // Null becomes 0 and is dropped by the check below, as are stored ids under 1: users
        // sharing such a value are not the same person.
        const qint64 remoteUserId = value == nullptr || value->isNull() ? 0 : sqlread::integer(*value);
        if (remoteUserId >= 1) {
            remoteUserIds.push_back(remoteUserId);
        }
    }
    return remoteUserIds;
}

} // namespace corvida
