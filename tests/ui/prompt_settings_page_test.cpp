// The prompt settings page in the app over a real database: the override
// state of each prompt, the editor's live check and its untrimmed save, the
// history actions read back through the tutor's prompt repository, the
// profile, pass rule and preview cards, and failed writes shown by their
// text.

#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/prompt_editor_dialog.h"
#include "ui/pages/prompt_settings_page.h"
#include "ui/pages/student_prompt_sections.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// These two placeholders and nothing else pass the editor's check of the review prompt. The tests
// spoil the text by appending to it: " {{}}" gives an invalid variable and " {{lesson_content}}"
// an unknown one.
const QString kReview = QStringLiteral("{{kp_description}} {{student_input}}");

// Each test gets a new fixture object, and with it newly created users and a course. A test calls
// open() first, then choose() to move between scopes; the other helpers find widgets by object
// name in the harness.
class PromptSettingsPageTest : public ::testing::Test {
protected:
    // Has to stay the first member. Members are initialised in the order of declaration, and the
    // ids below are made by db(), which reads the harness's services.
    test::PageHarness harness;
    AppDatabase &db() { return *harness.services()->database; }
    PromptRepository &prompts() { return *harness.services()->promptRepository; }
    qint64 teacher = db().createUser(
        {.username = QStringLiteral("tess"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    qint64 ann = db().createUser({.username = QStringLiteral("ann"),
                                  .pinHash = QStringLiteral("0"),
                                  .role = QStringLiteral("student"),
                                  .teacherId = teacher});
    // The source path matters beyond the course row: the profile test looks up the course scope by
    // "/courses/algebra", while the pass rule is looked up by this version id.
    qint64 algebra = db().createCourseVersion(
        {.teacherId = teacher, .subject = QStringLiteral("Algebra"), .sourcePath = QStringLiteral("/courses/algebra")});
    // A QPointer turns null when the page is deleted, so the fixture is not left holding a
    // dangling address after the page has been handed to the navigator.
    QPointer<PromptSettingsPage> page;

    // Scopes: 0 teacher default, 1 "Student - ann", 2 "Algebra", 3 "Algebra - ann".
    void open()
    {
        // The assignment is written before the page is built, so ann, the course and the pair of
        // both are there to be listed as scopes when the page loads.
        db().assignStudent({.studentId = ann, .courseVersionId = algebra});
        page = new PromptSettingsPage(harness.context(), teacher);
        harness.navigator().push(page);
        test::PageHarness::settle();
        ASSERT_FALSE(page->loading());
    }

    // Selects through the page and lets the events run, so the labels show the loaded scope on
    // return. Choosing the scope that is already selected is useful too: it makes the page read
    // rows that a test wrote straight to the database.
    void choose(int index)
    {
        page->selectScope(index);
        test::PageHarness::settle();
    }

    QString text(const QString &objectName)
    {
        auto *label = harness.find<QLabel>(objectName);
        return label ? label->text() : QStringLiteral("<none>");
    }
    QLineEdit *field(const QString &objectName) { return harness.find<QLineEdit>(objectName); }
    QString snack() { return harness.find<SnackBarHost>(QStringLiteral("snack_bar"))->currentMessage(); }

    void expand(const QString &promptName)
    {
        // The header is a toggle. Clicking it when the tile is already open would close it again,
        // as on the second edit of the same prompt, so the checked state is looked at first.
        auto *header = harness.find<QAbstractButton>(QStringLiteral("prompt_tile_header_") + promptName);
        if (!header->isChecked()) {
            header->click();
        }
        test::PageHarness::settle();
    }

    // Null when no dialog is open and also when the open one is of another type, because
    // qobject_cast passes null through. Tests use the result to tell whether the editor is still
    // open.
    PromptEditorDialog *editor() { return qobject_cast<PromptEditorDialog *>(harness.dialog()); }

    // Opens the editor of the prompt in the selected scope.
    PromptEditorDialog *edit(const QString &promptName)
    {
        expand(promptName);
        // EXPECT is used because the fatal ASSERT macros work only in functions that return void.
        // Callers wrap the returned pointer in ASSERT_TRUE and so stop there if the editor did not
        // open.
        EXPECT_TRUE(harness.click(QStringLiteral("prompt_edit_") + promptName));
        EXPECT_TRUE(harness.waitForDialog());
        return editor();
    }

    // Types into the open editor, saves, and lets the page store the text.
    void saveInEditor(const QString &content)
    {
        editor()->editor()->setPlainText(content);
        // True here means that the button was found and pressed, not that the editor closed: a
        // text that fails the check leaves the dialog open after the same press.
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
        test::PageHarness::settle();
    }

    // Asks the same repository object that the app's services hold, so a cached text that outlived
    // a save would show up here. The default scope is the teacher-wide one.
    QString inForce(const QString &promptName, const PromptScope &scope = {})
    {
        return prompts().loadPrompt(promptName, teacher, scope);
    }
};

TEST_F(PromptSettingsPageTest, TheScopeListAndTheOverrideStateOfEachPrompt)
{
    open();
    auto *box = harness.find<QComboBox>(QStringLiteral("prompt_scope"));
    // Four entries: the teacher default, one student, one course, and the one pair of course and
    // student.
    ASSERT_EQ(box->count(), 4);
    EXPECT_EQ(box->itemText(0), QStringLiteral("Teacher default"));
    EXPECT_EQ(box->itemText(1), QStringLiteral("Student - ann"));
    EXPECT_EQ(box->itemText(3), QStringLiteral("Algebra - ann"));
    EXPECT_EQ(box->currentIndex(), 0);
    EXPECT_EQ(text(QStringLiteral("prompt_subtitle_learn")), QStringLiteral("Current: Default"));

    // A teacher-wide override leaves every narrower scope "Inherited".
    db().insertPromptTemplate({.teacherId = teacher, .promptName = QStringLiteral("review")}, kReview);
    // The row was inserted behind the page's back, so the current scope is chosen again to make
    // the page read it.
    choose(0);
    EXPECT_TRUE(text(QStringLiteral("prompt_subtitle_review")).startsWith(QStringLiteral("Current: Custom (")));
    for (int scope : {1, 2, 3}) {
        choose(scope);
        EXPECT_EQ(text(QStringLiteral("prompt_subtitle_review")), QStringLiteral("Current: Inherited")) << scope;
        // A pass rule is stored under a student and a course version together, so its card belongs
        // to scope 3 alone, the one that names both.
        EXPECT_EQ(harness.find<QWidget>(QStringLiteral("student_pass_rule_section"))->isVisible(), scope == 3);
    }
}

TEST_F(PromptSettingsPageTest, EditUseAndResetReachTheTutorsPromptAtOnce)
{
    open();
    choose(1);
    // No course and ann as the student, which is the scope that choose(1) selects on the page.
    const PromptScope annScope{std::nullopt, ann};
    // Because this read comes before the first save, the later calls with the same scope also
    // prove that save, use and reset each replace the cached text.
    const QString builtIn = inForce(QStringLiteral("review"), annScope); // cached now

    // The editor starts from the prompt in force and saves the text as typed.
    ASSERT_TRUE(edit(QStringLiteral("review")));
    EXPECT_EQ(editor()->editor()->toPlainText(), builtIn);
    EXPECT_TRUE(editor()->messages().isEmpty());
    // The blank lines at both ends separate storing from reading: the row keeps them, while the
    // repository hands out the text trimmed, beginning with "First: ".
    const QString first = QStringLiteral("\n\nFirst: ") + kReview + QStringLiteral("\n\n");
    saveInEditor(first);
    EXPECT_FALSE(harness.dialog());
    EXPECT_EQ(snack(), QStringLiteral("Prompt saved."));
    const std::optional<PromptTemplate> stored =
        db().getActivePromptTemplate({.teacherId = teacher, .scope = annScope, .promptName = QStringLiteral("review")});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, first);
    EXPECT_EQ(inForce(QStringLiteral("review"), annScope), first.trimmed());
    EXPECT_TRUE(text(QStringLiteral("prompt_subtitle_review")).startsWith(QStringLiteral("Current: Custom (")));
    EXPECT_EQ(text(QStringLiteral("prompt_history_snippet_%1").arg(stored->id)), first.trimmed());

    // A second edit starts from the scope's own version.
    ASSERT_TRUE(edit(QStringLiteral("review")));
    // The untrimmed text comes back, so the editor was filled from the stored row and not from
    // what the repository returns.
    EXPECT_EQ(editor()->editor()->toPlainText(), first);
    saveInEditor(QStringLiteral("Second: ") + kReview);
    EXPECT_EQ(inForce(QStringLiteral("review"), annScope), QStringLiteral("Second: ") + kReview);

    // Makes the older row active again by its id. The text in force goes from "Second: ..." back
    // to "First: ...".
    ASSERT_TRUE(harness.click(QStringLiteral("prompt_use_%1").arg(stored->id)));
    EXPECT_EQ(snack(), QStringLiteral("Prompt set active."));
    EXPECT_EQ(inForce(QStringLiteral("review"), annScope), first.trimmed());

    ASSERT_TRUE(harness.click(QStringLiteral("prompt_reset_review")));
    EXPECT_EQ(snack(), QStringLiteral("Reset to parent."));
    EXPECT_EQ(inForce(QStringLiteral("review"), annScope), builtIn);
    EXPECT_EQ(text(QStringLiteral("prompt_subtitle_review")), QStringLiteral("Current: Inherited"));
    // The history row outlives the reset: resetting ends the override but does not delete the
    // version, so it can still be compared or used again.
    EXPECT_TRUE(harness.find<QWidget>(QStringLiteral("prompt_history_row_%1").arg(stored->id)));

    // Diff compares with the prompt in force, the built-in one now.
    ASSERT_TRUE(harness.click(QStringLiteral("prompt_diff_%1").arg(stored->id)));
    ASSERT_TRUE(harness.waitForDialog());
    const QString diff = harness.dialog()->findChild<QPlainTextEdit *>(QStringLiteral("dialog_text"))->toPlainText();
    EXPECT_TRUE(diff.startsWith(QStringLiteral("--- current\n+++ historical\n")));
    // Lines marked "+" come from the historical version. The leading line break in the expected
    // text makes sure that the mark stands at the start of a line.
    EXPECT_TRUE(diff.contains(QStringLiteral("\n+ First: ") + kReview));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_close_button")));
}

TEST_F(PromptSettingsPageTest, TheEditorChecksAsYouTypeAndSavesOnlyAValidText)
{
    // An invalid version already active shows the red box at once.
    db().insertPromptTemplate({.teacherId = teacher, .promptName = QStringLiteral("learn")},
                              QStringLiteral("No placeholders at all"));
    // The page is opened after the insert, so the bad text is already the active one when the page
    // first loads.
    open();
    ASSERT_TRUE(edit(QStringLiteral("learn")));
    // The learn prompt asks for lesson_content besides the other two, whereas further down the
    // review prompt rejects that same variable as unknown. The set of variables depends on the
    // prompt.
    EXPECT_EQ(editor()->messages(),
              QStringList{QStringLiteral("Missing variables: kp_description, student_input, lesson_content")});
    EXPECT_TRUE(harness.find<QLabel>(QStringLiteral("prompt_validation_box"))->isVisible());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));

