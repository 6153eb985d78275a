/*
 * Backs the teacher's prompt settings page with free functions for its texts and a service over
 * the database. The functions in promptsettings hold no state: they diff versions, parse and
 * format pass rules and label what is shown. The service lists a teacher's scopes and, for a slot
 * the caller names, stores, activates or clears template versions, each time dropping the prompt
 * repository's cache for that prompt name afterwards. Profiles and pass rules are saved and then
 * read back, so the time returned is the stored row's.
 */
#include "services/tutoring/prompt_settings_service.h"

#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_variable_registry.h"

#include <algorithm>
#include <cmath>

namespace corvida {

namespace promptsettings {

// Fills a table of common-subsequence lengths, then walks back from its last cell and reverses the
// collected lines. For current a, b against historical a, c the walk collects c as added, b as
// removed and a as kept, which come out as a, b, c.
QString unifiedLineDiff(const QString &current, const QString &historical)
{
    // Only line feeds end lines: a carriage return stays part of its line.
    const QStringList a = current.split(u'\n');
    // An empty text splits into one empty line, so neither list is empty.
    const QStringList b = historical.split(u'\n');
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    // The whole table, quadratic in the line counts; templates are short.
    std::vector<std::vector<int>> lcs(size_t(n + 1), std::vector<int>(size_t(m + 1), 0));
    // Row 0 and column 0 stay zero and stand for no lines, which is why cell i, j speaks of a[i -
    // 1] and b[j - 1].
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
        }
    }
    QStringList lines;
    qsizetype i = n;
    qsizetype j = m;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && a[i - 1] == b[j - 1]) {
            lines.append(QStringLiteral("  ") + a[i - 1]);
            --i;
            --j;
        } else if (j > 0 && (i == 0 || lcs[i][j - 1] >= lcs[i - 1][j])) {
            // Taken first on a tie, so after the reversal a changed block
            // lists its "- " lines before its "+ " lines.
            lines.append(QStringLiteral("+ ") + b[j - 1]);
            --j;
        } else {
            lines.append(QStringLiteral("- ") + a[i - 1]);
            --i;
        }
    }
    std::reverse(lines.begin(), lines.end());
    lines.prepend(QStringLiteral("+++ historical"));
    lines.prepend(QStringLiteral("--- current"));
    return lines.join(u'\n');
}

QString formatDouble(double value)
{
    // Rounding comes first: 1.999 turns into 2.00 and then 2, where the chop of three takes the
    // point too.
    QString text = QString::number(value, 'f', 2);
    if (text.endsWith(QLatin1String("00"))) {
        text.chop(3);
    } else if (text.endsWith(u'0')) {
        text.chop(1);
    }
    return text;
}

std::optional<PassWeights> parsePassWeights(const PassRuleTexts &texts)
{
    const auto number = [](const QString &text) -> std::optional<double> {
        bool ok = false;
        const double value = text.trimmed().toDouble(&ok);
        // "nan" and "inf" read as numbers, and a NaN passes every comparison
        // below: a rule must be made of finite numbers.
        if (!ok || !std::isfinite(value)) {
            return std::nullopt;
        }
        return value;
    };
    const std::optional<double> easy = number(texts.easyWeight);
    const std::optional<double> medium = number(texts.mediumWeight);
    const std::optional<double> hard = number(texts.hardWeight);
    const std::optional<double> threshold = number(texts.passThreshold);
    // The four optionals are tested before they are read; the short-circuit keeps an unreadable
    // field from being dereferenced.
    if (!easy || !medium || !hard || !threshold || *easy < 0 || *medium < 0 || *hard < 0 || *threshold <= 0) {
        return std::nullopt;
    }
    return PassWeights{.easyWeight = *easy, .mediumWeight = *medium, .hardWeight = *hard, .passThreshold = *threshold};
}

QString snippet(const QString &content)
{
    const QString trimmed = content.trimmed();
    // The dots come on top of the limit: 120 units stay as they are, 121 become 120 plus three
    // dots.
    return trimmed.size() > kSnippetLength ? trimmed.left(kSnippetLength) + QStringLiteral("...") : trimmed;
}

QString formatTime(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

PromptOverrideState overrideState(bool hasActiveTemplate, bool teacherDefault)
{
    // An active template of its own wins even for the teacher's default entry; teacherDefault only
    // decides what its absence is called.
    if (hasActiveTemplate) {
        return PromptOverrideState::Custom;
    }
    return teacherDefault ? PromptOverrideState::Default : PromptOverrideState::Inherited;
}

std::vector<PromptVariableRow> variableRows(QStringList names)
{
    // names is the function's own copy, so the caller's order is untouched.
    std::sort(names.begin(), names.end());
    std::vector<PromptVariableRow> rows;
    rows.reserve(size_t(names.size()));
    for (const QString &name : names) {
        rows.push_back({name, PromptVariableRegistry::descriptionFor(name).value_or(
                                  QStringLiteral("Value provided by the session context."))});
    }
    return rows;
}

bool hasAnyValue(const StudentPromptProfileFields &fields)
{
    for (const std::optional<QString> *field :
         {&fields.gradeLevel, &fields.readingLevel, &fields.preferredLanguage, &fields.interests, &fields.preferredTone,
          &fields.preferredPace, &fields.preferredFormat, &fields.supportNotes}) {
        // Absent and blank fields count alike, which lets saveProfile delete a profile whose
        // fields were only cleared to spaces.
        if (!field->value_or(QString()).trimmed().isEmpty()) {
            return true;
        }
    }
    return false;
}

} // namespace promptsettings

