#include "services/speech/tts_chunker.h"

#include <gtest/gtest.h>

namespace corvida::test {

namespace {

// `length` characters of words ("aaaa ") ending in `tail`.
QString filler(qsizetype length, const QString &tail = QString())
{
    QString text;
    while (text.size() < length - tail.size()) {
        text += QStringLiteral("aaaa ");
    }
    text.truncate(length - tail.size());
    text.replace(QLatin1Char(' '), QLatin1Char('_')); // no blanks: no boundary inside the filler
    return text + tail;
}

QString words(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i) {
        list.append(QStringLiteral("w%1").arg(i));
    }
    return list.join(QLatin1Char(' '));
}

TtsChunker sessionChunker()
{
    return TtsChunker(3000, 5000, 10);
}

} // namespace

TEST(TtsChunker, CutsOnlyOnceTheMinimumIsReached)
{
    TtsChunker chunker = sessionChunker();
    EXPECT_TRUE(chunker.addText(filler(1000, QStringLiteral(". "))).isEmpty());
    EXPECT_TRUE(chunker.addText(filler(1998, QStringLiteral(". ")) + QStringLiteral(".")).isEmpty()); // 2999
    EXPECT_TRUE(chunker.addText(QString()).isEmpty());
    const QStringList first = chunker.addText(QStringLiteral(" "));
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].size(), 3000);

    // Later chunks need 5000 characters before the next fence.
    EXPECT_TRUE(chunker.addText(filler(4998, QStringLiteral(". "))).isEmpty());
    EXPECT_TRUE(chunker.addText(QStringLiteral("```code. more.  ```"), false).isEmpty());
    EXPECT_TRUE(chunker.addText(QStringLiteral("x")).isEmpty());
    chunker.reset();
    chunker.addText(filler(2999, QStringLiteral(".")), false);
    EXPECT_EQ(chunker.addText(QStringLiteral(" ")).size(), 1); // 3000 again after reset
}

TEST(TtsChunker, CutsAtTheLastBoundaryWithinTheTailWords)
{
    const struct {
        const char *name;
        QString ending;
        qsizetype expectedCut; // characters after the 3000 of filler; -1: no chunk
    } cases[] = {
        {"full stop and blank", QStringLiteral(". ") + words(10), 2},
        {"eleven tail words", QStringLiteral(". ") + words(11), -1},
        {"ideographic full stop", QStringLiteral("。尾"), 1},
        {"tab", QStringLiteral("\tnext"), 1},
        {"two blanks", QStringLiteral("  next"), 2},
        {"decimal number", QStringLiteral(" 3.5"), -1},
        {"full stop and newline", QStringLiteral(".\nnext"), -1},
        {"question mark", QStringLiteral("? next"), -1},
        {"full-width exclamation", QStringLiteral("！ next"), -1},
        {"digits before the full stop", QStringLiteral("42. next"), 4},
    };
    for (const auto &c : cases) {
        TtsChunker chunker = sessionChunker();
        const QString head = filler(3000);
        const QStringList chunks = chunker.addText(head + c.ending);
        if (c.expectedCut < 0) {
            EXPECT_TRUE(chunks.isEmpty()) << c.name;
            continue;
        }
        ASSERT_EQ(chunks.size(), 1) << c.name;
        EXPECT_EQ(chunks[0], head + c.ending.left(c.expectedCut)) << c.name;
        EXPECT_EQ(chunker.flushComplete(), c.ending.mid(c.expectedCut)) << c.name;
    }

    // Eleven words after the last boundary wait for a later one.
    TtsChunker chunker = sessionChunker();
    EXPECT_TRUE(chunker.addText(filler(4000, QStringLiteral(". ")) + words(11)).isEmpty());
    EXPECT_EQ(chunker.addText(QStringLiteral(". end")).size(), 1);
}

