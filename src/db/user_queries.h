#pragma once

// Operations on local users: creation, lookups, renames, teacher links, the
// signed-in user's row, and the merging of two rows that are one person.

#include "db/query_stream.h"
#include "db/tables_accounts.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvida {

class AppDatabase;

// The values of a new users row.
struct NewUser {
    QString username{};
    QString pinHash{};
    QString role{};
    std::optional<qint64> remoteUserId{};
    std::optional<qint64> teacherId{};
};

// What a successful server login tells about the signed-in user.
struct AuthenticatedUser {
    QString pinHash{};
    std::optional<qint64> remoteUserId{}; // nullopt, or below 1: the server gave none
    QString role{};
    QString username{};
};

// Two local rows that are one person: the kept one takes over the other.
struct UserMerge {
    qint64 keptUserId = 0;
    qint64 droppedUserId = 0;
};

// A student and the teacher they belong to.
struct StudentTeacherLink {
    qint64 studentId = 0;
    qint64 teacherId = 0;
};

// A base of AppDatabase: call these on the database object.
class UserQueries {
public:
    // PIN hashes of placeholder users, the local rows made for server users
    // who never signed in on this machine. The identity services store the
    // student and teacher hashes; the generic one is only recognised. The
    // texts behind them are fixed and public: code that checks a PIN must
    // never accept a placeholder row's hash as proof of one.
    static const QString &remoteUserPlaceholderPinHash();
    static const QString &remoteStudentPlaceholderPinHash();
    static const QString &remoteTeacherPlaceholderPinHash();
    static bool isPlaceholderPinHash(const QString &pinHash);
    static bool isPlaceholderUser(const User &user);

    // The rules of a merge, shared with the upgrade's own merge of old files.
    //
    // Of rows that are one person, the one with the lowest rank is kept: a
    // real user before a placeholder, then the lower id.
    static std::pair<bool, qint64> canonicalUserRank(qint64 userId, const QString &pinHash);
    // The role the kept user ends with, trimmed and lower-case: the common
    // role, else "admin" when either is, else "teacher" when either is, else
    // the kept role unless it is blank, else the dropped one.
    static QString preferCanonicalRole(const QString &keptRole, const QString &droppedRole);

    // A plain insert; fails on a taken user name or server id. No notice.
    qint64 createUser(const NewUser &user);
    std::optional<User> getUserById(qint64 userId);
    // Exact, case-sensitive, untrimmed comparison.
    std::optional<User> findUserByUsername(const QString &username);
    std::optional<User> findUserByRemoteId(qint64 remoteUserId);
    // Stores the name as given; notifies the user's affected users (as they
    // were before the rename).
    void updateUsername(qint64 userId, const QString &username);
    // Rows changed (0 for a missing user). No notice.
    int updateUserPin(qint64 userId, const QString &pinHash);
    // Links a student (a row whose role is "student") to a teacher; notifies
    // the student, the teacher and the student's affected users before and
    // after, also when no row changed.
    void updateStudentTeacherId(const StudentTeacherLink &link);
    // The students whose teacher_id is the teacher.
    std::unique_ptr<QueryStream<std::vector<User>>> watchStudents(qint64 teacherId);

    // Records the user who has just signed in against the server, in one
    // transaction with its notices: the name is trimmed and lower-cased; the
    // rows matched by server id and by name are merged when they differ (a
    // real user wins over a placeholder, else the lower id); the row found is
    // rewritten (name, PIN hash, role, and the server id when given), or a
    // new row is made. Returns the row as stored. A failing change hook rolls
    // all of it back, the merge included.
    User upsertAuthenticatedUser(const AuthenticatedUser &signIn);

    // Moves every reference to the dropped user onto the kept one (course
    // assignments without duplicates, progress folded per knowledge point),
    // deletes the dropped row and gives the kept row the stronger role and
    // any teacher or server id it lacked, in one transaction. Equal ids do
    // nothing; a missing row writes nothing but is still notified.
    void mergeUsers(const UserMerge &merge);

    // Merges every group of users sharing one server user id into one (a
    // real user before placeholders, then the lowest id).
    void ensureRemoteUserUniqueness();
    // The server user ids (1 and above) that more than one user holds. Reads
    // only users.remote_user_id, so it also serves files being upgraded.
    std::vector<qint64> getSharedRemoteUserIds();

protected:
    UserQueries() = default;
    ~UserQueries() = default;

private:
    AppDatabase &db();
    void mergeTeacherReferences(const UserMerge &merge);
    void mergeStudentReferences(const UserMerge &merge);
};

} // namespace corvida
