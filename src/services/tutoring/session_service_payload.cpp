// Checking a finished tutor reply against the tutor contract, re-asking for
// it, and storing it with its consequences.

#include "services/tutoring/session_service_p.h"

#include "llm/llm_http.h"
#include "llm/llm_provider.h"
#include "models/tutor_contract_types.h"

namespace corvida {

namespace session_detail {

namespace {

using json::member; // nullptr for a missing or null member

// Counts UTF-16 units of the trimmed text. The "..." that summarizeResponseForError appends comes
// on top, so a cut preview is 243 units long.
constexpr qsizetype kPreviewLength = 240;

// A string of nothing but whitespace fails just like a missing, null or non-string value, so
// callers need no separate null check.
bool isNonBlankText(const Json *value)
{
    return value != nullptr && value->is_string() && !json::toQString(*value).trimmed().isEmpty();
}

// An empty array passes, because a reply may report no mistakes. A missing or null list fails, and
// so does a list with a single blank or non-string item.
bool isValidMistakeList(const Json *value)
{
    if (value == nullptr || !value->is_array()) {
        return false;
    }
    for (const Json &item : *value) {
        if (!isNonBlankText(&item)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Trims before measuring, so padding around a reply neither uses up the preview nor hides that it
// is blank. A 300-character text comes out as its first 240 characters plus "...".
QString summarizeResponseForError(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("<empty>");
    }
    if (trimmed.size() > kPreviewLength) {
        return trimmed.left(kPreviewLength) + QStringLiteral("...");
    }
    return trimmed;
}

// The list is empty for every other prompt name. The keys listed here only have to be present;
// their values are checked separately in validateStructuredResponse.
QStringList requiredStructuredKeys(const QString &promptName)
{
    QStringList keys;
    if (promptName == u"learn" || promptName == u"review") {
        keys << QStringLiteral("difficulty") << QStringLiteral("mistakes") << QStringLiteral("next_action");
    }
    if (promptName == u"review") {
        keys << QStringLiteral("finished");
    }
    return keys;
}

// Throws StateError at the first broken rule and returns silently when the reply is acceptable.
// The checks run from coarse to fine, so the message names the most basic problem.
// resolveTutorPayload turns that exception into a re-ask.
void validateStructuredResponse(const std::optional<Json> &json, const QString &promptName, const QString &replyText)
{
    if (!isStructuredPrompt(promptName)) {
        return;
    }
    const QString preview = summarizeResponseForError(replyText);
    // Every call throws, and the code below depends on it: json is dereferenced right after the
    // check that it holds a value.
    const auto fail = [&](const QString &problem) {
        throw StateError(
            QStringLiteral("LLM response for \"%1\" %2. Response preview: %3").arg(promptName, problem, preview));
    };
    if (!json) {
        fail(QStringLiteral("is not valid JSON"));
    }
    QStringList missing;
    for (const QString &key : requiredStructuredKeys(promptName)) {
        // contains() is also true for a key whose value is null. Such a reply gets past this loop
        // and is then rejected by the check of that value, since member() gives nullptr for null.
        if (!json->contains(toStd(key))) {
            missing << key;
        }
    }
    if (!missing.isEmpty()) {
        fail(QStringLiteral("is missing keys: ") + missing.join(QStringLiteral(", ")));
    }
    if (!isNonBlankText(member(*json, "text"))) {
        fail(QStringLiteral("is missing visible text"));
    }
    if (promptName == u"review") {
        const Json *finished = member(*json, "finished");
        if (finished == nullptr || !finished->is_boolean()) {
            fail(QStringLiteral("is missing boolean \"finished\""));
        }
    }
    if (!normalizeLevel(member(*json, "difficulty"))) {
        fail(QStringLiteral("has invalid \"difficulty\""));
    }
    if (!isValidMistakeList(member(*json, "mistakes"))) {
        fail(QStringLiteral("has invalid \"mistakes\""));
    }
    if (!normalizeNextAction(member(*json, "next_action"))) {
        fail(QStringLiteral("has invalid \"next_action\""));
    }
}

// Prefers "text", then "teacher_message", and keeps the raw reply when neither gives non-blank
// text. "teacher_message" is consulted only when "text" is missing or null: a blank or non-string
// "text" goes straight to the raw reply. The result can still be empty if sanitizing removes
// everything.
QString resolveTeacherDisplayText(const QString &replyText, const std::optional<Json> &json)
{
    QString shown = replyText;
    if (json) {
        const Json *value = member(*json, "text");
        if (value == nullptr) {
            value = member(*json, "teacher_message");
        }
        if (isNonBlankText(value)) {
            shown = json::toQString(*value);
        }
    }
    return sanitizeVisibleTutorText(shown).trimmed();
}

// Decodes once and uses the same value for checking, display and storage. For an unstructured
// prompt a reply that does not decode is no error: parsedJson stays empty and the reply itself
// becomes the display text. rawContent keeps the reply exactly as received.
TutorAssistantPayload buildAssistantPayload(const QString &promptName, const QString &replyText)
{
    const std::optional<Json> json = tryDecodeJsonObject(replyText);
    validateStructuredResponse(json, promptName, replyText);
    return {.displayText = resolveTeacherDisplayText(replyText, json),
            .rawContent = replyText,
            .parsedJson = json ? std::optional(dumpJson(*json)) : std::nullopt};
}

// Rethrows the stored exception because an exception_ptr reveals its type only to a handler.
// StateError is tried before std::exception so that it gets its own prefix. resolveTutorPayload
// searches the returned text for cancellation wording and writes it to the retry log, so changing
// a message here can change whether a reply is asked for again.
QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError &stateError) {
        return QStringLiteral("Bad state: ") + stateError.message();
    } catch (const std::exception &other) {
        return errorText(other);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Picks the first listed model that differs from the one just used. The provider is looked up by
// id first and by base URL only if that finds nothing. With current "b" and models "b", " a ", the
// result is "a". An unknown provider, an empty list, or a list holding only the current model
// gives nullopt, and the caller then keeps its own choice.
std::optional<QString> resolveFallbackModel(const LlmSettings &settings, const QList<LlmProvider> &providers,
                                            const QString &currentModel)
{
    std::optional<LlmProvider> provider = LlmProviders::findById(providers, settings.providerId);
    if (!provider) {
        provider = LlmProviders::findByBaseUrl(providers, settings.baseUrl);
    }
    if (!provider || provider->models.isEmpty()) {
        return std::nullopt;
    }
    // A call result without a model name is taken to have used the configured model, so that one
    // is skipped as well.
    const QString current = (currentModel.trimmed().isEmpty() ? settings.model : currentModel).trimmed();
    for (const QString &model : provider->models) {
        const QString candidate = model.trimmed();
        if (!candidate.isEmpty() && candidate != current) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A blank override counts as no override. appendRetryLog uses this to log the model the re-ask
// will use rather than the one that failed.
QString resolveModelForOverride(const std::optional<QString> &modelOverride, const LlmSettings &settings)
{
    const QString overrideModel = modelOverride.value_or(QString()).trimmed();
    return overrideModel.isEmpty() ? settings.model.trimmed() : overrideModel;
}

// A student without a progress row counts as zero passes on each level, and the rule is still
// evaluated for those counts. Taking the rule as a parameter lets the caller compare the state
// before and after an answer under one and the same rule.
ProgressPassSnapshot resolveProgressPassSnapshot(const ResolvedStudentPassRule &rule,
                                                 const std::optional<ProgressEntry> &progress)
{
    const PassedCounts counts{.easy = progress ? progress->easyPassedCount : 0,
                              .medium = progress ? progress->mediumPassedCount : 0,
                              .hard = progress ? progress->hardPassedCount : 0};
    return {.easyPassedCount = counts.easy,
            .mediumPassedCount = counts.medium,
            .hardPassedCount = counts.hard,
            .lit = rule.litForCounts(counts),
            .litPercent = rule.litPercentForCounts(counts)};
}

// Lays the reply over the question already open, so a follow-up turn that omits a field keeps the
// earlier value. Previous {text: "Q1", difficulty: "easy"} with a reply holding a blank text and
// difficulty " HARD " gives {text: "Q1", difficulty: "hard"}. Returns nullopt rather than an empty
// object when neither side contributes anything.
std::optional<Json> buildActiveReviewQuestion(const std::optional<Json> &previous, const Json &map)
{
    Json question = previous && previous->is_object() ? *previous : Json::object();
    if (const Json *text = member(map, "text"); text != nullptr && text->is_string()) {
        const QString trimmed = json::toQString(*text).trimmed();
        if (!trimmed.isEmpty()) {
            question["text"] = toStd(trimmed);
        }
    }
    if (const std::optional<QString> level = normalizeLevel(member(map, "difficulty"))) {
        question["difficulty"] = toStd(*level);
    }
    // Mistakes are replaced as a whole, not appended, so an empty array in the reply clears the
    // earlier ones. A value that is not an array leaves them alone.
    if (const Json *mistakes = member(map, "mistakes"); mistakes != nullptr && mistakes->is_array()) {
        Json kept = Json::array();
        for (const QString &mistake : tutorStringListFromValue(*mistakes)) {
            kept.push_back(toStd(mistake));
        }
        question["mistakes"] = std::move(kept);
    }
    if (question.empty()) {
        return std::nullopt;
    }
    return question;
}

// Works out the control state from the mode and the decoded reply, without touching the database.
// A review reply with a boolean "finished" and a learn reply each set the fields explicitly;
// anything else falls through to the state the reply itself describes. The help bias is applied on
// every path.
TutorControlState deriveNextControlState(const QString &actionMode, const TutorControlState &state,
                                         const QString &helpBias, const std::optional<Json> &map)
{
    const TutorHelpBias bias = tutorHelpBiasFromWire(helpBias).value_or(TutorHelpBias::unchanged);
    // Without decoded JSON there is nothing to steer by, so mode, step and open question stay as
    // they were.
    if (!map) {
        return state.copyWith({.helpBias = bias});
    }
    const auto recommendedAction = [&]() -> std::optional<TutorFinishedAction> {
        const std::optional<QString> action = normalizeNextAction(member(*map, "next_action"));
        // normalizeNextAction yields lower case while the wire form is looked up in upper case: "
        // Review " becomes "review" and then "REVIEW".
        return action ? tutorFinishedActionFromWire(action->toUpper()) : std::nullopt;
    };
    const Json *finished = member(*map, "finished");
    if (actionMode == u"review" && finished != nullptr && finished->is_boolean()) {
        const bool turnFinished = finished->get<bool>();
        // A finished review leaves no question open, and the next turn starts afresh. An
        // unfinished one keeps the merged question, which persistTutorAssistantPayload needs to
        // find in order to grade the following answer.
        const std::optional<Json> question =
            turnFinished ? std::nullopt : buildActiveReviewQuestion(state.activeReviewQuestion(), *map);
        return state.copyWith({.mode = TutorMode::review,
                               .step = turnFinished ? TutorTurnStep::newTurn : TutorTurnStep::continueTurn,
                               .turnFinished = turnFinished,
                               .helpBias = bias,
                               .recommendedAction = std::optional(recommendedAction()),
                               .activeReviewQuestion = std::optional(question)});
    }
    // A learn turn is complete after one reply, whatever the reply says about "finished", and
    // passes on no open review question.
    if (actionMode == u"learn") {
        return state.copyWith({.mode = TutorMode::learn,
                               .step = TutorTurnStep::newTurn,
                               .turnFinished = true,
                               .helpBias = bias,
                               .recommendedAction = std::optional(recommendedAction()),
                               .activeReviewQuestion = std::optional(std::optional<Json>())});
    }
    // Reached by other action modes and by review replies without a boolean "finished". The stored
    // state remains the base unless the reply yields a control state of its own.
    TutorControlState base = state;
    try {
        if (std::optional<TutorControlState> requested = TutorControlState::fromAssistantPayload(*map)) {
            base = *requested;
        }
    } catch (const JsonReadError &) {
        // A reply of another prompt whose control fields are mistyped asks
        // for nothing; its text is stored all the same.
    }
    return base.copyWith({.helpBias = bias});
}

} // namespace session_detail

using namespace session_detail;

// Validates the reply and, while it breaks the contract, logs, pauses and asks again until one
// passes or the re-asks run out. Parameters are taken by value because the coroutine suspends and
// the caller's objects may be gone by then. The Resolution pairs the accepted payload with the
// call that produced it, so later log entries carry the right model and hash.
QCoro::Task<SessionService::Engine::Resolution>
SessionService::Engine::resolveTutorPayload(std::optional<QString> modelOverride, Context context, QString replyText,
                                            LlmCallResult result, std::shared_ptr<TurnCancel> cancel)
{
    // Holds the engine alive across every suspension below.
    const auto self = shared_from_this();
    // A blank first reply fails at once and is not asked for again; the same holds for a blank
    // reply to a re-ask further down.
    if (replyText.trimmed().isEmpty()) {
        throw StateError(QStringLiteral("LLM returned an empty response."));
    }
    QString currentText = replyText;
    LlmCallResult current = result;
    int reasks = 0;
    while (true) {
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the retry steps below have to wait.
        std::exception_ptr failure;
        try {
            const TutorAssistantPayload payload = buildAssistantPayload(context.promptName, currentText);
            co_return Resolution{payload, current};
        } catch (...) {
            failure = std::current_exception();
        }
        const QString failed = failureText(failure);
        const QString lowered = failed.toLower();
        // Rethrows the stored exception itself, so the caller sees the original type and message
        // rather than the text made for the log.
        if (!context.structured || reasks >= kMaxReasks || lowered.contains(QStringLiteral("request cancelled")) ||
            lowered.contains(QStringLiteral("cancelled"))) {
            std::rethrow_exception(failure);
        }
        ++reasks;

        // Starts from the caller's override in each round. The first re-ask therefore repeats the
        // same choice of model, and the switch made for the second does not carry over to a later
        // one.
        std::optional<QString> model = modelOverride;
        if (reasks == 2) {
            QCoro::Task<LlmSettings> loading = m_settings->loadLlmSettings();
            const LlmSettings settings = co_await std::move(loading);
            // Compares against the model of the latest call, which may differ from the configured
            // one. Without an alternative the second re-ask keeps the override.
            if (std::optional<QString> fallback =
                    resolveFallbackModel(settings, LlmProviders::fromEnvironment(), current.model)) {
                model = fallback;
            }
        }

        QCoro::Task<void> logging = appendRetryLog(context, current, model, reasks, failed);
        co_await std::move(logging);
        QCoro::Task<void> pausing = m_timers.pause(kReaskPause);
        co_await std::move(pausing);

        // The turn can be cancelled while the log write or the pause is waiting, when no call is
        // running that could report it. Checking here keeps a new call from being started.
        if (cancel->cancelled) {
            throw requestCancelledError();
        }
        // The session may likewise have disappeared during those waits, and there is no point in
        // calling a model for it.
        requireSession(context.sessionId, QStringLiteral("The reply was not asked for again or stored."));
        // Prompt, schema and context are the same as before; only the model can change.
        const RequestHandle<LlmCallResult> reask =
            m_llmService->startCall(LlmCallRequest{.context = context.llmContext,
                                                   .modelOverride = model,
                                                   .promptName = context.promptName,
                                                   .renderedPrompt = context.renderedPrompt,
                                                   .responseSchema = context.schema});
        // Attached before the wait, so that a cancel during the re-ask concerns this call and not
        // the one already finished.
        cancel->follow(reask);
        current = co_await reask.future();
        currentText = current.text;
        if (currentText.trimmed().isEmpty()) {
            throw StateError(QStringLiteral("LLM returned an empty response."));
        }
    }
}

// Written before the re-ask starts. The entry mixes two calls on purpose: base URL and hash come
// from the reply that failed, model and attempt number from the call about to be made.
QCoro::Task<void> SessionService::Engine::appendRetryLog(Context context, LlmCallResult current,
                                                         std::optional<QString> model, int attempt, QString failure)
{
    const auto self = shared_from_this();
    QCoro::Task<LlmSettings> loading = m_settings->loadLlmSettings();
    const LlmSettings settings = co_await std::move(loading);
    // Refers to this coroutine's own copy of the context, so it stays valid across the awaits.
    const LlmCallContext &ids = context.llmContext;
    LlmLogRecord entry;
    entry.action = ids.action;
    entry.baseUrl = current.baseUrl;
    entry.courseVersionId = ids.courseVersionId;
    entry.kpKey = ids.kpKey.value_or(QString());
    entry.mode = QStringLiteral("APP");
    entry.model = resolveModelForOverride(model, settings);
    entry.promptName = context.promptName;
    entry.sessionId = ids.sessionId;
    entry.status = QStringLiteral("retry");
    entry.teacherId = ids.teacherId;
    entry.attempt = attempt;
    entry.backoffMs = qint64(kReaskPause.count());
    entry.renderedChars = context.renderedPrompt.size();
    entry.studentId = ids.studentId;
    entry.callHash = current.callHash;
    entry.retryReason = QStringLiteral("structured_parse_retry: ") + summarizeResponseForError(failure);
    QCoro::Task<void> appending = m_llmLog->appendEntry(std::move(entry));
    co_await std::move(appending);
}

// Stores an accepted reply in one transaction, then writes the log entry and updates the session's
// sync stamp. Both follow-ups wait until the transaction has returned, so a failure in them does
// not undo the stored reply.
QCoro::Task<void> SessionService::Engine::persistTutorAssistantPayload(qint64 assistantMessageId, Context context,
                                                                       Resolution resolution)
{
    const auto self = shared_from_this();
    const TutorAssistantPayload &payload = resolution.payload;
    const std::optional<Json> map = payload.parsedJson ? tryDecodeJsonObject(*payload.parsedJson) : std::nullopt;

    AppDatabase &db = database();
    // The reply and what it brings (pass counts, lit state, control and
    // evidence state) are stored together or not at all: a raised pass count
    // without its contract state would count the answer again.
    db.transaction([&] {
        // A sync may have removed the course while the reply streamed in:
        // its pass counts and control state would land on nothing.
        requireSession(context.sessionId, QStringLiteral("The reply was not stored."));
        db.updateChatMessageAssistantPayload(
            assistantMessageId,
            AssistantPayload{.content = payload.displayText, .rawContent = payload.rawContent, .parsedJson = payload.parsedJson});

        // Session, control and evidence are read inside the transaction and before any contract is
        // written, so they describe the state the student's answer was given in.
        const std::optional<ChatSession> session = db.getSession(context.sessionId);
        const TutorControlState control = loadSessionControlState(session, context.actionMode);
        const TutorEvidenceState evidence = loadSessionEvidenceState(session);
        const bool review = context.actionMode == u"review";
        // An answer is graded only if an earlier turn left a question open. A review turn that
        // merely poses the first question cannot raise a pass count.
        const bool gradesAnswer = review && control.hasActiveReviewQuestion();
        const TutorEvidenceState nextEvidence = TutorEvidenceState::updateFromAssistantPayload(
            context.actionMode, evidence, gradesAnswer, map, context.reviewPassedLevel);

        const std::optional<qint64> studentId = context.llmContext.studentId;
        std::optional<TutorJustPassedKpEvent> justPassed = control.justPassedKpEvent();
        // The key below falls back to student 0 when there is no id, but it is used only under
        // this condition.
        const bool tracksProgress = review && studentId && *studentId >= 1;
        const StudentKpKey progressKey{
            .studentId = studentId.value_or(0), .courseVersionId = context.courseVersionId, .kpKey = context.kpKey};
        if (tracksProgress) {
            const ResolvedStudentPassRule rule = db.resolveStudentPassRule(progressKey.course());
            // Must be read before the increment; otherwise the change from unlit to lit could not
            // be seen.
            const ProgressPassSnapshot before = resolveProgressPassSnapshot(rule, db.getProgress(progressKey));

            if (gradesAnswer && map) {
                const Json *finished = json::member(*map, "finished");
                // Only a finished question counts as passed. The level comes from the reply, then
                // from the context, and with neither the count stays as it is.
                if (finished != nullptr && finished->is_boolean() && finished->get<bool>()) {
                    std::optional<QString> level = normalizeLevel(json::member(*map, "difficulty"));
                    if (!level) {
                        level = context.reviewPassedLevel;
                    }
                    if (level) {
                        db.incrementProgressPassedCount(progressKey, *level);
                    }
                }
            }

            const ProgressPassSnapshot after = resolveProgressPassSnapshot(rule, db.getProgress(progressKey));
            // Fires only on the turn that crosses the threshold. If the topic was lit already,
            // further passes raise the counts but create no new event, and the stored event is
            // carried on.
            if (!before.lit && after.lit) {
                justPassed = TutorJustPassedKpEvent(after.easyPassedCount, after.mediumPassedCount, after.hardPassedCount);
            }
            auto &sessions = db.chatSessions();
            // Session summary and progress row receive the same values, also when this turn raised
            // no count, so the two agree and follow a changed pass rule.
            sessions.update({.summaryLit = std::optional(after.lit), .summaryLitPercent = std::optional(after.litPercent)},
                            sessions.col.id == context.sessionId);
            db.setProgressLit(progressKey, ProgressLit{.lit = after.lit, .litPercent = after.litPercent});
        }

        // A missing or non-string bias stays empty here and becomes "UNCHANGED" in
        // normalizeHelpBias.
        std::optional<QString> requestedBias;
        if (map) {
            if (const Json *bias = json::member(*map, "next_help_bias"); bias != nullptr && bias->is_string()) {
                requestedBias = json::toQString(*bias);
            }
        }
        const TutorControlState nextControl =
            deriveNextControlState(context.actionMode, control, normalizeHelpBias(requestedBias), map)
                .copyWith({.justPassedKpEvent = std::optional(justPassed)});
        // Read once so that both contracts carry the same time.
        const QDateTime time = now();
        db.updateSessionContracts(context.sessionId, SessionContracts{.controlStateJson = nextControl.toJsonText(),
                                                                      .controlStateUpdatedAt = time,
                                                                      .evidenceStateJson = nextEvidence.toJsonText(),
                                                                      .evidenceStateUpdatedAt = time});
    });

    const LlmCallContext &ids = context.llmContext;
    LlmLogRecord entry;
    entry.action = ids.action;
    entry.baseUrl = resolution.result.baseUrl;
    entry.courseVersionId = ids.courseVersionId;
    entry.kpKey = ids.kpKey.value_or(QString());
    entry.mode = QStringLiteral("APP");
    entry.model = resolution.result.model;
    entry.promptName = context.promptName;
    entry.sessionId = ids.sessionId;
    entry.status = QStringLiteral("persist");
    entry.teacherId = ids.teacherId;
    entry.responseChars = payload.displayText.size();
    entry.studentId = ids.studentId;
    entry.callHash = resolution.result.callHash;
    // Reached only when the transaction did not throw.
    entry.dbWriteOk = true;
    QCoro::Task<void> logging = m_llmLog->appendEntry(std::move(entry));
    co_await std::move(logging);

    QCoro::Task<void> touching = touchSessionSync(context.sessionId);
    co_await std::move(touching);
}

} // namespace corvida
