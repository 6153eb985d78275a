#include "db/app_database.h"

#include "db_test_util.h"
#include "notice_recorder.h"
#include "security/pin_hasher.h"
#include "support/test_env.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace corvida;
using Ids = std::vector<qint64>;

namespace {

class UsersTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    qint64 user(const QString &name, const QString &role = QStringLiteral("student"),
                std::optional<qint64> remoteUserId = std::nullopt, const QString &pinHash = QStringLiteral("pin"))
    {
        return db->createUser({.username = name, .pinHash = pinHash, .role = role, .remoteUserId = remoteUserId});
    }
    qint64 placeholder(const QString &name, qint64 remoteUserId)
    {
        return user(name, QStringLiteral("student"), remoteUserId, AppDatabase::remoteStudentPlaceholderPinHash());
    }
    qint64 course(qint64 teacherId)
    {
        return db->courseVersions().insert(
            {.teacherId = teacherId, .subject = QStringLiteral("Math"), .granularity = 1, .textbookText = QString()});
    }
    qint64 session(qint64 studentId, qint64 courseVersionId)
    {
        return db->chatSessions().insert(
            {.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = QStringLiteral("1")});
    }
    User signIn(const QString &name, std::optional<qint64> remoteUserId, const QString &role = QStringLiteral("student"))
    {
        return db->upsertAuthenticatedUser(
            {.pinHash = QStringLiteral("new pin"), .remoteUserId = remoteUserId, .role = role, .username = name});
    }
    std::vector<User> allUsers() { return db->users().select({}, {db->users().col.id.asc()}); }

    std::unique_ptr<AppDatabase> db;
};

} // namespace

TEST_F(UsersTest, SignInCreatesALowerCaseUserAndNotifiesIt)
{
    test::NoticeRecorder notices(*db);
    const User created = signIn(QStringLiteral("  Alice "), 42, QStringLiteral("teacher"));
    EXPECT_EQ(created.username, QStringLiteral("alice"));
    EXPECT_EQ(created.pinHash, QStringLiteral("new pin"));
    EXPECT_EQ(created.role, QStringLiteral("teacher"));
    EXPECT_EQ(created.remoteUserId, 42);
    EXPECT_EQ(created.teacherId, std::nullopt);
    EXPECT_EQ(notices.userIds(), (std::vector<Ids>{{created.id}}));

    // A stored name with a capital is another name: a second user is made.
    const qint64 capital = user(QStringLiteral("Bob"));
    const User bob = signIn(QStringLiteral("Bob"), std::nullopt);
    EXPECT_NE(bob.id, capital);
    EXPECT_EQ(bob.username, QStringLiteral("bob"));
    EXPECT_EQ(db->findUserByUsername(QStringLiteral("Bob"))->id, capital);

    // A server id below 1 is no server id.
    EXPECT_EQ(signIn(QStringLiteral("carol"), 0).remoteUserId, std::nullopt);
    EXPECT_EQ(signIn(QStringLiteral("dave"), 0).remoteUserId, std::nullopt);
}

TEST_F(UsersTest, SignInRewritesTheMatchedUser)
{
    const qint64 teacher = user(QStringLiteral("tina"), QStringLiteral("teacher"));
    const qint64 a = user(QStringLiteral("old name"), QStringLiteral("student"), 42);
    db->updateStudentTeacherId({.studentId = a, .teacherId = teacher});
    db->assignStudent({.studentId = a, .courseVersionId = course(teacher)});
    test::NoticeRecorder notices(*db);

    // Matched by server id alone: renamed, PIN hash and role rewritten.
    const User renamed = signIn(QStringLiteral(" New Name"), 42, QStringLiteral("teacher"));
    EXPECT_EQ(renamed.id, a);
    EXPECT_EQ(renamed.username, QStringLiteral("new name"));
    EXPECT_EQ(renamed.pinHash, QStringLiteral("new pin"));
    EXPECT_EQ(renamed.role, QStringLiteral("teacher"));
    EXPECT_EQ(renamed.teacherId, teacher);
    // Before the write a student of the teacher's course; after it a teacher.
    EXPECT_EQ(notices.userIds(), (std::vector<Ids>{{a, teacher}}));

    // Matched by name without a server id: the stored server id stays.
    const User again = signIn(QStringLiteral("new name"), std::nullopt, QStringLiteral("student"));
    EXPECT_EQ(again.id, a);
    EXPECT_EQ(again.remoteUserId, 42);
    EXPECT_EQ(allUsers().size(), 2u);
}

