#include "services/speech/tts_log_repository.h"

#include "speech_fixture.h"

#include <QDir>
#include <QRegularExpression>

namespace corvida::test {

namespace {

class TtsLogRepository : public SpeechFixture {};

TtsLogRecord record(qint64 sessionId, const QString &message)
{
    return {.baseUrl = QStringLiteral("https://api.openai.com/v1"),
            .message = message,
            .model = QStringLiteral("tts-1"),
            .sessionId = sessionId,
            .voice = QStringLiteral("alloy")};
}

QString keysOf(const Json &row)
{
    QStringList keys;
    for (const auto &item : row.items()) {
        keys.append(QString::fromStdString(item.key()));
    }
    return keys.join(QLatin1Char(','));
}

} // namespace

TEST_F(TtsLogRepository, WritesOneRowInKeyOrderWithSealedTextsAndReadsItBack)
{
    const auto placed = addSession(5, 7);
    signIn(5, QStringLiteral("Student"));
    QString longMessage;
    for (int i = 0; i < 900; ++i) {
        longMessage += QChar(u'a' + i % 26);
    }
    TtsLogRecord full = record(placed.sessionId, longMessage);
    full.statusCode = 200;
    full.textLength = 42;
    full.textSnippet = QString();
    run(log->appendEvent(QStringLiteral("response"), full));
    TtsLogRecord empty = record(0, QString());
    empty.model = QString();
    empty.textSnippet = QStringLiteral("Hello.");
    run(log->appendError(empty));

    const QList<Json> rows = logRows();
    ASSERT_EQ(rows.size(), 2);
    const Json &row = rows[0];
    EXPECT_EQ(keysOf(row), QStringLiteral("log_version,created_at,event,message_enc,status_code,base_url_enc,model_enc,"
                                          "voice_enc,text_snippet_enc,session_id,teacher_id,student_id,"
                                          "course_version_id,owner_user_id,owner_role,text_length"));
    EXPECT_EQ(row["log_version"], 2);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"))
                    .match(json::toQString(row["created_at"]))
                    .hasMatch())
        << row["created_at"];
    EXPECT_EQ(row["event"], "response");
    EXPECT_TRUE(json::toQString(row["message_enc"]).startsWith(QStringLiteral("enc:v1:")));
    EXPECT_EQ(opened(row["message_enc"]), longMessage.left(800));
    EXPECT_EQ(opened(row["base_url_enc"]), QStringLiteral("https://api.openai.com/v1"));
    EXPECT_EQ(opened(row["voice_enc"]), QStringLiteral("alloy"));
    EXPECT_TRUE(row["text_snippet_enc"].is_null()); // an empty snippet
    EXPECT_EQ(row["status_code"], 200);
    EXPECT_EQ(row["session_id"], placed.sessionId);
    EXPECT_EQ(row["teacher_id"], 7);
    EXPECT_EQ(row["student_id"], 5);
    EXPECT_EQ(row["course_version_id"], placed.courseVersionId);
    EXPECT_EQ(row["owner_user_id"], 5);
    EXPECT_EQ(row["owner_role"], "student");
    EXPECT_EQ(row["text_length"], 42);

    const Json &second = rows[1];
    EXPECT_EQ(second["event"], "error");
    EXPECT_EQ(second["message_enc"], "");
    EXPECT_EQ(second["model_enc"], "");
    EXPECT_EQ(opened(second["text_snippet_enc"]), QStringLiteral("Hello."));
    for (const char *key : {"status_code", "teacher_id", "course_version_id", "text_length"}) {
        EXPECT_TRUE(second[key].is_null()) << key;
    }
    EXPECT_EQ(second["student_id"], 5); // no session: the student owner places it

    const QList<TtsLogEntry> entries = run(log->loadEntries());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].event, QStringLiteral("error"));
    EXPECT_EQ(entries[0].message, QString());
    EXPECT_EQ(entries[0].textSnippet, QStringLiteral("Hello."));
    EXPECT_EQ(entries[1].message, longMessage.left(800));
    EXPECT_EQ(entries[1].statusCode, 200);
    EXPECT_EQ(entries[1].textSnippet, std::nullopt);
    EXPECT_EQ(entries[1].sessionId, placed.sessionId);
}

