/*
 * Checks how a message string is cut into text and formula segments, and how those segments become
 * styled spans. The segment tests call tokenizeInlineSegments directly: one compares whole
 * segments for chosen inputs, the other sweeps short strings to show that no character is lost.
 * The span tests go through spansOf, which runs buildInlineSpans with a base format and the code
 * format derived from it, then flatten the result with shapeOf so that a case reads as a list of
 * tagged strings. Shapes carry no formats, so weights, sizes and font families are checked
 * separately on spans picked by index.
 */
#include "ui/widgets/markdown_math.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace corvida;

namespace {

using Kind = InlineSpan::Kind;

// Joins raw, not text: a formula's text has lost its delimiters, so only raw can add up to the
// input again.
QString joinedRaws(const std::vector<InlineSegment> &segments)
{
    QString out;
    for (const InlineSegment &segment : segments) {
        out += segment.raw;
    }
    return out;
}

InlineSegment text(const QString &value)
{
    return InlineSegment{value, InlineSegmentType::text, value, false};
}

// source is the TeX between the delimiters with its spaces kept, raw the same stretch with the
// delimiters: "$$ x $$" has the source " x ".
InlineSegment math(const QString &source, const QString &raw, bool display)
{
    return InlineSegment{source, InlineSegmentType::math, raw, display};
}

// The code style is derived from the same base, so a font size set on base also decides the size
// of code spans.
std::vector<InlineSpan> spansOf(const QString &message, const QTextCharFormat &base = QTextCharFormat())
{
    return buildInlineSpans(base, codeTextStyle(base), message);
}

// "t:" for text spans, "m:"/"M:" for inline/display formulas.
QStringList shapeOf(const std::vector<InlineSpan> &spans)
{
    QStringList out;
    for (const InlineSpan &span : spans) {
        if (span.kind == Kind::text) {
            out << QStringLiteral("t:") + span.text;
        } else {
            out << (span.displayMode ? QStringLiteral("M:") : QStringLiteral("m:")) + span.text;
        }
    }
    return out;
}

} // namespace

TEST(InlineSegments, DelimitersEscapesAndUnclosedOpeningsFollowTheTokenizingRules)
{
    struct Case {
        QString input;
        std::vector<InlineSegment> expected;
    };
    // An opening that never closes becomes a text segment of its own and reading resumes right
    // after it, so "$$x" gives "$$" and "x". In "$u$$v$" the first dollar opens an inline formula
    // that a double dollar cannot close, which leaves "u$$v" as one formula. A doubled backslash
    // is read as a pair, so the parenthesis after it opens nothing and the later closing delimiter
    // stays text. Prices are not recognised: "$5 and $6" holds the formula "5 and ".
    const std::vector<Case> cases = {
        {QStringLiteral("cost \\$5 or \\$6"), {text(QStringLiteral("cost \\$5 or \\$6"))}},
        {QStringLiteral("x $a+b$ y"),
         {text(QStringLiteral("x ")), math(QStringLiteral("a+b"), QStringLiteral("$a+b$"), false),
          text(QStringLiteral(" y"))}},
        {QStringLiteral("$u$$v$"), {math(QStringLiteral("u$$v"), QStringLiteral("$u$$v$"), false)}},
        {QStringLiteral("a \\(b c"),
         {text(QStringLiteral("a ")), text(QStringLiteral("\\(")), text(QStringLiteral("b c"))}},
        {QStringLiteral("$$x"), {text(QStringLiteral("$$")), text(QStringLiteral("x"))}},
        {QStringLiteral("$$ x $$"), {math(QStringLiteral(" x "), QStringLiteral("$$ x $$"), true)}},
        {QStringLiteral("\\[x\\]\\(y\\)"),
         {math(QStringLiteral("x"), QStringLiteral("\\[x\\]"), true),
          math(QStringLiteral("y"), QStringLiteral("\\(y\\)"), false)}},
        {QStringLiteral("\\\\(x\\)"), {text(QStringLiteral("\\\\(x\\)"))}},
        {QStringLiteral("$5 and $6"),
         {math(QStringLiteral("5 and "), QStringLiteral("$5 and $"), false), text(QStringLiteral("6"))}},
        {QStringLiteral("$a\\$b$"), {math(QStringLiteral("a\\$b"), QStringLiteral("$a\\$b$"), false)}},
        {QStringLiteral("$ $"), {math(QStringLiteral(" "), QStringLiteral("$ $"), false)}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tokenizeInlineSegments(c.input), c.expected) << c.input.toStdString();
    }
}

TEST(InlineSegments, EveryGeneratedStringConcatenatesBackToTheInput)
{
    // Nine characters: those the delimiters and escapes are made of, plus a space, a letter and a
    // line break as ordinary content.
    const QString alphabet = QStringLiteral("$\\()[] a\n");
    const int n = int(alphabet.size());
    // Every string of up to five characters over the alphabet.
    for (int length = 0; length <= 5; ++length) {
        // Becomes n to the power of length: 1 for length 0, so the empty string is tried once, and
        // 59049 for length 5.
        int total = 1;
        for (int i = 0; i < length; ++i) {
            total *= n;
        }
        for (int code = 0; code < total; ++code) {
            QString input;
            // Reads code as a base-9 number, lowest digit first, so different codes give different
            // strings. With length 2, code 9 has the digits 0 and 1 and gives a dollar followed by
            // a backslash.
            for (int i = 0, rest = code; i < length; ++i, rest /= n) {
                input += alphabet.at(rest % n);
            }
            const auto segments = tokenizeInlineSegments(input);
            // A fatal check, so the sweep stops at the first string that breaks instead of
            // reporting thousands.
            ASSERT_EQ(joinedRaws(segments), input) << input.toStdString();
            for (const InlineSegment &segment : segments) {
                if (segment.type == InlineSegmentType::text) {
                    ASSERT_EQ(segment.text, segment.raw);
                    ASSERT_FALSE(segment.displayMode);
                }
            }
        }
    }
}

