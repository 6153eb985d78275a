/*
 * Builds a SessionService from fakes and a database, and gives tests helpers that run a tutoring
 * turn and read back what it stored. SetUp points the settings at the fake provider and creates
 * one course version with one node, which newSession() and turn() then use. A test queues provider
 * replies, starts a turn with start() or runTurn(), then checks messages, session state, log rows
 * and the calls the fakes recorded. Timers and course texts must be set before the first service()
 * call, and newSession() already makes that call.
 */
#pragma once

// A tutoring turn engine over a real database in the test root, the LLM
// client talking to a fake provider on 127.0.0.1, and in-memory stand-ins
// for the upload cache, stored course texts, student profiles and prompt
// templates.

#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "models/tutor_control_state.h"
#include "models/tutor_evidence_state.h"
#include "services/tutoring/session_service.h"
#include "support/fake_llm_provider.h"
#include "support/llm_test_doubles.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvida::test {

// Completes at once without waiting on anything. An exception from onCapture leaves through the
// returned task, so the awaiting service meets it as a failed capture.
class FakeUploadCapture : public SessionUploadCapture {
public:
    std::vector<qint64> captured;
    // Called with each capture's number (1, 2, ...); it may throw.
    std::function<void(int captureNumber, qint64 sessionId)> onCapture;

    QCoro::Task<void> captureSession(qint64 sessionId) override
    {
        // Recorded before the hook runs, so the first capture has number 1 and a capture that
        // throws is still counted.
        captured.push_back(sessionId);
        if (onCapture) {
            onCapture(int(captured.size()), sessionId);
        }
        co_return;
    }
};

class FakeStoredTexts : public StoredCourseTextReader {
public:
    QMap<QString, QString> texts; // relative path -> text, for every course version
    // Mutable because the read method is const but still has to note the call.
    mutable std::vector<QStringList> asked;

    QCoro::Task<std::optional<QString>> readStoredTextEntry(QStringList candidatePaths,
                                                           qint64 courseVersionId) const override
    {
        // Checked before the call is recorded, so a rejected id leaves no entry in asked.
        if (courseVersionId < 1) {
            throw StateError(QStringLiteral("Course version id must be positive."));
        }
        asked.push_back(candidatePaths);
        // The order of the candidates is their priority: with texts for "b" and "c", asking for a,
        // b, c gives the text of "b". Testing with contains() keeps a stored empty text apart from
        // a missing one.
        for (const QString &path : candidatePaths) {
            if (texts.contains(path)) {
                co_return texts.value(path);
            }
        }
        co_return std::nullopt;
    }
};

class FakePromptContexts : public StudentPromptContextSource {
public:
    StudentPromptTexts texts{QStringLiteral("Grade level: 5"), QStringLiteral("Tone: warm")};
    std::vector<std::pair<qint64, PromptScope>> asked;

    StudentPromptTexts resolveStudentPromptContext(qint64 teacherId, const PromptScope &scope) override
    {
        asked.emplace_back(teacherId, scope);
        return texts;
    }
};

class FakeTemplates : public PromptTemplateLookup {
public:
    QHash<QString, QString> byPromptName; // teacher-wide templates

    std::optional<QString> activePromptTemplateContent(qint64, const PromptScope &scope,
                                                       const QString &promptName) override
    {
        // A scope narrowed to a course or a student finds nothing, so byPromptName answers just
        // the teacher-wide lookup. The teacher id is ignored.
        if (scope.courseKey || scope.studentId || !byPromptName.contains(promptName)) {
            return std::nullopt;
        }
        return byPromptName.value(promptName);
    }
};

// Flush timers that fire only when the test says so.
class ManualFlushTimers {
public:
    // Registers itself with its owner for as long as it exists, which is how pending() and
    // fireAll() reach timers that the service holds.
    class Timer : public TurnFlushTimer {
    public:
        explicit Timer(ManualFlushTimers *owner) : m_owner(owner) { owner->m_live.push_back(this); }
        ~Timer() override { std::erase(m_owner->m_live, this); }
        // Starting an active timer replaces its callback and adds another interval to starts.
        void start(std::chrono::milliseconds interval, std::function<void()> onTimeout) override
        {
            m_active = true;
            m_onTimeout = std::move(onTimeout);
            m_owner->starts.push_back(interval);
        }
        void stop() override { m_active = false; }
        bool isActive() const override { return m_active; }
        void fire()
        {
            if (m_active) {
                // Cleared before the callback, so a callback that starts the timer again leaves it
                // pending.
                m_active = false;
                m_onTimeout();
            }
        }