TEST_F(TtsLogRepository, WithoutAnActiveKeyNoRowIsWrittenButTheFolderAndFileExist)
{
    QDir(QFileInfo(logPath()).absolutePath()).removeRecursively();
    run(log->appendEvent(QStringLiteral("response"), record(0, QStringLiteral("not for anyone"))));
    EXPECT_TRUE(QFileInfo::exists(logPath()));
    EXPECT_EQ(QFileInfo(logPath()).size(), 0);
    EXPECT_TRUE(run(log->loadEntries()).isEmpty());
}

TEST_F(TtsLogRepository, EachUserSeesOnlyTheRowsThatConcernThem)
{
    const auto placed = addSession(5, 7);
    signIn(5, QStringLiteral("student"));
    run(log->appendEvent(QStringLiteral("response"), record(placed.sessionId, QStringLiteral("sealed by student"))));
    const QByteArray sessionId = QByteArray::number(placed.sessionId);
    appendRawLine(R"({"created_at":"2025-01-01T10:00:00.000","event":"response","message":"older zero","session_id":0})");
    appendRawLine(R"({"created_at":"2025-01-01T10:00:00.000","message":"older no id"})");
    appendRawLine(R"({"created_at":"2025-01-01T10:00:01.000","error_message":"older gone","session_id":999})");
    appendRawLine(R"({"created_at":"2025-01-01T10:00:02.000","event":"response","message":"older mine","session_id":)"
                  + sessionId + "}");
    appendRawLine("");

    const struct {
        qint64 userId;
        const char *role;
        QStringList expected;
    } cases[] = {
        {5, "student",
         {QStringLiteral("older mine"), QStringLiteral("older gone"), QStringLiteral("sealed by student")}},
        // The course's teacher: the student's sealed row is not for them.
        {7, "teacher", {QStringLiteral("older mine"), QStringLiteral("older gone")}},
        {8, "teacher", {QStringLiteral("older gone")}},
        {1, "admin", {}},
    };
    for (const auto &c : cases) {
        signIn(c.userId, QLatin1String(c.role));
        EXPECT_EQ(loadedMessages(), c.expected) << c.role << ' ' << c.userId;
    }
}

TEST_F(TtsLogRepository, ALineThatIsNotAnObjectOrHasAWronglyTypedValueFailsTheLoad)
{
    const auto placed = addSession(5, 7);
    signIn(5, QStringLiteral("student"));
    const QByteArray sessionId = QByteArray::number(placed.sessionId);
    const struct {
        QByteArray line;
        QString error;
    } cases[] = {
        {"[2]", QStringLiteral("TTS log row is not a JSON object.")},
        {R"({"message":"x","status_code":"200","session_id":)" + sessionId + "}", QString()},
        {"not json", QString()},
    };
    for (const auto &c : cases) {
        QFile::remove(logPath());
        appendRawLine(c.line);
        try {
            run(log->loadEntries());
            ADD_FAILURE() << "loaded " << c.line.constData();
        } catch (const CorvidaError &error) {
            if (!c.error.isEmpty()) {
                EXPECT_EQ(error.message(), c.error);
            }
        }
    }
}

TEST_F(TtsLogRepository, ARowSealedBeforeAPasswordChangeIsSkipped)
{
    signIn(5, QStringLiteral("student"), QStringLiteral("old password"));
    run(log->appendEvent(QStringLiteral("response"), record(0, QStringLiteral("before"))));
    signIn(5, QStringLiteral("student"), QStringLiteral("new password"));
    run(log->appendEvent(QStringLiteral("response"), record(0, QStringLiteral("after"))));

    EXPECT_EQ(loadedMessages(), QStringList{QStringLiteral("after")});
}

TEST_F(TtsLogRepository, AppendsLandInCallOrder)
{
    signIn(7, QStringLiteral("teacher"));
    std::vector<QCoro::Task<void>> appends;
    for (const char *message : {"one", "two", "three", "four"}) {
        appends.push_back(log->appendEvent(QStringLiteral("response"), record(0, QLatin1String(message))));
    }
    for (auto &append : appends) {
        run(std::move(append));
    }
    QStringList written;
    for (const Json &row : logRows()) {
        written.append(opened(row["message_enc"]));
    }
    EXPECT_EQ(written, (QStringList{"one", "two", "three", "four"}));
}

} // namespace corvida::test