TEST_F(UsersTest, SignInMergesTheNameAndServerIdMatchesIntoTheCanonicalOne)
{
    struct Case {
        const char *name;
        bool namePlaceholder;
        bool remotePlaceholder;
        bool nameCreatedFirst;
        bool nameKept;
    };
    const Case cases[] = {
        {"real name match, placeholder with the server id", false, true, false, true},
        {"placeholder name match, real server-id match", true, false, true, false},
        {"both real, name match older", false, false, true, true},
        {"both real, server-id match older", false, false, false, false},
        {"both placeholders, server-id match older", true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        db->users().deleteAll();
        const auto make = [&](bool isName) {
            const bool isPlaceholder = isName ? c.namePlaceholder : c.remotePlaceholder;
            const QString name = isName ? QStringLiteral("alice") : QStringLiteral("server alice");
            const std::optional<qint64> remote = isName ? std::nullopt : std::optional<qint64>(42);
            return isPlaceholder ? user(name, QStringLiteral("student"), remote, AppDatabase::remoteTeacherPlaceholderPinHash())
                                 : user(name, QStringLiteral("student"), remote);
        };
        qint64 nameMatch = 0;
        qint64 remoteMatch = 0;
        if (c.nameCreatedFirst) {
            nameMatch = make(true);
            remoteMatch = make(false);
        } else {
            remoteMatch = make(false);
            nameMatch = make(true);
        }
        const qint64 dropped = c.nameKept ? remoteMatch : nameMatch;
        const qint64 sessionId = session(dropped, 1);

        const User result = signIn(QStringLiteral("Alice"), 42, QStringLiteral("teacher"));
        EXPECT_EQ(result.id, c.nameKept ? nameMatch : remoteMatch);
        EXPECT_EQ(result.username, QStringLiteral("alice"));
        EXPECT_EQ(result.remoteUserId, 42);
        EXPECT_EQ(result.pinHash, QStringLiteral("new pin")); // a placeholder becomes real
        EXPECT_EQ(result.role, QStringLiteral("teacher"));
        EXPECT_EQ(allUsers().size(), 1u);
        EXPECT_EQ(db->chatSessions().selectFirst(db->chatSessions().col.id == sessionId)->studentId, result.id);
    }
}

TEST_F(UsersTest, AFailingHookDuringSignInRollsBackTheMergeAndTheRewrite)
{
    const qint64 real = user(QStringLiteral("alice"));
    const qint64 holder = placeholder(QStringLiteral("server alice"), 42);
    const qint64 sessionId = session(holder, 1);
    const std::vector<User> before = allUsers();
    int calls = 0;
    db->setOnSyncRelevantChange([&](const SyncRelevantChange &) {
        if (++calls == 2) { // the merge's notice went through; the rewrite's fails
            throw std::runtime_error("receiver failed");
        }
    });

    EXPECT_THROW(signIn(QStringLiteral("alice"), 42), std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(allUsers(), before);
    EXPECT_EQ(db->chatSessions().selectFirst(db->chatSessions().col.id == sessionId)->studentId, holder);
    EXPECT_FALSE(db->inTransaction());

    // A new user is not kept either.
    calls = 1;
    EXPECT_THROW(signIn(QStringLiteral("zoe"), 7), std::runtime_error);
    EXPECT_EQ(db->findUserByUsername(QStringLiteral("zoe")), std::nullopt);
    EXPECT_NE(real, holder);
}

TEST_F(UsersTest, MergeMovesEveryReferenceWithoutDuplicateAssignments)
{
    const qint64 kept = user(QStringLiteral("kept"), QStringLiteral("student"));
    const qint64 dropped = user(QStringLiteral("dropped"), QStringLiteral("teacher"), 42);
    const qint64 pupil = db->createUser({.username = QStringLiteral("pupil"),
                                         .pinHash = QStringLiteral("p"),
                                         .role = QStringLiteral("student"),
                                         .teacherId = dropped});
    const qint64 droppedCourse = course(dropped);
    const qint64 shared = course(99);
    const qint64 onlyDropped = course(98);
    auto &assignments = db->studentCourseAssignments();
    assignments.insert({.studentId = kept, .courseVersionId = shared, .assignedAt = QDateTime::fromSecsSinceEpoch(1000)});
    assignments.insert({.studentId = dropped, .courseVersionId = shared, .assignedAt = QDateTime::fromSecsSinceEpoch(2000)});
    assignments.insert({.studentId = dropped, .courseVersionId = onlyDropped});
    const qint64 droppedSession = session(dropped, shared);
    db->progressEntries().insert({.studentId = dropped, .courseVersionId = onlyDropped, .kpKey = QStringLiteral("2.1")});
    const qint64 call = db->llmCalls().insert({.callHash = QStringLiteral("h"),
                                               .promptName = QStringLiteral("learn"),
                                               .renderedPrompt = QStringLiteral("p"),
                                               .model = QStringLiteral("m"),
                                               .baseUrl = QStringLiteral("u"),
                                               .teacherId = std::optional<qint64>(dropped),
                                               .studentId = std::optional<qint64>(dropped),
                                               .mode = QStringLiteral("LIVE")});
    db->insertPromptTemplate({dropped, {}, QStringLiteral("learn")}, QStringLiteral("teacher's"));
    db->insertPromptTemplate({7, {std::nullopt, dropped}, QStringLiteral("learn")}, QStringLiteral("for student"));
    db->upsertStudentPromptProfile(dropped, {}, {.gradeLevel = QStringLiteral("5")});
    db->upsertStudentPromptProfile(7, {std::nullopt, dropped}, {.gradeLevel = QStringLiteral("6")});
    db->studentPassConfigs().insert({.courseVersionId = shared, .studentId = dropped});

    test::NoticeRecorder notices(*db);
    db->mergeUsers({.keptUserId = kept, .droppedUserId = dropped});

    EXPECT_EQ(db->getUserById(dropped), std::nullopt);
    const User merged = *db->getUserById(kept);
    EXPECT_EQ(merged.role, QStringLiteral("teacher"));
    EXPECT_EQ(merged.remoteUserId, 42);
    EXPECT_EQ(merged.username, QStringLiteral("kept"));
    EXPECT_EQ(db->getUserById(pupil)->teacherId, kept);
    EXPECT_EQ(db->getCourseVersionById(droppedCourse)->teacherId, kept);
    EXPECT_EQ(db->getCourseVersionById(droppedCourse)->updatedAt, std::nullopt);
    const LlmCall movedCall = *db->llmCalls().selectFirst(db->llmCalls().col.id == call);
    EXPECT_EQ(movedCall.teacherId, kept);
    EXPECT_EQ(movedCall.studentId, kept);
    EXPECT_EQ(db->chatSessions().selectFirst(db->chatSessions().col.id == droppedSession)->studentId, kept);
    EXPECT_TRUE(db->getActivePromptTemplate({kept, {}, QStringLiteral("learn")}));
    EXPECT_TRUE(db->getActivePromptTemplate({7, {std::nullopt, kept}, QStringLiteral("learn")}));
    EXPECT_TRUE(db->getStudentPromptProfile(kept, {}));
    EXPECT_TRUE(db->getStudentPromptProfile(7, {std::nullopt, kept}));
    EXPECT_EQ(db->progressEntries().select(db->progressEntries().col.studentId == kept).size(), 1u);
    // Pass configurations stay with the dropped id.
    EXPECT_EQ(db->studentPassConfigs().select().front().studentId, dropped);

    const auto &a = assignments.col;
    EXPECT_TRUE(assignments.select(a.studentId == dropped).empty());
    const std::vector<StudentCourseAssignment> keptAssignments = assignments.select(a.studentId == kept, {a.courseVersionId.asc()});
    ASSERT_EQ(keptAssignments.size(), 2u);
    EXPECT_EQ(keptAssignments[0].courseVersionId, shared);
    EXPECT_EQ(keptAssignments[0].assignedAt, QDateTime::fromSecsSinceEpoch(1000));
    EXPECT_EQ(keptAssignments[1].courseVersionId, onlyDropped);

    // The reassignments notify inside the merge, then the merge itself: the
    // two users, the dropped teacher's students, and the kept user afterwards.
    ASSERT_EQ(notices.notices.size(), 3u);
    EXPECT_EQ(notices.userIds()[0], (Ids{99, kept, dropped}));
    EXPECT_EQ(notices.userIds()[1], (Ids{98, dropped, kept}));
    EXPECT_EQ(notices.userIds()[2], (Ids{kept, dropped, 99}));
}

TEST_F(UsersTest, MergedRoleIsTheStrongerOneTrimmedAndLowerCased)
{
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"student", "teacher", "teacher"},   {"teacher", "student", "teacher"},
        {"student", "admin", "admin"},       {"admin", "teacher", "admin"},
        {"teacher_pending", "student", "teacher_pending"}, {"", "Student ", "student"},
        {" Student", "student", "student"},  {"teacher_rejected", " TEACHER ", "teacher"},
    };
    int n = 0;
    for (const auto &[keptRole, droppedRole, merged] : cases) {
        const qint64 kept = user(QStringLiteral("kept%1").arg(n), QLatin1String(keptRole));
        const qint64 dropped = user(QStringLiteral("dropped%1").arg(n++), QLatin1String(droppedRole));
        db->mergeUsers({.keptUserId = kept, .droppedUserId = dropped});
        EXPECT_EQ(db->getUserById(kept)->role, QLatin1String(merged)) << keptRole << " + " << droppedRole;
    }
}