PromptSettingsService::PromptSettingsService(std::shared_ptr<AppDatabase> database,
                                             std::shared_ptr<PromptRepository> prompts)
    : m_database(std::move(database)), m_prompts(std::move(prompts))
{
}

std::vector<PromptScopeEntry> PromptSettingsService::loadScopes(qint64 teacherId)
{
    AppDatabase &db = *m_database;
    std::vector<PromptScopeEntry> scopes;
    scopes.push_back({.teacherDefault = true});
    auto &users = db.users();
    for (const User &student :
         users.select(users.col.role == QStringLiteral("student") && users.col.teacherId == teacherId)) {
        // This entry has no course key; the same student comes again below for each assignment to
        // a listed course, with that course's key.
        scopes.push_back({.label = QStringLiteral("Student - ") + student.username, .studentId = student.id});
    }
    for (const CourseVersion &course : db.getCourseVersionsForTeacher(teacherId)) {
        // The trimmed source path serves as the course's key in a scope, which holds no version
        // id. Two versions with the same path therefore give equal scopes.
        const QString courseKey = course.sourcePath.value_or(QString()).trimmed();
        if (courseKey.isEmpty()) {
            continue;
        }
        scopes.push_back({.label = course.subject, .courseVersionId = course.id, .courseKey = courseKey});
        for (const StudentCourseAssignment &assignment : db.getAssignmentsForCourse(course.id)) {
            const std::optional<User> student = db.getUserById(assignment.studentId);
            // An assignment whose user row is missing is still listed, under the student's id.
            scopes.push_back({.label = course.subject + QStringLiteral(" - ") +
                                       (student ? student->username : QString::number(assignment.studentId)),
                              .courseVersionId = course.id,
                              .courseKey = courseKey,
                              .studentId = assignment.studentId});
        }
    }
    return scopes;
}

std::optional<PromptTemplate> PromptSettingsService::activeTemplate(const PromptSlot &slot)
{
    return m_database->getActivePromptTemplate(slot);
}

std::unique_ptr<QueryStream<std::vector<PromptTemplate>>> PromptSettingsService::watchHistory(const PromptSlot &slot)
{
    return m_database->watchPromptTemplates(slot);
}

QString PromptSettingsService::promptInForce(const PromptSlot &slot)
{
    return m_prompts->loadPrompt(slot.promptName, slot.teacherId, slot.scope);
}

PromptValidationResult PromptSettingsService::validate(const QString &text, const QString &promptName) const
{
    return m_validator.validate(text, promptName);
}

PromptValidationResult PromptSettingsService::saveTemplate(const PromptSlot &slot, const QString &text)
{
    PromptValidationResult result = validate(text, slot.promptName);
    // A text that fails leaves both the stored versions and the cache as they were. On success the
    // insert comes first, so a prompt loaded after the cache is dropped finds the new version.
    if (result.isValid()) {
        m_database->insertPromptTemplate(slot, text);
        m_prompts->invalidatePromptCache(slot.promptName);
    }
    return result;
}

void PromptSettingsService::useVersion(const PromptSlot &slot, qint64 templateId)
{
    m_database->setActivePromptTemplate(slot, templateId);
    m_prompts->invalidatePromptCache(slot.promptName);
}

void PromptSettingsService::resetToParent(const PromptSlot &slot)
{
    m_database->clearActivePromptTemplates(slot);
    m_prompts->invalidatePromptCache(slot.promptName);
}

std::optional<StudentPromptProfile> PromptSettingsService::loadProfile(qint64 teacherId, const PromptScope &scope)
{
    return m_database->getStudentPromptProfile(teacherId, scope);
}

std::optional<QDateTime> PromptSettingsService::saveProfile(qint64 teacherId, const PromptScope &scope,
                                                            const StudentPromptProfileFields &fields)
{
    if (!promptsettings::hasAnyValue(fields)) {
        m_database->deleteStudentPromptProfile(teacherId, scope);
        return std::nullopt;
    }
    m_database->upsertStudentPromptProfile(teacherId, scope, fields);
    // Read back for the time the database stored; a row that cannot be found gives no time.
    const std::optional<StudentPromptProfile> saved = loadProfile(teacherId, scope);
    return saved ? std::optional(lastSaved(*saved)) : std::nullopt;
}

StudentPromptContext PromptSettingsService::preview(qint64 teacherId, const PromptScope &scope)
{
    return m_database->resolveStudentPromptContext(teacherId, scope);
}

std::optional<StudentPassConfig> PromptSettingsService::loadPassRule(const StudentCourseKey &key)
{
    return m_database->getStudentPassConfig(key);
}

PromptSettingsService::PassRuleSave PromptSettingsService::savePassRule(const StudentCourseKey &key,
                                                                        const PassRuleTexts &texts)
{
    const std::optional<PassWeights> weights = promptsettings::parsePassWeights(texts);
    // Invalid texts leave the stored rule untouched and return valid as false.
    if (!weights) {
        return {};
    }
    m_database->upsertStudentPassConfig(key, *weights);
    const std::optional<StudentPassConfig> saved = loadPassRule(key);
    // valid reports on the texts and savedAt on the row, so a valid save may still come without a
    // time.
    return {.valid = true, .savedAt = saved ? std::optional(lastSaved(*saved)) : std::nullopt};
}

void PromptSettingsService::resetPassRule(const StudentCourseKey &key)
{
    m_database->deleteStudentPassConfig(key);
}

QDateTime PromptSettingsService::lastSaved(const StudentPromptProfile &profile)
{
    return profile.updatedAt.value_or(profile.createdAt);
}

QDateTime PromptSettingsService::lastSaved(const StudentPassConfig &config)
{
    return config.updatedAt.value_or(config.createdAt);
}

} // namespace corvida
