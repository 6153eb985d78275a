/*
 * Checks how outline text becomes a skill tree: it is split into lines, each line is matched to an
 * id, a title and optional years, and the nodes are then linked by id. A result offers the nodes
 * twice, as a map in text order and as a tree below a root with sorted children, and both share
 * the same node objects. Lines that do not match are listed apart and do not stop the parse. The
 * last tests cover the id comparison that puts children in order.
 */
#include "models/skill_tree_parser.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <algorithm>

using namespace corvida;

namespace {

// The parser is a temporary, so a result has to remain usable after its parser is gone.
SkillTreeParseResult parse(const QString &text)
{
    return SkillTreeParser().parse(text);
}

// Gives the ids in stored order without sorting them, so that a comparison also checks the order
// of the children.
QStringList childIds(const SkillNodePtr &node)
{
    QStringList ids;
    for (const auto &child : node->children) {
        ids.append(child->id);
    }
    return ids;
}

} // namespace

TEST(SkillTreeParser, ReadsIdTitleYearsAndKindOfEachLine)
{
    struct Case {
        QString line;
        QString id;
        QString title;
        // Zero works as the mark for "no year" in this table because no row expects a year 0; the
        // checks turn it into an empty optional.
        int yearStart; // 0: none
        int yearEnd;
        bool leaf;
    };
    const QString ideographic = QStringLiteral("\u3000");
    // Rows worth tracing: "1.23" gives its last digit back to the title, so the id is "1.2" and
    // the title "3". "3 Number: Y1 (Y2)" loses just the last annotation, yet the years come from
    // the first one, Y1. An annotation that makes up the whole title stays, as in "Y3". A year too
    // large for an int is no year, and its text stays in the title. In "(Ratios, Y5)" the year is
    // read although its piece is cut from the title.
    const Case cases[] = {
        {"1 Number", "1", "Number", 0, 0, false},
        {"1Number", "1", "Number", 0, 0, false},
        {"1. Number", "1", "Number", 0, 0, false},
        {"1.2. Fractions", "1.2", "Fractions", 0, 0, false},
        // The id is the longest start that still leaves a character.
        {"12", "1", "2", 0, 0, false},
        {"1.2", "1", "2", 0, 0, false},
        {"1.23", "1.2", "3", 0, 0, false},
        {"3.1.4", "3.1", "4", 0, 0, false},
        {"1.", "1", "", 0, 0, false},
        // Year annotations: trailing ones are stripped from branch titles.
        {"3.1 Fractions (Y3-4)", "3.1", "Fractions", 3, 4, false},
        {QStringLiteral("3.1 Fractions \uFF08Y3\uFF09"), "3.1", "Fractions", 3, 3, false},
        {QStringLiteral("3 Number\uFF1AY1-6"), "3", "Number", 1, 6, false},
        {"3 Number: Y1", "3", "Number", 1, 1, false},
        {"3 Number: Y1 (Y2)", "3", "Number: Y1", 1, 1, false},
        {"3.1 Y3", "3.1", "Y3", 3, 3, false},
        {"3.1 :Y3", "3.1", ":", 3, 3, false},
        {"3.1 Fractions (Y3-4) and more", "3.1", "Fractions (Y3-4) and more", 3, 4, false},
        {"3.1 Fractions (y3)", "3.1", "Fractions (y3)", 0, 0, false},
        {"3.1 Long Y2-x", "3.1", "Long Y2-x", 2, 2, false},
        {"3.1 Huge Y99999999999", "3.1", "Huge Y99999999999", 0, 0, false},
        // Leaves: parentheses around the title, first comma-separated piece.
        {"3.1.2 (Adding fractions, with pictures)", "3.1.2", "Adding fractions", 0, 0, true},
        {QStringLiteral("3.1.2 \uFF08\u5206\u6570\uFF0C\u56FE\u793A\uFF09"), "3.1.2", QStringLiteral("\u5206\u6570"), 0, 0,
         true},
        {"3.1.2 (, x)", "3.1.2", ", x", 0, 0, true},
        {"3.1.2 (", "3.1.2", "(", 0, 0, true},
        {"3.1.2 (Ratios, Y5)", "3.1.2", "Ratios", 5, 5, true},
        // Only a Unicode-aware white-space class sees the ideographic space.
        {ideographic + "4" + ideographic + "Shapes" + ideographic, "4", "Shapes", 0, 0, false},
        {QStringLiteral("5 Time\uFF1A\u3000Y2\u3000"), "5", "Time", 2, 2, false},
        {QStringLiteral("\u00A06\u2003(Money)\u00A0"), "6", "Money", 0, 0, true},
    };
    for (const Case &c : cases) {
        // Names the line in any failure below, which would otherwise not say which row it came
        // from.
        SCOPED_TRACE(c.line.toStdString());
        const auto result = parse(c.line);
        ASSERT_FALSE(result.nodes().isEmpty()); // a placeholder parent may follow
        ASSERT_TRUE(result.unparsedLines().isEmpty());
        // The first value is the line's own node because the map keeps insertion order: for "3.1
        // Fractions" the placeholder "3" is added behind it.
        const SkillNodePtr node = result.nodes().values().first();
        EXPECT_EQ(node->id, c.id);
        EXPECT_EQ(node->title, c.title);
        // rawLine keeps ids, parentheses and year annotations as written; just the outer white
        // space goes, including the ideographic and no-break spaces.
        EXPECT_EQ(node->rawLine, SkillTreeParser::trimOutlineWhiteSpace(c.line));
        EXPECT_EQ(node->yearStart, c.yearStart ? std::optional<int>(c.yearStart) : std::nullopt);
        EXPECT_EQ(node->yearEnd, c.yearEnd ? std::optional<int>(c.yearEnd) : std::nullopt);
        EXPECT_FALSE(node->isPlaceholder);
        // Whether a line is a leaf is asked by matching the node's rawLine once more, so rawLine
        // has to stay a line that the matcher accepts.
        const auto line = SkillTreeParser::matchOutlineLine(node->rawLine);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->isLeaf(), c.leaf);
    }
}