TEST(TtsChunker, FencedCodeLeavesOnlyThroughFlushComplete)
{
    TtsChunker chunker = sessionChunker();
    const QString before = filler(3000, QStringLiteral(". "));
    const QString code = QStringLiteral("```python\nx = 1.  y = 2. \t\n```");
    const QString after = filler(5000, QStringLiteral(". "));
    QStringList chunks = chunker.addText(before + code + after);
    ASSERT_EQ(chunks.size(), 2);
    EXPECT_EQ(chunks[0], before);
    EXPECT_EQ(chunks[1], after);
    EXPECT_EQ(chunker.flushComplete(), std::nullopt);

    // An unclosed fence keeps everything after it.
    chunker.reset();
    chunks = chunker.addText(before + QStringLiteral("```\nprint(1). ") + filler(6000, QStringLiteral(". ")));
    EXPECT_EQ(chunks, QStringList{before});
    EXPECT_EQ(chunker.prefetchChunk(), std::nullopt);
    EXPECT_TRUE(chunker.addText(QStringLiteral("more. ")).isEmpty());
    const std::optional<QString> rest = chunker.flushComplete();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->startsWith(QStringLiteral("\nprint(1). "))) << "the dropped fence stays dropped";

    // Text before a fence without a boundary waits for the end of the reply.
    chunker.reset();
    const QString noBoundary = filler(3200, QStringLiteral(".\n")) + code + QStringLiteral(" after. ");
    EXPECT_TRUE(chunker.addText(noBoundary).isEmpty());
    EXPECT_EQ(chunker.flushComplete(), noBoundary);
}

TEST(TtsChunker, PrefetchIgnoresTheMinimumButNeedsABoundary)
{
    TtsChunker chunker = sessionChunker();
    const QString head = filler(190, QStringLiteral(". "));
    chunker.addText(head + words(8), false);
    EXPECT_EQ(chunker.prefetchChunk(), head);
    EXPECT_EQ(chunker.prefetchChunk(), std::nullopt);
    EXPECT_EQ(chunker.flushComplete(), words(8));

    chunker.addText(QStringLiteral("  "));
    EXPECT_EQ(chunker.flushComplete(), QStringLiteral("  "));
    EXPECT_EQ(chunker.flushComplete(), std::nullopt);

    // A blank piece before a boundary is dropped, not given out.
    chunker.reset();
    chunker.addText(QStringLiteral("    later"), false);
    EXPECT_EQ(chunker.prefetchChunk(), std::nullopt);
    EXPECT_EQ(chunker.flushComplete(), QStringLiteral("later"));
}

TEST(TtsChunker, PiecesGiveWhatIsPassedOverInItsPlace)
{
    const QString before = filler(3000, QStringLiteral(". "));
    const QString code = QStringLiteral("```python\nx = 1.  y = 2. \t\n```");
    const QString after = filler(5000, QStringLiteral(". "));
    TtsChunker chunker = sessionChunker();
    QList<TtsChunkPiece> pieces = chunker.addTextPieces(before + code + after + QStringLiteral("```"));
    const QList<TtsChunkPiece> expected = {{before, true}, {code, false}, {after, true}, {QStringLiteral("```"), false}};
    EXPECT_EQ(pieces, expected);

    // An unclosed fence: the opening one now, the code with its closing fence
    // when that arrives; a blank cut is passed over too. Joined, the pieces
    // are the text given.
    chunker.reset();
    const QString text = before + QStringLiteral("```\nprint(1). ") + QStringLiteral("``` ") + QStringLiteral(" ");
    pieces = chunker.addTextPieces(text.left(before.size() + 14));
    pieces += chunker.addTextPieces(text.mid(before.size() + 14));
    pieces += chunker.prefetchPieces();
    QString joined;
    for (const TtsChunkPiece &piece : pieces) {
        joined += piece.text;
        EXPECT_EQ(piece.spoken, piece.text == before) << piece.text.toStdString();
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(chunker.flushComplete(), std::nullopt);
}

} // namespace corvida::test
