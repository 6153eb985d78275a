/*
 * Pins down the schema the table declarations produce and how the engine treats it. Some tests
 * compare the generated SQL text word for word; others insert rows and look at the stored values,
 * the typed records or the errors that come back. Declared defaults are thus checked three times:
 * in the CREATE text, in the raw stored row and in the record. The last tests cover the upsert's
 * returned id and the refusal of raw SQL with more than one statement.
 */
#include "db/app_database.h"

#include "db_test_util.h"
#include "support/test_env.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <map>

using namespace corvida;

namespace {

// Opens a database for each test. The checks that count rows or expect exactly one row in a table
// rely on starting from empty tables.
class TableSchemaTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    // The stored row as the engine holds it, by column name.
    std::map<QString, SqlValue> storedRow(const QString &table)
    {
        // The table name is joined into the text because SQL parameters can stand for values only,
        // not for identifiers.
        const auto rows = db->select({QStringLiteral("SELECT * FROM ") + table, {}, {}});
        // Has to be EXPECT: the ASSERT macros return without a value and so do not compile in a
        // function that returns one. The check below therefore guards the access to the first row.
        EXPECT_EQ(rows.size(), 1u) << table.toStdString();
        std::map<QString, SqlValue> values;
        if (!rows.empty()) {
            for (int i = 0; i < rows.front().size(); ++i) {
                values[rows.front().columnName(i)] = rows.front().at(i);
            }
        }
        return values;
    }

    std::unique_ptr<AppDatabase> db;
};

// The default expression for time columns. In SQLite strftime returns text, so the cast is what
// makes the stored value an integer of whole seconds; the outer parentheses are required around an
// expression used as a default.
const QString kNow = QStringLiteral("(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))");

} // namespace

