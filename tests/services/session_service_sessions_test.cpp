/*
 * Runs the session service on the shared fixture and checks what is left in the database rows, in
 * the list of captured uploads and in the provider's request count. The lifecycle tests take the
 * service's time from a field, so a test moves time by assigning to it and compares stamps
 * exactly. A test typically creates a session, changes rows directly or through the service, and
 * reads the session again. The later tests remove the course before or during a turn and check
 * that nothing of that turn remains.
 */
#include "services/session_service_fixture.h"

#include "services/tutoring/tutor_message_json.h"

#include "support/qt_printers.h"

#include <QRegularExpression>

using namespace corvida;
using namespace corvida::test;

namespace {

class SessionLifecycleTest : public SessionServiceTest {
protected:
    void SetUp() override
    {
        SessionServiceTest::SetUp();
        // The lambda reads the field at each call, so a later assignment to clock takes effect
        // without installing the function again.
        timers.now = [this] { return clock; };
    }

    // Month and day have one digit each, so a title ending in 20250307 also proves the zero
    // padding.
    QDateTime clock{QDate(2025, 3, 7), QTime(14, 5, 9)};
};

} // namespace

TEST_F(SessionLifecycleTest, NewSessionIsTitledByKeyNodeTitleAndDateWithDefaultStatesAndASyncId)
{
    // The blanks around the title must be trimmed: key "1.2", a colon, "Fractions" and the date
    // give "1.2: Fractions 20250307".
    db->courseNodes().update({.title = QStringLiteral("  Fractions  ")}, db->courseNodes().col.kpKey == QStringLiteral("1.2"));

    const qint64 id = newSession();

    const ChatSession created = session(id);
    EXPECT_EQ(created.title, QStringLiteral("1.2: Fractions 20250307"));
    EXPECT_EQ(created.studentId, kStudent);
    EXPECT_EQ(created.courseVersionId, courseId);
    EXPECT_EQ(created.kpKey, QStringLiteral("1.2"));
    EXPECT_EQ(created.status, QStringLiteral("active"));
    EXPECT_FALSE(created.endedAt.has_value());
    // The whole text is compared, so the order of the keys and the explicit nulls are part of the
    // stored format.
    EXPECT_EQ(created.controlStateJson,
              QStringLiteral(R"({"version":3,"mode":"LEARN","step":"NEW","turn_finished":false,"help_bias":"UNCHANGED",)"
                             R"("recommended_action":null,"active_review_question":null,"just_passed_kp_event":null})"));
    EXPECT_EQ(created.evidenceStateJson, TutorEvidenceState::defaultState().toJsonText());
    // Time stands still during this test, so the three stamps must equal the clock exactly.
    EXPECT_EQ(created.controlStateUpdatedAt, clock);
    EXPECT_EQ(created.evidenceStateUpdatedAt, clock);
    EXPECT_EQ(created.syncUpdatedAt, clock);
    // Accepts lower-case hex without braces, with 4 as the version digit and 8, 9, a or b as the
    // variant digit.
    static const QRegularExpression uuidV4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    ASSERT_TRUE(created.syncId.has_value());
    EXPECT_TRUE(uuidV4.match(*created.syncId).hasMatch()) << created.syncId->toStdString();
    // Creation captures the session exactly once. This is checked before the next step, which
    // creates a second session.
    EXPECT_EQ(uploads->captured, std::vector<qint64>{id});

    EXPECT_NE(session(newSession()).syncId, created.syncId);
}

TEST_F(SessionLifecycleTest, SessionOfANodeWithoutTitleIsTitledByKeyAndDate)
{
    // A title of blanks counts as no title, so the colon is left out along with it.
    db->courseNodes().update({.title = QStringLiteral("   ")}, db->courseNodes().col.kpKey == QStringLiteral("1.2"));
    // One minute before midnight, a shift to a later time zone would turn the expected 20251128
    // into 20251129.
    clock = QDateTime(QDate(2025, 11, 28), QTime(23, 59, 0));
    EXPECT_EQ(session(newSession()).title, QStringLiteral("1.2 20251128"));

    // The key 9.9 is expected to take the same fallback to key and date, and creation is not
    // refused.
    const qint64 unknown = run(service().createSession({.studentId = kStudent, .courseVersionId = courseId,
                                                        .kpKey = QStringLiteral("9.9")}));
    EXPECT_EQ(session(unknown).title, QStringLiteral("9.9 20251128"));
}

