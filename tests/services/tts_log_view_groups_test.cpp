#include "services/speech/tts_log_view_groups.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

const QDateTime kT(QDate(2026, 3, 1), QTime(12, 0));

TtsLogEntry row(int secondsFromT, const std::optional<QString> &snippet, std::optional<qint64> session = 4,
                const QString &event = QStringLiteral("response"), std::optional<qint64> status = std::nullopt)
{
    TtsLogEntry entry;
    entry.createdAt = kT.addSecs(secondsFromT);
    entry.event = event;
    entry.message = QStringLiteral("m");
    entry.statusCode = status;
    entry.textSnippet = snippet;
    entry.sessionId = session;
    return entry;
}

// The sizes of the lines, newest first.
std::vector<qsizetype> sizes(const std::vector<TtsLogGroup> &groups)
{
    std::vector<qsizetype> out;
    for (const TtsLogGroup &group : groups) {
        out.push_back(group.entries.size());
    }
    return out;
}

} // namespace

TEST(TtsLogViewGroups, RowsOfOneTextAndSessionWithinTwoMinutesOfTheNewestShareALine)
{
    const QString hello = QStringLiteral("Hello there.");
    struct Case {
        const char *name;
        QList<TtsLogEntry> rows;
        std::vector<qsizetype> expected;
    };
    const Case cases[] = {
        {"T, T-60 s and T-125 s: the window counts from the newest row",
         {row(0, hello), row(-60, hello), row(-125, hello)},
         {2, 1}},
        {"exactly 120 s still joins", {row(0, hello), row(-120, hello)}, {2}},
        {"different sessions split", {row(0, hello, 4), row(-1, hello, 5)}, {1, 1}},
        {"two missing sessions are the same", {row(0, hello, std::nullopt), row(-1, hello, std::nullopt)}, {2}},
        {"snippets are compared trimmed", {row(0, hello), row(-1, QStringLiteral("  Hello there. "))}, {2}},
        {"other text splits", {row(0, hello), row(-1, QStringLiteral("Bye."))}, {1, 1}},
        {"rows without a snippet stand alone",
         {row(0, std::nullopt), row(-1, std::nullopt), row(-2, QStringLiteral("  ")), row(-3, QStringLiteral("  "))},
         {1, 1, 1, 1}},
        {"a line never reaches back past a row of other text",
         {row(0, hello), row(-1, QStringLiteral("Bye.")), row(-2, hello)},
         {1, 1, 1}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sizes(groupTtsLogEntries(c.rows)), c.expected) << c.name;
    }
}

TEST(TtsLogViewGroups, ALineSummarisesItsEventsOldestFirstAndTakesTheNewestStatus)
{
    const QString text = QStringLiteral(" Hi. ");
    const auto groups = groupTtsLogEntries({row(0, text, 4, QStringLiteral("response"), std::nullopt),
                                            row(-10, text, 4, QStringLiteral("error"), 500),
                                            row(-20, text, 4, QStringLiteral("response"), 200)});
    ASSERT_EQ(groups.size(), 1u);
    const TtsLogGroup &group = groups[0];
    EXPECT_EQ(group.eventSummary(), QStringLiteral("response -> error"));
    EXPECT_EQ(group.statusCode(), 500);
    EXPECT_EQ(group.textSnippet, QStringLiteral("Hi."));
    EXPECT_EQ(group.createdAt, kT);
    EXPECT_EQ(group.orderedEntries().front().createdAt, kT.addSecs(-20));
    EXPECT_EQ(groupTtsLogEntries({row(0, text)}).front().statusCode(), std::nullopt);
}

// A line is titled by its kind: the recording's events, and errors without
// the spoken text every text-to-speech row carries, are speech to text.
TEST(TtsLogViewGroups, ALineKnowsWhetherItIsAboutSpeechToText)
{
    const QString spoken = QStringLiteral("Hello there.");
    struct Case {
        const char *name;
        QList<TtsLogEntry> rows;
        bool speechToText;
    };
    const Case cases[] = {
        {"a recording's event", {row(0, std::nullopt, 4, QStringLiteral("stt_record_start"))}, true},
        {"a transcription with its text", {row(0, QStringLiteral("three quarters"), 4, QStringLiteral("stt_response"))},
         true},
        {"an error without a text", {row(0, std::nullopt, 4, QStringLiteral("error"))}, true},
        {"a spoken text's error", {row(0, spoken, 4, QStringLiteral("error"))}, false},
        {"spoken audio", {row(0, spoken), row(-1, spoken, 4, QStringLiteral("error"))}, false},
    };
    for (const Case &c : cases) {
        const std::vector<TtsLogGroup> groups = groupTtsLogEntries(c.rows);
        ASSERT_EQ(groups.size(), 1u) << c.name;
        EXPECT_EQ(groups[0].isSpeechToText(), c.speechToText) << c.name;
    }
}