TEST_F(TableSchemaTest, CreateStatementsAreWrittenFromTheDeclarations)
{
    // Each entry pairs generated text with the wanted text, so column order, quoting and spacing
    // all count. Between them the tables show a text default, real defaults, boolean columns with
    // their CHECK, several UNIQUE lists and a composite primary key without an id column. A
    // nullable boolean such as summary_valid carries the same CHECK, which NULL passes. The unique
    // remote_user_id of users does not appear in this text; the constraint test further down
    // covers it through the engine.
    const std::pair<QString, QString> expected[] = {
        {db->users().createStatement(),
         QStringLiteral("CREATE TABLE IF NOT EXISTS \"users\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                        "\"username\" TEXT NOT NULL, \"pin_hash\" TEXT NOT NULL, \"role\" TEXT NOT NULL, "
                        "\"teacher_id\" INTEGER NULL, \"remote_user_id\" INTEGER NULL, \"created_at\" INTEGER NOT "
                        "NULL DEFAULT ") +
             kNow + QStringLiteral(", UNIQUE (\"username\"));")},
        {db->progressEntries().createStatement(),
         QStringLiteral("CREATE TABLE IF NOT EXISTS \"progress_entries\" (\"id\" INTEGER NOT NULL PRIMARY KEY "
                        "AUTOINCREMENT, \"student_id\" INTEGER NOT NULL, \"course_version_id\" INTEGER NOT NULL, "
                        "\"kp_key\" TEXT NOT NULL, \"lit\" INTEGER NOT NULL DEFAULT 0 CHECK (\"lit\" IN (0, 1)), "
                        "\"lit_percent\" INTEGER NOT NULL DEFAULT 0, \"question_level\" TEXT NULL, "
                        "\"easy_passed_count\" INTEGER NOT NULL DEFAULT 0, \"medium_passed_count\" INTEGER NOT NULL "
                        "DEFAULT 0, \"hard_passed_count\" INTEGER NOT NULL DEFAULT 0, \"summary_text\" TEXT NULL, "
                        "\"summary_raw_response\" TEXT NULL, \"summary_valid\" INTEGER NULL CHECK (\"summary_valid\" "
                        "IN (0, 1)), \"updated_at\" INTEGER NOT NULL DEFAULT ") +
             kNow + QStringLiteral(", UNIQUE (\"student_id\", \"course_version_id\", \"kp_key\"));")},
        {db->studentPassConfigs().createStatement(),
         QStringLiteral("CREATE TABLE IF NOT EXISTS \"student_pass_configs\" (\"id\" INTEGER NOT NULL PRIMARY KEY "
                        "AUTOINCREMENT, \"course_version_id\" INTEGER NOT NULL, \"student_id\" INTEGER NOT NULL, "
                        "\"easy_weight\" REAL NOT NULL DEFAULT 0.25, \"medium_weight\" REAL NOT NULL DEFAULT 0.5, "
                        "\"hard_weight\" REAL NOT NULL DEFAULT 1.0, \"pass_threshold\" REAL NOT NULL DEFAULT 1.0, "
                        "\"created_at\" INTEGER NOT NULL DEFAULT ") +
             kNow +
             QStringLiteral(", \"updated_at\" INTEGER NULL, UNIQUE (\"course_version_id\", \"student_id\"));")},
        {db->apiConfigs().createStatement(),
         QStringLiteral("CREATE TABLE IF NOT EXISTS \"api_configs\" (\"id\" INTEGER NOT NULL PRIMARY KEY "
                        "AUTOINCREMENT, \"base_url\" TEXT NOT NULL, \"model\" TEXT NOT NULL, \"reasoning_effort\" "
                        "TEXT NOT NULL DEFAULT 'medium', \"tts_model\" TEXT NULL, \"stt_model\" TEXT NULL, "
                        "\"api_key_hash\" TEXT NOT NULL, \"created_at\" INTEGER NOT NULL DEFAULT ") +
             kNow +
             QStringLiteral(", UNIQUE (\"base_url\", \"model\", \"reasoning_effort\", \"tts_model\", \"stt_model\", "
                            "\"api_key_hash\"));")},
        {db->syncMetadataEntries().createStatement(),
         QStringLiteral("CREATE TABLE IF NOT EXISTS \"sync_metadata_entries\" (\"remote_user_id\" INTEGER NOT NULL, "
                        "\"kind\" TEXT NOT NULL, \"domain\" TEXT NOT NULL, \"scope_key\" TEXT NOT NULL, \"value\" "
                        "TEXT NOT NULL, \"updated_at\" INTEGER NOT NULL DEFAULT ") +
             kNow + QStringLiteral(", PRIMARY KEY (\"remote_user_id\", \"kind\", \"domain\", \"scope_key\"));")},
    };
    for (const auto &[actual, wanted] : expected) {
        EXPECT_EQ(actual, wanted);
    }
    // The column is looked up by its SQL name, and its definition repeats the default and the
    // CHECK. SQLite accepts a new NOT NULL column only with a default that is not NULL, since
    // existing rows need a value.
    EXPECT_EQ(db->courseVersions().addColumnStatement(u"tree_gen_valid"),
              QStringLiteral("ALTER TABLE \"course_versions\" ADD COLUMN \"tree_gen_valid\" INTEGER NOT NULL DEFAULT 0 "
                             "CHECK (\"tree_gen_valid\" IN (0, 1));"));
}

// Keeps the two names of each column in step across all tables, so a renamed or mistyped field
// shows up here. For example, tts_initial_delay_ms must belong to ttsInitialDelayMs.
TEST_F(TableSchemaTest, FieldNamesAreTheCamelCaseOfTheColumnNames)
{
    for (SqlTableBase *table : db->allTables()) {
        for (const sql::ColumnInfo &column : table->info().columns()) {
            QString camel;
            bool upper = false;
            for (const QChar c : QString::fromLatin1(column.sqlName)) {
                // An underscore is dropped and only remembered, so that the next character is
                // raised.
                if (c == QLatin1Char('_')) {
                    upper = true;
                } else {
                    camel += upper ? c.toUpper() : c;
                    // Reset after each character, so only the first one after an underscore
                    // becomes a capital.
                    upper = false;
                }
            }
            EXPECT_EQ(QString::fromLatin1(column.fieldName), camel) << table->sqlName().toStdString();
        }
    }
}

