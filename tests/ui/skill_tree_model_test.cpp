// The skill tree's model without widgets: levels and expansion, the year
// filter, search, details, progress and the view state as saved and read.

#include "services/course/skill_tree_model.h"

#include "support/progress_rows.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvida {
namespace {

using test::progressEntry;

// Four levels under "1"; "2" holds the only Y3 node; "3" has no years.
const QString kOutline = QStringLiteral(
    "1 Numbers Y1-2\n"
    "1.1 Counting Y1\n"
    "1.1.1 Small numbers\n"
    "1.1.1.1 (Up to five)\n"
    "1.1.1.2 (Up to ten)\n"
    "1.1.2 (Counting back)\n"
    "1.2 (Adding)\n"
    "2 Shapes\n"
    "2.1 (Triangles)\n"
    "2.2 Solids\n"
    "2.2.1 (Cubes Y3)\n"
    "3 Puzzles\n"
    "3.1 (Mazes)\n"
    "a stray note\n");

// Parses the outline and wraps the result in a model returned by value, so a test can change its
// tree without touching another's. The stray last line of kOutline yields no node.
SkillTreeModel model(const QString &outline = kOutline, const QString &subject = {})
{
    return SkillTreeModel(SkillTreeParser().parse(outline), subject);
}

// Keeps the order of the list, so comparisons against it check the order as well as the members.
QStringList ids(const QList<SkillNodePtr> &nodes)
{
    QStringList list;
    for (const SkillNodePtr &node : nodes) {
        list.append(node->id);
    }
    return list;
}

// The graph lists a parent before its children and finishes a branch before the next one.
// Collapsed and filtered nodes are absent, so one comparison covers visibility and order.
QStringList shownIds(const SkillTreeModel &tree)
{
    return ids(tree.graph().vertices);
}

TEST(SkillTreeModelTest, AFourLevelOutlineOpensAtLevelTwoWithTheSubjectOnTheRoot)
{
    // The subject is trimmed before it becomes the root's title. A subject of blanks alone falls
    // back to the root's id, "math".
    const SkillTreeModel tree = model(kOutline, QStringLiteral("  Arithmetic "));
    EXPECT_EQ(tree.maxDepth(), 4);
    EXPECT_EQ(tree.levelLimit(), 2);
    EXPECT_EQ(tree.firstYear(), 1);
    EXPECT_EQ(tree.lastYear(), 3);
    // Level 2 shows nodes down to two steps below the root, so the expanded ones are those above
    // that depth that have children. "1.1" has children too but sits at the limit and stays
    // closed.
    EXPECT_EQ(tree.expandedIds(), (QStringList{"math", "1", "2", "3"}));
    EXPECT_EQ(shownIds(tree), (QStringList{"math", "1", "1.1", "1.2", "2", "2.1", "2.2", "3", "3.1"}));
    EXPECT_EQ(tree.root()->title, QStringLiteral("Arithmetic"));
    EXPECT_EQ(model(kOutline, QStringLiteral("  ")).root()->title, QStringLiteral("math"));

    // With one level of nodes the opening limit of 2 is cut to the tree's depth, 1.
    const SkillTreeModel flat = model(QStringLiteral("1 (One)\n2 (Two)\n"));
    EXPECT_EQ(flat.maxDepth(), 1);
    EXPECT_EQ(flat.levelLimit(), 1);
    EXPECT_FALSE(flat.firstYear());
}

TEST(SkillTreeModelTest, ASavedViewIsReadValueByValueAndClamped)
{
    // Each row gives the whole expected view, not just the value its JSON touches, so a bad value
    // that disturbs another setting also fails.
    struct Case {
        const char *name;
        const char *state;
        int levelLimit;
        std::optional<int> yearFilter;
        QStringList expanded;
        std::optional<QString> selectedId;
        QString searchQuery;
        bool showRaw;
    };
    // The expansion a fresh model has. It is also expected where the saved level is 3 or 4:
    // restoring a level limit alone does not expand further nodes, as the expansion has a key of
    // its own.
    const QStringList level2{"math", "1", "2", "3"};
    // Numbers are first brought into the int range and then into 1 to 4, the outline's depth:
    // 1e300 becomes the largest int and then 4, and -3 becomes 1. In the expanded list " 1.1 " is
    // trimmed and kept, the number 2 is dropped because it is not text, and "math" is added at the
    // end because the list lacks it.
    const std::vector<Case> cases = {
        {"negative level", R"({"levelLimit":-3})", 1, {}, level2, {}, {}, false},
        {"level as text", R"({"levelLimit":" 3 "})", 3, {}, level2, {}, {}, false},
        {"fraction truncated", R"({"levelLimit":4.9})", 4, {}, level2, {}, {}, false},
        {"huge number saturates", R"({"levelLimit":1e300})", 4, {}, level2, {}, {}, false},
        {"huge negative saturates", R"({"levelLimit":-1e300})", 1, {}, level2, {}, {}, false},
        {"beyond 64 bits", R"({"levelLimit":18446744073709551615})", 4, {}, level2, {}, {}, false},
        {"wrong kinds keep defaults",
         R"({"levelLimit":true,"yearFilter":"soon","expanded":"1.1","selectedId":7,"searchQuery":3,"showRaw":"yes"})",
         2, {}, level2, {}, {}, false},
        {"year inside the range", R"({"yearFilter":"3"})", 2, 3, level2, {}, {}, false},
        {"year outside the range", R"({"yearFilter":7})", 2, {}, level2, {}, {}, false},
        {"unknown expanded ids dropped, math kept last",
         R"({"expanded":["nope"," 1.1 ","",2,"2"]})", 2, {}, {"1.1", "2", "math"}, {}, {}, false},
        {"blank selection dropped", R"({"selectedId":"  "})", 2, {}, level2, {}, {}, false},
        {"selection trimmed", R"({"selectedId":" 2.2 "})", 2, {}, level2, QStringLiteral("2.2"), {}, false},
        {"unknown selection dropped", R"({"selectedId":"9.9"})", 2, {}, level2, {}, {}, false},
        {"search kept untrimmed, raw shown", R"({"searchQuery":" cub ","showRaw":true})", 2, {}, level2, {},
         QStringLiteral(" cub "), true},
    };
    for (const Case &c : cases) {
        // A fresh model for each case, so that nothing restored by one row carries over to the
        // next.
        SkillTreeModel tree = model();
        tree.applyViewState(parseJson(QString::fromUtf8(c.state)));
        EXPECT_EQ(tree.levelLimit(), c.levelLimit) << c.name;
        EXPECT_EQ(tree.yearFilter(), c.yearFilter) << c.name;
        EXPECT_EQ(tree.expandedIds(), c.expanded) << c.name;
        EXPECT_EQ(tree.selectedId(), c.selectedId) << c.name;
        EXPECT_EQ(tree.searchQuery(), c.searchQuery) << c.name;
        EXPECT_EQ(tree.showRaw(), c.showRaw) << c.name;
    }

    // Without any years in the outline no saved year survives.
    SkillTreeModel yearless = model(QStringLiteral("1 A\n1.1 (B)\n"));
    // The year is a valid number, but with no years in the outline there is no choice it could
    // match.
    yearless.applyViewState(parseJson(QStringLiteral(R"({"yearFilter":1})")));
    EXPECT_FALSE(yearless.yearFilter());
}

TEST(SkillTreeModelTest, YearChoicesSpanEveryYearUpToAHundredYearsElseOnlyTheNodesEndYears)
{
    using Years = std::vector<int>;
    // A span of up to 100 years is listed in full; a wider one gives just the first and last years
    // found on the nodes, sorted and without duplicates. Y9-3 alone gives no choices, yet beside a
    // wide range its 3 and 9 are listed. Where a range ends at the largest int, a loop that
    // stepped past the last year would overflow.
    const struct {
        const char *outline;
        Years choices;
    } cases[] = {
        {"1 Number: Y1-6\n1.1 (Sums Y3-4)\n", {1, 2, 3, 4, 5, 6}},
        {"1 (Old Y1-100)\n", [] {
             // Y1-100 covers exactly 100 years, the widest span still listed in full. The next
             // case is one year wider and shrinks to 1 and 101.
             Years all;
             for (int year = 1; year <= 100; ++year) {
                 all.push_back(year);
             }
             return all;
         }()},
        {"1 (Old Y1-101)\n", {1, 101}},
        {"3 Number: Y1-2000000000\n3.1 (Sums Y3-4)\n3.2 (More Y4)\n", {1, 3, 4, 2000000000}},
        {"1 (Far Y2147483646-2147483647)\n", {2147483646, 2147483647}},
        {"1 (Wide Y0-2147483647)\n2 (Backwards Y9-3)\n", {0, 3, 9, 2147483647}},
        {"1 (Backwards Y9-3)\n", {}},
        {"1 (None)\n", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(model(QString::fromUtf8(c.outline)).yearChoices(), c.choices) << c.outline;
    }

    // A saved year is kept only when it is listed.
    SkillTreeModel wide = model(QStringLiteral("3 Number: Y1-2000000000\n3.1 (Sums Y3-4)\n"));
    // The choices here are 1, 3, 4 and 2000000000. The years 2 and 1000 lie inside the first
    // node's range but are not listed, so they are dropped.
    for (const auto &[saved, kept] : std::vector<std::pair<int, std::optional<int>>>{
             {4, 4}, {2000000000, 2000000000}, {2, std::nullopt}, {1000, std::nullopt}}) {
        // Cleared first, so that a year kept in the round before cannot be mistaken for this
        // round's result.
        wide.setYearFilter(std::nullopt);
        wide.applyViewState(Json{{"yearFilter", saved}});
        EXPECT_EQ(wide.yearFilter(), kept) << saved;
    }
    // With the filter on Y3, the wide node above the Y3-4 node stays.
    wide.setYearFilter(3);
    EXPECT_EQ(shownIds(wide), (QStringList{"math", "3", "3.1"}));
}

TEST(SkillTreeModelTest, ReadIntSaturatesAtTheEndsOfTheIntRange)
{
    constexpr int max = std::numeric_limits<int>::max();
    constexpr int min = std::numeric_limits<int>::min();
    // A fraction given as a number is cut towards zero, so -5.7 gives -5, but the text "1.5" is
    // refused. Text may have blanks around it and saturates like a number: 99999999999 is beyond
    // int and gives the largest one. Null and arrays give no value.
    const std::vector<std::pair<const char *, std::optional<int>>> cases = {
        {"5", 5},          {"-5.7", -5},    {"1e300", max},       {"-1e300", min},  {"9223372036854775807", max},
        {"\" 12 \"", 12},  {"\"1.5\"", {}}, {"\"99999999999\"", max}, {"null", {}}, {"[1]", {}},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(SkillTreeModel::readInt(parseJson(QString::fromUtf8(text))), expected) << text;
    }
}

TEST(SkillTreeModelTest, TheViewStateIsCompactJsonInItsKeyOrder)
{
    SkillTreeModel tree = model();
    tree.setLevelLimit(1);
    // The comparison is on the text, so the order of the keys counts: sorted by name, "expanded"
    // would come first. Unset values are written as null rather than left out.
    EXPECT_EQ(tree.viewStateJson(), QStringLiteral(R"({"version":1,"levelLimit":1,"yearFilter":null,)"
                                                   R"("expanded":["math"],"selectedId":null,"searchQuery":"",)"
                                                   R"("showRaw":false})"));

    // Level 3 expands the nodes with children at depths 0 to 2, so 1.1 and 2.2 are listed but
    // 1.1.1 is not. Y2 matches nothing under "2" or "3", yet both stay in the saved expansion: the
    // filter hides nodes without closing them. Selecting the leaf 3.1 adds nothing, as its parent
    // is already open.
    tree.setLevelLimit(3);
    tree.setYearFilter(2);
    tree.selectNode(QStringLiteral("3.1"));
    // A character outside ASCII must be saved as itself, not as an escape sequence.
    tree.setSearchQuery(QStringLiteral("数"));
    tree.setShowRaw(true);
    const QString saved = tree.viewStateJson();
    EXPECT_EQ(saved, QStringLiteral(R"({"version":1,"levelLimit":3,"yearFilter":2,)"
                                    R"("expanded":["math","1","1.1","2","2.2","3"],"selectedId":"3.1",)"
                                    R"("searchQuery":"数","showRaw":true})"));
    // What is saved reads back as the same view.
    SkillTreeModel reopened = model();
    // The new model starts at level 2 with no filter, selection or search, so each of these values
    // in its output must have come from the saved text.
    reopened.applyViewState(parseJson(saved));
    EXPECT_EQ(reopened.viewStateJson(), saved);
}

TEST(SkillTreeModelTest, LevelOneAfterDeepExpansionCollapsesEverythingBelowTheTop)
{
    SkillTreeModel tree = model();
    tree.selectNode(QStringLiteral("1.1.1.2"));
    EXPECT_TRUE(tree.graph().contains(QStringLiteral("1.1.1.2")));
    // Taken after the selection, which may rebuild the graph itself, so that the increase checked
    // below belongs to the level change.
    const int revision = tree.graphRevision();

    tree.setLevelLimit(1);
    // Setting a level replaces the whole expansion, including nodes that were opened by a
    // selection.
    EXPECT_EQ(tree.expandedIds(), QStringList{"math"});
    EXPECT_EQ(shownIds(tree), (QStringList{"math", "1", "2", "3"}));
    EXPECT_GT(tree.graphRevision(), revision);
}

TEST(SkillTreeModelTest, EveryGraphKeepsEachVertexsParentIndexAndDepth)
{
    // The drawing takes parents and square sizes from these alone, so they
    // must follow every rebuild: a deep level, a collapse, a year filter.
    SkillTreeModel tree = model();
    // A failed ASSERT inside the lambda leaves the lambda alone, so the test goes on to its later
    // steps; the step's name in each message tells them apart.
    const auto check = [&tree](const char *step) {
        const SkillTreeGraph &graph = tree.graph();
        // The three lists run in parallel and are read by the same index, so their sizes are
        // checked before the loop.
        ASSERT_EQ(graph.parents.size(), graph.vertices.size()) << step;
        ASSERT_EQ(graph.depths.size(), graph.vertices.size()) << step;
        for (qsizetype index = 0; index < graph.vertices.size(); ++index) {
            const SkillNode &vertex = *graph.vertices[index];
            EXPECT_EQ(graph.depths[index], SkillTreeModel::nodeDepth(vertex)) << step << ' ' << vertex.id.toStdString();
            const int parent = graph.parents[index];
            if (index == 0) {
                EXPECT_EQ(parent, -1) << step;
                continue;
            }
            ASSERT_GE(parent, 0) << step << ' ' << vertex.id.toStdString();
            // Parents come before their children, so one forward pass can work from a parent's
            // result to its child's.
            ASSERT_LT(parent, index) << step << ' ' << vertex.id.toStdString();
            // A node without a parentId hangs directly under the root, hence the fallback to
            // "math".
            EXPECT_EQ(vertex.parentId.value_or(QStringLiteral("math")), graph.vertices[parent]->id)
                << step << ' ' << vertex.id.toStdString();
        }
    };
    tree.setLevelLimit(4);
    // The root and the 13 numbered nodes of kOutline.
    ASSERT_EQ(tree.graph().vertices.size(), 14);
    check("level 4");
    // Level 4 left 1.1 expanded, so selecting it closes it.
    tree.selectNode(QStringLiteral("1.1"));
    check("1.1 collapsed");
    tree.setYearFilter(3);
    check("year 3");
    // The filter leaves a single chain, so the parent indices checked above must have become -1,
    // 0, 1 and 2, not the places the nodes had in the full tree.
    EXPECT_EQ(shownIds(tree), (QStringList{"math", "2", "2.2", "2.2.1"}));
}

TEST(SkillTreeModelTest, CollapsingANodeAndSelectingItAgainRestoresItsBranch)
{
    SkillTreeModel tree = model();
    tree.setLevelLimit(4);
    const QStringList deep = shownIds(tree);
    ASSERT_TRUE(deep.contains(QStringLiteral("1.1.1.1")));

    tree.selectNode(QStringLiteral("1")); // expanded: selecting collapses
    EXPECT_FALSE(tree.isExpanded(QStringLiteral("1")));
    // Collapsing "1" also closes the expanded nodes below it, not just the node itself.
    EXPECT_FALSE(tree.isExpanded(QStringLiteral("1.1.1")));
    EXPECT_FALSE(tree.graph().contains(QStringLiteral("1.1")));

    tree.selectNode(QStringLiteral("1"));
    EXPECT_EQ(shownIds(tree), deep);

    // Selecting a hidden node opens the way to it.
    tree.setLevelLimit(1);
    // At level 1 just the root is open, so both "2" and "2.2" have to be expanded for this leaf to
    // show.
    tree.selectNode(QStringLiteral("2.2.1"));
    EXPECT_TRUE(tree.graph().contains(QStringLiteral("2.2.1")));
    EXPECT_EQ(tree.selectedId(), QStringLiteral("2.2.1"));
}

TEST(SkillTreeModelTest, TheYearFilterKeepsParentsOfMatchesAndDropsYearlessBranches)
{
    SkillTreeModel tree = model();
    // Everything is opened first, so that a node missing below is missing because of the filter
    // and not because of a closed parent.
    tree.setLevelLimit(4);
    tree.setYearFilter(3);
    // "2" has no years of its own but 2.2.1 is in Y3; "1" is Y1-2; "3" has none.
    EXPECT_EQ(shownIds(tree), (QStringList{"math", "2", "2.2", "2.2.1"}));
    tree.setYearFilter(1);
    // A match keeps its ancestors but not its descendants: 1.1 is Y1, while the yearless nodes
    // below it go.
    EXPECT_EQ(shownIds(tree), (QStringList{"math", "1", "1.1"}));
    // Two filter changes have left the expansion as level 4 set it, which is why clearing the
    // filter brings back the full tree.
    EXPECT_EQ(tree.expandedIds(), tree.expandedForLevel(4));
    tree.setYearFilter(std::nullopt);
    EXPECT_EQ(shownIds(tree).size(), 14); // the root and every node; the stray line is none
}

TEST(SkillTreeModelTest, SearchMatchesIdsAsSubstringsAndTitlesIgnoringCaseWithoutFilteringTheGraph)
{
    SkillTreeModel tree = model();
    const QStringList shown = shownIds(tree);
    tree.setSearchQuery(QStringLiteral("2."));
    // The dot keeps out "2" and "1.2", which contain a 2 but not "2.".
    EXPECT_EQ(ids(tree.searchResults()), (QStringList{"2.1", "2.2", "2.2.1"}));
    tree.setSearchQuery(QStringLiteral("COUNT"));
    // 1.1.2 lies below the opening level and is not drawn, so the search covers hidden nodes too.
    EXPECT_EQ(ids(tree.searchResults()), (QStringList{"1.1", "1.1.2"}));
    EXPECT_EQ(shownIds(tree), shown);

    // Placeholders are never results.
    SkillTreeModel gaps = model(QStringLiteral("4.1 (Loose end)\n"));
    // The outline has no line for "4", so the parser adds a placeholder as the parent of 4.1. Both
    // ids contain a 4, but just the real node is a result.
    gaps.setSearchQuery(QStringLiteral("4"));
    EXPECT_EQ(ids(gaps.searchResults()), QStringList{"4.1"});
}

TEST(SkillTreeModelTest, DetailsShowThePathTheSiblingsAndOpenChildrenSortedById)
{
    SkillTreeModel tree = model(kOutline, QStringLiteral("Arithmetic"));
    // The details are the way from the root to the node, its siblings, and its children if it is
    // expanded. For 1.1.2 that is math, 1 and 1.1, then the sibling 1.1.1 and the node itself.
    const auto details = [&](const QString &id) { return ids(tree.detailNodesForSelection(*tree.nodeById(id))); };
    // Ids sort digits before letters, so the root comes last.
    EXPECT_EQ(details(QStringLiteral("1.1.2")), (QStringList{"1", "1.1", "1.1.1", "1.1.2", "math"}));
    // For a node right under the root, the other top nodes, here 1 and 3, are left out.
    EXPECT_EQ(details(QStringLiteral("2")), (QStringList{"2", "2.1", "2.2", "math"}));
    EXPECT_EQ(details(QStringLiteral("math")), (QStringList{"1", "2", "3", "math"}));
    // A collapsed node's own children are not added, its parent's are.
    tree.setLevelLimit(1);
    EXPECT_EQ(details(QStringLiteral("2.2")), (QStringList{"2", "2.1", "2.2", "math"}));
    // Selecting 2.2 expands it, which adds its child 2.2.1 to the rows listed before.
    tree.selectNode(QStringLiteral("2.2"));
    EXPECT_EQ(details(QStringLiteral("2.2")), (QStringList{"2", "2.1", "2.2", "2.2.1", "math"}));

    struct Text {
        QString id;
        QString shown;
    };
    // The parentheses around a leaf's title are part of the shown text.
    for (const Text &t : {Text{"1.1.1.1", "(Up to five)"}, Text{"2", "Shapes"}, Text{"math", "Arithmetic"}}) {
        EXPECT_EQ(SkillTreeModel::nodeDisplayText(*tree.nodeById(t.id)), t.shown) << t.id.toStdString();
    }
    const SkillTreeModel gaps = model(QStringLiteral("4.1 (Loose end)\n"));
    // A placeholder has no title to show, so its id stands in.
    EXPECT_EQ(SkillTreeModel::nodeDisplayText(*gaps.nodeById(QStringLiteral("4"))), QStringLiteral("4"));
}

TEST(SkillTreeModelTest, ProgressCountsLeavesAndAnInnerNodeIsLitOnlyWhenAllItsLeavesAre)
{
    SkillTreeModel tree = model();
    // As the results below show, a 1 in the first, second or third count is worth 33, 66 or 100
    // percent, and a row with no counts that is marked lit is worth 100. A lit mark does not raise
    // a row that has counts: 1.1.2 stays at 33.
    tree.setProgress({progressEntry(QStringLiteral("1.1.1.1"), 0, 0, 1),
                      progressEntry(QStringLiteral("1.1.1.2"), 0, 0, 0, true),
                      progressEntry(QStringLiteral("1.1.2"), 1, 0, 0, true),
                      progressEntry(QStringLiteral("1.2"), 0, 1, 0),
                      progressEntry(QStringLiteral("1.1"), 0, 0, 5, true),
                      progressEntry(QStringLiteral("2.2.1"), 0, 0, 0, true)});
    const auto node = [&](const char *id) { return *tree.nodeById(QString::fromLatin1(id)); };
    EXPECT_DOUBLE_EQ(tree.nodeProgress(QStringLiteral("1.1.1")), 1.0);
    EXPECT_DOUBLE_EQ(tree.nodeProgress(QStringLiteral("1.1.2")), 0.33);
    // The four leaves under "1" are averaged: 299 / 400 = 0.7475. The row stored for the inner
    // node 1.1 does not enter the sum.
    EXPECT_DOUBLE_EQ(tree.nodeProgress(QStringLiteral("1")), (100 + 100 + 33 + 66) / 400.0);
    EXPECT_DOUBLE_EQ(tree.nodeProgress(QStringLiteral("3")), 0.0);
    // 2.2 has a single leaf, 2.2.1, and that one is lit.
    EXPECT_TRUE(tree.isNodeFullyLit(node("2.2")));
    EXPECT_TRUE(tree.isNodeFullyLit(node("1.1.1.2")));
    // Passed but not lit: neither the leaf nor its parent is lit.
    EXPECT_FALSE(tree.isNodeFullyLit(node("1.1.1.1")));
    EXPECT_FALSE(tree.isNodeFullyLit(node("1.1.1")));
    // The inner node's own lit row does not count: its leaf 1.1.1.1 is unlit.
    EXPECT_FALSE(tree.isNodeFullyLit(node("1.1")));
    EXPECT_EQ(ids(tree.collectLeafNodes(node("1.1"))), (QStringList{"1.1.1.1", "1.1.1.2", "1.1.2"}));
    // A leaf counts as its own only leaf, so the same calculation serves leaves and inner nodes.
    EXPECT_EQ(ids(tree.collectLeafNodes(node("1.2"))), QStringList{"1.2"});

    tree.clearProgress();
    EXPECT_DOUBLE_EQ(tree.nodeProgress(QStringLiteral("1")), 0.0);
    EXPECT_FALSE(tree.isNodeFullyLit(node("2.2")));
}

} // namespace
} // namespace corvida
