// The prompt settings page: the teacher-default scope with its cards, a
// student on a course with the pass rule, the history of a prompt, the
// diff, a prompt's preview, and the editor with a valid and an invalid text.

#include "db/app_database.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/prompt_editor_dialog.h"
#include "ui/pages/prompt_settings_page.h"
#include "ui/shell/page_navigator.h"

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>

namespace corvida {
namespace {

// Builds the pictures of the prompt settings page from one set of seeded rows. promptPage fills
// the database, pushes the page and selects a scope; expandReviewAndScrollDown and openEditor
// drive it further by clicking widgets found by object name. The screens leave the page or dialog
// in the state to be pictured and return nullptr, which makes the renderer grab the whole window
// rather than a single widget. The renderer calls them again with a fresh harness for each
// language and window size, so the seeding meets no rows from an earlier screen.
const QString kReview = QStringLiteral("You are a patient tutor reviewing {{kp_description}}.\n"
                                       "Ask one question at a time and wait for the answer.\n"
                                       "Student: {{student_input}}");

// A teacher with two students, one course with both assigned, a few
// template versions and profiles; the page pushed on its first scope.
PromptSettingsPage *promptPage(test::PageHarness &harness, int scope)
{
    AppDatabase &db = *harness.services()->database;
    // This id owns the students, course, templates and profiles below, so the teacher has to be
    // created first.
    const qint64 teacher = db.createUser(
        {.username = QStringLiteral("tess"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    std::vector<qint64> students;
    // The second name is not Latin, which is why the conversion below is fromUtf8; fromLatin1
    // would turn its bytes into garbage.
    for (const char *name : {"alice", "陈小明"}) {
        students.push_back(db.createUser({.username = QString::fromUtf8(name),
                                          .pinHash = QStringLiteral("0"),
                                          .role = QStringLiteral("student"),
                                          .teacherId = teacher}));
    }
    const qint64 course = db.createCourseVersion({.teacherId = teacher,
                                                  .subject = QStringLiteral("Physics"),
                                                  .sourcePath = QStringLiteral("/home/tess/courses/Physics")});
    // Both students go on the same course version, while the student profile and the pass rule
    // further down are stored for the first one only.
    for (qint64 student : students) {
        db.assignStudent({.studentId = student, .courseVersionId = course});
    }
    const PromptSlot review{.teacherId = teacher, .promptName = QStringLiteral("review")};
    // Two versions under the same slot give the history two entries and the diff two texts to
    // compare. The order matters: this short one goes in first and is the older, and the longer
    // one follows it.
    db.insertPromptTemplate(review, QStringLiteral("Review {{kp_description}} briefly. {{student_input}}"));
    db.insertPromptTemplate(review, kReview + QStringLiteral("\nKeep every answer under eighty words, use the "
                                                             "student's own words where possible, and end with a "
                                                             "question."));
    // The empty scope holds the teacher's own default profile; the next call fills in only the
    // student, alice, with no course, and sets different fields from this one.
    db.upsertStudentPromptProfile(teacher, {},
                                  {.gradeLevel = QStringLiteral("Year 9"), .preferredTone = QStringLiteral("warm")});
    db.upsertStudentPromptProfile(teacher, {std::nullopt, students[0]},
                                  {.interests = QStringLiteral("football, space"),
                                   .supportNotes = QStringLiteral("Needs short sentences.")});
    // Weights and threshold are stored for alice on the Physics version alone; the second student
    // has no row of this kind.
    db.upsertStudentPassConfig({.studentId = students[0], .courseVersionId = course},
                               {.easyWeight = 0.5, .mediumWeight = 0.75, .hardWeight = 1.5, .passThreshold = 2});
    // The page is built only after all rows are written, so what it reads on opening is already
    // complete. The scope is selected after the first settle, once the pushed page has been laid
    // out, and the second settle lets the change of scope finish.
    auto *page = new PromptSettingsPage(harness.context(), teacher);
    harness.navigator().push(page);
    test::PageHarness::settle();
    page->selectScope(scope);
    test::PageHarness::settle();
    return page;
}

// Opens the review tile and moves to the bottom of the page. The settle between the two steps is
// needed because the scroll range grows only once the opened tile is laid out; a maximum read
// earlier would belong to the closed tile and stop short.
void expandReviewAndScrollDown(test::PageHarness &harness)
{
    harness.find<QAbstractButton>(QStringLiteral("prompt_tile_header_review"))->click();
    test::PageHarness::settle();
    QScrollBar *bar = harness.find<QScrollArea>(QStringLiteral("prompt_settings_scroll"))->verticalScrollBar();
    bar->setValue(bar->maximum());
    test::PageHarness::settle();
}

CORVIDA_SCREENSHOT(promptSettingsDefault, {
    .name = QStringLiteral("prompt-settings-default"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        promptPage(harness, 0);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(promptSettingsCourseStudent, {
    .name = QStringLiteral("prompt-settings-course-student"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        promptPage(harness, 4);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(promptSettingsHistory, {
    .name = QStringLiteral("prompt-settings-history"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        promptPage(harness, 0);
        expandReviewAndScrollDown(harness);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(promptSettingsDiff, {
    .name = QStringLiteral("prompt-settings-diff"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The page pointer is kept here because the diff buttons are searched for among its
        // children.
        PromptSettingsPage *page = promptPage(harness, 0);
        expandReviewAndScrollDown(harness);
        // The older version against the one in force.
        const QList<QAbstractButton *> diffs = page->findChildren<QAbstractButton *>(
            QRegularExpression(QStringLiteral("^prompt_diff_")));
        // The buttons are matched by the prefix of their object names, so no template id has to be
        // known. last() takes the final match in child order and needs a non-empty list, which
        // relies on promptPage having stored more than one version.
        diffs.last()->click();
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(promptSettingsPreview, {
    .name = QStringLiteral("prompt-settings-preview"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        promptPage(harness, 0);
        // The tile is opened without scrolling, unlike in the history screen, and settled so that
        // the preview button is laid out before it is clicked.
        harness.find<QAbstractButton>(QStringLiteral("prompt_tile_header_review"))->click();
        test::PageHarness::settle();
        harness.click(QStringLiteral("prompt_preview_review"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

// Opens the review editor on scope 1 and leaves the dialog open for the picture. A null text keeps
// whatever the editor loaded by itself; any other text, even an empty one that is not null,
// replaces the whole field.
void openEditor(test::PageHarness &harness, const QString &text)
{
    promptPage(harness, 1);
    harness.find<QAbstractButton>(QStringLiteral("prompt_tile_header_review"))->click();
    test::PageHarness::settle();
    harness.click(QStringLiteral("prompt_edit_review"));
    harness.waitForDialog();
    if (!text.isNull()) {
        harness.find<QPlainTextEdit>(QStringLiteral("prompt_template_field"))->setPlainText(text);
    }
    test::PageHarness::settle();
}

CORVIDA_SCREENSHOT(promptEditorValid, {
    .name = QStringLiteral("prompt-editor-valid"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // QString() is null, so the field is left untouched and the picture shows the editor's own
        // starting text.
        openEditor(harness, QString());
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(promptEditorInvalid, {
    .name = QStringLiteral("prompt-editor-invalid"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Three placeholders that neither seeded review template uses: one with a plain name, one
        // with a non-Latin name and one with no name at all between the braces.
        openEditor(harness, QStringLiteral("Review {{lesson_content}} with {{学生}} and {{}}."));
        return nullptr;
    },
});

} // namespace
} // namespace corvida
