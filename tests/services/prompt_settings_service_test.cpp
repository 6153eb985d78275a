// The rules of the prompt settings without a window: the line diff, the
// number format and check of pass rules, snippets and variable rows, the
// scope list, and the writes with the prompt cache they must drop.

#include "services/tutoring/prompt_settings_service.h"

#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "services/tutoring/database_prompt_template_lookup.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvida {
namespace {

namespace ps = promptsettings;

// Shared lines get two blanks, lines only in the current text "- ", and lines only in the
// historical text "+ ".
TEST(PromptSettingsRules, UnifiedLineDiff)
{
    struct Case {
        const char *name;
        QString current;
        QString historical;
        QStringList lines; // after the two header lines
    };
    // Texts are split at the newline alone. So an empty text still counts as one empty line, a
    // final newline adds an empty last line, and "a" followed by a carriage return differs from a
    // plain "a".
    const std::vector<Case> cases = {
        {"identical texts keep every line", QStringLiteral("a\nb\nc"), QStringLiteral("a\nb\nc"),
         {QStringLiteral("  a"), QStringLiteral("  b"), QStringLiteral("  c")}},
        {"a middle replacement lists the current line first", QStringLiteral("a\nb\nc"), QStringLiteral("a\nX\nc"),
         {QStringLiteral("  a"), QStringLiteral("- b"), QStringLiteral("+ X"), QStringLiteral("  c")}},
        {"an empty history is one empty line", QStringLiteral("a\nb\nc"), QString(),
         {QStringLiteral("- a"), QStringLiteral("- b"), QStringLiteral("- c"), QStringLiteral("+ ")}},
        {"a carriage return stays in its line", QStringLiteral("a\r\nb"), QStringLiteral("a\nb"),
         {QStringLiteral("- a\r"), QStringLiteral("+ a"), QStringLiteral("  b")}},
        {"added lines at the end", QStringLiteral("a"), QStringLiteral("a\nb\n"),
         {QStringLiteral("  a"), QStringLiteral("+ b"), QStringLiteral("+ ")}},
    };
    for (const Case &c : cases) {
        // The two header lines are expected even when the texts are identical, and no newline
        // follows the last line.
        const QString expected = (QStringList{QStringLiteral("--- current"), QStringLiteral("+++ historical")} + c.lines)
                                     .join(u'\n');
        EXPECT_EQ(ps::unifiedLineDiff(c.current, c.historical), expected) << c.name;
    }
}

TEST(PromptSettingsRules, FormatDoubleDropsZeroDecimals)
{
    // The value is rounded before zeros are dropped, so 2.999 becomes "3". Only zeros after the
    // decimal point may go: 10.0 must stay "10", and 0.0 must not become empty.
    const std::vector<std::pair<double, QString>> cases = {
        {0.25, QStringLiteral("0.25")}, {0.5, QStringLiteral("0.5")},   {1.0, QStringLiteral("1")},
        {10.0, QStringLiteral("10")},   {2.999, QStringLiteral("3")},   {0.0, QStringLiteral("0")},
        {100.1, QStringLiteral("100.1")},
    };
    for (const auto &[value, text] : cases) {
        EXPECT_EQ(ps::formatDouble(value), text) << value;
    }
}

TEST(PromptSettingsRules, PassRuleCheck)
{
    struct Case {
        const char *name;
        PassRuleTexts texts;
        // Empty means that the input must be refused as a whole.
        std::optional<PassWeights> weights;
    };
    // Takes the three weights and then the threshold, in the order PassWeights lists them.
    const auto texts = [](const char *e, const char *m, const char *h, const char *t) {
        return PassRuleTexts{QString::fromUtf8(e), QString::fromUtf8(m), QString::fromUtf8(h), QString::fromUtf8(t)};
    };
    // Weights may be zero but the threshold must be above it, and neither has an upper limit. The
    // words nan and inf need their own cases because number parsers often accept them, and 1e400
    // is beyond the range of a double.
    const std::vector<Case> cases = {
        {"zero weights", texts("0", "0", "0", "1"), PassWeights{0, 0, 0, 1}},
        {"blanks around a number", texts(" 0.75 ", "0.5", "1", "1"), PassWeights{0.75, 0.5, 1, 1}},
        {"no upper limit", texts("1e6", "2", "3", "1e9"), PassWeights{1e6, 2, 3, 1e9}},
        {"threshold 0", texts("0.25", "0.5", "1", "0"), std::nullopt},
        {"negative threshold", texts("0.25", "0.5", "1", "-1"), std::nullopt},
        {"negative weight", texts("0.25", "-0.5", "1", "1"), std::nullopt},
        {"letters", texts("abc", "0.5", "1", "1"), std::nullopt},
        {"empty", texts("0.25", "", "1", "1"), std::nullopt},
        {"nan weight", texts("nan", "0.5", "1", "1"), std::nullopt},
        {"nan threshold", texts("0.25", "0.5", "1", "NaN"), std::nullopt},
        {"inf weight", texts("0.25", "0.5", "inf", "1"), std::nullopt},
        {"inf threshold", texts("0.25", "0.5", "1", "inf"), std::nullopt},
        {"overflow", texts("1e400", "0.5", "1", "1"), std::nullopt},
    };
    for (const Case &c : cases) {
        // One bad text is enough to lose all four numbers; no partial result is returned.
        EXPECT_EQ(ps::parsePassWeights(c.texts), c.weights) << c.name;
    }
}

TEST(PromptSettingsRules, SnippetTimeStateAndVariableRows)
{
    // Exactly at the limit. With blanks and a newline around it the text still comes back whole,
    // so trimming happens before the length is measured. One character more cuts it to 120 and
    // adds the dots.
    const QString exact(120, u'x');
    EXPECT_EQ(ps::snippet(QStringLiteral("  ") + exact + QStringLiteral("\n")), exact);
    EXPECT_EQ(ps::snippet(exact + QStringLiteral("y")), exact + QStringLiteral("..."));

    // The 59 seconds are cut off, not rounded up to 07:06.
    EXPECT_EQ(ps::formatTime(QDateTime(QDate(2026, 3, 4), QTime(7, 5, 59), Qt::UTC)), QStringLiteral("2026-03-04 07:05"));

    // A true first argument gives Custom whatever the second one is; the second only chooses
    // between Default and Inherited.
    EXPECT_EQ(ps::overrideState(true, true), PromptOverrideState::Custom);
    EXPECT_EQ(ps::overrideState(true, false), PromptOverrideState::Custom);
    EXPECT_EQ(ps::overrideState(false, true), PromptOverrideState::Default);
    EXPECT_EQ(ps::overrideState(false, false), PromptOverrideState::Inherited);

    // The names go in unsorted and must come out in alphabetical order, with an unknown name kept.
    const std::vector<PromptVariableRow> rows =
        ps::variableRows({QStringLiteral("student_input"), QStringLiteral("no_such_name"), QStringLiteral("kp_title")});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, QStringLiteral("kp_title"));
    EXPECT_EQ(rows[1].name, QStringLiteral("no_such_name"));
    // The fallback text for a name without a description of its own. The checks on row 2 make sure
    // that a known name does not receive it too.
    EXPECT_EQ(rows[1].description, QStringLiteral("Value provided by the session context."));
    EXPECT_EQ(rows[2].name, QStringLiteral("student_input"));
    EXPECT_FALSE(rows[2].description.isEmpty());
    EXPECT_NE(rows[2].description, rows[1].description);

