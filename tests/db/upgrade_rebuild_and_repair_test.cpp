#include "db/app_database.h"

#include "db_test_util.h"
#include "support/old_schema_files.h"
#include "support/test_env.h"

#include <SQLiteCpp/Database.h>

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

QString oldFile() { return test::documentsPath(QStringLiteral("corvida.db")); }

std::unique_ptr<AppDatabase> openAt(const QString &path)
{
    return AppDatabase::open({.locateFile = [path] { return path; }});
}

void runOn(const QString &path, const char *sql)
{
    SQLite::Database file(path.toStdString(), SQLite::OPEN_READWRITE);
    file.exec(sql);
}

QStringList columnNames(SqlDatabase &db, const QString &table)
{
    QStringList names;
    for (const SqlRow &row : db.select({QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table}, {}})) {
        names << row.text(u"name");
    }
    return names;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

TEST(UpgradeSteps, LlmCallsAreRebuiltInTheCurrentOrderWithTheirIdsAndTheNextIdContinues)
{
    test::makeOldSchemaFile(oldFile(), 29);
    runOn(oldFile(),
          "INSERT INTO llm_calls (id, call_hash, prompt_name, rendered_prompt, model, base_url, response_text, "
          "parse_valid, latency_ms, created_at, mode, teacher_id, student_id, session_id, kp_key, action) VALUES "
          "(3, 'h3', 'learn', 'p3', 'm', 'u', 'r3', 1, 120, 1700000000, 'live', 2, 4, 9, '1.2', 'answer'), "
          "(10, 'h10', 'review', 'p10', 'm', 'u', NULL, 0, NULL, 1700000100, 'replay', NULL, 4, NULL, NULL, NULL), "
          "(11, 'h11', 'learn', 'p11', 'm', 'u', 'r11', NULL, 5, 1700000200, 'live', 2, NULL, 9, '1.3', 'hint')");
    {
        SQLite::Database file(oldFile().toStdString(), SQLite::OPEN_READONLY);
        ASSERT_NE(file.execAndGet("SELECT group_concat(name) FROM pragma_table_info('llm_calls')").getString(),
                  "id,call_hash,prompt_name,rendered_prompt,model,base_url,response_text,response_json,parse_valid,"
                  "parse_error,latency_ms,teacher_id,student_id,course_version_id,session_id,kp_key,action,"
                  "created_at,mode")
            << "the old file should hold the columns in another order";
    }

    QStringList seen;
    auto db = openAt(oldFile());
    db->setStatementObserver([&](const QString &sql) { seen << sql; });
    const std::vector<LlmCall> calls = db->llmCalls().select({}, {db->llmCalls().col.id.asc()});

    QStringList declared;
    for (const sql::ColumnInfo &column : db->llmCalls().info().columns()) {
        declared << QString::fromLatin1(column.sqlName);
    }
    EXPECT_EQ(columnNames(*db, QStringLiteral("llm_calls")), declared);

    const QString columnLines = QStringLiteral(
        "  id,\n  call_hash,\n  prompt_name,\n  rendered_prompt,\n  model,\n  base_url,\n  response_text,\n"
        "  response_json,\n  parse_valid,\n  parse_error,\n  latency_ms,\n  teacher_id,\n  student_id,\n"
        "  course_version_id,\n  session_id,\n  kp_key,\n  action,\n  created_at,\n  mode\n");
    const QString createText = QStringLiteral(
        "CREATE TABLE llm_calls_new (\n"
        "  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n  call_hash TEXT NOT NULL,\n  prompt_name TEXT NOT NULL,\n"
        "  rendered_prompt TEXT NOT NULL,\n  model TEXT NOT NULL,\n  base_url TEXT NOT NULL,\n"
        "  response_text TEXT NULL,\n  response_json TEXT NULL,\n"
        "  parse_valid INTEGER NULL CHECK (parse_valid IN (0, 1)),\n  parse_error TEXT NULL,\n"
        "  latency_ms INTEGER NULL,\n  teacher_id INTEGER NULL,\n  student_id INTEGER NULL,\n"
        "  course_version_id INTEGER NULL,\n  session_id INTEGER NULL,\n  kp_key TEXT NULL,\n  action TEXT NULL,\n"
        "  created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),\n"
        "  mode TEXT NOT NULL\n"
        ")\n");
    const QStringList rebuild = {
        createText,
        QStringLiteral("INSERT INTO llm_calls_new (\n") + columnLines + QStringLiteral(")\nSELECT\n") + columnLines +
            QStringLiteral("FROM llm_calls\nORDER BY id\n"),
        QStringLiteral("DROP TABLE llm_calls"),
        QStringLiteral("ALTER TABLE llm_calls_new RENAME TO llm_calls"),
    };
    const qsizetype first = seen.indexOf(rebuild.front());
    ASSERT_GE(first, 0) << "the rebuild's first statement did not run as written";
    EXPECT_EQ(seen.mid(first, 4), rebuild);
    EXPECT_EQ(seen.mid(first + 4, 1), QStringList{QStringLiteral("DELETE FROM prompt_templates")});

    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].id, 3);
    EXPECT_EQ(calls[0].responseText, QStringLiteral("r3"));
    EXPECT_EQ(calls[0].parseValid, true);
    EXPECT_EQ(calls[0].latencyMs, 120);
    EXPECT_EQ(calls[0].teacherId, 2);
    EXPECT_EQ(calls[0].sessionId, 9);
    EXPECT_EQ(calls[0].kpKey, QStringLiteral("1.2"));
    EXPECT_EQ(calls[0].action, QStringLiteral("answer"));
    EXPECT_EQ(calls[0].createdAt.toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(calls[0].mode, QStringLiteral("live"));
    EXPECT_EQ(calls[1].id, 10);
    EXPECT_EQ(calls[1].mode, QStringLiteral("replay"));
    EXPECT_EQ(calls[1].responseText, std::nullopt);
    EXPECT_EQ(calls[1].teacherId, std::nullopt);
    EXPECT_EQ(calls[2].id, 11);
    EXPECT_EQ(calls[2].parseValid, std::nullopt);
    EXPECT_EQ(calls[2].action, QStringLiteral("hint"));

    const qint64 next = db->llmCalls().insert({.callHash = QStringLiteral("h"),
                                               .promptName = QStringLiteral("learn"),
                                               .renderedPrompt = QStringLiteral("p"),
                                               .model = QStringLiteral("m"),
                                               .baseUrl = QStringLiteral("u"),
                                               .mode = QStringLiteral("live")});
    EXPECT_EQ(next, 12);
    EXPECT_FALSE(test::schemaObjects(*db, QStringLiteral("table")).contains(QStringLiteral("llm_calls_new")));
}

