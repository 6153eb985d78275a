// A teacher's lit toggle on a student's skill tree, without the page.

#include "services/course/skill_tree_lit_toggle.h"

#include "models/skill_tree_parser.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

const QString kOutline = QStringLiteral("1 Numbers\n"
                                        "1.1 Counting\n"
                                        "1.1.1 (Small numbers)\n"
                                        "1.1.2 (Counting back)\n"
                                        "1.2 (Adding)\n"
                                        "2 Shapes\n"
                                        "2.1 (Triangles)\n");

// The members are initialised in the order they are declared, and that order is needed: the users
// need the database, and the course needs teacherId.
class SkillTreeLitToggleTest : public ::testing::Test {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    qint64 studentId = db->createUser(
        {.username = QStringLiteral("kim"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("student")});
    qint64 teacherId = db->createUser(
        {.username = QStringLiteral("tess"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    qint64 course = db->createCourseVersion(
        {.teacherId = teacherId, .subject = QStringLiteral("Maths"), .granularity = 1, .sourcePath = QStringLiteral("/c")});
    SkillTreeModel model{SkillTreeParser().parse(kOutline)};

    StudentCourseKey student() const { return {.studentId = studentId, .courseVersionId = course}; }
    // The model reads the stored progress again, as the page's watch does.
    bool toggle(const QString &id, bool all)
    {
        const bool toggled = toggleSkillTreeLit(*db, model, student(), id, all);
        // Done whether or not the toggle took effect, so that the next call starts from what is
        // stored.
        model.setProgress(db->getProgressForCourse(student()));
        return toggled;
    }
    // No value means that the leaf has no progress row, which is different from 0, the value of a
    // leaf that was unlit again.
    std::optional<qint64> litPercent(const QString &kpKey)
    {
        const std::optional<ProgressEntry> row =
            db->getProgress({.studentId = studentId, .courseVersionId = course, .kpKey = kpKey});
        if (!row) {
            return std::nullopt;
        }
        // Checked on every read: a row is lit exactly when its percentage is 100.
        EXPECT_EQ(row->lit, row->litPercent == 100) << kpKey.toStdString();
        return row->litPercent;
    }
};

TEST_F(SkillTreeLitToggleTest, AllLightsEveryLeafOfAPartlyLitNodeAndAgainUnlightsThem)
{
    // One of the three leaves is lit in advance. The first toggle must therefore light the rest
    // and not flip each leaf, which would turn 1.1.1 off; only a fully lit node is unlit.
    db->setProgressLit({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1.1.1")},
                       {.lit = true, .litPercent = 100});
    model.setProgress(db->getProgressForCourse(student()));
    const QStringList leaves{QStringLiteral("1.1.1"), QStringLiteral("1.1.2"), QStringLiteral("1.2")};

    ASSERT_TRUE(toggle(QStringLiteral("1"), true));
    for (const QString &leaf : leaves) {
        EXPECT_EQ(litPercent(leaf), 100) << leaf.toStdString();
    }
    ASSERT_TRUE(toggle(QStringLiteral("1"), true));
    for (const QString &leaf : leaves) {
        EXPECT_EQ(litPercent(leaf), 0) << leaf.toStdString();
    }
    // Progress is kept for leaves alone, so the toggled node itself gets no row.
    EXPECT_EQ(litPercent(QStringLiteral("1")), std::nullopt);

    // Without "all" only a leaf is toggled, and only itself.
    EXPECT_FALSE(toggle(QStringLiteral("2"), false));
    EXPECT_EQ(litPercent(QStringLiteral("2.1")), std::nullopt);
    ASSERT_TRUE(toggle(QStringLiteral("2.1"), false));
    EXPECT_EQ(litPercent(QStringLiteral("2.1")), 100);
    // An id that is not in the tree is refused with false, not with an exception.
    EXPECT_FALSE(toggle(QStringLiteral("9"), true));
}

TEST_F(SkillTreeLitToggleTest, AWriteFailingMidwayLeavesEveryLeafAsItWas)
{
    db->setProgressLit({.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1.1.2")},
                       {.lit = true, .litPercent = 100});
    model.setProgress(db->getProgressForCourse(student()));
    // Refuses the row of 1.2 only. RAISE(ABORT) undoes just the failing statement, so leaves
    // written before it stay unless the toggle wraps them all in one transaction and rolls it
    // back.
    db->execute(QStringLiteral("CREATE TRIGGER refuse_adding BEFORE INSERT ON progress_entries "
                               "WHEN NEW.kp_key = '1.2' BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    EXPECT_ANY_THROW(toggleSkillTreeLit(*db, model, student(), QStringLiteral("1"), true));
    // Still without a row, not at 0: the state before the call is restored exactly.
    EXPECT_EQ(litPercent(QStringLiteral("1.1.1")), std::nullopt);
    EXPECT_EQ(litPercent(QStringLiteral("1.1.2")), 100);
    EXPECT_EQ(litPercent(QStringLiteral("1.2")), std::nullopt);
}

} // namespace
} // namespace corvida
