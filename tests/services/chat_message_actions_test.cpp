#include "services/speech/message_audio.h"
#include "services/tutoring/chat_message_actions.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace corvida {
namespace {

ChatMessage message(qint64 id, const QString &role, std::optional<QString> action = std::nullopt)
{
    ChatMessage m;
    m.id = id;
    m.sessionId = 1;
    m.role = role;
    m.action = std::move(action);
    return m;
}

TEST(ChatMessageActions, TheAudioPathComesFromTheFirstFolderTheSettingsName)
{
    struct Case {
        const char *name;
        std::optional<QString> logDirectory;
        std::optional<QString> llmLogPath;
        std::optional<QString> ttsLogPath;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"log folder first", QStringLiteral(" /logs "), QStringLiteral("/llm/llm.jsonl"), QStringLiteral("/tts/tts.jsonl"),
         QStringLiteral("/logs/stt_audio/stt_message_7.mp3")},
        {"then the LLM log's folder", QStringLiteral("  "), QStringLiteral(" /llm/llm.jsonl "), QStringLiteral("/tts/tts.jsonl"),
         QStringLiteral("/llm/stt_audio/stt_message_7.mp3")},
        {"then the speech log's folder", std::nullopt, QStringLiteral(""), QStringLiteral("/tts/x/tts.jsonl"),
         QStringLiteral("/tts/x/stt_audio/stt_message_7.mp3")},
        {"else none", QStringLiteral(""), std::nullopt, QStringLiteral("   "), std::nullopt},
    };
    for (const Case &c : cases) {
        AppSetting settings;
        settings.logDirectory = c.logDirectory;
        settings.llmLogPath = c.llmLogPath;
        settings.ttsLogPath = c.ttsLogPath;
        settings.ttsAudioPath = QStringLiteral(" /replies ");
        EXPECT_EQ(messageAudioPath(message(7, QStringLiteral("user")), settings), c.expected) << c.name;
        EXPECT_EQ(messageAudioPath(message(7, QStringLiteral("assistant")), settings),
                  QStringLiteral("/replies/tts_message_7.mp3"))
            << c.name;
        EXPECT_EQ(messageAudioPath(message(7, QStringLiteral("system")), settings), std::nullopt) << c.name;
    }
    EXPECT_EQ(messageAudioPath(message(7, QStringLiteral("assistant")), AppSetting{}), std::nullopt);
    EXPECT_EQ(messageAudioPath(message(7, QStringLiteral("user")), std::nullopt), std::nullopt);

    const QString empty = QDir(test::testRoot()).filePath(QStringLiteral("empty.mp3"));
    const QString full = QDir(test::testRoot()).filePath(QStringLiteral("full.mp3"));
    QFile(empty).open(QIODevice::WriteOnly);
    QFile file(full);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    EXPECT_FALSE(messageAudioExists(empty)) << "a 0-byte file shows no play button";
    EXPECT_TRUE(messageAudioExists(full));
    EXPECT_FALSE(messageAudioExists(QDir(test::testRoot()).filePath(QStringLiteral("missing.mp3"))));
    EXPECT_FALSE(messageAudioExists(std::nullopt));
    EXPECT_FALSE(messageAudioExists(test::testRoot())) << "a folder is no clip";
}

TEST(ChatMessageActions, OnlyTheLatestStudentMessageEditsAndOnlyLearnOrReviewRepliesRefresh)
{
    const std::vector<ChatMessage> messages = {
        message(1, QStringLiteral("assistant"), QStringLiteral("learn")),
        message(2, QStringLiteral("user")),
        message(3, QStringLiteral("assistant"), QStringLiteral("review")),
        message(4, QStringLiteral("user")),
        message(5, QStringLiteral("assistant"), QStringLiteral("summary")),
        message(6, QStringLiteral("assistant")),
    };
    const std::optional<qint64> latest = latestStudentMessageId(messages);
    EXPECT_EQ(latest, 4) << "the latest student message need not be the last message";
    struct Expect {
        bool edit;
        bool refresh;
    };
    const std::vector<Expect> expected = {{false, true}, {false, false}, {false, true},
                                          {true, false}, {false, false}, {false, false}};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const MessageActions actions = messageActionsFor(messages[i], false, latest, false);
        EXPECT_EQ(actions.edit, expected[i].edit) << i;
        EXPECT_EQ(actions.refresh, expected[i].refresh) << i;
        EXPECT_TRUE(actions.copy);
        const MessageActions readOnly = messageActionsFor(messages[i], true, latest, true);
        EXPECT_TRUE(readOnly.audio && readOnly.copy && !readOnly.edit && !readOnly.refresh) << i;
    }
    EXPECT_EQ(promptNameForMessage(message(1, QStringLiteral("user"), QStringLiteral(" Review ")), TutorMode::learn),
              QStringLiteral("review"));
    EXPECT_EQ(promptNameForMessage(message(1, QStringLiteral("user")), TutorMode::review), QStringLiteral("review"));
    EXPECT_EQ(promptNameForMessage(message(1, QStringLiteral("user")), TutorMode::learn), QStringLiteral("learn"));
}

} // namespace
} // namespace corvida