TEST(InlineSpans, DisplayMathGetsALineBreakAfterItAndBeforeItOnlyAfterTextOnTheSameLine)
{
    // The added break is a span of its own and the space before "then" survives. At the start of
    // the message no break comes first.
    EXPECT_EQ(shapeOf(spansOf(QStringLiteral("$$x$$ then"))),
              (QStringList{QStringLiteral("M:x"), QStringLiteral("t:\n"), QStringLiteral("t: then")}));
    EXPECT_EQ(shapeOf(spansOf(QStringLiteral("so $$x$$"))),
              (QStringList{QStringLiteral("t:so "), QStringLiteral("t:\n"), QStringLiteral("M:x"),
                           QStringLiteral("t:\n")}));
    // The text already ends its line, so a break before the formula would leave an empty line
    // there.
    EXPECT_EQ(shapeOf(spansOf(QStringLiteral("so\n\\[x\\]"))),
              (QStringList{QStringLiteral("t:so\n"), QStringLiteral("M:x"), QStringLiteral("t:\n")}));
    // An inline formula counts as content on the line, so the display formula after it still gets
    // its leading break.
    EXPECT_EQ(shapeOf(spansOf(QStringLiteral("$a$\\[b\\]"))),
              (QStringList{QStringLiteral("m:a"), QStringLiteral("t:\n"), QStringLiteral("M:b"),
                           QStringLiteral("t:\n")}));
}

TEST(InlineSpans, BoldAndCodeRunsAreTheOnlyMarkersRead)
{
    QTextCharFormat base; // no font size: code text takes 13
    const auto bold = spansOf(QStringLiteral("a **b** c"), base);
    ASSERT_EQ(shapeOf(bold), (QStringList{QStringLiteral("t:a "), QStringLiteral("t:b"), QStringLiteral("t: c")}));
    EXPECT_EQ(bold[1].format.fontWeight(), 600);
    // Plain spans leave the weight unset, which hasProperty can tell apart from an explicit normal
    // weight.
    EXPECT_FALSE(bold[0].format.hasProperty(QTextFormat::FontWeight));

    const auto code = spansOf(QStringLiteral("`c`"), base);
    ASSERT_EQ(shapeOf(code), (QStringList{QStringLiteral("t:c")}));
    EXPECT_EQ(code[0].format.fontPointSize(), 13);
    EXPECT_EQ(code[0].format.fontFamilies().toStringList(),
              (QStringList{QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"), QStringLiteral("Courier New"),
                           QStringLiteral("monospace")}));
    QTextCharFormat sized;
    sized.setFontPointSize(20);
    // With a size in the base, code is one point smaller: 20 gives 19.
    EXPECT_EQ(spansOf(QStringLiteral("`c`"), sized)[0].format.fontPointSize(), 19);

    struct Case {
        QString input;
        QStringList shape;
    };
    // The marker that opens first wins and the other kind inside it is literal, as in "`a**b`" and
    // its mirror case. A marker without a partner becomes a text span of its own. The last case
    // holds two blank formulas: the tokenizer does return "$ $" as math, but the spans show it as
    // its source, and the blank display formula gets no added line breaks.
    const std::vector<Case> cases = {
        {QStringLiteral("a ** b"), {QStringLiteral("t:a "), QStringLiteral("t:**"), QStringLiteral("t: b")}},
        {QStringLiteral("a ` b"), {QStringLiteral("t:a "), QStringLiteral("t:`"), QStringLiteral("t: b")}},
        {QStringLiteral("`a**b`"), {QStringLiteral("t:a**b")}},
        {QStringLiteral("**a`b**"), {QStringLiteral("t:a`b")}},
        {QStringLiteral("****"), {QStringLiteral("t:")}},
        {QStringLiteral("*i* _u_"), {QStringLiteral("t:*i* _u_")}},
        // Math is cut out first, so the backticks around it are left alone.
        {QStringLiteral("`$x$`"), {QStringLiteral("t:`"), QStringLiteral("m:x"), QStringLiteral("t:`")}},
        {QStringLiteral("- item $x^2$"), {QStringLiteral("t:- item "), QStringLiteral("m:x^2")}},
        {QStringLiteral("$ $ and $$\n$$"), {QStringLiteral("t:$ $"), QStringLiteral("t: and "), QStringLiteral("t:$$\n$$")}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(shapeOf(spansOf(c.input)), c.shape) << c.input.toStdString();
    }
    // The shapes above cannot show which marker's style was applied, so the two nested cases are
    // built again to read their formats.
    const auto code2 = spansOf(QStringLiteral("`a**b`"));
    EXPECT_EQ(code2[0].format.fontPointSize(), 13);
    const auto bold2 = spansOf(QStringLiteral("**a`b**"));
    EXPECT_EQ(bold2[0].format.fontWeight(), 600);
}
