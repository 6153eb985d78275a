#pragma once

// What a teacher changes about the tutor's prompts: the scopes the settings
// apply to, the template versions of each scope with their history, the
// student prompt profiles and the per-student pass rules. The rules of the
// settings page live here, without widgets; every template write drops the
// prompt repository's cached text for that prompt name, so the next turn
// reads the change.

#include "db/prompt_queries.h"
#include "db/query_params.h"
#include "db/tables_prompts_settings.h"
#include "db/tables_tutoring.h"
#include "llm/prompt_template_validator.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;
class PromptRepository;

// One entry of the scope list. The teacher-default entry has no label of
// its own (the page names it in its language).
struct PromptScopeEntry {
    QString label{};
    bool teacherDefault = false;
    std::optional<qint64> courseVersionId{};
    std::optional<QString> courseKey{};
    std::optional<qint64> studentId{};

    PromptScope scope() const { return {.courseKey = courseKey, .studentId = studentId}; }
    // Pass rules exist per course version and student only.
    bool hasPassRule() const { return courseVersionId.has_value() && studentId.has_value(); }
    StudentCourseKey passRuleKey() const
    {
        return {.studentId = studentId.value_or(0), .courseVersionId = courseVersionId.value_or(0)};
    }
};

// What a prompt tile says about the scope's own override.
enum class PromptOverrideState { Custom, Default, Inherited };

// A variable as the editor lists it.
struct PromptVariableRow {
    QString name;
    QString description;

    bool operator==(const PromptVariableRow &) const = default;
};

// The pass rule card's four fields as typed.
struct PassRuleTexts {
    QString easyWeight;
    QString mediumWeight;
    QString hardWeight;
    QString passThreshold;
};

namespace promptsettings {

inline constexpr int kSnippetLength = 120;

// "--- current", "+++ historical", then every line of both texts marked
// "  " (kept), "- " (only in current) or "+ " (only in historical), from
// the longest common subsequence of lines. Lines end at line feeds only.
QString unifiedLineDiff(const QString &current, const QString &historical);

// Two decimals, then "00" or a trailing "0" dropped: 0.25, 0.5, 1, 10, 3.
QString formatDouble(double value);

// The weights and threshold when every field is a finite number, no weight
// is below 0 and the threshold is above 0; none otherwise.
std::optional<PassWeights> parsePassWeights(const PassRuleTexts &texts);

// The content trimmed, cut to 120 UTF-16 units followed by "...".
QString snippet(const QString &content);

// Local time, "yyyy-MM-dd HH:mm".
QString formatTime(const QDateTime &time);

PromptOverrideState overrideState(bool hasActiveTemplate, bool teacherDefault);

// The names with their registry descriptions (or the session-context
// fallback), sorted by name in code-unit order.
std::vector<PromptVariableRow> variableRows(QStringList names);

// At least one field holds more than blanks.
bool hasAnyValue(const StudentPromptProfileFields &fields);

} // namespace promptsettings

class PromptSettingsService {
public:
    PromptSettingsService(std::shared_ptr<AppDatabase> database, std::shared_ptr<PromptRepository> prompts);

    // "Teacher default", the teacher's students, then per course version
    // with a source folder its course entry followed by its assigned
    // students; a course without a folder gives nothing.
    std::vector<PromptScopeEntry> loadScopes(qint64 teacherId);

    // --- Templates ---
    std::optional<PromptTemplate> activeTemplate(const PromptSlot &slot);
    // Every version of the slot, newest first, again after each change.
    std::unique_ptr<QueryStream<std::vector<PromptTemplate>>> watchHistory(const PromptSlot &slot);
    // The text the tutor uses for the slot's scope now (an inherited
    // override or the built-in prompt when the scope has none).
    QString promptInForce(const PromptSlot &slot);
    PromptValidationResult validate(const QString &text, const QString &promptName) const;
    // Stores the text unchanged as the slot's new active version when it
    // passes the check; the check's result either way.
    PromptValidationResult saveTemplate(const PromptSlot &slot, const QString &text);
    void useVersion(const PromptSlot &slot, qint64 templateId);
    // The slot's versions stay in its history, none active.
    void resetToParent(const PromptSlot &slot);

    // --- Student prompt profiles ---
    std::optional<StudentPromptProfile> loadProfile(qint64 teacherId, const PromptScope &scope);
    // Stores the fields, or deletes the scope's profile when every field is
    // blank; the last saved time (none after a delete).
    std::optional<QDateTime> saveProfile(qint64 teacherId, const PromptScope &scope,
                                         const StudentPromptProfileFields &fields);
    StudentPromptContext preview(qint64 teacherId, const PromptScope &scope);

    // --- Pass rules ---
    std::optional<StudentPassConfig> loadPassRule(const StudentCourseKey &key);
    struct PassRuleSave {
        bool valid = false;
        std::optional<QDateTime> savedAt{};
    };
    // Stores the rule when the texts pass parsePassWeights.
    PassRuleSave savePassRule(const StudentCourseKey &key, const PassRuleTexts &texts);
    void resetPassRule(const StudentCourseKey &key);

    // A row's update time, else its creation time.
    static QDateTime lastSaved(const StudentPromptProfile &profile);
    static QDateTime lastSaved(const StudentPassConfig &config);

private:
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<PromptRepository> m_prompts;
    PromptTemplateValidator m_validator;
};

} // namespace corvida
