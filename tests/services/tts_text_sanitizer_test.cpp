/*
 * Runs fixed rows of Markdown, LaTeX and plain text through the sanitizer and compares the spoken
 * result exactly, then checks how long text is divided when speech has a size limit. The second
 * half leans on the first: each part carries its source text and its speech, and the speech must
 * equal what sanitizing that source text alone gives. The source texts must also join back into
 * the input, so cutting may neither drop nor repeat a character.
 */
#include "services/speech/tts_text_sanitizer.h"

#include <gtest/gtest.h>

namespace corvida::test {

TEST(TtsTextSanitizer, MakesReplyTextSpeakable)
{
    // Neighbouring rows pin down where one rule stops and the next begins. "$x$ and $2x$" is read
    // as math although the second span starts with a digit, while "costs $5 and $6" keeps its
    // dollar signs. A change to delimiter matching has to satisfy both.
    const struct {
        const char *input;
        const char *expected;
    } cases[] = {
        // Blank input.
        {"", ""},
        {"  \n ", ""},
        // Markdown markup goes, its text stays.
        {"**Bold** and _it_", "Bold and it"},
        {"# Title\n\nBody text.", "Title Body text."},
        {"- a\n- b", "- a - b"},
        {"1. a\n2. b", "- a - b"},
        {"- [x] done\n- [ ] open", "- done - open"},
        {"> quoted\n\nafter", "quoted after"},
        {"line one  \nline two", "line one line two"},
        {"~~gone~~ kept", "gone kept"},
        {"See [the docs](https://example.test/d).", "See the docs."},
        {"Link [](https://example.test/empty)", "Link https://example.test/empty"},
        {"Plot: ![graph](plot.png)", "Plot: graph"},
        {"Plot: ![](plot.png) end", "Plot: end"},
        {"Visit https://example.test now", "Visit https://example.test now"},
        {"| a | b |\n|---|---|\n| 1 | 2 |", "ab12"},
        {"Note[^1].\n\n[^1]: The footnote.", "Note1. - The footnote."},
        {"Fish &amp; chips \\*not emphasis\\*", "Fish & chips *not emphasis*"},
        // Inline math becomes words.
        {"Area is $x^2$.", "Area is x squared."},
        {"Volume $x^3$", "Volume x cubed"},
        {"$x^23$", "x to the power of 23"},
        {"$x^{n+1}$", "x to the power of n+1"},
        {"$\\frac{a}{b}$", "a over b"},
        {"$\\frac{\\frac{a}{b}}{c}$", "a b over c"},
        {"$\\frac{a}$", "a"},
        {"$\\sqrt{2}$", "square root of 2"},
        {"$\\sqrt[3]{8}$", "[3] 8"},
        {"$$a \\le b$$", "a less than or equal to b"},
        {"$a \\leq b$", "a less than or equal to q b"},
        {"$a \\cdots b$", "a times s b"},
        {"$x \\in \\mathbb{R}$", "x in real numbers"},
        {"$\\infty$", "infinity"},
        {"$a \\notin B$", "a not in B"},
        {"\\(x \\to 0\\)", "x approaches 0"},
        {"\\[ \\alpha + \\beta \\]", "alpha + beta"},
        {"$A \\subseteq B$", "A subset or equal to B"},
        {"$x \\rightarrow y$", "x approaches y"},
        {"$p \\Rightarrow q$", "p implies q"},
        {"$\\left( x \\right)$", "( x )"},
        {"$a < b > c$", "a less than b greater than c"},
        {"$\\operatorname{f}(x)$", "f (x)"},
        {"$x$ and $2x$", "x and 2x"},
        {"$a+b$", "a+b"},
        // Dollar amounts are not math.
        {"costs $5 and $6", "costs $5 and $6"},
        {"price \\$5 and $x$", "price $5 and x"},
        {"$5\nand $6", "$5 and $6"},
        // Code stays as written.
        {"Use `x = 1` here", "Use x = 1 here"},
        {"Use `**not bold**` here", "Use **not bold** here"},
        {"```python\nprint(1)\n```", "python print(1)"},
        {"```\n$x^2$\n```", "$x^2$"},
        {"Code `$x$` not math", "Code $x$ not math"},
        // Unclosed delimiters stay in the text.
        {"Open $$ never closed", "Open $$ never closed"},
        {"a lone ` backtick", "a lone ` backtick"},
        {"open \\[ only", "open [ only"},
        // Placeholders typed by the user are left alone.
        {"literal @@M7@@ text", "literal @@M7@@ text"},
        // White space of every kind collapses.
        {"a\t\tb\u00a0\u3000c\n\n\nd", "a b c d"},
    };
    const TtsTextSanitizer sanitizer;
    for (const auto &c : cases) {
        // The rows are narrow literals holding characters such as the no-break space, so they are
        // decoded as UTF-8. Comparing a std::string with the expected pointer compares contents,
        // not addresses.
        EXPECT_EQ(sanitizer.sanitizeForTts(QString::fromUtf8(c.input)).toStdString(), c.expected) << c.input;
    }
}

// The limit counts UTF-16 units of the speech, not of the source text. In the second row "One.
// Two! Three?" would be 16 units against a limit of 15, so the cut falls back to the end of "Two!
// ", and the white space after a sentence stays with the part before it.
TEST(TtsTextSanitizer, SpeechOverTheLimitIsCutAtSentencesElseWordsElseAnywhere)
{
    // Each smiley takes two UTF-16 units, six in all. With a limit of 3 a plain cut would split
    // the second pair, so each part stops at 2.
    QString smiles;
    for (int i = 0; i < 3; ++i) {
        smiles += QStringLiteral("\U0001F600");
    }
    const struct {
        const char *name;
        QString text;
        qsizetype limit;
        QStringList parts;
    } cases[] = {
        {"fits", QStringLiteral("One. Two."), 9, {QStringLiteral("One. Two.")}},
        {"at the last sentence end that fits", QStringLiteral("One. Two! Three? Four words here"), 15,
         {QStringLiteral("One. Two! "), QStringLiteral("Three? "), QStringLiteral("Four words here")}},
        {"at a line break or a full-width end", QStringLiteral("a b\nc d\u3002e f"), 4,
         {QStringLiteral("a b\n"), QStringLiteral("c d\u3002"), QStringLiteral("e f")}},
        {"at white space without a sentence end", QStringLiteral("alpha beta gamma delta"), 12,
         {QStringLiteral("alpha beta "), QStringLiteral("gamma delta")}},
        {"anywhere without white space", QStringLiteral("abcdefghij"), 4,
         {QStringLiteral("abcd"), QStringLiteral("efgh"), QStringLiteral("ij")}},
        {"never inside a surrogate pair", smiles, 3,
         {smiles.left(2), smiles.mid(2, 2), smiles.mid(4, 2)}},
        // The math is read out longer than it is written: the part is cut
        // shorter than the limit in text.
        {"speech longer than its text", QStringLiteral("Hi. Say $a \\le b$ now. And more."), 30,
         {QStringLiteral("Hi. "), QStringLiteral("Say $a \\le b$ "), QStringLiteral("now. And more.")}},
    };
    const TtsTextSanitizer sanitizer;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<TtsSpeechPart> parts = sanitizer.sanitizeWithinLimit(c.text, c.limit);
        QStringList texts;
        for (const TtsSpeechPart &part : parts) {
            texts.append(part.text);
            // In the last row, "Say a less than or equal to b" is 29 units and fits into 30, but
            // adding " now." makes 34, so that part ends at white space inside the sentence.
            EXPECT_EQ(part.speech, sanitizer.sanitizeForTts(part.text));
            EXPECT_LE(part.speech.size(), c.limit) << part.speech.toStdString();
        }
        EXPECT_EQ(texts, c.parts);
    }