TEST_F(UsersTest, MergeKeepsTheKeptTeacherAndServerIdAndTakesMissingOnes)
{
    const qint64 kept = db->createUser({.username = QStringLiteral("k"), .pinHash = QStringLiteral("p"),
                                        .role = QStringLiteral("student"), .remoteUserId = 5, .teacherId = 70});
    const qint64 dropped = db->createUser({.username = QStringLiteral("d"), .pinHash = QStringLiteral("p"),
                                           .role = QStringLiteral("student"), .remoteUserId = 6, .teacherId = 80});
    db->mergeUsers({.keptUserId = kept, .droppedUserId = dropped});
    EXPECT_EQ(db->getUserById(kept)->teacherId, 70);
    EXPECT_EQ(db->getUserById(kept)->remoteUserId, 5);

    const qint64 bare = user(QStringLiteral("bare"));
    const qint64 full = db->createUser({.username = QStringLiteral("full"), .pinHash = QStringLiteral("p"),
                                        .role = QStringLiteral("student"), .remoteUserId = 9, .teacherId = 90});
    db->mergeUsers({.keptUserId = bare, .droppedUserId = full});
    EXPECT_EQ(db->getUserById(bare)->teacherId, 90);
    EXPECT_EQ(db->getUserById(bare)->remoteUserId, 9);

    // Equal ids do nothing; a missing row writes nothing but is notified.
    test::NoticeRecorder notices(*db);
    db->mergeUsers({.keptUserId = bare, .droppedUserId = bare});
    EXPECT_TRUE(notices.notices.empty());
    db->mergeUsers({.keptUserId = bare, .droppedUserId = 12345});
    EXPECT_TRUE(db->getUserById(bare));
    EXPECT_EQ(notices.userIds(), (std::vector<Ids>{{bare, 12345}}));
}