    ASSERT_TRUE(edit(QStringLiteral("review")));
    EXPECT_TRUE(editor()->messages().isEmpty());
    // Empty braces count as an invalid variable and give one message. It is read straight after
    // the text is set, without settling, so the check may not be put off to a later event.
    editor()->editor()->setPlainText(kReview + QStringLiteral(" {{}}"));
    EXPECT_EQ(editor()->messages(),
              QStringList{QStringLiteral("Invalid variables: {{}}. Prompt variables must stay English-only, for "
                                         "example {{student_input}}.")});
    editor()->editor()->setPlainText(kReview + QStringLiteral(" {{lesson_content}}"));
    EXPECT_EQ(editor()->messages(), QStringList{QStringLiteral("Unknown variables: lesson_content")});
    // Save keeps the dialog open and stores nothing.
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    EXPECT_TRUE(editor());
    EXPECT_FALSE(db().getActivePromptTemplate({.teacherId = teacher, .promptName = QStringLiteral("review")}));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    // Asked a second time after the cancel, since closing the dialog must not store the refused
    // text either.
    EXPECT_FALSE(db().getActivePromptTemplate({.teacherId = teacher, .promptName = QStringLiteral("review")}));
}

TEST_F(PromptSettingsPageTest, TheProfileCardSavesClearsAndFeedsThePreview)
{
    open();
    choose(1);
    EXPECT_EQ(text(QStringLiteral("profile_preview_profile")), QStringLiteral("No profile data."));
    EXPECT_EQ(text(QStringLiteral("profile_preview_preferences")), QStringLiteral("No profile data."));
    EXPECT_EQ(text(QStringLiteral("student_prompts_status")), QStringLiteral("Not saved yet."));

    // Three spaces count as an empty field. With nothing else filled in, saving amounts to
    // clearing: the snack bar says so and the status stays at "Not saved yet."
    field(QStringLiteral("profile_grade_level"))->setText(QStringLiteral("   "));
    ASSERT_TRUE(harness.click(QStringLiteral("student_prompts_save")));
    EXPECT_EQ(snack(), QStringLiteral("Student prompts cleared."));
    EXPECT_EQ(text(QStringLiteral("student_prompts_status")), QStringLiteral("Not saved yet."));

    // One field for each half of the preview: the grade level belongs to the profile text, the
    // tone to the preferences.
    field(QStringLiteral("profile_grade_level"))->setText(QStringLiteral("Year 7"));
    field(QStringLiteral("profile_preferred_tone"))->setText(QStringLiteral("warm"));
    ASSERT_TRUE(harness.click(QStringLiteral("student_prompts_save")));
    EXPECT_EQ(snack(), QStringLiteral("Student prompts saved."));
    EXPECT_TRUE(text(QStringLiteral("student_prompts_status")).startsWith(QStringLiteral("Last saved: ")));
    EXPECT_EQ(text(QStringLiteral("profile_preview_profile")), QStringLiteral("Grade level: Year 7"));
    EXPECT_EQ(text(QStringLiteral("profile_preview_preferences")), QStringLiteral("Tone: warm"));

    // The course-and-student scope: its own empty grade level gives way to
    // the student scope's.
    choose(3);
    EXPECT_EQ(text(QStringLiteral("student_prompts_status")), QStringLiteral("Not saved yet."));
    // The fields show what this scope itself has stored, while the preview merges the scopes. With
    // only "chess" entered here, the preview still gets "Year 7" from ann's own scope.
    EXPECT_EQ(field(QStringLiteral("profile_grade_level"))->text(), QString());
    field(QStringLiteral("profile_interests"))->setText(QStringLiteral("chess"));
    ASSERT_TRUE(harness.click(QStringLiteral("student_prompts_save")));
    EXPECT_EQ(text(QStringLiteral("profile_preview_profile")),
              QStringLiteral("Grade level: Year 7\nInterests: chess"));

    ASSERT_TRUE(harness.click(QStringLiteral("student_prompts_clear")));
    EXPECT_EQ(snack(), QStringLiteral("Student prompts cleared."));
    EXPECT_EQ(text(QStringLiteral("student_prompts_status")), QStringLiteral("Not saved yet."));
    EXPECT_EQ(field(QStringLiteral("profile_interests"))->text(), QString());
    // The profile is looked up by the course's source path and the student. No row may be left,
    // because a row with empty fields would not count as cleared.
    EXPECT_FALSE(db().getStudentPromptProfile(teacher, {QStringLiteral("/courses/algebra"), ann}));

    // Back on the student scope the card shows its saved row again.
    choose(1);
    EXPECT_EQ(field(QStringLiteral("profile_grade_level"))->text(), QStringLiteral("Year 7"));
}

