// A long streamed reply made speakable: 60,000 characters of prose, inline
// and display math, Markdown and fenced code arrive in 40-character pieces;
// the chunker cuts them as the session screen does (3000, then 5000
// characters, 10 tail words) and every chunk goes through the sanitizer.
// The whole run is meant to stay under 100 ms.
#include "services/speech/tts_chunker.h"
#include "services/speech/tts_text_sanitizer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <iostream>

using namespace corvida;

namespace {

QString longReply(qsizetype length)
{
    const QString paragraphs[] = {
        QStringLiteral("The **area** of a circle is $\\pi r^2$, and for $r = 3$ it is about $28.27$. "),
        QStringLiteral("We write $\\frac{a+b}{\\sqrt{c}}$ and compare it with $x^{n+1} \\le y$.  "),
        QStringLiteral("A list:\n- first item with `inline code`\n- second item, costs $5 and $6.\n\n"),
        QStringLiteral("$$\\left( \\sum_{i=1}^{n} i \\right) = \\frac{n(n+1)}{2}$$\n\n"),
        QStringLiteral("| x | y |\n|---|---|\n| 1 | 2 |\n\nSee [the notes](https://example.test/n). "),
        QStringLiteral("因此答案是正确的。接下来我们看第二个问题。"),
    };
    // One code block late in the reply: text before a fence waits for enough of it.
    const QString code = QStringLiteral("```python\ndef area(r):\n    return 3.14159 * r ** 2\n```\n\n");
    QString reply;
    for (int i = 1; reply.size() < length; ++i) {
        reply += i % 600 == 0 ? code : paragraphs[i % std::size(paragraphs)];
    }
    reply.truncate(length);
    return reply;
}

} // namespace

TEST(SpeechPreparationBenchmark, ChunkAndSanitizeALongReply)
{
    const QString reply = longReply(60000);
    QElapsedTimer timer;
    timer.start();
    TtsChunker chunker(3000, 5000, 10);
    const TtsTextSanitizer sanitizer;
    int chunks = 0;
    qsizetype spoken = 0;
    auto speak = [&](const QString &chunk) {
        ++chunks;
        spoken += sanitizer.sanitizeForTts(chunk).size();
    };
    for (qsizetype at = 0; at < reply.size(); at += 40) {
        for (const QString &chunk : chunker.addText(reply.mid(at, 40))) {
            speak(chunk);
        }
    }
    if (const std::optional<QString> rest = chunker.flushComplete()) {
        speak(*rest);
    }
    const double elapsedMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    std::cout << "60,000 characters in 40-character pieces: " << chunks << " chunks, " << spoken
              << " speakable characters, " << elapsedMs << " ms" << std::endl;
    EXPECT_GT(chunks, 5);
    EXPECT_LT(elapsedMs, 100.0);
}
