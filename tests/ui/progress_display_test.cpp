#include "ui/progress_display.h"

#include "support/progress_rows.h"

#include <gtest/gtest.h>

#include <limits>

using namespace corvida;

namespace {

ProgressEntry progressWith(qint64 easy, qint64 medium, qint64 hard)
{
    return test::progressEntry(QString(), easy, medium, hard);
}

} // namespace

TEST(SessionProgressDisplay, WithoutAProgressRowEverythingIsZero)
{
    const auto value = SessionProgressDisplayValue::fromProgress(ResolvedStudentPassRule(), std::nullopt);
    EXPECT_EQ(value, SessionProgressDisplayValue(0, 0, 0, 0));
    EXPECT_EQ(value.compactLabel(), QStringLiteral("0/0/0/0%"));
}

TEST(SessionProgressDisplay, PercentIsTheWeightedShareOfTheThresholdAndIsNotCapped)
{
    const ResolvedStudentPassRule defaults; // 0.25, 0.5, 1.0, threshold 1.0
    struct Case {
        qint64 easy, medium, hard;
        qint64 percent;
        const char *label;
    };
    for (const Case &c : {Case{2, 1, 0, 100, "2/1/0/100%"}, Case{4, 2, 1, 300, "4/2/1/300%"},
                          Case{1, 0, 0, 25, "1/0/0/25%"}}) {
        const auto value = SessionProgressDisplayValue::fromProgress(defaults, progressWith(c.easy, c.medium, c.hard));
        EXPECT_EQ(value.percent(), c.percent) << c.label;
        EXPECT_EQ(value.compactLabel(), QString::fromLatin1(c.label));
    }
}

TEST(SessionProgressDisplay, HalvesRoundAwayFromZeroAndNegativeScoresShowZero)
{
    EXPECT_EQ(resolveSessionProgressPercent(1, 0, 0, ResolvedStudentPassRule({.passThreshold = 2.0})), 13);
    EXPECT_EQ(resolveSessionProgressPercent(1, 0, 0, ResolvedStudentPassRule({.easyWeight = -1.0})), 0);
}

TEST(SessionProgressDisplay, AThresholdOfZeroOrLessShowsFullProgress)
{
    EXPECT_EQ(resolveSessionProgressPercent(0, 0, 0, ResolvedStudentPassRule({.passThreshold = 0.0})), 100);
    EXPECT_EQ(resolveSessionProgressPercent(5, 5, 5, ResolvedStudentPassRule({.passThreshold = -1.0})), 100);
}

TEST(SessionProgressDisplay, NonFiniteOrHugeRulesSaturateInsteadOfOverflowing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(resolveSessionProgressPercent(1, 0, 0, ResolvedStudentPassRule({.easyWeight = nan})), 0);
    EXPECT_EQ(resolveSessionProgressPercent(1, 0, 0, ResolvedStudentPassRule({.passThreshold = nan})), 0);
    EXPECT_EQ(resolveSessionProgressPercent(1, 0, 0, ResolvedStudentPassRule({.passThreshold = inf})), 0);
    const qint64 huge = resolveSessionProgressPercent(1, 0, 0, ResolvedStudentPassRule({.easyWeight = inf}));
    EXPECT_EQ(huge, resolveSessionProgressPercent(1, 0, 0, ResolvedStudentPassRule({.easyWeight = 1e300})));
    EXPECT_GT(huge, 100);
}

TEST(ProgressDisplayColor, LitIsGreenAndOtherwiseGreyBlendsTowardOrange)
{
    EXPECT_EQ(resolveProgressDisplayColor(true, 0.0), QColor(0x81, 0xC7, 0x84));
    EXPECT_EQ(resolveProgressDisplayColor(true, 0.3), QColor(0x81, 0xC7, 0x84));
    EXPECT_EQ(resolveProgressDisplayColor(false, 1.7), QColor(0xFF, 0xB7, 0x4D));
    EXPECT_EQ(resolveProgressDisplayColor(false, -0.2), QColor(0xE0, 0xE0, 0xE0));
    // (224+255)/2, (224+183)/2, (224+77)/2, halves rounded up.
    EXPECT_EQ(resolveProgressDisplayColor(false, 0.5), QColor(240, 204, 151));
    EXPECT_EQ(resolveProgressDisplayColor(false, 0.5).alpha(), 255);
}

TEST(DraftForSttRecording, KeepsTheTextAndPutsTheCaretAtItsEnd)
{
    const DraftEditingValue draft{.text = QStringLiteral("half of 分数"),
                                  .selectionBase = 2,
                                  .selectionExtent = 6,
                                  .composingStart = 8,
                                  .composingEnd = 10};
    const DraftEditingValue normalized = normalizeDraftForSttRecording(draft);
    EXPECT_EQ(normalized.text, draft.text);
    EXPECT_EQ(normalized.selectionBase, 10);
    EXPECT_EQ(normalized.selectionExtent, 10);
    EXPECT_EQ(normalized.composingStart, -1);
    EXPECT_EQ(normalized.composingEnd, -1);
}