    // Fields holding only blanks or newlines count as empty, which is also why saving such a
    // profile deletes it.
    EXPECT_FALSE(ps::hasAnyValue({.gradeLevel = QStringLiteral("  "), .supportNotes = QStringLiteral("\n")}));
    EXPECT_TRUE(ps::hasAnyValue({.supportNotes = QStringLiteral(" x ")}));
}

// The members build on each other from top to bottom: the lookup and the service need db, the
// service needs prompts, and teacher is inserted through db. Members are initialised in the order
// of declaration, so that order must stay.
class PromptSettingsServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<AppDatabase> db{AppDatabase::open()};
    std::shared_ptr<PromptRepository> prompts =
        std::make_shared<PromptRepository>(std::make_shared<DatabasePromptTemplateLookup>(*db));
    // Shares its repository with the fixture, so a prompt read through the service can come from
    // the cache that its writes have to clear.
    PromptSettingsService service{db, prompts};
    qint64 teacher = db->createUser(
        {.username = QStringLiteral("tess"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});

    qint64 student(const QString &name)
    {
        return db->createUser({.username = name,
                               .pinHash = QStringLiteral("0"),
                               .role = QStringLiteral("student"),
                               .teacherId = teacher});
    }
    // The path is stored as given, blank or absent included, so that the scope list has to sort
    // out unusable ones.
    qint64 course(const QString &subject, const std::optional<QString> &path)
    {
        return db->createCourseVersion({.teacherId = teacher, .subject = subject, .sourcePath = path});
    }

    static QStringList labels(const std::vector<PromptScopeEntry> &scopes)
    {
        QStringList out;
        for (const PromptScopeEntry &scope : scopes) {
            // The teacher default is recognised by its flag, so its label text is not tested here.
            out << (scope.teacherDefault ? QStringLiteral("<default>") : scope.label);
        }
        return out;
    }
};

