/*
 * Holds the table of variables a tutor prompt may use and answers questions about it. The allowed
 * and required lists are filtered from that one table on each call, and the template validator
 * builds its verdict on them. buildTutorPromptValues is the other half: it pairs the same names,
 * in the same order, with a session's actual values. The two lists are linked only by their
 * spelling, so a variable added, renamed or removed in one has to be changed in the other as well.
 */
#include "llm/prompt_variable_registry.h"

namespace corvida {

namespace {

const QString kLearn = QStringLiteral("learn");
const QString kReview = QStringLiteral("review");

// The order of the rows carries through to the name lists returned below, and so to the order in
// which the validator reports missing names. A variable tied to one prompt, such as lesson_content
// with learn, counts as unknown in a template for the other.
QList<PromptVariableDefinition> buildDefinitions()
{
    const QStringList both{kLearn, kReview};
    const QStringList learn{kLearn};
    const QStringList review{kReview};
    const QStringList none;
    return {
        {QStringLiteral("kp_title"), QStringLiteral("Knowledge point title from the course node."), both, none},
        {QStringLiteral("kp_description"), QStringLiteral("Knowledge point description from the course node."), both,
         both},
        {QStringLiteral("student_input"), QStringLiteral("Latest student input text in this session."), both, both},
        {QStringLiteral("recent_chat"), QStringLiteral("Short recent chat window from the current session."), both,
         none},
        {QStringLiteral("conversation_history"),
         QStringLiteral("Full current session history, trimmed only when needed."), both, none},
        {QStringLiteral("session_history"), QStringLiteral("Alias for conversation_history."), both, none},
        {QStringLiteral("help_bias"), QStringLiteral("Requested tutor help bias: EASIER, UNCHANGED, or HARDER."), both,
         none},
        {QStringLiteral("student_summary"),
         QStringLiteral("Saved summary for this student/course/kp, falling back to the session summary."), both, none},
        {QStringLiteral("student_profile"),
         QStringLiteral("Resolved student profile from teacher-defined fields such as level, language, interests, "
                        "and support notes."),
         both, none},
        {QStringLiteral("student_preferences"),
         QStringLiteral("Resolved student preferences from teacher-defined fields such as tone, pace, and format."),
         both, none},
        {QStringLiteral("lesson_content"), QStringLiteral("Lesson content for the current knowledge point."), learn,
         learn},
        {QStringLiteral("error_book_summary"),
         QStringLiteral("Aggregated mistake counts and tags for this knowledge point."), both, none},
        {QStringLiteral("presented_questions"), QStringLiteral("Candidate question pool provided for review selection."),
         review, none},
        {QStringLiteral("active_review_question_json"),
         QStringLiteral("Legacy JSON state for the one active review question, or null."), review, none},
        {QStringLiteral("review_pass_counts"),
         QStringLiteral("JSON map with cumulative passed counts by difficulty: easy, medium, and hard."), review, none},
        {QStringLiteral("review_fail_counts"),
         QStringLiteral("JSON map with cumulative failed counts by difficulty: easy, medium, and hard."), review, none},
        {QStringLiteral("review_correct_total"),
         QStringLiteral("Number of closed review questions answered correctly in this session."), review, none},
        {QStringLiteral("review_attempt_total"),
         QStringLiteral("Number of closed review questions attempted in this session."), review, none},
    };
}

QString normalizedPromptName(const QString &promptName)
{
    return promptName.trimmed().toLower();
}

// Expects a name that has been through normalizedPromptName; " Learn " as typed would not be
// recognised.
bool isKnownPrompt(const QString &normalized)
{
    return normalized == kLearn || normalized == kReview;
}

} // namespace

// An empty list of supported prompts means the variable fits every prompt. The comparison is
// exact, so the name must already be trimmed and in lower case, as allowedVariables passes it.
bool PromptVariableDefinition::supportsPrompt(const QString &promptName) const
{
    return supportedPrompts.isEmpty() || supportedPrompts.contains(promptName);
}

const QList<PromptVariableDefinition> &PromptVariableRegistry::definitions()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The language makes this initialisation happen once even if several threads arrive
    // together.
    static const QList<PromptVariableDefinition> table = buildDefinitions();
    return table;
}