TEST_F(TableSchemaTest, CreatingTablesAgainChangesNothing)
{
    // A row to lose: creating the tables again by dropping them first would leave the count below
    // at 0.
    db->users().insert(test::userNamed(QStringLiteral("ann")));
    for (SqlTableBase *table : db->allTables()) {
        // The tables already exist when this runs, so each create must accept that without an
        // error.
        table->create();
    }
    EXPECT_EQ(db->users().select().size(), 1u);
}

// Inserts a row into each listed table with only the columns that have to be given, then checks
// what the engine put into the others. A new column with a default belongs in the expected map of
// its table, and a new table needs a case of its own.
TEST_F(TableSchemaTest, MinimalInsertsTakeTheColumnDefaults)
{
    // NOW stands for the insert time in whole seconds.
    const SqlValue NOW(QStringLiteral("<now>"));
    // A default-constructed value stands for SQL NULL.
    const SqlValue NUL;
    // Ties a table to an insert and to the values expected in the columns the insert leaves out.
    // The insert is kept as a function so that the loop can read the clock right before and right
    // after it.
    struct Case {
        QString table;
        std::function<void()> insert;
        std::map<QString, SqlValue> expected;
    };
    // Each table appears once, because storedRow expects to find exactly one row. The rows name a
    // student 2 who is not in users; the inserts go through without one.
    const std::vector<Case> cases = {
        {QStringLiteral("users"), [&] { db->users().insert(test::userNamed(QStringLiteral("ann"))); },
         {{"teacher_id", NUL}, {"remote_user_id", NUL}, {"created_at", NOW}}},
        {QStringLiteral("course_versions"),
         [&] {
             // The generated tree starts out as "pending" and not valid, with no response and no
             // parse error.
             db->courseVersions().insert(
                 {.teacherId = 1, .subject = QStringLiteral("Math"), .granularity = 2, .textbookText = QString()});
         },
         {{"source_path", NUL},
          {"tree_gen_status", QStringLiteral("pending")},
          {"tree_gen_raw_response", NUL},
          {"tree_gen_valid", 0},
          {"tree_gen_parse_error", NUL},
          {"created_at", NOW},
          {"updated_at", NUL}}},
        {QStringLiteral("course_remote_links"),
         [&] { db->courseRemoteLinks().insert({.courseVersionId = 1, .remoteCourseId = 9}); },
         {{"created_at", NOW}}},
        {QStringLiteral("student_course_assignments"),
         [&] { db->studentCourseAssignments().insert({.studentId = 2, .courseVersionId = 1}); },
         {{"assigned_at", NOW}}},
        {QStringLiteral("chat_sessions"),
         [&] { db->chatSessions().insert({.studentId = 2, .courseVersionId = 1, .kpKey = QStringLiteral("1.1")}); },
         {{"title", NUL},
          {"started_at", NOW},
          {"ended_at", NUL},
          {"status", QStringLiteral("active")},
          {"summary_text", NUL},
          {"summary_lit", NUL},
          {"summary_lit_percent", NUL},
          {"summary_raw_response", NUL},
          {"summary_valid", NUL},
          {"summarize_call_id", NUL},
          {"control_state_json", NUL},
          {"control_state_updated_at", NUL},
          {"evidence_state_json", NUL},
          {"evidence_state_updated_at", NUL},
          {"sync_id", NUL},
          {"sync_updated_at", NUL},
          {"sync_uploaded_at", NUL}}},
        {QStringLiteral("chat_messages"),
         [&] {
             // Raw content, parsed JSON and action stay NULL for a plain user message.
             db->chatMessages().insert({.sessionId = 1, .role = QStringLiteral("user"), .content = QStringLiteral("hi")});
         },
         {{"raw_content", NUL}, {"parsed_json", NUL}, {"action", NUL}, {"created_at", NOW}}},
        {QStringLiteral("progress_entries"),
         [&] { db->progressEntries().insert({.studentId = 2, .courseVersionId = 1, .kpKey = QStringLiteral("1.1")}); },
         {{"lit", 0},
          {"lit_percent", 0},
          {"question_level", NUL},
          {"easy_passed_count", 0},
          {"medium_passed_count", 0},
          {"hard_passed_count", 0},
          {"summary_text", NUL},
          {"summary_raw_response", NUL},
          {"summary_valid", NUL},
          {"updated_at", NOW}}},
        {QStringLiteral("student_pass_configs"),
         [&] { db->studentPassConfigs().insert({.courseVersionId = 1, .studentId = 2}); },
         {{"easy_weight", 0.25},
          {"medium_weight", 0.5},
          {"hard_weight", 1.0},
          {"pass_threshold", 1.0},
          {"created_at", NOW},
          {"updated_at", NUL}}},
        {QStringLiteral("prompt_templates"),
         [&] {
             // With neither course nor student given, the template gets NULL for both. It also
             // starts inactive, so an insert alone does not switch it on.
             db->promptTemplates().insert(
                 {.teacherId = 1, .promptName = QStringLiteral("learn"), .content = QStringLiteral("{{x}}")});
         },
         {{"course_key", NUL}, {"student_id", NUL}, {"is_active", 0}, {"created_at", NOW}}},
        {QStringLiteral("student_prompt_profiles"), [&] { db->studentPromptProfiles().insert({.teacherId = 1}); },
         {{"course_key", NUL},
          {"student_id", NUL},
          {"grade_level", NUL},
          {"reading_level", NUL},
          {"preferred_language", NUL},
          {"interests", NUL},
          {"preferred_tone", NUL},
          {"preferred_pace", NUL},
          {"preferred_format", NUL},
          {"support_notes", NUL},
          {"created_at", NOW},
          {"updated_at", NUL}}},
        {QStringLiteral("app_settings"),
         [&] {
             // The defaults of the flags differ: enter_to_send starts at 1, the other two at 0.
             // The delay and lead times are integers in the row, not text.
             db->appSettings().insert({.baseUrl = QStringLiteral("https://x"),
                                       .model = QStringLiteral("m"),
                                       .timeoutSeconds = 60,
                                       .maxTokens = 8000,
                                       .llmMode = QStringLiteral("LIVE_RECORD")});
         },
         {{"provider_id", NUL},
          {"reasoning_effort", QStringLiteral("medium")},
          {"tts_model", NUL},
          {"stt_model", NUL},
          {"tts_initial_delay_ms", 60000},
          {"tts_text_lead_ms", 1000},
          {"tts_audio_path", NUL},
          {"stt_auto_send", 0},
          {"enter_to_send", 1},
          {"study_mode_enabled", 0},
          {"log_directory", NUL},
          {"llm_log_path", NUL},
          {"tts_log_path", NUL},
          {"locale", NUL},
          {"updated_at", NOW}}},
        {QStringLiteral("api_configs"),
         [&] {
             // The effort default "medium" is the same as in app_settings. It is also part of this
             // table's UNIQUE list, so a row that leaves it out still has a value there to
             // compare.
             db->apiConfigs().insert(
                 {.baseUrl = QStringLiteral("https://x"), .model = QStringLiteral("m"), .apiKeyHash = QStringLiteral("h")});
         },
         {{"reasoning_effort", QStringLiteral("medium")}, {"tts_model", NUL}, {"stt_model", NUL}, {"created_at", NOW}}},
        {QStringLiteral("llm_calls"),
         [&] {
             // The response, the latency and all references to teacher, student, course and
             // session may be missing, so a call can be logged without any of them.
             db->llmCalls().insert({.callHash = QStringLiteral("c"),
                                    .promptName = QStringLiteral("learn"),
                                    .renderedPrompt = QStringLiteral("p"),
                                    .model = QStringLiteral("m"),
                                    .baseUrl = QStringLiteral("b"),
                                    .mode = QStringLiteral("LIVE_RECORD")});
         },
         {{"response_text", NUL},
          {"response_json", NUL},
          {"parse_valid", NUL},
          {"parse_error", NUL},
          {"latency_ms", NUL},
          {"teacher_id", NUL},
          {"student_id", NUL},
          {"course_version_id", NUL},
          {"session_id", NUL},
          {"kp_key", NUL},
          {"action", NUL},
          {"created_at", NOW}}},
        {QStringLiteral("sync_metadata_entries"),
         [&] {
             // The four key columns and the value have no default and must be given; only the time
             // is filled in.
             db->syncMetadataEntries().insert({.remoteUserId = 5,
                                               .kind = QStringLiteral("k"),
                                               .domain = QStringLiteral("d"),
                                               .scopeKey = QStringLiteral("s"),
                                               .value = QStringLiteral("v")});
         },
         {{"updated_at", NOW}}},
    };
    for (const Case &c : cases) {
        // The engine takes the time itself and a second may pass during the insert, so the stored
        // stamp is checked against a range. If the clock reads 100 before and 101 after, both
        // values are accepted.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        c.insert();
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const auto stored = storedRow(c.table);
        for (const auto &[column, value] : c.expected) {
            // Stops at a column name the table does not have, which would otherwise make at()
            // throw without saying which column was meant.
            ASSERT_TRUE(stored.count(column)) << c.table.toStdString() << "." << column.toStdString();
            const SqlValue &actual = stored.at(column);
            // The marker is a text that none of the expected defaults uses, so it cannot be
            // mistaken for a real value.
            if (value == NOW) {
                // The kind is checked first, because a time stored as text would make the range
                // checks below meaningless.
                ASSERT_EQ(actual.kind(), SqlValue::Kind::Integer) << column.toStdString();
                EXPECT_GE(actual.integer(), before);
                EXPECT_LE(actual.integer(), after);
            } else {
                EXPECT_EQ(actual, value) << c.table.toStdString() << "." << column.toStdString() << " is "
                                         << actual.debugText().toStdString();
            }
        }
    }
}