TEST_F(SessionLifecycleTest, ClosingSetsTheEndTimeKeepsTheStatusAndCaptures)
{
    const qint64 id = newSession();
    // Ten minutes pass, so the end time cannot be mistaken for the creation time.
    clock = clock.addSecs(600);

    run(service().closeSession(id));

    const ChatSession closed = session(id);
    EXPECT_EQ(closed.endedAt, clock);
    EXPECT_EQ(closed.syncUpdatedAt, clock);
    // Closing shows only in endedAt; code that looks for open sessions by status would still find
    // this one.
    EXPECT_EQ(closed.status, QStringLiteral("active"));
    EXPECT_EQ(uploads->captured, (std::vector<qint64>{id, id}));
}

TEST_F(SessionLifecycleTest, AFailingCaptureFailsTheOperationAndKeepsItsWrites)
{
    // The hook stays installed for the rest of the test, so both the creation and the close below
    // run into it. The expected message relies on the new session getting id 1.
    uploads->onCapture = [](int, qint64 sessionId) {
        throw StateError(QStringLiteral("Session sync id is missing for session %1.").arg(sessionId));
    };
    try {
        newSession();
        FAIL() << "creation succeeded";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Session sync id is missing for session 1."));
    }
    // The row is written before the capture and is not rolled back, so a caller that sees the
    // error must not conclude that nothing was stored.
    ASSERT_TRUE(db->getSession(1).has_value());

    EXPECT_THROW(run(service().closeSession(1)), StateError);
    // The end time was empty until the failed close, so finding it set shows that this write was
    // kept too.
    EXPECT_EQ(session(1).endedAt, clock);
}

TEST_F(SessionLifecycleTest, ATurnOutlivesItsServiceAndFailsCleanlyOnceTheDatabaseIsGone)
{
    const qint64 id = newSession();
    // A capture that holds the turn suspended until the gate opens.
    struct GatedCapture : SessionUploadCapture {
        SharedResult<void> gate;
        QCoro::Task<void> captureSession(qint64) override { co_await gate; }
    };
    auto gated = std::make_shared<GatedCapture>();
    // This second service shares the fixture's parts but captures through the gate. It is held by
    // pointer so that the test can destroy it while its turn is suspended.
    auto other = std::make_unique<SessionService>(*db, std::make_shared<LlmService>(doubles.makeService()), prompts,
                                                  doubles.settings, doubles.log, storedTexts, gated, promptContexts,
                                                  timers);
    // A QCoro task starts running at the call, so the turn has already reached the closed gate
    // when this line returns.
    QCoro::Task<RequestHandle<LlmCallResult>> starting = other->startTutorAction(turn(id, QStringLiteral("learn"), QStringLiteral("Hi")));
    // The order matters: both services go first, then the database, and only then does the gate
    // open. Opening it earlier would let the turn continue with its database still there.
    other.reset();
    dropService();
    db.reset();
    gated->gate.setFinished();

    try {
        runStart(std::move(starting));
        FAIL() << "the turn went on without its database";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The database was closed while a tutoring turn was running."));
    }
    // The turn must notice the closed database before it makes its request.
    EXPECT_EQ(provider.requestCount(), 0u);
}

// ---- control and evidence state, as the session screen stores them