TEST_F(PromptSettingsServiceTest, ScopeListOrder)
{
    // With no students and no courses, the default entry is still there.
    EXPECT_EQ(labels(service.loadScopes(teacher)), QStringList{QStringLiteral("<default>")});

    const qint64 ann = student(QStringLiteral("ann"));
    const qint64 bob = student(QStringLiteral("bob"));
    // The blanks around this path must be gone from the scope's course key, which is checked
    // below.
    const qint64 algebra = course(QStringLiteral("Algebra"), QStringLiteral("  /courses/algebra "));
    // A course with a blank path, like the next one with none, has no course key and must not
    // appear in the list.
    course(QStringLiteral("Blank"), QStringLiteral("   "));
    course(QStringLiteral("None"), std::nullopt);
    const qint64 algebra2 = course(QStringLiteral("Algebra v2"), QStringLiteral("/courses/algebra"));
    // bob is assigned before ann on purpose. Under the course the entries must follow the
    // assignments, while the plain student entries list ann first.
    db->assignStudent({.studentId = bob, .courseVersionId = algebra});
    db->assignStudent({.studentId = ann, .courseVersionId = algebra});
    // An assignment whose student row is gone.
    db->studentCourseAssignments().insert({.studentId = 999, .courseVersionId = algebra2});

    const std::vector<PromptScopeEntry> scopes = service.loadScopes(teacher);
    // The default comes first, then the students, then each course followed by its assigned
    // students. The assignment without a user row is kept and labelled with its id, 999.
    EXPECT_EQ(labels(scopes), (QStringList{QStringLiteral("<default>"), QStringLiteral("Student - ann"),
                                           QStringLiteral("Student - bob"), QStringLiteral("Algebra"),
                                           QStringLiteral("Algebra - bob"), QStringLiteral("Algebra - ann"),
                                           QStringLiteral("Algebra v2"), QStringLiteral("Algebra v2 - 999")}));
    EXPECT_TRUE(scopes[0].teacherDefault);
    // A pass rule needs both a student and a course version, so the default, a student alone and a
    // course alone have none.
    EXPECT_FALSE(scopes[0].hasPassRule());
    EXPECT_EQ(scopes[1].scope(), (PromptScope{std::nullopt, ann}));
    EXPECT_FALSE(scopes[1].hasPassRule());
    EXPECT_EQ(scopes[3].scope(), (PromptScope{QStringLiteral("/courses/algebra"), std::nullopt}));
    EXPECT_FALSE(scopes[3].hasPassRule());
    EXPECT_EQ(scopes[4].passRuleKey(), (StudentCourseKey{.studentId = bob, .courseVersionId = algebra}));
    // Two versions of one folder share their course key, not their pass rules.
    EXPECT_EQ(scopes[6].courseKey, scopes[3].courseKey);
    // The key carries the second version's id even though the course key is the same as for the
    // first.
    EXPECT_EQ(scopes[7].passRuleKey(), (StudentCourseKey{.studentId = 999, .courseVersionId = algebra2}));
}

