// A tutor reply streaming into the chat screen: the engine rewrites the
// reply's message with one more 4-character token per write, and the page
// follows the database and paints again. The time from a write to the
// repainted page must not grow with the reply: a token at about 30,000
// characters may cost at most 1.2 times one at about 300.

#include "db/app_database.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/chat_session_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/markdown_math_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace corvida;

namespace {

constexpr double kGoal = 1.2;
constexpr int kRounds = 5;
constexpr int kTokensPerRound = 200;
std::string g_summary;

// About `length` characters of a tutor's reply: paragraphs, a list, and an
// inline and a display formula every ~500 characters.
QString replyOf(int length)
{
    QString text;
    for (int i = 0; text.size() < length; ++i) {
        text += QStringLiteral("A fraction names equal parts of a whole. When we add $\\frac{%1}{4}$ and "
                               "$\\frac{1}{4}$ we keep the denominator and add the numerators, which gives the "
                               "**sum** of the parts. Let us check it step by step with a small example:\n\n"
                               "- take %1 quarter pieces of a round cake\n- put one more quarter next to them\n"
                               "- count the quarters on the plate\n\n"
                               "$$\\frac{%1}{4} + \\frac{1}{4} = \\frac{%1 + 1}{4}$$\n\n"
                               "So the whole is still cut into four, and only the count of pieces changed. ")
                    .arg(i % 9 + 1);
    }
    return text.left(length);
}

class StreamedReply {
public:
    StreamedReply(test::PageHarness &harness, int length) : m_harness(harness), m_text(replyOf(length))
    {
        AppDatabase &db = *harness.services()->database;
        const qint64 sessionId =
            db.chatSessions().insert({.studentId = 1, .courseVersionId = 1, .kpKey = QStringLiteral("1.1")});
        m_messageId = db.chatMessages().insert({.sessionId = sessionId,
                                                .role = QStringLiteral("assistant"),
                                                .content = m_text,
                                                .action = QStringLiteral("learn")});
        harness.navigator().push(
            new ChatSessionPage(harness.context(), sessionId, CourseVersion{}, CourseNode{}, false));
        test::waitUntil([this] { return view() && view()->text() == m_text; });
        test::PageHarness::settle();
    }
    ~StreamedReply()
    {
        m_harness.navigator().pop();
        test::PageHarness::settle();
    }

    // One more token written to the message: microseconds until the page
    // shows it and has painted again.
    double writeToken(int token)
    {
        m_text += QStringLiteral(" w%1.").arg(token % 10);
        QElapsedTimer timer;
        timer.start();
        m_harness.services()->database->updateChatMessageContent(m_messageId, m_text);
        MathMarkdownView *shown = view();
        while (shown->text() != m_text) {
            QCoreApplication::processEvents();
        }
        // Layout requests, the jump to the end, then the paint.
        QCoreApplication::processEvents();
        m_harness.navigator().top()->repaint();
        return double(timer.nsecsElapsed()) / 1000.0;
    }

private:
    MathMarkdownView *view() { return m_harness.find<MathMarkdownView>(QStringLiteral("msg_%1").arg(m_messageId)); }

    test::PageHarness &m_harness;
    QString m_text;
    qint64 m_messageId = 0;
};

} // namespace

TEST(ChatStreamPaintBenchmark, AStreamedTokenCostsTheSameAtAnyReplyLength)
{
    // A window whose message list a short reply already fills, so that both
    // lengths paint a full list.
    test::PageHarness harness({.windowSize = QSize(800, 380)});
    std::vector<double> shortSamples;
    std::vector<double> longSamples;
    // Short and long replies take turns, so both meet the same load on a
    // shared machine.
    for (int round = 0; round < kRounds; ++round) {
        {
            StreamedReply reply(harness, 300);
            for (int token = 0; token < kTokensPerRound; ++token) {
                shortSamples.push_back(reply.writeToken(token));
            }
        }
        {
            StreamedReply reply(harness, 30000 + (round - kRounds / 2) * 500);
            for (int token = 0; token < kTokensPerRound; ++token) {
                longSamples.push_back(reply.writeToken(token));
            }
        }
    }
    const double small = test::benchmarkMedian(shortSamples);
    const double large = test::benchmarkMedian(longSamples);
    std::cout << "one streamed token to a painted page: " << small << " us at 300 characters, " << large
              << " us at 30,000\n";
    const double ratio = large / small;
    EXPECT_LE(ratio, kGoal);
    g_summary = "chat_stream_paint: ratio " + std::to_string(ratio) + " (goal " + std::to_string(kGoal) + ")";
    std::atexit([] { std::cout << g_summary << std::endl; });
}
