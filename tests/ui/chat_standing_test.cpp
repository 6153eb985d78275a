// The session screen's error-book strip and progress badge over a temporary
// database.

#include "db/app_database.h"
#include "support/test_env.h"
#include "ui/pages/error_book_strip.h"
#include "ui/pages/session_footer_progress_badge.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

// GoogleTest builds a new fixture object for each test, so rows written by one test are not seen
// by the next. The member initialisers run before SetUp, which can therefore use db at once.
class ChatStandingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const qint64 teacher = db->createUser(
            {.username = QStringLiteral("t"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
        courseId = db->createCourseVersion({.teacherId = teacher, .subject = QStringLiteral("Maths")});
        sessionId = db->chatSessions().insert(
            {.studentId = 5, .courseVersionId = courseId, .kpKey = QStringLiteral("1.1")});
    }

    // A tutor reply carrying an error-book update in its content.
    void reply(const QString &action, const QString &update)
    {
        // The reply is prose followed by a JSON object, so a reader has to find the JSON inside
        // the text. The update goes in unquoted, which lets a test pass an object, an array or
        // some other JSON value.
        db->chatMessages().insert({.sessionId = sessionId,
                                   .role = QStringLiteral("assistant"),
                                   .content = QStringLiteral(R"(Noted. {"text":"ok","error_book_update":%1})").arg(update),
                                   .action = action});
    }
    // Tag and note are pasted in without escaping, so they must not hold quotes or backslashes.
    // Leaving out the note gives an empty text, not a missing key.
    static QString update(const QString &tag, const QString &note = QString())
    {
        return QStringLiteral(R"({"mistake_tag":"%1","mistake_note":"%2"})").arg(tag, note);
    }

    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    qint64 courseId = 0;
    qint64 sessionId = 0;
};

TEST_F(ChatStandingTest, TheStripShowsTheThreeMostFrequentReviewMistakesWithTheirLatestNotes)
{
    // The strip exists before the first reply, so the chips checked further down can only come
    // from it noticing the later inserts.
    ErrorBookStrip strip(*db, sessionId);
    ASSERT_TRUE(test::waitUntil([&] { return strip.chipTexts().isEmpty(); }));
    EXPECT_TRUE(strip.isHidden());

    const QString review = QStringLiteral("review");
    // The blanks around this tag must be trimmed away: together with the plain "signs" below it
    // counts as one mistake seen twice.
    reply(review, update(QStringLiteral(" signs "), QString()));
    reply(review, update(QStringLiteral("units"), QStringLiteral("Forgot cm")));
    reply(review, update(QStringLiteral("signs"), QStringLiteral("Minus lost")));
    reply(review, update(QStringLiteral("carry")));
    reply(review, update(QStringLiteral("order")));
    reply(review, update(QStringLiteral("carry"), QStringLiteral("   ")));
    reply(review, update(QStringLiteral("order")));
    reply(review, update(QStringLiteral("order")));
    // Replies with the action "learn" must not count. If they did, "order" would reach 4 and
    // "learnonly" would become a fifth item.
    reply(QStringLiteral("learn"), update(QStringLiteral("order")));
    reply(QStringLiteral("learn"), update(QStringLiteral("learnonly")));
    // Neither a numeric tag nor an update that is an array may add an item or raise a count, so
    // "signs" stays at 2.
    reply(review, QStringLiteral(R"({"mistake_tag":7,"mistake_note":"number tag"})"));
    reply(review, QStringLiteral(R"(["signs"])"));

    ASSERT_TRUE(test::waitUntil([&] { return !strip.chipTexts().isEmpty(); }));
    // "signs" and "carry" tie at 2, and "signs", which was seen first, comes first. "units" with 1
    // is the fourth and gets no chip.
    EXPECT_EQ(strip.chipTexts(),
              (QStringList{QStringLiteral("order x3"), QStringLiteral("signs x2"), QStringLiteral("carry x2")}));
    EXPECT_FALSE(strip.isHidden());

    // The builder returns all four mistakes, so the limit of three belongs to the strip and not to
    // this function.
    const std::vector<ErrorBookPreviewItem> items = buildErrorBookPreview(db->getMessagesForSession(sessionId));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[1], (ErrorBookPreviewItem{QStringLiteral("signs"), 2, QStringLiteral("Minus lost")}));
    // One "carry" reply had an empty note and the other only blanks. Both count as no note, which
    // leaves the placeholder text.
    EXPECT_EQ(items[2], (ErrorBookPreviewItem{QStringLiteral("carry"), 2, QStringLiteral("No note.")}));
    EXPECT_EQ(items[3], (ErrorBookPreviewItem{QStringLiteral("units"), 1, QStringLiteral("Forgot cm")}));

    // An empty note, or one that is not a text, keeps the earlier note.
    qint64 count = 1;
    for (const QString &later : {update(QStringLiteral("units"), QStringLiteral(" ")),
                                 QStringLiteral(R"({"mistake_tag":"units","mistake_note":["x"]})")}) {
        reply(review, later);
        const std::vector<ErrorBookPreviewItem> now = buildErrorBookPreview(db->getMessagesForSession(sessionId));
        const auto units = std::find_if(now.begin(), now.end(), [](const ErrorBookPreviewItem &item) {
            return item.mistakeTag == QStringLiteral("units");
        });
        ASSERT_NE(units, now.end());
        // The count still rises with each reply, from 1 to 2 and then 3, even when its note is
        // unusable.
        EXPECT_EQ(*units, (ErrorBookPreviewItem{QStringLiteral("units"), ++count, QStringLiteral("Forgot cm")}));
    }
}