TEST_F(PromptSettingsPageTest, ThePassRuleCardRefusesWhatIsNotAFiniteRule)
{
    open();
    choose(3);
    // Reads the four fields anew on each call, in the order of the defaults list, so the same
    // comparison serves before the edits and after the reset.
    const auto values = [&] {
        QStringList out;
        for (const char *name : {"easy_weight", "medium_weight", "hard_weight", "pass_threshold"}) {
            out << field(QStringLiteral("pass_rule_") + QLatin1String(name))->text();
        }
        return out;
    };
    const QStringList defaults{QStringLiteral("0.25"), QStringLiteral("0.5"), QStringLiteral("1"), QStringLiteral("1")};
    EXPECT_EQ(values(), defaults);
    EXPECT_EQ(text(QStringLiteral("pass_rule_status")),
              QStringLiteral("Using defaults: easy 0.25, medium 0.5, hard 1, threshold 1."));

    const StudentCourseKey key{.studentId = ann, .courseVersionId = algebra};
    // Qt's number parsing accepts "nan" and "inf", so a successful parse is not enough, and NaN
    // also slips past a test such as "less than 0". The other two, "x" and the empty text, do not
    // parse at all.
    for (const char *bad : {"nan", "inf", "x", ""}) {
        field(QStringLiteral("pass_rule_easy_weight"))->setText(QString::fromLatin1(bad));
        ASSERT_TRUE(harness.click(QStringLiteral("pass_rule_save")));
        EXPECT_EQ(snack(), QStringLiteral("Enter valid numbers. Weights must be >= 0 and threshold must be > 0."))
            << bad;
        // The refused text stays in the field for the user to correct; it is not replaced by the
        // last valid value.
        EXPECT_EQ(field(QStringLiteral("pass_rule_easy_weight"))->text(), QString::fromLatin1(bad));
        EXPECT_FALSE(db().getStudentPassConfig(key)) << bad;
    }

    field(QStringLiteral("pass_rule_easy_weight"))->setText(QStringLiteral(" 0.75 "));
    ASSERT_TRUE(harness.click(QStringLiteral("pass_rule_save")));
    EXPECT_EQ(snack(), QStringLiteral("Pass rule saved."));
    EXPECT_TRUE(text(QStringLiteral("pass_rule_status")).startsWith(QStringLiteral("Last saved: ")));
    ASSERT_TRUE(db().getStudentPassConfig(key));
    // Spaces around the number are accepted. Comparing doubles exactly is sound here, since 0.75
    // is three quarters and has an exact binary form.
    EXPECT_EQ(db().getStudentPassConfig(key)->easyWeight, 0.75);

    ASSERT_TRUE(harness.click(QStringLiteral("pass_rule_defaults")));
    EXPECT_EQ(snack(), QStringLiteral("Pass rule reset to defaults."));
    EXPECT_EQ(values(), defaults);
    // Going back to the defaults removes the row; it does not store the default numbers as a rule
    // of their own.
    EXPECT_FALSE(db().getStudentPassConfig(key));
}