    // A long reply: nothing is lost, and each part is as long as it may be.
    QString reply;
    for (int i = 1; reply.size() < 16000; ++i) {
        reply += QStringLiteral("Sentence %1 says a little more. ").arg(i);
    }
    const QList<TtsSpeechPart> parts = sanitizer.sanitizeWithinLimit(reply, 4096);
    // The reply ends just above 16000 units: three parts of 4096 hold only 12288, while four hold
    // 16384.
    ASSERT_EQ(parts.size(), 4);
    QStringList spoken;
    QString joined;
    for (const TtsSpeechPart &part : parts) {
        joined += part.text;
        spoken.append(part.speech);
        EXPECT_LE(part.speech.size(), 4096);
        // Only the last part may be short. A sentence here is at most 33 units with its trailing
        // space, so a part filled with whole sentences misses 4096 by less than one sentence and
        // stays above 4050.
        if (&part != &parts.back()) {
            EXPECT_GT(part.speech.size(), 4050);
        }
        EXPECT_TRUE(part.text.endsWith(QStringLiteral(". "))) << part.text.right(20).toStdString();
    }
    EXPECT_EQ(joined, reply);
    // Speech has no white space at its ends, so one space between parts restores what the cuts
    // took away.
    EXPECT_EQ(spoken.join(QLatin1Char(' ')), sanitizer.sanitizeForTts(reply));
}

} // namespace corvida::test