TEST_F(SessionLifecycleTest, OpeningRebuildsTheEvidenceFromTheTutorsRepliesAndKeepsTheControlState)
{
    const qint64 id = newSession();
    // Prose stands before the object, so the content is not JSON as a whole. This reply has
    // finished false and the next one true, which makes them a question and its grading.
    const QString question = QStringLiteral(
        R"(Here: {"text":"1/2 + 1/4?","difficulty":"easy","mistakes":[],"next_action":"review","finished":false})");
    const QString graded =
        QStringLiteral(R"({"text":"Right","difficulty":"easy","mistakes":[],"next_action":"review","finished":true})");
    // Inserting the rows directly bypasses the service, so the stored evidence knows nothing of
    // them until the session is resumed.
    const auto addMessage = [&](const QString &role, const QString &content, const std::optional<QString> &action) {
        db->chatMessages().insert({.sessionId = id, .role = role, .content = content, .action = action});
    };
    addMessage(QStringLiteral("assistant"), question, QStringLiteral("review"));
    addMessage(QStringLiteral("user"), QStringLiteral("3/4"), std::nullopt);
    addMessage(QStringLiteral("assistant"), graded, QStringLiteral("review"));
    // Only the two assistant replies go in; the student's "3/4" between them is not evidence.
    const TutorEvidenceState expected = TutorEvidenceState::rebuildFromAssistantTurns(
        TutorEvidenceState::defaultState(), {{QStringLiteral("review"), tryDecodeJsonObject(question)},
                                             {QStringLiteral("review"), tryDecodeJsonObject(graded)}});
    // With no graded review, the expected state could hardly be told from the default, and the
    // comparison below would prove little.
    ASSERT_GT(expected.gradedReviewCount(), 0);
    const ChatSession before = session(id);

    const TutorControlState control = service().resumeSessionControl(id, TutorMode::review);
    const ChatSession after = session(id);
    EXPECT_EQ(after.evidenceStateJson, expected.toJsonText());
    EXPECT_TRUE(after.evidenceStateUpdatedAt.has_value());
    // Resuming rewrites the evidence column but only reads the control state.
    EXPECT_EQ(after.controlStateJson, before.controlStateJson);
    EXPECT_EQ(after.controlStateUpdatedAt, before.controlStateUpdatedAt);
    EXPECT_EQ(provider.requestCount(), 0u);
    // The stored control state, not the fallback mode's default.
    EXPECT_EQ(control.mode(), TutorMode::learn);
}

TEST_F(SessionLifecycleTest, AnUnreadableOrMissingControlStateGivesTheFallbackModesDefault)
{
    const qint64 id = newSession();
    db->chatSessions().update({.controlStateJson = std::optional<QString>(QStringLiteral("{broken"))},
                              db->chatSessions().col.id == id);
    EXPECT_EQ(service().resumeSessionControl(id, TutorMode::review).toJsonText(),
              TutorControlState::defaultForMode(TutorMode::review).toJsonText());
    // No session has this id, and the answer is still a default state rather than an error.
    EXPECT_EQ(service().resumeSessionControl(id + 100, TutorMode::learn).toJsonText(),
              TutorControlState::defaultForMode(TutorMode::learn).toJsonText());
}

TEST_F(SessionLifecycleTest, AControlWriteKeepsTheEvidenceAsStoredAndCaptures)
{
    const qint64 id = newSession();
    const Json question{{"text", "1/2 + 1/4?"}};
    const TutorJustPassedKpEvent passed(0, 1, 2);
    // Seeds both a question and a passed event. The later calls pass neither, so whatever survives
    // them must have come from the stored state.
    run(service().storeControlState(
        id, TutorControlState::defaultForMode(TutorMode::review)
                .copyWith({.activeReviewQuestion = std::optional<Json>(question), .justPassedKpEvent = passed})));
    // Readable, but not in the writer's own spelling.
    QString evidence = TutorEvidenceState::defaultState().toJsonText();
    // The added blanks keep the JSON equal in meaning but not in text, so a control write that
    // parsed the evidence and wrote it back would fail the comparisons below.
    evidence.replace(QLatin1Char(','), QStringLiteral(", "));
    db->chatSessions().update({.evidenceStateJson = std::optional<QString>(evidence)}, db->chatSessions().col.id == id);
    clock = clock.addSecs(60);

    // The screen's own state: a review turn that goes on keeps its question.
    run(service().storeVisibleControl(
        id, {.mode = TutorMode::review, .step = TutorTurnStep::continueTurn, .helpBias = TutorHelpBias::harder}));
    TutorControlState stored = *TutorControlState::fromJsonText(session(id).controlStateJson);
    EXPECT_EQ(stored.helpBias(), TutorHelpBias::harder);
    EXPECT_EQ(stored.activeReviewQuestion(), std::optional<Json>(question));
    EXPECT_EQ(stored.justPassedKpEvent(), std::optional<TutorJustPassedKpEvent>(passed));
    EXPECT_EQ(stored.recommendedAction(), std::nullopt);
    EXPECT_EQ(session(id).evidenceStateJson, evidence);
    EXPECT_EQ(session(id).controlStateUpdatedAt, clock);

    // A new turn drops it.
    run(service().storeVisibleControl(
        id, {.mode = TutorMode::review, .step = TutorTurnStep::newTurn, .helpBias = TutorHelpBias::harder}));
    stored = *TutorControlState::fromJsonText(session(id).controlStateJson);
    EXPECT_EQ(stored.activeReviewQuestion(), std::nullopt);
    // The new turn clears the question alone; the passed event outlives it.
    EXPECT_EQ(stored.justPassedKpEvent(), std::optional<TutorJustPassedKpEvent>(passed));
    EXPECT_EQ(session(id).evidenceStateJson, evidence);
    // Four captures: the creation, storeControlState and two calls of storeVisibleControl. The
    // direct update of the evidence goes past the service and adds none.
    EXPECT_EQ(uploads->captured, (std::vector<qint64>{id, id, id, id}));
}