    private:
        // Not owned. The owner must outlive the timer, whose destructor still removes it from
        // m_live.
        ManualFlushTimers *m_owner;
        bool m_active = false;
        std::function<void()> m_onTimeout;
    };

    std::vector<std::chrono::milliseconds> starts; // interval of every start

    std::function<std::unique_ptr<TurnFlushTimer>()> factory()
    {
        // The returned factory keeps a pointer to this object, which must therefore stay alive and
        // in place while timers are being made.
        return [this] { return std::make_unique<Timer>(this); };
    }
    int pending() const
    {
        return int(std::count_if(m_live.begin(), m_live.end(), [](const Timer *t) { return t->isActive(); }));
    }
    void fireAll()
    {
        // Loops over a copy because a callback that makes a new timer changes m_live. Such a timer
        // waits for the next fireAll().
        const std::vector<Timer *> live = m_live;
        for (Timer *timer : live) {
            timer->fire();
        }
    }

private:
    std::vector<Timer *> m_live;
};

// Creates missing parent folders and replaces an existing file. A failed open is a fatal test
// failure, but ASSERT_TRUE returns just from this function, so the calling test goes on.
inline void writeTextFile(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text.toUtf8());
}

class SessionServiceTest : public ::testing::Test {
protected:
    static constexpr qint64 kTeacher = 1;
    static constexpr qint64 kStudent = 10;

    void SetUp() override
    {
        LlmSettings &s = doubles.settings->settings;
        s.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
        s.providerId = QStringLiteral("openai");
        s.model = QStringLiteral("gpt-5.2-2025-12-11");
        s.reasoningEffort = QStringLiteral("medium");
        s.maxTokens = 8000;
        s.timeoutSeconds = 60;
        s.llmMode = QStringLiteral("LIVE_RECORD");
        // The key is filed under the exact base URL, so a test that changes baseUrl has to add a
        // key for the new one.
        doubles.apiKeys->keys.insert(s.baseUrl, QStringLiteral("sk-test"));

        courseFolder = testRoot() + QStringLiteral("/courses/fractions");
        QDir().mkpath(courseFolder);
        courseId = db->createCourseVersion({.teacherId = kTeacher,
                                            .subject = QStringLiteral("Maths"),
                                            .granularity = 1,
                                            .textbookText = QString(),
                                            .sourcePath = courseFolder});
        // node(), newSession() and turn() look up this key, so it must stay the same as theirs.
        db->courseNodes().insert({.courseVersionId = courseId,
                                  .kpKey = QStringLiteral("1.2"),
                                  .title = QStringLiteral("Fractions"),
                                  .description = QStringLiteral("Parts of a whole"),
                                  .orderIndex = 0});
    }

    // The service, built on first use so that a test can set the timers first.
    SessionService &service()
    {
        if (!m_service) {
            m_service = std::make_unique<SessionService>(*db, std::make_shared<LlmService>(doubles.makeService()),
                                                         prompts, doubles.settings, doubles.log, courseTexts,
                                                         uploads, promptContexts, timers);
        }
        return *m_service;
    }
    // The next service() call builds a new service over the same database and fakes.
    void dropService() { m_service.reset(); }

    LlmSettings &settings() { return doubles.settings->settings; }
    CourseVersion course() { return *db->getCourseVersionById(courseId); }
    CourseNode node() { return *db->getCourseNodeByKey(courseId, QStringLiteral("1.2")); }

    qint64 newSession() { return run(service().createSession({.studentId = kStudent, .courseVersionId = courseId,
                                                              .kpKey = QStringLiteral("1.2")})); }

    // The callbacks write to the fixture's chunks and truncatedCalls, which add up over all turns
    // of a test. They hold a pointer to the fixture, so the request must not outlive it.
    TutorActionRequest turn(qint64 sessionId, const QString &promptName, const QString &input)
    {
        TutorActionRequest request;
        request.course = course();
        request.node = node();
        request.sessionId = sessionId;
        request.promptName = promptName;
        request.helpBias = QStringLiteral("UNCHANGED");
        request.studentInput = input;
        request.onChunk = [this](const QString &piece) { chunks << piece; };
        request.onHistoryTruncated = [this] { ++truncatedCalls; };
        return request;
    }