TEST(SkillTreeParser, ListsLinesWithoutAnIdAndIgnoresBlankOnes)
{
    // "5" fails because an id must leave at least one character for the rest of the line. The
    // full-width digit and the leading dot do not start an id, and the line of tab, space and
    // ideographic space counts as blank.
    const QString text = QStringLiteral("abc\n  # heading \n\t \u3000\n5\n\uFF11 full-width digit\n.1 dot\n1 Real");
    const auto result = parse(text);
    // Failed lines are reported trimmed and in text order, and blank ones are left out.
    EXPECT_EQ(result.unparsedLines(),
              QStringList({"abc", "# heading", "5", QStringLiteral("\uFF11 full-width digit"), ".1 dot"}));
    // The one good line comes last, so the failures before it did not end the parse.
    EXPECT_EQ(result.nodes().keys(), QStringList{"1"});
}

TEST(SkillTreeParser, EmptyOrBlankTextGivesABareRoot)
{
    // A null string, a text of mere line breaks and blanks, and a lone byte order mark have to
    // give the same result.
    for (const QString &text : {QString(), QStringLiteral("\r\n \n\t\r"), QStringLiteral("\uFEFF")}) {
        const auto result = parse(text);
        EXPECT_EQ(result.root()->id, "math");
        EXPECT_EQ(result.root()->title, "math");
        EXPECT_EQ(result.root()->rawLine, "");
        EXPECT_TRUE(result.root()->children.isEmpty());
        // The root exists in the tree but is not entered in the map, so code that walks the map
        // does not meet "math".
        EXPECT_TRUE(result.nodes().isEmpty());
        EXPECT_TRUE(result.unparsedLines().isEmpty());
    }
}

