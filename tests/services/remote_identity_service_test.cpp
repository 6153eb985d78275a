/*
 * Resolves remote student and teacher ids to local users through the two identity services and
 * compares the stored rows with what each call should leave behind. The tests seed users straight
 * into the database, then call a service and read the user back by the id it returned. An unknown
 * remote id yields a new placeholder account under a free name, and a known one yields the same
 * account, possibly renamed or given another teacher. The tables of steps run in order against one
 * database, so a later row often depends on the names taken by earlier ones.
 */
#include "db/app_database.h"
#include "services/device/remote_student_identity_service.h"
#include "services/device/remote_teacher_identity_service.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

class RemoteIdentityTest : public ::testing::Test {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    const RemoteStudentIdentityService students{};
    const RemoteTeacherIdentityService teachers{};

    // The fixed pin text marks seeded accounts, which lets a test tell them from accounts that a
    // service created with a placeholder hash.
    qint64 addUser(const QString &name, const QString &role, std::optional<qint64> remoteId = std::nullopt,
                   std::optional<qint64> teacherId = std::nullopt)
    {
        return db->createUser(NewUser{name, QStringLiteral("pin"), role, remoteId, teacherId});
    }
    User user(qint64 id) { return db->getUserById(id).value(); }
    std::vector<User> allUsers() { return db->users().select(); }
};

// The seeded students occupy names so that each kind of fallback is met. For remote id 5 the blank
// hint counts as none, remote_student_5 and remote_student_5_1 are both held, and the result is
// remote_student_5_2. For id 6 the hint is trimmed first, then gets _1 because Ann Lee exists.
TEST_F(RemoteIdentityTest, NewStudentsAreStudentPlaceholdersUnderAFreeName)
{
    const qint64 teacher = addUser(QStringLiteral("teach"), QStringLiteral("teacher"));
    addUser(QStringLiteral("remote_student_5"), QStringLiteral("student"));
    addUser(QStringLiteral("remote_student_5_1"), QStringLiteral("student"));
    addUser(QStringLiteral("Ann Lee"), QStringLiteral("student"));

    const struct {
        qint64 remoteId;
        std::optional<QString> hint;
        QString expectedName;
    } cases[] = {
        {4, std::nullopt, QStringLiteral("remote_student_4")},
        {5, QStringLiteral("  "), QStringLiteral("remote_student_5_2")},
        {6, QStringLiteral(" Ann Lee "), QStringLiteral("Ann Lee_1")},
        {7, QStringLiteral("Bo"), QStringLiteral("Bo")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remoteId);
        const User created = user(students.resolveOrCreateLocalStudentId(*db, c.remoteId, teacher, c.hint));
        EXPECT_EQ(created.username, c.expectedName);
        EXPECT_EQ(created.role, QStringLiteral("student"));
        EXPECT_EQ(created.remoteUserId, c.remoteId);
        EXPECT_EQ(created.teacherId, teacher);
        EXPECT_EQ(created.pinHash, UserQueries::remoteStudentPlaceholderPinHash());
        // A second call for the same remote id must find the row by that id and not create another
        // user.
        EXPECT_EQ(students.resolveOrCreateLocalStudentId(*db, c.remoteId, teacher, std::nullopt), created.id);
    }
}

TEST_F(RemoteIdentityTest, KnownStudentsFollowHintsAndTeacherMoves)
{
    const qint64 teacherA = addUser(QStringLiteral("a"), QStringLiteral("teacher"));
    const qint64 teacherB = addUser(QStringLiteral("b"), QStringLiteral("teacher"));
    addUser(QStringLiteral("Taken"), QStringLiteral("student"));
    const qint64 ann = addUser(QStringLiteral("ann"), QStringLiteral("student"), 11, teacherA);

    // Each step starts from the name and teacher left by the one before. The repeated hint Taken
    // must settle on Taken_1 again: another user still holds Taken, and the suffixed name belongs
    // to this very student, so it is no clash. The last step has no hint, which keeps the name
    // while the teacher changes from A to B.
    const struct {
        std::optional<QString> hint;
        qint64 teacher;
        QString expectedName;
    } steps[] = {
        {QStringLiteral("ann"), teacherA, QStringLiteral("ann")},     // its own name
        {QStringLiteral(" Annie "), teacherA, QStringLiteral("Annie")},
        {QStringLiteral("Taken"), teacherA, QStringLiteral("Taken_1")},
        {QStringLiteral("Taken"), teacherA, QStringLiteral("Taken_1")}, // held by itself
        {std::nullopt, teacherB, QStringLiteral("Taken_1")},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.expectedName.toStdString());
        EXPECT_EQ(students.resolveOrCreateLocalStudentId(*db, 11, step.teacher, step.hint), ann);
        EXPECT_EQ(user(ann).username, step.expectedName);
        EXPECT_EQ(user(ann).teacherId, step.teacher);
        // Renaming or moving a student must not replace an existing pin with the placeholder one.
        EXPECT_EQ(user(ann).pinHash, QStringLiteral("pin"));
    }
}

