// Preparing a tutor turn's request: the prompt's variables from the session,
// its messages, progress, profile and course texts, the history budget, the
// schema, the call's ids and the de-duplication key.

#include "services/tutoring/session_service_p.h"

#include "common/file_io.h"
#include "common/utf8.h"
#include "llm/llm_hash.h"
#include "llm/prompt_variable_registry.h"
#include "common/reasoning_effort.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace corvida {

namespace session_detail {

namespace {

// Turns a tutor action request into the context that its model call is sent with. The session,
// progress and messages are read from the database first, and the pure helpers in session_detail
// reduce them to prompt values. Settings and course texts are then awaited, the template is
// rendered within the length limit, and the rendered text goes into the de-duplication key. Course
// texts come from the course folder when it holds the file and from the stored bundle otherwise.
// The loaders are coroutines that take their arguments by value and hold the engine alive while
// they are suspended.
constexpr qsizetype kRecentChatMessages = 8;
// Caps only the groups listed in the error book summary; its total still counts the groups that
// are left out.
constexpr qsizetype kTopMistakes = 5;

// Gives local time without an offset, so the same message reads differently under another time
// zone. That also changes the rendered prompt, and with it the de-duplication key, wherever the
// template shows history.
QString historyTime(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString historyOf(std::vector<ChatMessage>::const_iterator first, std::vector<ChatMessage>::const_iterator last)
{
    QString history;
    for (auto it = first; it != last; ++it) {
        history += u'[' + historyTime(it->createdAt) + QStringLiteral("] ") + it->role + QStringLiteral(": ") +
                   it->content + u'\n';
    }
    // Drops the newline after the last message; an empty range gives an empty string.
    return history.trimmed();
}

// One kind of mistake, identified by type and tag together, with its running count and the latest
// note that was not empty.
struct ErrorBookGroup {
    QString typeId;
    QString mistakeTag;
    qint64 count = 1;
    QString lastNote;
};

} // namespace

std::optional<AssistantJsonRef> findLastAssistantForActionMode(const QString &actionMode,
                                                               const std::vector<ChatMessage> &messages)
{
    // The index is signed so that an empty list starts at -1 and the loop never runs.
    for (qsizetype i = qsizetype(messages.size()) - 1; i >= 0; --i) {
        const ChatMessage &message = messages[std::size_t(i)];
        // Stored actions pass through the same mapping as prompt names, so a message saved as
        // "learn_cont" matches "learn". The newest match ends the search even when no JSON can be
        // extracted from it; older replies are not tried instead.
        if (message.role == u"assistant" && resolveActionMode(message.action.value_or(QString())) == actionMode) {
            return AssistantJsonRef{i, extractMessageJson(message)};
        }
    }
    return std::nullopt;
}

// Maps the requested name to its action mode, which becomes the prompt name. The last reply's JSON
// is looked up only for "learn" and "review"; it stays absent for other names, when no such reply
// exists, or when that reply has no JSON.
TutorPromptResolution resolveTutorPrompt(const std::vector<ChatMessage> &messages, const QString &promptName)
{
    const QString actionMode = resolveActionMode(promptName);
    TutorPromptResolution resolution{actionMode, std::nullopt};
    if (actionMode == u"learn" || actionMode == u"review") {
        if (std::optional<AssistantJsonRef> last = findLastAssistantForActionMode(actionMode, messages)) {
            resolution.lastAssistantJson = std::move(last->json);
        }
    }
    return resolution;
}

QString buildHistory(const std::vector<ChatMessage> &messages)
{
    return historyOf(messages.cbegin(), messages.cend());
}

QString buildRecentChat(const std::vector<ChatMessage> &messages)
{
    // With 11 messages this skips 3 and keeps the last 8; with 5 the difference is -3 and is
    // raised to 0. The cast to a signed type is what lets the difference go negative instead of
    // wrapping.
    const qsizetype skipped = std::max<qsizetype>(0, qsizetype(messages.size()) - kRecentChatMessages);
    return historyOf(messages.cbegin() + skipped, messages.cend());
}

// Takes the larger count per level, so a source that lags behind cannot lower the result. Progress
// with 3 easy passes and evidence with 1 gives 3; without a progress entry, its side counts as 0.
PassedCounts resolvePassedCounts(const TutorEvidenceState &evidence, const std::optional<ProgressEntry> &progress)
{
    return {.easy = std::max(progress ? progress->easyPassedCount : 0, evidence.easyPassedCount()),
            .medium = std::max(progress ? progress->mediumPassedCount : 0, evidence.mediumPassedCount()),
            .hard = std::max(progress ? progress->hardPassedCount : 0, evidence.hardPassedCount())};
}

// Failures come from the evidence alone; unlike the passes, they are not merged with the progress
// entry.
PassedCounts resolveFailedCounts(const TutorEvidenceState &evidence)
{
    return {.easy = evidence.easyFailedCount(),
            .medium = evidence.mediumFailedCount(),
            .hard = evidence.hardFailedCount()};
}

QString passCountsJson(const PassedCounts &counts)
{
    Json object = Json::object();
    object["easy"] = counts.easy;
    object["medium"] = counts.medium;
    object["hard"] = counts.hard;
    return dumpJson(object);
}

// Tries the update's own type first, then the type of the question in the same reply, then
// "OTHER". Values are trimmed before the test, so a blank type falls through to the next source
// and the result is never empty.
QString resolveErrorBookTypeId(const Json &replyJson, const Json &update)
{
    const QString own = json::stringOr(update, "type_id").trimmed();
    if (!own.isEmpty()) {
        return own;
    }
    const Json *question = json::memberKeepingNull(replyJson, "question");
    if (question != nullptr && question->is_object()) {
        const QString fromQuestion = json::stringOr(*question, "type_id").trimmed();
        if (!fromQuestion.isEmpty()) {
            return fromQuestion;
        }
    }
    return QStringLiteral("OTHER");
}

// Goes through the review replies from first to last, counts mistakes per type and tag, and
// returns the most frequent ones. Absent means that nothing was counted, which lets
// buildErrorBookSummary move on to its other sources.
std::optional<Json> aggregateErrorBook(const std::vector<ChatMessage> &messages)
{
    QList<ErrorBookGroup> groups;
    // Holds positions in the list, not pointers, because appending a group may move the others in
    // memory.
    QHash<QString, qsizetype> indexByKey;
    qint64 total = 0;
    const auto count = [&](const QString &typeId, const QString &tag, const QString &note) {
        const QString key = typeId + QStringLiteral("::") + tag;
        if (const auto found = indexByKey.constFind(key); found != indexByKey.constEnd()) {
            ErrorBookGroup &group = groups[*found];
            group.count += 1;
            // An empty note leaves the earlier one standing, so entries from plain tag lists,
            // which carry no note, do not erase it.
            if (!note.isEmpty()) {
                group.lastNote = note;
            }
        } else {
            indexByKey.insert(key, groups.size());
            groups.append({typeId, tag, 1, note});
        }
        total += 1;
    };

    for (const ChatMessage &message : messages) {
        if (message.role != u"assistant" || resolveActionMode(message.action.value_or(QString())) != u"review") {
            continue;
        }
        const std::optional<Json> reply = extractMessageJson(message);
        if (!reply) {
            continue;
        }
        const Json *update = json::memberKeepingNull(*reply, "error_book_update");
        if (update != nullptr && update->is_object()) {
            const QString tag = json::stringOr(*update, "mistake_tag").trimmed();
            if (!tag.isEmpty()) {
                count(resolveErrorBookTypeId(*reply, *update), tag, json::stringOr(*update, "mistake_note").trimmed());
            }
            // An update object settles the message even when its tag is blank: the tag lists below
            // are then not read, so one reply is not counted through both forms.
            continue;
        }
        const Json *list = json::memberKeepingNull(*reply, "mistakes");
        // The second name is tried only when the first is not there at all. If "mistakes" is
        // present but is not an array, the message is skipped.
        if (list == nullptr) {
            list = json::memberKeepingNull(*reply, "mistake_tags");
        }
        if (list == nullptr || !list->is_array()) {
            continue;
        }
        for (const Json &item : *list) {
            if (!item.is_string()) {
                continue;
            }
            const QString tag = json::toQString(item).trimmed();
            if (!tag.isEmpty()) {
                // Plain tags carry no type, so they form groups of their own under "OTHER". A tag
                // listed twice in one reply counts twice.
                count(QStringLiteral("OTHER"), tag, QString());
            }
        }
    }

    if (groups.isEmpty()) {
        return std::nullopt;
    }
    // Stability keeps groups with equal counts in the order they were first seen, so the same
    // messages give the same summary. The positions in indexByKey no longer fit after this, so all
    // counting has to be finished by now.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ErrorBookGroup &a, const ErrorBookGroup &b) { return a.count > b.count; });
    Json top = Json::array();
    for (qsizetype i = 0; i < std::min(groups.size(), kTopMistakes); ++i) {
        const ErrorBookGroup &group = groups.at(i);
        Json entry = Json::object();
        entry["type_id"] = toStd(group.typeId);
        entry["mistake_tag"] = toStd(group.mistakeTag);
        entry["count"] = group.count;
        entry["last_note"] = toStd(group.lastNote);
        top.push_back(std::move(entry));
    }
    Json summary = Json::object();
    summary["source"] = "review_history";
    // Covers all groups, not just those listed. Seven groups counted 3, 2, 1, 1, 1, 1, 1 give a
    // total of 10, while the five listed add up to 8.
    summary["total_updates"] = total;
    summary["top_mistakes"] = std::move(top);
    return summary;
}

// Picks the first source that has something: the counted review history, the last reply's update,
// the last evidence, the progress summary, and finally a fixed sentence. The first three give JSON
// text and the last two plain text, so the result must not be parsed as JSON unconditionally.
QString buildErrorBookSummary(const TutorEvidenceState &evidence, const std::vector<ChatMessage> &messages,
                              const std::optional<Json> &lastAssistantJson,
                              const std::optional<ProgressEntry> &progress)
{
    if (const std::optional<Json> aggregated = aggregateErrorBook(messages)) {
        return dumpJson(*aggregated);
    }
    if (lastAssistantJson) {
        const Json *update = json::memberKeepingNull(*lastAssistantJson, "error_book_update");
        // An empty object says nothing about mistakes, so it falls through to the evidence.
        if (update != nullptr && update->is_object() && !update->empty()) {
            return dumpJson(*update);
        }
    }
    if (!evidence.lastEvidence()) {
        const QString summary = progress && progress->summaryText ? progress->summaryText->trimmed() : QString();
        return summary.isEmpty() ? QStringLiteral("No error book records yet.") : summary;
    }
    Json object = Json::object();
    object["source"] = "evidence_state";
    object["last_evidence"] = *evidence.lastEvidence();
    return dumpJson(object);
}

bool hasVariable(const QString &templateText, const QString &name)
{
    return PromptRenderer::containsPlaceholder(templateText, name);
}

// Lengths are compared in UTF-16 code units of the rendered text. Take a limit of 1000, 500
// characters without history and a history of 700 shown once: the full text is 1200, the budget
// 800 and the excess 400. So 300 characters of history are kept, the first 100 and the last 200,
// and the result has 800.
RenderResult renderWithHistoryLimit(qint64 maxTokens, const QString &templateText, const PromptValues &values)
{
    static const QString conversation = QStringLiteral("conversation_history");
    static const QString session = QStringLiteral("session_history");
    // This one value fills both history placeholders; whatever the caller set for session_history
    // is replaced.
    const QString history = values.value(conversation).value_or(QString());
    const bool usesHistory = hasVariable(templateText, conversation) || hasVariable(templateText, session);

    const auto renderWith = [&](const QString &shownHistory) {
        // Works on a copy so that each attempt starts from the caller's values.
        PromptValues copy = values;
        copy.set(conversation, shownHistory);
        copy.set(session, shownHistory);
        return PromptRenderer::render(templateText, copy);
    };

    const QString full = renderWith(history);
    // A limit of zero or less means no limit. Without a history placeholder, shortening the
    // history could not make the text any shorter, so the text goes out as it is, whatever its
    // length.
    if (!usesHistory || maxTokens <= 0 || full.size() <= maxTokens) {
        return {full, false};
    }
    // Once the limit is exceeded the text is cut to 80 percent of it, not just to the limit
    // itself.
    const qint64 budget = qint64(std::floor(0.8 * double(maxTokens)));
    const QString bare = renderWith(QString());
    // Even with no history the text is over the budget. It is returned whole, since only history
    // is ever cut, and may still be longer than the limit.
    if (bare.size() > budget) {
        return {bare, true};
    }
    const qint64 excess = full.size() - budget;
    if (excess <= 0) {
        return {full, false};
    }
    // The excess is measured on the full rendering but taken off a single copy of the history. A
    // template that shows the history twice therefore loses more than it has to, and this can drop
    // to zero or below, in which case the history is left out.
    const qint64 kept = history.size() - excess;
    if (kept <= 0) {
        return {bare, true};
    }
    // A third of what is kept comes from the start of the history and the rest from its end, which
    // favours recent messages. The cut falls at a character position, so it can split a message.
    const qint64 head = kept / 3;
    const QString shortened = history.left(head) + history.right(kept - head);
    // A shortened history is not reported as truncated; that flag is kept for a history dropped
    // entirely.
    return {renderWith(shortened), false};
}

// Expects the resolved prompt name: "review_cont" would not match here. The level is read from the
// previous review reply, the one whose question the student is now answering.
std::optional<QString> reviewPassedLevelForPrompt(const std::optional<Json> &lastAssistantJson,
                                                  const QString &promptName)
{
    if (promptName != u"review" || !lastAssistantJson) {
        return std::nullopt;
    }
    return normalizeLevel(json::memberKeepingNull(*lastAssistantJson, "difficulty"));
}

// Equal keys need the same session, prompt, model, endpoint, reasoning effort and rendered text.
// The token limit is not hashed itself and matters only where it changes the rendered text.
QString buildTutorDedupeKey(const LlmSettings &settings, const std::optional<QString> &modelOverride,
                            const QString &promptName, const QString &renderedPrompt, qint64 sessionId)
{
    const QString overrideModel = modelOverride.value_or(QString());
    // A blank override counts as none. Trimming the chosen name keeps stray spaces from producing
    // a different key for the same model.
    const QString model = (overrideModel.trimmed().isEmpty() ? settings.model : overrideModel).trimmed();
    const QString callHash = LlmHash::compute({.baseUrl = settings.baseUrl,
                                               .model = model,
                                               .promptName = promptName,
                                               .reasoningEffort = ReasoningEffort::normalize(settings.reasoningEffort),
                                               .renderedPrompt = renderedPrompt});
    return QString::number(sessionId) + u'|' + promptName + u'|' + callHash;
}

// Falls back to the default both when there is no session and when its stored text yields no
// state. Every mode other than "review" starts from the learn default.
TutorControlState loadSessionControlState(const std::optional<ChatSession> &session, const QString &actionMode)
{
    if (session) {
        if (std::optional<TutorControlState> stored = TutorControlState::fromJsonText(session->controlStateJson)) {
            return *stored;
        }
    }
    return TutorControlState::defaultForMode(actionMode == u"review" ? TutorMode::review : TutorMode::learn);
}

TutorEvidenceState loadSessionEvidenceState(const std::optional<ChatSession> &session)
{
    if (session) {
        if (std::optional<TutorEvidenceState> stored = TutorEvidenceState::fromJsonText(session->evidenceStateJson)) {
            return *stored;
        }
    }
    return TutorEvidenceState::defaultState();
}

} // namespace session_detail

using namespace session_detail;

namespace {

// The whole file as strict UTF-8.
QString readCourseFileText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // The error reaches the two kinds of course text differently: loadLectureTextIfPresent
        // turns it into an empty lecture, while for questions it ends the preparation of the turn.
        throw StateError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    return decodeUtf8Strict(readAllWithin(file, path), path);
}

// The first of the flat and the nested file that the course folder holds.
std::optional<QString> courseFolderFile(const CourseVersion &course, const QString &flatName,
                                        const QString &nestedName)
{
    const QString folder = course.sourcePath.value_or(QString()).trimmed();
    // An empty path has to stop here, because a QDir made from one stands for the current working
    // directory.
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    const QDir dir(folder);
    for (const QString &name : {flatName, nestedName}) {
        const QString candidate = dir.filePath(name);
        // A directory that happens to bear the name is passed over.
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

// All database reads happen before the first co_await, so the values derived from them belong to
// one moment and the database reference is not used after a suspension. Keep new reads above that
// point, or fetch the database again after it.
QCoro::Task<SessionService::Engine::Context>
SessionService::Engine::prepareTutorRequestContext(TutorActionRequest request)
{
    // Keeps the engine alive while the coroutine is suspended; its members are still used after
    // each wait.
    const auto self = shared_from_this();
    const QString actionMode = resolveActionMode(request.promptName);
    // These references stay valid across suspensions because the request was taken by value and
    // lives in the coroutine's frame.
    const CourseVersion &course = request.course;
    const CourseNode &node = request.node;

    AppDatabase &db = database();
    const std::optional<ChatSession> session = db.getSession(request.sessionId);
    const TutorControlState control = loadSessionControlState(session, actionMode);
    const TutorEvidenceState evidence = loadSessionEvidenceState(session);
    std::optional<ProgressEntry> progress;
    // Progress is stored per student, and the student is known only through the session. Without
    // one, the counts rest on the evidence alone and the prompt scope has no student.
    if (session) {
        progress = db.getProgress({.studentId = session->studentId, .courseVersionId = course.id, .kpKey = node.kpKey});
    }
    const std::vector<ChatMessage> messages = db.getMessagesForSession(request.sessionId);

    const QString helpBias = normalizeHelpBias(request.helpBias);
    const TutorPromptResolution resolution = resolveTutorPrompt(messages, request.promptName);
    const QString history = buildHistory(messages);
    const QString recentChat = buildRecentChat(messages);
    const PassedCounts passed = resolvePassedCounts(evidence, progress);
    const PassedCounts failed = resolveFailedCounts(evidence);
    const QString errorBook = buildErrorBookSummary(evidence, messages, resolution.lastAssistantJson, progress);

    const std::optional<qint64> studentId = session ? std::optional(session->studentId) : std::nullopt;
    const PromptScope scope{normalizePromptCourseKey(course.sourcePath), studentId};
    const StudentPromptTexts student = m_studentPromptContexts->resolveStudentPromptContext(course.teacherId, scope);
    const QString templateText = m_promptRepository->loadPrompt(resolution.promptName, course.teacherId, scope);

    QCoro::Task<LlmSettings> loadingSettings = m_settings->loadLlmSettings();
    const LlmSettings settings = co_await std::move(loadingSettings);

    QString studentSummary;
    // Tests for presence, not content: an empty progress summary still wins over the session's.
    if (progress && progress->summaryText) {
        studentSummary = *progress->summaryText;
    } else if (session && session->summaryText) {
        studentSummary = *session->summaryText;
    }
    const std::optional<Json> &question = control.activeReviewQuestion();
    PromptValues values = PromptVariableRegistry::buildTutorPromptValues({
        .kpTitle = node.title,
        .kpDescription = node.description,
        .studentInput = request.studentInput.trimmed(),
        .recentChat = recentChat,
        .history = history,
        .helpBias = helpBias,
        .studentSummary = studentSummary,
        .studentProfile = student.studentProfile,
        .studentPreferences = student.studentPreferences,
        .errorBookSummary = errorBook,
        .activeReviewQuestionJson = question ? dumpJson(*question) : QStringLiteral("null"),
        .reviewPassCounts = passCountsJson(passed),
        .reviewFailCounts = passCountsJson(failed),
        .reviewCorrectTotal = evidence.reviewCorrectTotal(),
        .reviewAttemptTotal = evidence.reviewAttemptTotal(),
    });
    // Course texts have to be set before rendering, since they take up room that the history limit
    // must account for. A lecture that cannot be loaded leaves an empty value here and the turn
    // goes on.
    if (resolution.promptName == u"learn") {
        QCoro::Task<QString> loading = loadLectureTextIfPresent(course, node.kpKey);
        const QString lecture = co_await std::move(loading);
        values.set(QStringLiteral("lesson_content"), lecture);
    }
    if (actionMode == u"review") {
        QCoro::Task<QString> loading = loadQuestionsText(course, node.kpKey);
        const QString questions = co_await std::move(loading);
        values.set(QStringLiteral("presented_questions"), questions);
    }

    const RenderResult rendered = renderWithHistoryLimit(settings.maxTokens, templateText, values);
    // Tells the caller only when the history was dropped entirely, and only if a callback was
    // given.
    if (rendered.truncated && request.onHistoryTruncated) {
        request.onHistoryTruncated();
    }

    Context context;
    context.sessionId = request.sessionId;
    context.courseVersionId = course.id;
    context.kpKey = node.kpKey;
    context.actionMode = actionMode;
    context.promptName = resolution.promptName;
    context.renderedPrompt = rendered.text;
    context.schema = loadStructuredSchema(resolution.promptName);
    context.llmContext = LlmCallContext{.teacherId = course.teacherId,
                                        .studentId = studentId,
                                        .courseVersionId = course.id,
                                        .sessionId = request.sessionId,
                                        .kpKey = node.kpKey,
                                        .action = actionMode};
    context.dedupeKey =
        buildTutorDedupeKey(settings, request.modelOverride, resolution.promptName, rendered.text, request.sessionId);
    context.structured = isStructuredPrompt(resolution.promptName);
    context.reviewPassedLevel = reviewPassedLevelForPrompt(resolution.lastAssistantJson, resolution.promptName);
    co_return context;
}

std::optional<Json> SessionService::Engine::loadStructuredSchema(const QString &promptName)
{
    if (isStructuredPrompt(promptName)) {
        return m_promptRepository->loadSchema(promptName);
    }
    return std::nullopt;
}

QCoro::Task<QString> SessionService::Engine::loadLectureTextIfPresent(CourseVersion course, QString kpKey)
{
    const auto self = shared_from_this();
    try {
        QCoro::Task<QString> loading = loadLectureText(course, kpKey);
        // The wait has to be inside the try block, because the loader's exception is thrown again
        // at the co_await.
        co_return co_await std::move(loading);
    } catch (const std::exception &) {
        // Any standard exception ends up here, a file that exists but cannot be read as well as a
        // missing one.
        co_return QString();
    }
}

// For a key "k1" the folder is searched for "k1_lecture.txt", then "k1/lecture.txt", and the
// bundle is asked for the same names in the same order. A folder file that is found but fails to
// read throws and does not lead on to the bundle.
QCoro::Task<QString> SessionService::Engine::loadLectureText(CourseVersion course, QString kpKey)
{
    const auto self = shared_from_this();
    if (const std::optional<QString> file =
            courseFolderFile(course, kpKey + QStringLiteral("_lecture.txt"), kpKey + QStringLiteral("/lecture.txt"))) {
        co_return readCourseFileText(*file);
    }
    QCoro::Task<std::optional<QString>> reading = readTextFromStoredBundle(
        {kpKey + QStringLiteral("_lecture.txt"), kpKey + QStringLiteral("/lecture.txt")}, course.id);
    const std::optional<QString> stored = co_await std::move(reading);
    if (stored) {
        co_return *stored;
    }
    throw StateError(QStringLiteral("Missing lecture file for course %1: %2").arg(course.id).arg(kpKey));
}

// Loads the levels one after another, in fixed order, and heads each text with its level, as in
// "[easy]" on a line above the questions. Levels without text are left out, heading included; if
// none has any, the result is empty.
QCoro::Task<QString> SessionService::Engine::loadQuestionsText(CourseVersion course, QString kpKey)
{
    const auto self = shared_from_this();
    static const QStringList levels{QStringLiteral("easy"), QStringLiteral("medium"), QStringLiteral("hard")};
    QStringList blocks;
    for (const QString &level : levels) {
        QCoro::Task<QString> loading = loadQuestionTextForLevel(course, kpKey, level);
        const QString loaded = co_await std::move(loading);
        const QString text = loaded.trimmed();
        if (!text.isEmpty()) {
            blocks << u'[' + level + QStringLiteral("]\n") + text;
        }
    }
    co_return blocks.join(QStringLiteral("\n\n"));
}

QCoro::Task<QString> SessionService::Engine::loadQuestionTextForLevel(CourseVersion course, QString kpKey,
                                                                      QString level)
{
    const auto self = shared_from_this();
    const QString flat = kpKey + u'_' + level + QStringLiteral(".txt");
    const QString nested = kpKey + u'/' + level + QStringLiteral("/questions.txt");
    if (const std::optional<QString> file = courseFolderFile(course, flat, nested)) {
        co_return readCourseFileText(*file);
    }
    QCoro::Task<std::optional<QString>> reading = readTextFromStoredBundle({flat, nested}, course.id);
    const std::optional<QString> stored = co_await std::move(reading);
    // Unlike a missing lecture, a missing level is no error: it becomes an empty text, which
    // loadQuestionsText skips.
    co_return stored.value_or(QString());
}

QCoro::Task<std::optional<QString>> SessionService::Engine::readTextFromStoredBundle(QStringList candidates,
                                                                                    qint64 courseVersionId)
{
    // Holds the engine, and through it the reader, until the read has finished.
    const auto self = shared_from_this();
    QCoro::Task<std::optional<QString>> reading =
        m_storedCourseTexts->readStoredTextEntry(std::move(candidates), courseVersionId);
    co_return co_await std::move(reading);
}

} // namespace corvida