QStringList PromptVariableRegistry::allSupportedVariables()
{
    QStringList names;
    for (const PromptVariableDefinition &definition : definitions()) {
        names.append(definition.name);
    }
    return names;
}

QStringList PromptVariableRegistry::allowedVariables(const QString &promptName)
{
    const QString normalized = normalizedPromptName(promptName);
    // For an unknown prompt name every variable in the table is allowed, and requiredVariables
    // asks for none. Validation then objects only to names outside the table and to malformed
    // placeholders.
    if (!isKnownPrompt(normalized)) {
        return allSupportedVariables();
    }
    QStringList names;
    for (const PromptVariableDefinition &definition : definitions()) {
        if (definition.supportsPrompt(normalized)) {
            names.append(definition.name);
        }
    }
    return names;
}

QStringList PromptVariableRegistry::requiredVariables(const QString &promptName)
{
    const QString normalized = normalizedPromptName(promptName);
    QStringList names;
    // Returning early keeps an unrecognised prompt name from making a template invalid for lacking
    // a variable.
    if (!isKnownPrompt(normalized)) {
        return names;
    }
    for (const PromptVariableDefinition &definition : definitions()) {
        if (definition.requiredForPrompts.contains(normalized)) {
            names.append(definition.name);
        }
    }
    return names;
}

// Unlike prompt names, variable names are compared exactly: "KP_Title" finds nothing, matching the
// case-sensitive search of the renderer.
std::optional<QString> PromptVariableRegistry::descriptionFor(const QString &variableName)
{
    for (const PromptVariableDefinition &definition : definitions()) {
        if (definition.name == variableName) {
            return definition.description;
        }
    }
    return std::nullopt;
}

PromptValues PromptVariableRegistry::buildTutorPromptValues(const TutorPromptInputs &inputs)
{
    // The renderer substitutes in this order, so text inserted by an early entry is still searched
    // for the names after it. Both history names receive the same input, which is what makes one
    // an alias of the other. lesson_content and presented_questions are entered as empty text:
    // their placeholders then disappear, whereas without an entry they would stay in the prompt as
    // written. PromptValues::set can later give either a real value without changing its place in
    // the order. The totals are numbers and become decimal text, 3 giving "3".
    return PromptValues{
        {QStringLiteral("kp_title"), inputs.kpTitle},
        {QStringLiteral("kp_description"), inputs.kpDescription},
        {QStringLiteral("student_input"), inputs.studentInput},
        {QStringLiteral("recent_chat"), inputs.recentChat},
        {QStringLiteral("conversation_history"), inputs.history},
        {QStringLiteral("session_history"), inputs.history},
        {QStringLiteral("help_bias"), inputs.helpBias},
        {QStringLiteral("student_summary"), inputs.studentSummary},
        {QStringLiteral("student_profile"), inputs.studentProfile},
        {QStringLiteral("student_preferences"), inputs.studentPreferences},
        {QStringLiteral("lesson_content"), QString()},
        {QStringLiteral("error_book_summary"), inputs.errorBookSummary},
        {QStringLiteral("presented_questions"), QString()},
        {QStringLiteral("active_review_question_json"), inputs.activeReviewQuestionJson},
        {QStringLiteral("review_pass_counts"), inputs.reviewPassCounts},
        {QStringLiteral("review_fail_counts"), inputs.reviewFailCounts},
        {QStringLiteral("review_correct_total"), QString::number(inputs.reviewCorrectTotal)},
        {QStringLiteral("review_attempt_total"), QString::number(inputs.reviewAttemptTotal)},
    };
}

} // namespace corvida
