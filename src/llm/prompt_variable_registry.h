#pragma once

#include "llm/prompt_renderer.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// One variable a tutor prompt template may use.
struct PromptVariableDefinition {
    QString name;
    QString description;
    QStringList supportedPrompts;   // empty: every prompt
    QStringList requiredForPrompts;

    bool supportsPrompt(const QString &promptName) const;
};

// The inputs the turn engine has formed for one tutor prompt; each becomes
// one or two of the 18 variables.
struct TutorPromptInputs {
    QString kpTitle;
    QString kpDescription;
    QString studentInput;
    QString recentChat;
    QString history;                   // conversation_history and session_history
    QString helpBias;
    QString studentSummary;
    QString studentProfile;
    QString studentPreferences;
    QString errorBookSummary;
    QString activeReviewQuestionJson;  // "null" when no question is open
    QString reviewPassCounts;          // JSON text {"easy":n,"medium":n,"hard":n}
    QString reviewFailCounts;          // JSON text {"easy":n,"medium":n,"hard":n}
    qint64 reviewCorrectTotal = 0;
    qint64 reviewAttemptTotal = 0;
};

// The fixed vocabulary of tutor prompt variables: which prompts ("learn",
// "review") may and must use each.
class PromptVariableRegistry {
public:
    static const QList<PromptVariableDefinition> &definitions();

    // All 18 names in table order.
    static QStringList allSupportedVariables();
    // The names a prompt may use; a name other than learn and review (after
    // trimming and lower-casing) may use all of them.
    static QStringList allowedVariables(const QString &promptName);
    // The names a prompt must use; none for prompts other than learn and review.
    static QStringList requiredVariables(const QString &promptName);
    // Exact, case-sensitive match.
    static std::optional<QString> descriptionFor(const QString &variableName);

    // All 18 variables in table order. lesson_content and presented_questions
    // are "": the engine sets them for the prompts that get them.
    static PromptValues buildTutorPromptValues(const TutorPromptInputs &inputs);
};

} // namespace corvida