TEST_F(ChatStandingTest, TheBadgeShowsPassesAndTheirShareOfTheRule)
{
    struct Case {
        const char *name;
        std::optional<PassWeights> rule;
        std::optional<PassedCounts> passes;
        QString label;
    };
    // The weights stand in the order easy, medium, hard, threshold. For "own weights" the sum is 1
    // x 0.1 + 0 x 0.2 + 2 x 0.3 = 0.7, and 0.7 / 0.5 gives 140%. A threshold of -1 must give 100%,
    // not the -50% of a plain division.
    const std::vector<Case> cases = {
        {"default rule", std::nullopt, PassedCounts{1, 1, 1}, QStringLiteral("1/1/1/175%")},
        {"own weights", PassWeights{0.1, 0.2, 0.3, 0.5}, PassedCounts{1, 0, 2}, QStringLiteral("1/0/2/140%")},
        {"threshold below zero", PassWeights{0.25, 0.5, 1.0, -1.0}, PassedCounts{0, 1, 0}, QStringLiteral("0/1/0/100%")},
        {"no progress row", std::nullopt, std::nullopt, QStringLiteral("0/0/0/0%")},
    };
    qint64 student = 100;
    for (const Case &c : cases) {
        // A new student id per case keeps the rule and progress of one case out of the next, as
        // all cases share the course and the key "1.1".
        ++student;
        if (c.rule) {
            db->upsertStudentPassConfig({.studentId = student, .courseVersionId = courseId}, *c.rule);
        }
        if (c.passes) {
            db->progressEntries().insert({.studentId = student,
                                          .courseVersionId = courseId,
                                          .kpKey = QStringLiteral("1.1"),
                                          .easyPassedCount = c.passes->easy,
                                          .mediumPassedCount = c.passes->medium,
                                          .hardPassedCount = c.passes->hard});
        }
        SessionFooterProgressBadge badge(*db, student, courseId, QStringLiteral("1.1"));
        EXPECT_TRUE(test::waitUntil([&] { return badge.text() == c.label; })) << c.name << ": "
                                                                              << badge.text().toStdString();
    }
}

TEST_F(ChatStandingTest, TheBadgeFollowsNewPassesAndShowsAFailedReadInsteadOfFailing)
{
    SessionFooterProgressBadge badge(*db, 5, courseId, QStringLiteral("1.1"));
    ASSERT_TRUE(test::waitUntil([&] { return badge.text() == QStringLiteral("0/0/0/0%"); }));
    // Under the default rule a single hard pass already meets the threshold, hence 100%.
    db->incrementProgressPassedCount({.studentId = 5, .courseVersionId = courseId, .kpKey = QStringLiteral("1.1")},
                                     QStringLiteral("hard"));
    ASSERT_TRUE(test::waitUntil([&] { return badge.text() == QStringLiteral("0/0/1/100%"); })) << badge.text().toStdString();

    // After the rename the badge's next read fails, but this call names no changed table, so the
    // write below has to trigger that read.
    db->execute(QStringLiteral("ALTER TABLE progress_entries RENAME TO progress_entries_moved"));
    // A write the watched query hears about makes it read again.
    db->execute(QStringLiteral("UPDATE progress_entries_moved SET easy_passed_count = 1"), {},
                {QStringLiteral("progress_entries")});
    EXPECT_TRUE(test::waitUntil([&] { return badge.text().contains(QStringLiteral("no such table")); }))
        << badge.text().toStdString();
}

} // namespace
} // namespace corvida