TEST_F(RemoteIdentityTest, NewTeachersArePlaceholdersAndOnlyPlaceholderNamesFollowHints)
{
    // The name is held by a student, yet it still forces the new teacher to remote_teacher_3_1,
    // since names are unique across roles.
    addUser(QStringLiteral("remote_teacher_3"), QStringLiteral("student"));
    const qint64 chosen = addUser(QStringLiteral("alice"), QStringLiteral("teacher"), 8);

    const qint64 placeholder = teachers.resolveOrCreateLocalTeacherId(*db, 3);
    EXPECT_EQ(user(placeholder).username, QStringLiteral("remote_teacher_3_1"));
    EXPECT_EQ(user(placeholder).role, QStringLiteral("teacher"));
    EXPECT_EQ(user(placeholder).teacherId, std::nullopt);
    EXPECT_EQ(user(placeholder).pinHash, UserQueries::remoteTeacherPlaceholderPinHash());
    // Teacher hints are lower-cased as well as trimmed, unlike student hints, which keep their
    // case. This account also holds ms wu, which forces the suffix on remote id 3 in the steps
    // below.
    EXPECT_EQ(user(teachers.resolveOrCreateLocalTeacherId(*db, 4, QStringLiteral(" Ms Wu "))).username,
              QStringLiteral("ms wu"));

    // Remote id 3 may take a hint only while it has a placeholder name: it goes from
    // remote_teacher_3_1 to ms wu_1 and then ignores Other. Remote id 8 was seeded as alice, not a
    // placeholder name, so Bob is ignored from the start.
    const struct {
        qint64 remoteId;
        std::optional<QString> hint;
        qint64 localId;
        QString expectedName;
    } steps[] = {
        {3, std::nullopt, placeholder, QStringLiteral("remote_teacher_3_1")},
        {3, QStringLiteral("MS WU"), placeholder, QStringLiteral("ms wu_1")},
        {3, QStringLiteral("Other"), placeholder, QStringLiteral("ms wu_1")}, // no longer a placeholder name
        {8, QStringLiteral("Bob"), chosen, QStringLiteral("alice")},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.expectedName.toStdString());
        EXPECT_EQ(teachers.resolveOrCreateLocalTeacherId(*db, step.remoteId, step.hint), step.localId);
        EXPECT_EQ(user(step.localId).username, step.expectedName);
    }
}

TEST_F(RemoteIdentityTest, RefusalsNameTheIdsAndRoleAndWriteNothing)
{
    const qint64 admin = addUser(QStringLiteral("root"), QStringLiteral("admin"), 21);
    const qint64 learner = addUser(QStringLiteral("kid"), QStringLiteral("student"), 22);
    // Comparing the whole user list after each refusal catches an added user as well as a changed
    // one.
    const std::vector<User> before = allUsers();

    const struct {
        std::function<void()> call;
        QString message;
    } cases[] = {
        {[&] { students.resolveOrCreateLocalStudentId(*db, 21, learner, QStringLiteral("new")); },
         QStringLiteral("Remote student id 21 maps to non-student local user %1 (admin).").arg(admin)},
        {[&] { teachers.resolveOrCreateLocalTeacherId(*db, 22, QStringLiteral("new")); },
         QStringLiteral("Remote teacher id 22 maps to non-teacher local user %1 (student).").arg(learner)},
        {[&] { students.resolveOrCreateLocalStudentId(*db, 0, learner, QStringLiteral("new")); },
         QStringLiteral("Remote student id must be positive for prompt metadata sync.")},
        {[&] { teachers.resolveOrCreateLocalTeacherId(*db, -3); },
         QStringLiteral("Remote teacher id must be positive for marketplace enrollment sync.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        try {
            c.call();
            // A non-fatal failure lets the comparison of the user list and the remaining cases
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const StateError &error) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(allUsers(), before);
    }
}

} // namespace