TEST(UpgradeSteps, UsersSharingAServerIdAreMergedBeforeTheUniqueIndex)
{
    const QString placeholder = AppDatabase::remoteStudentPlaceholderPinHash();
    test::makeOldSchemaFile(oldFile(), 24);
    {
        SQLite::Database file(oldFile().toStdString(), SQLite::OPEN_READWRITE);
        SQLite::Statement users(file, "INSERT INTO users (id, username, pin_hash, role, teacher_id, remote_user_id) "
                                      "VALUES (?, ?, ?, ?, ?, ?)");
        const auto user = [&](int id, const char *name, const std::string &pin, const char *role,
                              std::optional<int> teacher, std::optional<int> remote) {
            users.reset();
            users.clearBindings();
            users.bind(1, id);
            users.bind(2, name);
            users.bind(3, pin);
            users.bind(4, role);
            teacher ? users.bind(5, *teacher) : users.bind(5);
            remote ? users.bind(6, *remote) : users.bind(6);
            users.exec();
        };
        // 3 is a placeholder, 5 and 8 are real: 5 is kept, 3 and then 8 go.
        user(3, "p3", placeholder.toStdString(), "teacher", 30, 42);
        user(5, "five", "pin5", "student", std::nullopt, 42);
        user(8, "eight", "pin8", " Admin ", 31, 42);
        user(9, "nine", "pin9", "student", 3, 43);
        user(10, "ten", "pin10", "student", 8, std::nullopt);
        file.exec("INSERT INTO course_versions (id, teacher_id, subject, granularity, textbook_text) "
                  "VALUES (1, 8, 's', 1, 't'), (2, 3, 's', 1, 't')");
        file.exec("INSERT INTO student_course_assignments (student_id, course_version_id, assigned_at) "
                  "VALUES (3, 1, 10), (5, 1, 50), (8, 2, 60)");
        // One knowledge point both 3 and 5 worked on (3's row is newer),
        // and one only 8 did.
        file.exec("INSERT INTO progress_entries (id, student_id, course_version_id, kp_key, lit, lit_percent, "
                  "question_level, summary_text, summary_raw_response, summary_valid, updated_at) VALUES "
                  "(1, 3, 1, 'kp1', 1, 40, 'easy', 'three', 'raw3', 1, 200), "
                  "(2, 5, 1, 'kp1', 0, 70, 'hard', 'five', 'raw5', 0, 100), "
                  "(3, 8, 2, 'kp2', 0, 20, 'medium', 'eight', NULL, NULL, 300)");
        file.exec("INSERT INTO chat_sessions (id, student_id, course_version_id, kp_key) VALUES (1, 8, 2, 'kp2')");
        file.exec("INSERT INTO llm_calls (call_hash, prompt_name, rendered_prompt, model, base_url, mode, teacher_id, "
                  "student_id) VALUES ('h', 'learn', 'p', 'm', 'u', 'live', 8, 3)");
        file.exec("INSERT INTO student_prompt_profiles (teacher_id, student_id) VALUES (3, 8)");
    }

    auto db = openAt(oldFile());
    std::vector<User> users = db->users().select({}, {db->users().col.id.asc()});
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].id, 5);
    EXPECT_EQ(users[0].username, QStringLiteral("five"));
    EXPECT_EQ(users[0].pinHash, QStringLiteral("pin5"));
    EXPECT_EQ(users[0].role, QStringLiteral("admin"));
    EXPECT_EQ(users[0].teacherId, 30);
    EXPECT_EQ(users[0].remoteUserId, 42);
    EXPECT_EQ(users[1].id, 9);
    EXPECT_EQ(users[1].teacherId, 5);
    EXPECT_EQ(users[2].id, 10);
    EXPECT_EQ(users[2].teacherId, 5);

    for (const CourseVersion &course : db->courseVersions().select()) {
        EXPECT_EQ(course.teacherId, 5);
    }
    std::vector<StudentCourseAssignment> assignments =
        db->studentCourseAssignments().select({}, {db->studentCourseAssignments().col.courseVersionId.asc()});
    ASSERT_EQ(assignments.size(), 2u);
    EXPECT_EQ(assignments[0].studentId, 5);
    EXPECT_EQ(assignments[0].assignedAt.toSecsSinceEpoch(), 50);
    EXPECT_EQ(assignments[1].studentId, 5);
    EXPECT_EQ(assignments[1].courseVersionId, 2);

    std::vector<ProgressEntry> progress = db->progressEntries().select({}, {db->progressEntries().col.id.asc()});
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].id, 2);
    EXPECT_EQ(progress[0].studentId, 5);
    EXPECT_TRUE(progress[0].lit);
    EXPECT_EQ(progress[0].litPercent, 70);
    EXPECT_EQ(progress[0].questionLevel, std::nullopt);
    EXPECT_EQ(progress[0].summaryText, QStringLiteral("three"));
    EXPECT_EQ(progress[0].summaryRawResponse, QStringLiteral("raw3"));
    EXPECT_EQ(progress[0].summaryValid, true);
    EXPECT_EQ(progress[0].updatedAt.toSecsSinceEpoch(), 200);
    EXPECT_EQ(progress[0].easyPassedCount, 0);
    EXPECT_EQ(progress[1].id, 3);
    EXPECT_EQ(progress[1].studentId, 5);
    EXPECT_EQ(progress[1].questionLevel, QStringLiteral("medium"));

    EXPECT_EQ(db->chatSessions().select().front().studentId, 5);
    const LlmCall call = db->llmCalls().select().front();
    EXPECT_EQ(call.teacherId, 5);
    EXPECT_EQ(call.studentId, 5);
    const StudentPromptProfile profile = db->studentPromptProfiles().select().front();
    EXPECT_EQ(profile.teacherId, 5);
    EXPECT_EQ(profile.studentId, 5);

    EXPECT_TRUE(test::schemaObjects(*db, QStringLiteral("index")).contains(QStringLiteral("uq_users_remote_user_id")));
    EXPECT_THROW(db->users().insert({.username = QStringLiteral("dup"),
                                     .pinHash = QStringLiteral("x"),
                                     .role = QStringLiteral("student"),
                                     .remoteUserId = 43}),
                 DatabaseError);
}