    // test::run needs a default-constructible result; a handle has none.
    static QCoro::Task<std::optional<RequestHandle<LlmCallResult>>> optionalHandle(
        QCoro::Task<RequestHandle<LlmCallResult>> starting)
    {
        // Returning the awaited handle wraps it in the optional, so runStart() can dereference the
        // result.
        co_return co_await std::move(starting);
    }
    static RequestHandle<LlmCallResult> runStart(QCoro::Task<RequestHandle<LlmCallResult>> starting)
    {
        return *run(optionalHandle(std::move(starting)));
    }
    // Returns once the turn has started. Its outcome, reply or error, comes later through the
    // handle's future.
    RequestHandle<LlmCallResult> start(TutorActionRequest request)
    {
        return runStart(service().startTutorAction(std::move(request)));
    }

    // Waits for the turn to end and gives its error text. An empty string means that the turn
    // succeeded.
    static QString failureOf(const RequestHandle<LlmCallResult> &handle)
    {
        try {
            run(handle.future());
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return QString();
    }

    // The text is pasted between the quotes unescaped, so it must already be valid inside a JSON
    // string. A non-empty extra has to begin with a comma, as it follows the last member.
    static std::string learnReply(const std::string &text, const std::string &extra = {})
    {
        return R"({"text":")" + text + R"(","difficulty":"easy","mistakes":[],"next_action":"learn")" + extra + "}";
    }
    static std::string reviewReply(const std::string &text, bool finished, const std::string &difficulty = "medium",
                                   const std::string &extra = {})
    {
        // Written as a bare true or false, because the review contract rejects a quoted "true".
        return R"({"text":")" + text + R"(","difficulty":")" + difficulty +
               R"(","mistakes":[],"next_action":"review","finished":)" + (finished ? "true" : "false") + extra + "}";
    }
    void enqueueStream(const std::vector<std::string> &pieces)
    {
        provider.enqueue(FakeHttpResponse::openAiStream(pieces));
    }

    // Runs a whole turn and gives its result.
    LlmCallResult runTurn(TutorActionRequest request) { return run(start(std::move(request)).future()); }

    std::vector<ChatMessage> messages(qint64 sessionId) { return db->getMessagesForSession(sessionId); }
    ChatSession session(qint64 sessionId) { return *db->getSession(sessionId); }

    // The rendered prompt of the n-th request the provider received.
    QString sentPrompt(std::size_t index)
    {
        // The index counts from 0, and at() throws if fewer requests have arrived.
        const Json body = provider.requests().at(index).json();
        return fromStd(body["messages"][0]["content"].get<std::string>());
    }

    // Keeps the order of logging, so element 0 is the earliest row with that status.
    std::vector<LlmLogRecord> logRows(const QString &status) const
    {
        std::vector<LlmLogRecord> rows;
        for (const LlmLogRecord &row : doubles.log->entries) {
            if (row.status == status) {
                rows.push_back(row);
            }
        }
        return rows;
    }

    FakeLlmProvider provider;
    LlmServiceDoubles doubles;
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    // Declared before prompts, whose initializer uses it. storedTexts stands before courseTexts
    // for the same reason.
    std::shared_ptr<FakeTemplates> templates = std::make_shared<FakeTemplates>();
    std::shared_ptr<PromptRepository> prompts = std::make_shared<PromptRepository>(templates);
    std::shared_ptr<FakeStoredTexts> storedTexts = std::make_shared<FakeStoredTexts>();
    // What the service reads stored course texts from: the fake unless a test
    // sets the real cache.
    std::shared_ptr<const StoredCourseTextReader> courseTexts = storedTexts;
    std::shared_ptr<FakeUploadCapture> uploads = std::make_shared<FakeUploadCapture>();
    std::shared_ptr<FakePromptContexts> promptContexts = std::make_shared<FakePromptContexts>();
    SessionServiceTimers timers;
    QString courseFolder;
    qint64 courseId = 0;
    QStringList chunks;
    int truncatedCalls = 0;

private:
    // Declared last and so destroyed first, while the database, the provider and the fakes it
    // works with still exist.
    std::unique_ptr<SessionService> m_service;
};

} // namespace corvida::test