TEST(SkillTreeParser, SplitsCrLfAndCrAndDropsTheByteOrderMark)
{
    // Mixes the three line ends in one text; a lone CR separates "1.1 (Leaf A)" from "1.2 Two".
    const QString text = QStringLiteral("\uFEFF1 One\r\n1.1 (Leaf A)\r1.2 Two\n\n2 Three\r\n\r\n2.1 Four");
    const auto result = parse(text);
    EXPECT_EQ(result.nodes().keys(), QStringList({"1", "1.1", "1.2", "2", "2.1"}));
    // The mark is gone from rawLine too, so it was removed before the line was matched and not
    // merely skipped by the match.
    EXPECT_EQ(result.nodes().value("1")->rawLine, "1 One");
    EXPECT_EQ(result.nodes().value("1.1")->title, "Leaf A");
    EXPECT_TRUE(result.unparsedLines().isEmpty());
    // A mark anywhere but at the very start is white space of its line.
    EXPECT_EQ(parse(QStringLiteral("1 A\n\uFEFF2 B")).nodes().keys(), QStringList({"1", "2"}));
    // CRLF counts as one break and each of the two CRs after it as its own, which gives two empty
    // lines between "a" and "b". The final LF opens one more empty line, so the split keeps empty
    // lines and leaves it to the parse to ignore them.
    EXPECT_EQ(SkillTreeParser::splitOutlineLines(QStringLiteral("\uFEFFa\r\n\r\rb\n")),
              QStringList({"a", "", "", "b", ""}));
}

TEST(SkillTreeParser, LinksParentsAndSortsChildrenByIdOrder)
{
    // Children come before their siblings in scrambled order, and "1.10.1" is the deepest, so the
    // expected order cannot come from the text.
    const auto result = parse("2 B\n1 A\n1.10 J\n1.9 I\n1.2 (Leaf)\n10 Z\n1.10.1 (Deep)");
    // Plain text order would give "1", "10", "2"; the segments are compared as numbers.
    EXPECT_EQ(childIds(result.root()), QStringList({"1", "2", "10"}));
    const auto one = result.nodes().value("1");
    EXPECT_EQ(childIds(one), QStringList({"1.2", "1.9", "1.10"}));
    // A top-level node hangs below the root but names no parent, so an empty parentId does not
    // mean that it is outside the tree.
    EXPECT_FALSE(one->parentId.has_value());
    EXPECT_EQ(result.nodes().value("1.10.1")->parentId, QString("1.10"));
    EXPECT_EQ(childIds(result.nodes().value("1.10")), QStringList{"1.10.1"});
    // The map keeps text order; only children are sorted.
    EXPECT_EQ(result.nodes().keys(), QStringList({"2", "1", "1.10", "1.9", "1.2", "10", "1.10.1"}));
    // Map and tree share nodes.
    result.nodes().value("1.9")->title = "Renamed";
    // Index 1 is "1.9", between "1.2" and "1.10". The new title is seen through the parent because
    // map and children point to one node.
    EXPECT_EQ(one->children.at(1)->title, "Renamed");
}

TEST(SkillTreeParser, MakesOneLevelOfPlaceholdersOutsideTheTree)
{
    // "2" and "4.5" are named by their children but have no line of their own.
    const auto result = parse("1 A\n2.1 B\n2.3 C\n2.2 D\n4.5.6 E");
    // Placeholders follow the real nodes, in the order in which a child first needed them.
    EXPECT_EQ(result.nodes().keys(), QStringList({"1", "2.1", "2.3", "2.2", "4.5.6", "2", "4.5"}));
    const auto two = result.nodes().value("2");
    EXPECT_TRUE(two->isPlaceholder);
    EXPECT_EQ(two->title, "2");
    EXPECT_EQ(two->rawLine, "");
    EXPECT_FALSE(two->parentId.has_value());
    // A placeholder's children keep map order and hang below nothing.
    EXPECT_EQ(childIds(two), QStringList({"2.1", "2.3", "2.2"}));
    // The child still names its placeholder as parent, although that parent is not linked to the
    // root.
    EXPECT_EQ(result.nodes().value("2.1")->parentId, QString("2"));
    EXPECT_TRUE(result.nodes().value("4.5")->isPlaceholder);
    // For "4.5.6" just the direct parent "4.5" is made up; a placeholder does not get a
    // placeholder parent in turn.
    EXPECT_FALSE(result.nodes().contains("4"));
    // A walk from the root therefore misses "2.1" and "4.5.6"; they can be reached through the
    // map.
    EXPECT_EQ(childIds(result.root()), QStringList{"1"});
}