// Reads the same defaults through the typed records: integers become booleans, NULL becomes an
// empty optional and seconds become a QDateTime.
TEST_F(TableSchemaTest, RecordsReadDefaultsBackTyped)
{
    auto &configs = db->studentPassConfigs();
    const qint64 id = configs.insert({.courseVersionId = 3, .studentId = 4});
    const auto config = configs.selectFirst(configs.col.id == id);
    // The lookup returns an optional, so the test stops here before reading from an empty one.
    ASSERT_TRUE(config);
    EXPECT_EQ(config->easyWeight, 0.25);
    EXPECT_EQ(config->passThreshold, 1.0);
    EXPECT_FALSE(config->updatedAt.has_value());
    // Times come back in local time. Code that formats or compares the parts of a date must not
    // take them for UTC.
    EXPECT_EQ(config->createdAt.timeSpec(), Qt::LocalTime);

    auto &settings = db->appSettings();
    settings.insert({.baseUrl = QStringLiteral("u"),
                     .model = QStringLiteral("m"),
                     .timeoutSeconds = 60,
                     .maxTokens = 8000,
                     .llmMode = QStringLiteral("LIVE")});
    // The table holds only the row just inserted, so front() is that row.
    const AppSetting row = settings.select().front();
    EXPECT_TRUE(row.enterToSend);
    EXPECT_FALSE(row.sttAutoSend);
    EXPECT_EQ(row.ttsInitialDelayMs, 60000);
    EXPECT_EQ(row.reasoningEffort, QStringLiteral("medium"));
    EXPECT_FALSE(row.locale.has_value());
}