TEST_F(UsersTest, UsersSharingAServerIdAreMergedIntoTheFirstRealOne)
{
    // Files older than the unique index can hold such groups.
    db->execute(QStringLiteral("DROP INDEX uq_users_remote_user_id"));
    qint64 ids[9] = {};
    for (int i = 1; i <= 8; ++i) {
        ids[i] = user(QStringLiteral("u%1").arg(i));
    }
    auto &users = db->users();
    const auto remote = [&](int i, qint64 remoteId, bool isPlaceholder = false) {
        users.update({.remoteUserId = std::optional<qint64>(remoteId)}, users.col.id == ids[i]);
        if (isPlaceholder) {
            db->updateUserPin(ids[i], AppDatabase::remoteUserPlaceholderPinHash());
        }
    };
    remote(3, 42, true);
    remote(5, 42);
    remote(8, 42);
    remote(1, 0);
    remote(2, 0);
    remote(6, 77);

    test::NoticeRecorder notices(*db);
    db->ensureRemoteUserUniqueness();
    Ids left;
    for (const User &u : allUsers()) {
        left.push_back(u.id);
    }
    EXPECT_EQ(left, (Ids{ids[1], ids[2], ids[4], ids[5], ids[6], ids[7]}));
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_EQ(notices.userIds()[0], (Ids{ids[5], ids[3]}));
    EXPECT_EQ(notices.userIds()[1], (Ids{ids[5], ids[8]}));
}