TEST(UpgradeSteps, AFailingStepLeavesTheFileAsItWasAndALaterOpeningUpgradesIt)
{
    struct Case {
        int version;
        const char *failAt; // the statement that fails, by a part of its text
    };
    const Case cases[] = {
        {12, "ADD COLUMN \"tts_model\""},  // after steps 13 to 16 added their columns
        {29, "DROP TABLE llm_calls"},     // after llm_calls_new was filled
        {24, "PRAGMA user_version = 31"}, // after every step, users merged included
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt);
        QFile::remove(oldFile());
        test::makeOldSchemaFile(oldFile(), c.version);
        runOn(oldFile(), "INSERT INTO llm_calls (call_hash, prompt_name, rendered_prompt, model, base_url, mode) "
                         "VALUES ('h', 'learn', 'p', 'm', 'u', 'live')");
        runOn(oldFile(), "INSERT INTO users (username, pin_hash, role) VALUES ('ann', 'h', 'student')");
        const QByteArray before = readAll(oldFile());

        auto failing = openAt(oldFile());
        bool thrown = false;
        failing->setStatementObserver([&](const QString &sql) {
            if (!thrown && sql.contains(QLatin1String(c.failAt))) {
                thrown = true;
                throw DatabaseError(QStringLiteral("disk I/O error"));
            }
        });
        EXPECT_THROW(failing->users().select(), DatabaseError);
        EXPECT_TRUE(thrown);
        failing.reset();
        EXPECT_TRUE(readAll(oldFile()) == before) << "the file changed";
        EXPECT_EQ(test::userVersionOf(oldFile()), c.version);

        auto later = openAt(oldFile());
        EXPECT_EQ(later->users().select().size(), 1u);
        EXPECT_EQ(later->llmCalls().select().size(), 1u);
        later.reset();
        EXPECT_EQ(test::userVersionOf(oldFile()), 31);
    }
}