// Provokes each kind of conflict through real inserts and updates: refused, ignored, replaced and
// rejected by a CHECK.
TEST_F(TableSchemaTest, KeysAndConstraintsAreEnforcedByTheEngine)
{
    auto &users = db->users();
    // Two users without a server id are allowed together, since SQLite treats NULLs as different
    // from each other in a UNIQUE constraint.
    users.insert({.username = QStringLiteral("a"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("s"),
                  .remoteUserId = std::nullopt});
    users.insert({.username = QStringLiteral("b"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("s"),
                  .remoteUserId = std::nullopt});
    // The first user with server id 7 is accepted and sets up the conflict that follows.
    users.insert({.username = QStringLiteral("c"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("s"),
                  .remoteUserId = 7});
    // Written as try and catch instead of EXPECT_THROW because the error itself is examined as
    // well.
    try {
        users.insert({.username = QStringLiteral("d"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("s"),
                      .remoteUserId = 7});
        // Reached only if the second insert with id 7 goes through.
        FAIL() << "two users share a server id";
    } catch (const DatabaseError &error) {
        EXPECT_TRUE(error.isConstraintViolation());
        // The engine's text tells a uniqueness conflict from other constraint failures, such as a
        // NULL in a NOT NULL column.
        EXPECT_TRUE(error.message().contains(QStringLiteral("UNIQUE"))) << error.message().toStdString();
    }

    // Insert-or-ignore keeps the first assignment; insert-or-replace gives a node a new id.
    auto &assignments = db->studentCourseAssignments();
    EXPECT_GT(assignments.insert({.studentId = 1, .courseVersionId = 2}, InsertMode::InsertOrIgnore), 0);
    // An ignored insert returns 0 instead of the id of the existing row. A caller who needs that
    // id has to look it up.
    EXPECT_EQ(assignments.insert({.studentId = 1, .courseVersionId = 2}, InsertMode::InsertOrIgnore), 0);
    EXPECT_EQ(assignments.select().size(), 1u);

    auto &nodes = db->courseNodes();
    // The same values are inserted twice, so the second insert meets the first row's unique key.
    const CourseNodesCompanion node{.courseVersionId = 1,
                                    .kpKey = QStringLiteral("1"),
                                    .title = QStringLiteral("t"),
                                    .description = QStringLiteral("d"),
                                    .orderIndex = 0};
    const qint64 first = nodes.insert(node, InsertMode::InsertOrReplace);
    const qint64 second = nodes.insert(node, InsertMode::InsertOrReplace);
    // Replacing deletes the old row and inserts a new one. Anything that still holds the first id
    // no longer finds a node with it.
    EXPECT_NE(first, second);
    EXPECT_EQ(nodes.select().size(), 1u);

    // Linking a server course already linked elsewhere removes the other link.
    auto &links = db->courseRemoteLinks();
    links.insert({.courseVersionId = 1, .remoteCourseId = 10}, InsertMode::InsertOrReplace);
    // The course differs but the server course 10 is the same, which conflicts with the first
    // link. The later link wins, and course 1 is left without one.
    links.insert({.courseVersionId = 2, .remoteCourseId = 10}, InsertMode::InsertOrReplace);
    const auto allLinks = links.select();
    ASSERT_EQ(allLinks.size(), 1u);
    EXPECT_EQ(allLinks.front().courseVersionId, 2);

    // A boolean column refuses anything but 0 and 1.
    db->progressEntries().insert({.studentId = 1, .courseVersionId = 1, .kpKey = QStringLiteral("k")});
    // The row inserted just before is needed: an UPDATE that matches no rows would break no CHECK
    // and so would not throw.
    EXPECT_THROW(db->execute(QStringLiteral("UPDATE progress_entries SET lit = 2")), DatabaseError);
}

TEST_F(TableSchemaTest, SyncMetadataUpsertKeepsOneRowWithTheNewValueAndReturnsItsId)
{
    auto &entries = db->syncMetadataEntries();
    QStringList statements;
    // Collects the text of the statements as they run, which lets the test compare the SQL of the
    // upsert further down.
    db->setStatementObserver([&](const QString &sql) { statements << sql; });
    // Builds entries that share one key and differ only in the value. The update time is given
    // explicitly, so it appears in the column list and in the update part of the statement.
    const auto entry = [](const QString &value) {
        return SyncMetadataEntriesCompanion{.remoteUserId = 5,
                                            .kind = QStringLiteral("local_state1"),
                                            .domain = QStringLiteral("enrollment_sync_student"),
                                            .scopeKey = QStringLiteral("course:1"),
                                            .value = value,
                                            .updatedAt = QDateTime::fromSecsSinceEpoch(1000)};
    };
    const qint64 firstId = entries.upsert(entry(QStringLiteral("first")));
    // Another row inserted in between moves last_insert_rowid() on.
    SyncMetadataEntriesCompanion other = entry(QStringLiteral("other"));
    // One different key part is enough to make this a separate row.
    other.scopeKey = QStringLiteral("course:2");
    const qint64 otherId = entries.upsert(other);
    EXPECT_NE(otherId, firstId);
    // The second value updates the existing row, and the id returned must be that row's. An update
    // does not change last_insert_rowid(), so relying on it would return the id of the row
    // inserted in between.
    EXPECT_EQ(entries.upsert(entry(QStringLiteral("second"))), firstId);
    // Taken before the select below, which would put its own statement at the end of the list.
    const QString upsertText = statements.last();
    const auto rows = entries.select(entries.col.scopeKey == QStringLiteral("course:1"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().value, QStringLiteral("second"));
    // The six values are listed twice, once for the insert and once for the update, which makes
    // twelve parameters to bind. RETURNING rowid delivers the id on both paths, and it works here
    // because the table, though it has no id column, keeps SQLite's implicit rowid.
    EXPECT_EQ(upsertText,
              QStringLiteral("INSERT INTO \"sync_metadata_entries\" (\"remote_user_id\", \"kind\", \"domain\", "
                             "\"scope_key\", \"value\", \"updated_at\") VALUES (?, ?, ?, ?, ?, ?) "
                             "ON CONFLICT(\"remote_user_id\", \"kind\", \"domain\", \"scope_key\") DO UPDATE SET "
                             "\"remote_user_id\" = ?, \"kind\" = ?, \"domain\" = ?, \"scope_key\" = ?, \"value\" = ?, "
                             "\"updated_at\" = ? RETURNING rowid"));
    // A plain insert of the same key violates the primary key.
    EXPECT_THROW(entries.insert(entry(QStringLiteral("third"))), DatabaseError);
}

// Text holding two statements has to fail as a whole, before the first one takes effect.
TEST_F(TableSchemaTest, RawTextWithASecondStatementIsRefusedNotHalfRun)
{
    db->progressEntries().insert({.studentId = 1, .courseVersionId = 1, .kpKey = QStringLiteral("k")});
    // Either half would leave a trace: the update would change lit_percent to 5, and the delete
    // would empty the table.
    EXPECT_THROW(db->execute(QStringLiteral("UPDATE progress_entries SET lit_percent = 5; DELETE FROM progress_entries")),
                 DatabaseError);
    ASSERT_EQ(db->progressEntries().select().size(), 1u);
    // Still the default 0, so the first statement was not carried out before the second was
    // noticed.
    EXPECT_EQ(db->progressEntries().select().front().litPercent, 0);
    // A closing semicolon and trailing spaces do not count as a second statement. The result is
    // the number of rows changed.
    EXPECT_EQ(db->execute(QStringLiteral("UPDATE progress_entries SET lit_percent = 5;  ")), 1);
}
