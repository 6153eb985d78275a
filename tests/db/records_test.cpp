/*
 * Checks the path of a record from a companion, which holds the fields to write, to SQL and back
 * to a typed row. Companions pass an integrity check before any statement is sent, present fields
 * become bound parameters, and rows are converted by the declared type of each column. The tests
 * compare the exact SQL text, seen through a statement observer or a built query, so a change in
 * quoting, field order or spacing shows up here. Conditions, joins, aliases and the printed,
 * hashed and JSON forms of records are covered as well.
 */
#include "db/app_database.h"

#include "db_test_util.h"
#include "support/test_env.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <limits>

using namespace corvida;

namespace {

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    std::unique_ptr<AppDatabase> db;
};

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

} // namespace

TEST(SqlValueConversion, StoredValuesReadBackByTheValueTypeRules)
{
    // One stored value with the result that each of the four readers must give for it.
    struct Case {
        SqlValue stored;
        qint64 integer;
        QString text;
        bool boolean;
        double real;
    };
    // Reals are cut toward zero, so 2.9 reads as 2 and -2.9 as -2, not -3. Text is parsed as a
    // number with its outer blanks ignored, yet reads back as text unchanged. Any of these values
    // other than zero counts as true, and a whole real keeps its .0 as text.
    const Case cases[] = {
        {SqlValue(qint64(42)), 42, QStringLiteral("42"), true, 42.0},
        {SqlValue(2.9), 2, QStringLiteral("2.9"), true, 2.9},
        {SqlValue(-2.9), -2, QStringLiteral("-2.9"), true, -2.9},
        {SqlValue(1.0), 1, QStringLiteral("1.0"), true, 1.0},
        {SqlValue(QStringLiteral(" 17 ")), 17, QStringLiteral(" 17 "), true, 17.0},
        {SqlValue(qint64(2)), 2, QStringLiteral("2"), true, 2.0},
        {SqlValue(qint64(0)), 0, QStringLiteral("0"), false, 0.0},
        {SqlValue(true), 1, QStringLiteral("1"), true, 1.0},
    };
    for (const Case &c : cases) {
        const std::string label = c.stored.debugText().toStdString();
        EXPECT_EQ(sqlread::integer(c.stored), c.integer) << label;
        EXPECT_EQ(sqlread::text(c.stored), c.text) << label;
        EXPECT_EQ(sqlread::boolean(c.stored), c.boolean) << label;
        EXPECT_EQ(sqlread::real(c.stored), c.real) << label;
    }
    // Text that is no number, and reals beyond the range of a 64-bit integer, raise an error
    // instead of giving a made-up value.
    EXPECT_THROW(sqlread::integer(SqlValue(QStringLiteral("twelve"))), DatabaseError);
    EXPECT_THROW(sqlread::integer(SqlValue(std::numeric_limits<double>::infinity())), DatabaseError);
    EXPECT_THROW(sqlread::integer(SqlValue(-std::numeric_limits<double>::infinity())), DatabaseError);
    EXPECT_THROW(sqlread::integer(SqlValue(1e300)), DatabaseError);

    // Date-times: whole seconds down, the local date-time of that second up.
    EXPECT_EQ(SqlValue(utc(1700000000789)), SqlValue(qint64(1700000000)));
    // An invalid date-time stands for no value and is stored as NULL, as is the empty optional
    // further down.
    EXPECT_TRUE(SqlValue(QDateTime()).isNull());
    const QDateTime read = sqlread::dateTime(SqlValue(qint64(1700000000)));
    EXPECT_EQ(read.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(read.toMSecsSinceEpoch(), 1700000000000);
    EXPECT_EQ(SqlValue(std::optional<QString>()), SqlValue());
    EXPECT_EQ(formatSqlDouble(0.25), QStringLiteral("0.25"));
    EXPECT_EQ(formatSqlDouble(1.0), QStringLiteral("1.0"));
    EXPECT_EQ(formatSqlDouble(1e20), QStringLiteral("1e+20"));
}

TEST_F(RecordsTest, RowReaderConvertsWhateverTheEngineHands)
{
    // A raw select can hand any type; the reader converts by the column's declared type.
    const auto rows = db->select(
        {QStringLiteral("SELECT -2.9 AS id, '42' AS student_id, 7 AS course_version_id, 15 AS kp_key, 2 AS lit, "
                        "50.7 AS lit_percent, 0 AS easy_passed_count, 0 AS medium_passed_count, "
                        "0 AS hard_passed_count, 0 AS summary_valid, 1700000000 AS updated_at"),
         {},
         {}});
    // None of these expressions has to match its column's type: -2.9 becomes id -2, the text '42'
    // becomes 42, the number 15 becomes the text 15, 2 becomes true and 50.7 becomes 50.
    const ProgressEntry entry = db->progressEntries().readRow(rows.front());
    EXPECT_EQ(entry.id, -2);
    EXPECT_EQ(entry.studentId, 42);
    EXPECT_EQ(entry.kpKey, QStringLiteral("15"));
    EXPECT_TRUE(entry.lit);
    EXPECT_EQ(entry.litPercent, 50);
    // The select does not name this column at all. For a nullable column that reads the same as
    // NULL.
    EXPECT_FALSE(entry.questionLevel.has_value()); // nullable and missing: no value
    EXPECT_EQ(entry.summaryValid, std::optional<bool>(false));
    EXPECT_EQ(entry.updatedAt, QDateTime::fromSecsSinceEpoch(1700000000, Qt::LocalTime));
    EXPECT_EQ(entry.updatedAt.timeSpec(), Qt::LocalTime);

    const auto weights = db->select({QStringLiteral("SELECT 1 AS id, 1 AS course_version_id, 1 AS student_id, 3 AS "
                                                    "easy_weight, '0.5' AS medium_weight, 1 AS hard_weight, 2.5 AS "
                                                    "pass_threshold, 0 AS created_at"),
                                     {},
                                     {}});
    // The same the other way round: the integer 3 and the text '0.5' are both read into fields of
    // type double.
    const StudentPassConfig config = db->studentPassConfigs().readRow(weights.front());
    EXPECT_EQ(config.easyWeight, 3.0);
    EXPECT_EQ(config.mediumWeight, 0.5);
    EXPECT_EQ(config.passThreshold, 2.5);

    // A NOT NULL column that is NULL or missing fails the read.
    const auto broken = db->select({QStringLiteral("SELECT 1 AS id, NULL AS username"), {}, {}});
    EXPECT_THROW(db->users().readRow(broken.front()), DatabaseError);
}

TEST_F(RecordsTest, DateTimesKeepWholeSecondsAndReadBackAsLocalTime)
{
    auto &users = db->users();
    const QDateTime written = utc(1700000000789);
    users.insert({.username = QStringLiteral("ann"),
                  .pinHash = QStringLiteral("h"),
                  .role = QStringLiteral("student"),
                  .createdAt = written});
    const User user = users.select().front();
    // The two differ because the 789 ms are lost. The change to local time would not make them
    // unequal, since QDateTime compares points in time.
    EXPECT_NE(user.createdAt, written);
    EXPECT_EQ(user.createdAt.toMSecsSinceEpoch(), 1700000000000);
    EXPECT_EQ(user.createdAt.timeSpec(), Qt::LocalTime);
    // JSON carries the time in milliseconds, so a whole second is a multiple of 1000.
    EXPECT_EQ(user.toJson()["createdAt"].get<qint64>() % 1000, 0);
}

TEST_F(RecordsTest, IntegrityCheckRefusesBeforeAnySqlRuns)
{
    // One statement runs before the observer is set, so that anything the first use of the
    // database might send is not counted. The list must still be empty at the end of the test.
    db->execute(QStringLiteral("SELECT 1"));
    QStringList statements;
    db->setStatementObserver([&](const QString &sql) { statements << sql; });

    try {
        db->users().insert({.pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
        // FAIL leaves the test at once, so reaching this line means that the insert was accepted.
        FAIL() << "an insert without its username ran";
    } catch (const IntegrityError &error) {
        // The message prints the whole companion and then the refused fields. id, teacherId,
        // remoteUserId and createdAt are absent too but not refused: an insert can do without
        // them.
        EXPECT_EQ(error.message(),
                  QStringLiteral("Sorry, UsersCompanion(id: Value.absent(), username: Value.absent(), pinHash: Value(h), "
                                 "role: Value(student), teacherId: Value.absent(), remoteUserId: Value.absent(), "
                                 "createdAt: Value.absent()) cannot be used for that because: \n"
                                 "\u2022 username: This value was required, but isn't present\n"));
    }

    try {
        db->appSettings().insert({.model = QStringLiteral("m")});
        FAIL();
    } catch (const IntegrityError &error) {
        // The check goes through all fields before it throws, so one error names the four that are
        // missing and not just the first.
        QStringList fields;
        for (const IntegrityFailure &failure : error.failures()) {
            fields << failure.field;
        }
        EXPECT_EQ(fields, (QStringList{QStringLiteral("baseUrl"), QStringLiteral("timeoutSeconds"),
                                       QStringLiteral("maxTokens"), QStringLiteral("llmMode")}));
    }

    // "No value" in a NOT NULL column is refused at update too, defaults or not.
    try {
        // No user exists, so the condition could match nothing; the update is refused all the
        // same, because the companion is checked before the table is touched.
        db->users().update({.createdAt = QDateTime()}, db->users().col.id == 1);
        FAIL();
    } catch (const IntegrityError &error) {
        EXPECT_EQ(error.failures(),
                  (QList<IntegrityFailure>{{QStringLiteral("createdAt"),
                                            QStringLiteral("This column is not nullable and doesn't have a default "
                                                           "value. Null fields thus can't be inserted.")}}));
    }
    EXPECT_TRUE(statements.isEmpty()) << statements.join(QStringLiteral("; ")).toStdString();
}

TEST_F(RecordsTest, StatementsNameOnlyPresentFieldsAndBindEveryValue)
{
    auto &users = db->users();
    QStringList statements;
    db->setStatementObserver([&](const QString &sql) { statements << sql; });
    // Pasted into the statement, these quotes and semicolons would end the literal early. As a
    // bound value they are plain text, which the read further down confirms.
    const QString sneaky = QStringLiteral("O'Brien\"; DROP TABLE users; --");
    const qint64 id = users.insert({.username = sneaky,
                                    .pinHash = QStringLiteral("h"),
                                    .role = QStringLiteral("student"),
                                    .teacherId = std::nullopt,
                                    .remoteUserId = std::nullopt});
    // teacher_id and remote_user_id are listed because nullopt was given for them, which means
    // write NULL. id and created_at were not given, so they are left out and the database fills
    // them in.
    EXPECT_EQ(statements.last(), QStringLiteral("INSERT INTO \"users\" (\"username\", \"pin_hash\", \"role\", "
                                                "\"teacher_id\", \"remote_user_id\") VALUES (?, ?, ?, ?, ?)"));
    EXPECT_EQ(users.update({.teacherId = 4}, users.col.username == sneaky), 1);
    // The new value and the value in the condition are both sent as parameters, so neither appears
    // in the text.
    EXPECT_EQ(statements.last(),
              QStringLiteral("UPDATE \"users\" SET \"teacher_id\" = ? WHERE \"users\".\"username\" = ?"));
    const auto found = users.selectFirst(users.col.id == id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->username, sneaky);
    EXPECT_EQ(found->teacherId, std::optional<qint64>(4));

    // A present "no value" writes NULL; an absent field keeps the column.
    EXPECT_EQ(users.update({.teacherId = std::nullopt}, users.col.id == id), 1);
    EXPECT_FALSE(users.select().front().teacherId.has_value());
    EXPECT_EQ(users.select().front().role, QStringLiteral("student"));
}

TEST_F(RecordsTest, ConditionsCombineAndNullMatchesOnlyThroughIs)
{
    auto &profiles = db->studentPromptProfiles();
    // The four rows, as teacher, course and student: (1, none, none), (1, c, none), (1, c, 9) and
    // (2, c, none). The counts below follow from these.
    profiles.insert({.teacherId = 1});
    profiles.insert({.teacherId = 1, .courseKey = QStringLiteral("c")});
    profiles.insert({.teacherId = 1, .courseKey = QStringLiteral("c"), .studentId = 9});
    profiles.insert({.teacherId = 2, .courseKey = QStringLiteral("c")});
    const auto &c = profiles.col;
    const auto count = [&](const SqlCondition &where) { return profiles.select(where).size(); };

    // In SQL a comparison with NULL by = is not true even for NULL itself, so finding rows without
    // a value takes is(). This matches the first row alone.
    EXPECT_EQ(count(c.teacherId == 1 && c.courseKey.is(std::nullopt)), 1u);
    EXPECT_EQ(count(c.teacherId == 1 && c.courseKey.is(QStringLiteral("c")) && c.studentId.is(std::nullopt)), 1u);
    // The second, third and fourth rows have course c; the third also has a student but is counted
    // once.
    EXPECT_EQ(count(c.courseKey == QStringLiteral("c") || c.studentId.isNotNull()), 3u);
    EXPECT_EQ(count(c.teacherId.isIn({2, 3})), 1u);
    // An empty list matches no row, whereas an empty condition, two lines below, places no limit
    // and matches all four. Code that builds its filter from a list must not confuse the two.
    EXPECT_EQ(count(c.teacherId.isIn({})), 0u);
    EXPECT_EQ(count(!(c.teacherId == 1)), 1u);
    EXPECT_EQ(count({}), 4u);

    // Of the three rows of teacher 1, the limit keeps the two with the highest ids, so the row
    // with student 9 comes first.
    const auto newest = profiles.select(c.teacherId == 1, {c.id.desc()}, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest.front().studentId, std::optional<qint64>(9));
    // Removes the three rows of teacher 1 and returns their number, which leaves one for
    // deleteAll.
    EXPECT_EQ(profiles.deleteWhere(c.teacherId == 1), 3);
    EXPECT_EQ(profiles.deleteAll(), 1);
}

TEST_F(RecordsTest, JoinedRowsAreReadWithTheTableNameAsPrefix)
{
    auto &courses = db->courseVersions();
    auto &assignments = db->studentCourseAssignments();
    const auto course = [&](const QString &subject) {
        return courses.insert({.teacherId = 1, .subject = subject, .granularity = 1, .textbookText = QString()});
    };
    const qint64 math = course(QStringLiteral("Math"));
    const qint64 art = course(QStringLiteral("Art"));
    course(QStringLiteral("Music"));
    // Student 5 has Math and Art, student 6 has Art, and Music has nobody. The inner join limited
    // to student 5 must give two rows, sorted by subject.
    assignments.insert({.studentId = 5, .courseVersionId = math});
    assignments.insert({.studentId = 5, .courseVersionId = art});
    assignments.insert({.studentId = 6, .courseVersionId = art});

    const SqlQuery query = SqlJoin(courses)
                               .innerJoin(assignments, assignments.col.courseVersionId == courses.col.id)
                               .where(assignments.col.studentId == 5)
                               .orderBy({courses.col.subject.asc()})
                               .query();
    // The query collects the names of both tables as it is built. A watch needs that list to know
    // which writes should wake it.
    EXPECT_EQ(query.tables, (QStringList{QStringLiteral("course_versions"), QStringLiteral("student_course_assignments")}));
    QStringList subjects;
    for (const SqlRow &row : db->select(query)) {
        // Both tables have an id column, so the joined row labels its columns with the table name.
        // Reading with the wrong prefix would miss the columns or take those of the other table.
        const CourseVersion version = courses.readRow(row, courses.referencedName());
        const StudentCourseAssignment assignment = assignments.readRow(row, assignments.referencedName());
        EXPECT_EQ(assignment.courseVersionId, version.id);
        subjects << version.subject;
    }
    EXPECT_EQ(subjects, (QStringList{QStringLiteral("Art"), QStringLiteral("Math")}));

    // Aliases let one table join itself.
    auto &users = db->users();
    const qint64 teacher = users.insert(test::userNamed(QStringLiteral("teacher")));
    users.insert({.username = QStringLiteral("pupil"),
                  .pinHash = QStringLiteral("h"),
                  .role = QStringLiteral("student"),
                  .teacherId = teacher});
    // Without two names the condition could not tell the pupil's side of users from the teacher's.
    // The teacher has no teacher_id, so the inner join drops that row and a single pair is left.
    const auto students = users.aliased(QStringLiteral("s"));
    const auto teachers = users.aliased(QStringLiteral("t"));
    const auto pairs =
        db->select(SqlJoin(students).innerJoin(teachers, students.col.teacherId == teachers.col.id).query());
    ASSERT_EQ(pairs.size(), 1u);
    // For an aliased table the prefix is the alias, not users.
    EXPECT_EQ(students.readRow(pairs.front(), u"s").username, QStringLiteral("pupil"));
    EXPECT_EQ(teachers.readRow(pairs.front(), u"t").username, QStringLiteral("teacher"));
}

TEST_F(RecordsTest, TablesOfOneTypeWriteTheSameTextAndAnAliasOnlyItsOwn)
{
    // Aliased first, so a name shared by every table of the type cannot take the alias.
    const SqlTable<Users> pupils(*db, QStringLiteral("p\"s"));
    const SqlTable<Users> users(*db);
    const auto plainQuery = [](const SqlTable<Users> &t) {
        // The limit is bound like the username, so the text ends in LIMIT ? and the 5 does not
        // appear in it.
        return t.selectQuery(t.col.username == QStringLiteral("ann") && t.col.teacherId.isNull(), {t.col.id.desc()}, 5).sql;
    };
    const QString plain = QStringLiteral("SELECT * FROM \"users\" WHERE (\"users\".\"username\" = ?) AND "
                                         "(\"users\".\"teacher_id\" IS NULL) ORDER BY \"users\".\"id\" DESC LIMIT ?");
    // A local table, the database's own and a temporary one must agree, even though an aliased
    // table of the same type was made before them.
    EXPECT_EQ(plainQuery(users), plain);
    EXPECT_EQ(plainQuery(db->users()), plain);
    EXPECT_EQ(plainQuery(SqlTable<Users>(*db)), plain);
    // The alias replaces the table name in the condition and the order as well, since SQL no
    // longer accepts the plain name once the table has an alias.
    EXPECT_EQ(plainQuery(pupils), QStringLiteral("SELECT * FROM \"users\" AS \"p\"\"s\" WHERE (\"p\"\"s\".\"username\" = ?) AND "
                                                 "(\"p\"\"s\".\"teacher_id\" IS NULL) ORDER BY \"p\"\"s\".\"id\" DESC LIMIT ?"));
    const QString join = SqlJoin(pupils).innerJoin(users, pupils.col.teacherId == users.col.id).query().sql;
    // A joined select lists its columns one by one instead of using *, giving each a label of
    // table name or alias, a dot and the column. These labels are what readRow looks up by prefix.
    EXPECT_TRUE(join.startsWith(QStringLiteral("SELECT \"p\"\"s\".\"id\" AS \"p\"\"s.id\", \"p\"\"s\".\"username\" AS "
                                               "\"p\"\"s.username\", ")))
        << join.toStdString();
    EXPECT_TRUE(join.contains(QStringLiteral(", \"users\".\"id\" AS \"users.id\", "))) << join.toStdString();
    EXPECT_TRUE(join.endsWith(QStringLiteral(" FROM \"users\" AS \"p\"\"s\" INNER JOIN \"users\" ON "
                                             "\"p\"\"s\".\"teacher_id\" = \"users\".\"id\"")))
        << join.toStdString();
}

TEST_F(RecordsTest, RecordsPrintCompareHashAndTurnIntoJson)
{
    auto &users = db->users();
    users.insert({.username = QStringLiteral("ann"),
                  .pinHash = QStringLiteral("h"),
                  .role = QStringLiteral("student"),
                  .remoteUserId = 7,
                  .createdAt = utc(1700000000000)});
    const User first = users.select().front();
    const User second = users.select().front();
    EXPECT_EQ(first, second);
    // Equal records must hash alike, or a QHash or QSet could hold the same record twice.
    EXPECT_EQ(qHash(first), qHash(second));
    // The id is 1 because the user is the first row of a new database. Empty optionals print as
    // null.
    EXPECT_EQ(first.toString(), QStringLiteral("User(id: 1, username: ann, pinHash: h, role: student, teacherId: null, "
                                               "remoteUserId: 7, createdAt: 2023-11-14T22:13:20.000+00:00)"));
    // Compared as text, so the order of the keys counts too. An empty teacherId is written as null
    // and not left out.
    EXPECT_EQ(dumpJson(first.toJson()),
              QStringLiteral("{\"id\":1,\"username\":\"ann\",\"pinHash\":\"h\",\"role\":\"student\",\"teacherId\":null,"
                             "\"remoteUserId\":7,\"createdAt\":1700000000000}"));
    User changed = first;
    changed.role = QStringLiteral("teacher");
    EXPECT_NE(first, changed);

    const UsersCompanion a{.username = QStringLiteral("x"), .teacherId = std::nullopt};
    const UsersCompanion b{.username = QStringLiteral("x"), .teacherId = std::nullopt};
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // A field set to no value differs from one that was not set: the first writes NULL, the second
    // leaves the column alone. Equality keeps them apart, as does the text below with Value(null)
    // and Value.absent().
    EXPECT_NE(a, (UsersCompanion{.username = QStringLiteral("x")}));
    EXPECT_EQ(a.toString(), QStringLiteral("UsersCompanion(id: Value.absent(), username: Value(x), pinHash: "
                                           "Value.absent(), role: Value.absent(), teacherId: Value(null), remoteUserId: "
                                           "Value.absent(), createdAt: Value.absent())"));
}