TEST_F(PromptSettingsPageTest, AFailedWriteIsShownWithItsText)
{
    open();
    choose(3);
    // The trigger aborts the insert with a text of its own, which makes the write fail inside
    // SQLite. The fields still hold valid defaults, so the save gets past the page's number check
    // and reaches the database.
    db().execute(QStringLiteral("CREATE TRIGGER refuse_rules BEFORE INSERT ON student_pass_configs "
                                "BEGIN SELECT RAISE(ABORT, 'pass rules are read-only'); END"));
    ASSERT_TRUE(harness.click(QStringLiteral("pass_rule_save")));
    EXPECT_TRUE(snack().contains(QStringLiteral("pass rules are read-only"))) << snack().toStdString();
    EXPECT_EQ(text(QStringLiteral("pass_rule_status")),
              QStringLiteral("Using defaults: easy 0.25, medium 0.5, hard 1, threshold 1."));

    db().execute(QStringLiteral("CREATE TRIGGER refuse_templates BEFORE INSERT ON prompt_templates "
                                "BEGIN SELECT RAISE(ABORT, 'templates are read-only'); END"));
    ASSERT_TRUE(edit(QStringLiteral("review")));
    // The text is valid, so the editor lets it through and the failure comes from storing it. The
    // subtitle then has to stay "Inherited", as no override exists.
    saveInEditor(kReview);
    EXPECT_TRUE(snack().contains(QStringLiteral("templates are read-only"))) << snack().toStdString();
    EXPECT_EQ(text(QStringLiteral("prompt_subtitle_review")), QStringLiteral("Current: Inherited"));
}

} // namespace
} // namespace corvida