TEST(SkillTreeParser, DuplicateIdKeepsFirstPositionAndLastContent)
{
    // The second "1" replaces title, raw line and years, but the entry stays in front of "2".
    const auto result = parse("1 First\n2 Other\n1 Second (Y4)\n1.1 Child");
    EXPECT_EQ(result.nodes().keys(), QStringList({"1", "2", "1.1"}));
    const auto one = result.nodes().value("1");
    EXPECT_EQ(one->title, "Second");
    EXPECT_EQ(one->rawLine, "1 Second (Y4)");
    EXPECT_EQ(one->yearStart, 4);
    // The root must hold "1" once, not once per line, and the later child "1.1" has to hang on the
    // node that remained.
    EXPECT_EQ(childIds(result.root()), QStringList({"1", "2"}));
    EXPECT_EQ(childIds(one), QStringList{"1.1"});
}

TEST(SkillNodeIdOrder, SortsNumericallyDepthFirst)
{
    // A parent comes before its children, and its whole branch before the next sibling: "1.10"
    // stands after "1.2.1" but before "2".
    const QStringList ordered{"1", "1.1", "1.2", "1.2.1", "1.10", "2", "10", "10.1"};
    // Compares each id with itself and with each later one in both directions, so a comparison
    // that is not antisymmetric shows up here.
    for (qsizetype i = 0; i < ordered.size(); ++i) {
        EXPECT_EQ(compareSkillNodeIds(ordered[i], ordered[i]), 0);
        for (qsizetype j = i + 1; j < ordered.size(); ++j) {
            EXPECT_LT(compareSkillNodeIds(ordered[i], ordered[j]), 0) << ordered[i].toStdString() << " "
                                                                      << ordered[j].toStdString();
            EXPECT_GT(compareSkillNodeIds(ordered[j], ordered[i]), 0);
        }
    }
    QStringList shuffled = ordered;
    // The order differs from run to run, but the sorted result does not: std::sort is not stable,
    // yet no two of these ids compare equal.
    std::shuffle(shuffled.begin(), shuffled.end(), *QRandomGenerator::global());
    std::sort(shuffled.begin(), shuffled.end(), SkillNodeIdLess());
    EXPECT_EQ(shuffled, ordered);
}

TEST(SkillNodeIdOrder, FallsBackToTextAndNeverTiesDifferentIds)
{
    EXPECT_GT(compareSkillNodeIds("1", "01"), 0);  // equal numbers: whole text decides
    EXPECT_LT(compareSkillNodeIds("+2", "3"), 0);  // a sign still reads as a number
    EXPECT_LT(compareSkillNodeIds("-1", "0"), 0);
    EXPECT_LT(compareSkillNodeIds("10", "a"), 0);  // text by code units: '1' < 'a'
    EXPECT_LT(compareSkillNodeIds("B", "a"), 0);
    EXPECT_LT(compareSkillNodeIds("math", "math.1"), 0);
    // Beyond 64 bits a segment is text again: "9..." > "1..." by code units.
    EXPECT_GT(compareSkillNodeIds("99999999999999999999", "100000000000000000000"), 0);
    // Both numbers are at the top of the signed 64-bit range, the last place where a segment still
    // reads as a number.
    EXPECT_LT(compareSkillNodeIds("9223372036854775806", "9223372036854775807"), 0);
    EXPECT_LT(compareSkillNodeIds("-9223372036854775808", "0"), 0);
    // The segments are equal as numbers, 01 and 1, so the text has to separate them. A result of 0
    // would make a sorted container using this order treat the two ids as one.
    EXPECT_NE(compareSkillNodeIds("1.01", "1.1"), 0);
}