TEST_F(UsersTest, RenamesAndTeacherLinksNotifyAndStudentsAreWatched)
{
    const qint64 teacher = user(QStringLiteral("tina"), QStringLiteral("teacher"));
    const qint64 other = user(QStringLiteral("otto"), QStringLiteral("teacher"));
    const qint64 student = user(QStringLiteral("sam"));
    const qint64 admin = user(QStringLiteral("root"), QStringLiteral("admin"));

    auto stream = db->watchStudents(teacher);
    std::vector<std::vector<QString>> seen;
    stream->listen(stream.get(), [&](const std::vector<User> &rows) {
        std::vector<QString> names;
        for (const User &row : rows) {
            names.push_back(row.username);
        }
        seen.push_back(names);
    });
    ASSERT_TRUE(test::waitUntil([&]() { return seen.size() == 1; }));
    EXPECT_TRUE(seen.back().empty());

    test::NoticeRecorder notices(*db);
    db->updateStudentTeacherId({.studentId = student, .teacherId = teacher});
    db->updateStudentTeacherId({.studentId = admin, .teacherId = other}); // not a student: no change
    db->updateUsername(student, QStringLiteral("Samuel"));
    db->updateUsername(admin, QStringLiteral("boss"));
    EXPECT_EQ(notices.userIds(), (std::vector<Ids>{{student, teacher}, {admin, other}, {student}, {admin}}));
    EXPECT_EQ(db->getUserById(admin)->teacherId, std::nullopt);
    EXPECT_EQ(db->findUserByUsername(QStringLiteral("Samuel"))->id, student);
    EXPECT_EQ(db->findUserByUsername(QStringLiteral("samuel")), std::nullopt);
    EXPECT_EQ(db->findUserByRemoteId(1), std::nullopt);

    ASSERT_TRUE(test::waitUntil([&]() { return !seen.back().empty(); }));
    EXPECT_EQ(seen.back(), (std::vector<QString>{QStringLiteral("Samuel")}));

    EXPECT_EQ(db->updateUserPin(student, QStringLiteral("other pin")), 1);
    EXPECT_EQ(db->updateUserPin(9999, QStringLiteral("other pin")), 0);
    EXPECT_THROW(db->updateUsername(admin, QStringLiteral("tina")), DatabaseError);
    EXPECT_THROW(user(QStringLiteral("tina")), DatabaseError);
}

TEST(PlaceholderUsers, ThreeFixedHashesMarkPlaceholderRows)
{
    const QString hashes[] = {AppDatabase::remoteUserPlaceholderPinHash(), AppDatabase::remoteStudentPlaceholderPinHash(),
                              AppDatabase::remoteTeacherPlaceholderPinHash()};
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    for (const QString &hash : hashes) {
        EXPECT_TRUE(hex.match(hash).hasMatch());
        User row;
        row.pinHash = hash;
        EXPECT_TRUE(AppDatabase::isPlaceholderUser(row));
    }
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[1], hashes[2]);
    EXPECT_NE(hashes[0], hashes[2]);
    User real;
    real.pinHash = PinHasher::hash(QStringLiteral("1234"));
    EXPECT_FALSE(AppDatabase::isPlaceholderUser(real));
}

TEST_F(UsersTest, MergeFoldsProgressOfOneKnowledgePointIntoTheKeptRow)
{
    const qint64 kept = user(QStringLiteral("kept"));
    const qint64 dropped = user(QStringLiteral("dropped"));
    auto &progress = db->progressEntries();
    const auto row = [&](qint64 student, const char *kp, qint64 easy, qint64 hard, bool lit, const char *summary,
                         qint64 updated) {
        return progress.insert({.studentId = student,
                                .courseVersionId = 1,
                                .kpKey = QString::fromLatin1(kp),
                                .lit = lit,
                                .litPercent = 10,
                                .questionLevel = std::optional<QString>(QStringLiteral("hard")),
                                .easyPassedCount = easy,
                                .hardPassedCount = hard,
                                .summaryText = std::optional<QString>(QString::fromLatin1(summary)),
                                .updatedAt = QDateTime::fromSecsSinceEpoch(updated)});
    };
    const qint64 newer = row(kept, "1.1", 3, 0, false, "kept 1.1", 1000);
    row(dropped, "1.1", 1, 1, true, "dropped 1.1", 2000);
    const qint64 equal = row(kept, "1.2", 0, 0, false, "kept 1.2", 1000);
    row(dropped, "1.2", 2, 0, false, "dropped 1.2", 1000);

    db->mergeUsers({.keptUserId = kept, .droppedUserId = dropped});
    ASSERT_EQ(progress.select().size(), 2u);
    const ProgressEntry first = *progress.selectFirst(progress.col.id == newer);
    EXPECT_EQ(first.easyPassedCount, 3);
    EXPECT_EQ(first.hardPassedCount, 1);
    EXPECT_TRUE(first.lit);
    EXPECT_EQ(first.litPercent, 100); // from the merged counts, not the stored 10
    EXPECT_EQ(first.questionLevel, std::nullopt);
    EXPECT_EQ(first.summaryText, QStringLiteral("dropped 1.1"));
    EXPECT_EQ(first.updatedAt, QDateTime::fromSecsSinceEpoch(2000));
    const ProgressEntry second = *progress.selectFirst(progress.col.id == equal);
    EXPECT_EQ(second.easyPassedCount, 2);
    EXPECT_EQ(second.summaryText, QStringLiteral("kept 1.2"));
    EXPECT_EQ(second.updatedAt, QDateTime::fromSecsSinceEpoch(1000));
}