TEST_F(PromptSettingsServiceTest, EveryTemplateWriteReachesTheNextPromptRead)
{
    // An empty scope stands for the teacher default, for the prompt named review.
    const PromptSlot slot{.teacherId = teacher, .scope = {}, .promptName = QStringLiteral("review")};
    // This read has to come first: it fills the cache, so a write that failed to clear it would
    // make a later check see the old text.
    const QString builtIn = service.promptInForce(slot); // now cached
    // The outer blanks tell the two views apart: the stored row keeps them, while the prompt in
    // force is trimmed.
    const QString first = QStringLiteral("\n  First {{kp_description}} {{student_input}}  \n");

    EXPECT_TRUE(service.saveTemplate(slot, first).isValid());
    ASSERT_TRUE(service.activeTemplate(slot));
    EXPECT_EQ(service.activeTemplate(slot)->content, first); // stored untrimmed
    EXPECT_EQ(service.promptInForce(slot), first.trimmed());

    // Must be taken now, because the second save makes another row the active one.
    const qint64 firstId = service.activeTemplate(slot)->id;
    const QString second = QStringLiteral("Second {{kp_description}} {{student_input}}");
    ASSERT_TRUE(service.saveTemplate(slot, second).isValid());
    EXPECT_EQ(service.promptInForce(slot), second);

    // Brings the older row back into force without adding one, as the count of two below confirms.
    service.useVersion(slot, firstId);
    EXPECT_EQ(service.promptInForce(slot), first.trimmed());

    // Leaves no active row, so the slot falls back to the built-in text read at the start.
    service.resetToParent(slot);
    EXPECT_FALSE(service.activeTemplate(slot));
    EXPECT_EQ(service.promptInForce(slot), builtIn);
    EXPECT_EQ(db->promptTemplates().select().size(), 2u); // the history stays

    // A refused text stores nothing.
    const PromptValidationResult refused = service.saveTemplate(slot, QStringLiteral("{{lesson_content}}"));
    // lesson_content is not allowed in review, so the text is refused, and the row count must not
    // change.
    EXPECT_FALSE(refused.isValid());
    EXPECT_EQ(refused.unknown, QStringList{QStringLiteral("lesson_content")});
    EXPECT_EQ(db->promptTemplates().select().size(), 2u);
}

TEST_F(PromptSettingsServiceTest, ProfilesSaveOrDeleteAndPassRulesSaveOnlyValidNumbers)
{
    // Has a student but no course, so the profile applies to ann in general.
    const PromptScope scope{std::nullopt, student(QStringLiteral("ann"))};
    // One field with blanks around it and one empty field: the first is enough for the profile to
    // be stored, and it is stored trimmed.
    const std::optional<QDateTime> saved =
        service.saveProfile(teacher, scope, {.gradeLevel = QStringLiteral(" Year 5 "), .interests = QStringLiteral("")});
    ASSERT_TRUE(saved);
    ASSERT_TRUE(service.loadProfile(teacher, scope));
    EXPECT_EQ(service.loadProfile(teacher, scope)->gradeLevel, QStringLiteral("Year 5"));
    // The returned time must agree with what a fresh load of the row reports, so a caller can show
    // it without reading again.
    EXPECT_EQ(*saved, PromptSettingsService::lastSaved(*service.loadProfile(teacher, scope)));

    // With no value left, saving removes the existing row and returns no time. Loading it
    // afterwards must find nothing.
    EXPECT_EQ(service.saveProfile(teacher, scope, {.gradeLevel = QStringLiteral("   ")}), std::nullopt);
    EXPECT_FALSE(service.loadProfile(teacher, scope));

    const StudentCourseKey key{.studentId = *scope.studentId,
                               .courseVersionId = course(QStringLiteral("Algebra"), QStringLiteral("/a"))};
    // Three good numbers do not save the fourth: nan refuses the rule, and the load below shows
    // that nothing was written.
    EXPECT_FALSE(service.savePassRule(key, {QStringLiteral("nan"), QStringLiteral("1"), QStringLiteral("1"),
                                            QStringLiteral("1")})
                     .valid);
    EXPECT_FALSE(service.loadPassRule(key));
    const PromptSettingsService::PassRuleSave stored = service.savePassRule(
        key, {QStringLiteral(" 0.75 "), QStringLiteral("0"), QStringLiteral("2"), QStringLiteral("1.5")});
    EXPECT_TRUE(stored.valid);
    EXPECT_TRUE(stored.savedAt);
    // Read through the database's own resolver rather than the service. The medium weight of 0
    // must come back as 0 and not be taken for a missing value.
    EXPECT_EQ(db->resolveStudentPassRule(key).weights(), (PassWeights{0.75, 0, 2, 1.5}));
    // Removes the stored rule, so loading gives nothing rather than a row of default numbers.
    service.resetPassRule(key);
    EXPECT_FALSE(service.loadPassRule(key));
}

} // namespace
} // namespace corvida