// A sync may take the session's course off the device while its screen is
// open: a turn for a session that no longer exists is refused before
// anything is stored or sent, and a reply that arrives after the removal is
// not stored.

namespace {

// Adds the removal and two wide reads: progress of the student in any course and messages of any
// session, so that a row left in an unexpected place still shows.
class RemovedCourseTurnTest : public SessionServiceTest {
protected:
    // What the sync does to a course that left the student.
    void removeCourse() { db->deleteStudentCourseData({.studentId = kStudent, .courseVersionId = courseId}); }

    std::vector<ProgressEntry> progressRows()
    {
        auto &progress = db->progressEntries();
        return progress.select(progress.col.studentId == kStudent);
    }
    std::vector<ChatMessage> allMessages() { return db->chatMessages().select(); }
};

} // namespace

TEST_F(RemovedCourseTurnTest, AMessageForARemovedSessionIsRefusedStoredNowhereAndNeverSent)
{
    const qint64 id = newSession();
    removeCourse();
    // Counted after the removal, so that only captures made by the refused turns would change it.
    const std::size_t captures = uploads->captured.size();

    // The empty input has no student message to store, yet it must be refused in the same way as a
    // real question.
    for (const QString &input : {QStringLiteral("What is a half?"), QString()}) {
        try {
            start(turn(id, QStringLiteral("learn"), input));
            ADD_FAILURE() << "a turn of a removed session started";
        } catch (const SessionGoneError &error) {
            EXPECT_EQ(error.message(),
                      QStringLiteral("Session %1 no longer exists on this device: its course was removed. "
                                     "The message was not stored or sent.")
                          .arg(id));
        }
    }

    EXPECT_TRUE(allMessages().empty());
    EXPECT_EQ(provider.requestCount(), 0u);
    EXPECT_TRUE(doubles.calls->records.empty());
    EXPECT_TRUE(doubles.log->entries.empty());
    EXPECT_EQ(uploads->captured.size(), captures);
    EXPECT_TRUE(progressRows().empty());
}

TEST_F(RemovedCourseTurnTest, AReplyThatArrivesAfterTheRemovalIsNotStored)
{
    const qint64 id = newSession();
    enqueueStream({R"({"text":"Half of it)", R"(","difficulty":"easy","mistakes":[],"next_action":"review","finished":true})"});
    TutorActionRequest request = turn(id, QStringLiteral("review"), QStringLiteral("Is it a half?"));
    std::size_t capturesAtRemoval = 0;
    // The first visible piece removes the course while the reply is still streaming. The check for
    // the session keeps a later piece from removing it again and from moving the capture count.
    request.onChunk = [&](const QString &) {
        if (db->getSession(id)) {
            removeCourse();
            capturesAtRemoval = uploads->captured.size();
        }
    };

    // Here the start succeeds and the error comes through the handle, whereas a session already
    // gone makes the start itself throw.
    const QString failure = failureOf(start(request));

    EXPECT_EQ(failure, QStringLiteral("Session %1 no longer exists on this device: its course was removed. "
                                      "The reply was not stored.")
                           .arg(id));
    EXPECT_TRUE(allMessages().empty());
    EXPECT_TRUE(progressRows().empty()) << "no pass count or lit state for the removed course";
    EXPECT_TRUE(logRows(QStringLiteral("persist")).empty());
    EXPECT_EQ(uploads->captured.size(), capturesAtRemoval);
    // The request had already gone out; only the storing is refused.
    EXPECT_EQ(provider.requestCount(), 1u);
}

TEST_F(RemovedCourseTurnTest, NoSessionIsCreatedForACourseVersionThatIsGone)
{
    // The version goes before any session exists, so creation itself has to detect it and must
    // leave neither a row nor a capture.
    db->deleteCourseVersion(courseId);

    EXPECT_THROW(newSession(), SessionGoneError);
    EXPECT_TRUE(db->chatSessions().select().empty());
    EXPECT_TRUE(uploads->captured.empty());
}
