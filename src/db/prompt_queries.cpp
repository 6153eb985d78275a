/*
 * Stores prompt templates as versions per teacher, scope and prompt name, and student profiles per
 * teacher and scope, then merges those profiles into prompt text. Public calls normalise the scope
 * first, and the private helpers and SQL conditions rely on that. Template writers deactivate the
 * whole slot before activating one version, inside a transaction where there are two steps.
 * Profile writes share one select-then-write helper, and reads pick the newest row of a scope.
 * Writers notify the teacher last, once the data is written.
 */
#include "db/prompt_queries.h"

#include "common/optional_text.h"

#include "db/app_database.h"

#include <QStringList>

#include <array>

namespace corvida {

namespace {

// Must run before a scope reaches scopeMatch, which compares course keys exactly; otherwise two
// spellings of one course key would address different rows.
PromptScope normalizedScope(const PromptScope &scope)
{
    return {normalizePromptCourseKey(scope.courseKey), scope.studentId};
}

// One scope exactly: a missing course key or student matches only NULL.
template <typename Columns>
SqlCondition scopeMatch(const Columns &col, qint64 teacherId, const PromptScope &scope)
{
    // Uses is() for the nullable columns because in SQL "= NULL" is true for no row. A scope with
    // a course key and no student therefore finds the course-wide row and not the rows of students
    // in that course.
    return col.teacherId == teacherId && col.courseKey.is(scope.courseKey) && col.studentId.is(scope.studentId);
}

template <typename Columns>
SqlCondition slotMatch(const Columns &col, const PromptSlot &slot)
{
    return scopeMatch(col, slot.teacherId, slot.scope) && col.promptName == slot.promptName;
}

// Only the course key changes; the prompt name is kept as given and must match exactly.
PromptSlot normalizedSlot(const PromptSlot &slot)
{
    return {slot.teacherId, normalizedScope(slot.scope), slot.promptName};
}

StudentPromptProfileFields normalizedFields(const StudentPromptProfileFields &fields)
{
    // The values are positional and share one type, so they must follow the field order of
    // StudentPromptProfileFields. A swap would still compile and would put texts under the wrong
    // field.
    return {trimmedOrNull(fields.gradeLevel),    trimmedOrNull(fields.readingLevel),
            trimmedOrNull(fields.preferredLanguage), trimmedOrNull(fields.interests),
            trimmedOrNull(fields.preferredTone), trimmedOrNull(fields.preferredPace),
            trimmedOrNull(fields.preferredFormat), trimmedOrNull(fields.supportNotes)};
}

// The eight texts of a profile as companion values (all present, so a blank
// text clears the stored one).
StudentPromptProfilesCompanion profileTexts(const StudentPromptProfileFields &fields)
{
    return {.gradeLevel = fields.gradeLevel,
            .readingLevel = fields.readingLevel,
            .preferredLanguage = fields.preferredLanguage,
            .interests = fields.interests,
            .preferredTone = fields.preferredTone,
            .preferredPace = fields.preferredPace,
            .preferredFormat = fields.preferredFormat,
            .supportNotes = fields.supportNotes};
}

// A missing row becomes a set of empty fields, so the merge can treat all four scopes alike
// without testing for a profile.
StudentPromptProfileFields fieldsOf(const std::optional<StudentPromptProfile> &profile)
{
    if (!profile) {
        return {};
    }
    // Positional again: the order here must match the struct's declaration.
    return {profile->gradeLevel,    profile->readingLevel,  profile->preferredLanguage, profile->interests,
            profile->preferredTone, profile->preferredPace, profile->preferredFormat,   profile->supportNotes};
}

// The first non-blank value, narrowest scope first.
std::optional<QString> resolveStudentPromptField(const std::array<std::optional<QString>, 4> &narrowestFirst)
{
    for (const std::optional<QString> &value : narrowestFirst) {
        // A blank text does not block a wider scope. With "  " for the student and "Year 8 " for
        // the course, the result is "Year 8", already trimmed.
        if (std::optional<QString> normalized = trimmedOrNull(value)) {
            return normalized;
        }
    }
    return std::nullopt;
}

QString joinLines(const std::vector<std::pair<const char *, std::optional<QString>>> &labelled)
{
    QStringList lines;
    for (const auto &[label, value] : labelled) {
        // Absent values leave out the whole line, label included, so the text has no empty labels
        // or blank lines, and no values at all give an empty string.
        if (value) {
            lines << QLatin1String(label) + *value;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

AppDatabase &PromptQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

// Writers call this after their statements, so that whoever reacts to the notice can read the new
// state. An exception from the write skips it.
void PromptQueries::notifyTeacher(qint64 teacherId)
{
    AppDatabase &database = db();
    database.notifySyncRelevantUsers(AppDatabase::syncAffectedUsersForTeacherOnly(teacherId));
}

// --- Prompt templates ---

qint64 PromptQueries::insertPromptTemplate(const PromptSlot &slot, const QString &content)
{
    const PromptSlot target = normalizedSlot(slot);
    auto &templates = db().promptTemplates();
    const qint64 id = db().transaction([&]() {
        // Deactivation comes before the insert, since the condition covers the whole slot and
        // would switch off the new version too if it ran afterwards. The transaction keeps the
        // slot from being left without an active version if the insert fails.
        templates.update({.isActive = false}, slotMatch(templates.col, target));
        return templates.insert({.teacherId = target.teacherId,
                                 .courseKey = target.scope.courseKey,
                                 .studentId = target.scope.studentId,
                                 .promptName = target.promptName,
                                 .content = content,
                                 .isActive = true});
    });
    notifyTeacher(target.teacherId);
    return id;
}

qint64 PromptQueries::importPromptTemplate(const PromptSlot &slot, const QString &content, const QDateTime &createdAt)
{
    const PromptSlot target = normalizedSlot(slot);
    // Converted once, so the lookup for an existing version and the insert use the same value.
    const QDateTime created = createdAt.toUTC();
    auto &templates = db().promptTemplates();
    const qint64 id = db().transaction([&]() {
        const SqlCondition inSlot = slotMatch(templates.col, target);
        // Runs before the lookup, which does not filter on isActive, so a version that was just
        // switched off is still found and can be switched on again.
        templates.update({.isActive = false}, inSlot);
        // The same content with the same creation second is the same version.
        const std::vector<PromptTemplate> same = templates.select(
            inSlot && templates.col.content == content && templates.col.createdAt == created,
            {templates.col.id.desc()}, 1);
        // Makes a repeated import harmless: the second run finds the row of the first, reactivates
        // it and returns the same id. If several rows match, the one with the highest id is used.
        if (!same.empty()) {
            templates.update({.isActive = true}, templates.col.id == same.front().id);
            return same.front().id;
        }
        return templates.insert({.teacherId = target.teacherId,
                                 .courseKey = target.scope.courseKey,
                                 .studentId = target.scope.studentId,
                                 .promptName = target.promptName,
                                 .content = content,
                                 .isActive = true,
                                 .createdAt = created});
    });
    notifyTeacher(target.teacherId);
    return id;
}

void PromptQueries::setActivePromptTemplate(const PromptSlot &slot, qint64 templateId)
{
    const PromptSlot target = normalizedSlot(slot);
    auto &templates = db().promptTemplates();
    db().transaction([&]() {
        const SqlCondition inSlot = slotMatch(templates.col, target);
        templates.update({.isActive = false}, inSlot);
        // The slot condition stays next to the id so that an id from another slot matches nothing.
        // With versions 4 and 7 in the slot, passing 4 leaves only 4 active; passing an id from
        // elsewhere leaves both inactive and does not touch that other row.
        templates.update({.isActive = true}, templates.col.id == templateId && inSlot);
    });
    notifyTeacher(target.teacherId);
}

void PromptQueries::clearActivePromptTemplates(const PromptSlot &slot)
{
    const PromptSlot target = normalizedSlot(slot);
    auto &templates = db().promptTemplates();
    // A single statement, so no explicit transaction is needed. The versions remain stored and can
    // be activated again.
    templates.update({.isActive = false}, slotMatch(templates.col, target));
    notifyTeacher(target.teacherId);
}

std::optional<PromptTemplate> PromptQueries::getActivePromptTemplate(const PromptSlot &slot)
{
    const PromptSlot target = normalizedSlot(slot);
    auto &templates = db().promptTemplates();
    // The sort settles which row is returned should several be active: the latest creation time,
    // then the highest id.
    return templates.selectFirst(slotMatch(templates.col, target) && templates.col.isActive == true,
                                 {templates.col.createdAt.desc(), templates.col.id.desc()});
}

std::unique_ptr<QueryStream<std::vector<PromptTemplate>>> PromptQueries::watchPromptTemplates(const PromptSlot &slot)
{
    const PromptSlot target = normalizedSlot(slot);
    auto &templates = db().promptTemplates();
    return templates.watch(slotMatch(templates.col, target), {templates.col.createdAt.desc(), templates.col.id.desc()});
}

// --- Student prompt profiles ---

std::optional<StudentPromptProfile> PromptQueries::newestStudentPromptProfile(qint64 teacherId, const PromptScope &scope)
{
    // Expects a scope that is already normalised. The creation time and id break ties, so repeated
    // reads of unchanged rows agree on one row.
    auto &profiles = db().studentPromptProfiles();
    // NULL updated_at sorts after every time in descending order.
    return profiles.selectFirst(scopeMatch(profiles.col, teacherId, scope),
                                {profiles.col.updatedAt.desc(), profiles.col.createdAt.desc(), profiles.col.id.desc()});
}

std::optional<StudentPromptProfile> PromptQueries::getStudentPromptProfile(qint64 teacherId, const PromptScope &scope)
{
    return newestStudentPromptProfile(teacherId, normalizedScope(scope));
}

// Shared by the edit and import paths; expects a normalised scope and leaves notifying to the
// caller. Without a createdAt, an update keeps the stored creation time and an insert does not set
// one.
void PromptQueries::writeStudentPromptProfile(qint64 teacherId, const PromptScope &scope,
                                            const StudentPromptProfileFields &fields, const QDateTime &updatedAt,
                                            const std::optional<QDateTime> &createdAt)
{
    auto &profiles = db().studentPromptProfiles();
    // All eight texts are written each time, so this replaces the profile rather than patching it:
    // a field the caller leaves out is cleared.
    StudentPromptProfilesCompanion values = profileTexts(normalizedFields(fields));
    values.updatedAt = std::optional<QDateTime>(updatedAt);
    if (createdAt) {
        values.createdAt = *createdAt;
    }
    // Select then write, as two statements: the scope has no unique key, and
    // readers take the newest row should two first writes overlap.
    if (const std::optional<StudentPromptProfile> newest = newestStudentPromptProfile(teacherId, scope)) {
        profiles.update(values, profiles.col.id == newest->id);
        return;
    }
    // The owner columns are set only for an insert; an updated row was found by them and already
    // holds them.
    values.teacherId = teacherId;
    values.courseKey = scope.courseKey;
    values.studentId = scope.studentId;
    profiles.insert(values);
}

void PromptQueries::upsertStudentPromptProfile(qint64 teacherId, const PromptScope &scope,
                                             const StudentPromptProfileFields &fields)
{
    writeStudentPromptProfile(teacherId, normalizedScope(scope), fields, QDateTime::currentDateTime(), std::nullopt);
    notifyTeacher(teacherId);
}

void PromptQueries::importStudentPromptProfile(qint64 teacherId, const PromptScope &scope,
                                             const StudentPromptProfileFields &fields,
                                             const std::optional<QDateTime> &createdAt,
                                             const std::optional<QDateTime> &updatedAt)
{
    // Taken once, so a profile imported without times gets identical creation and update times.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // With only updatedAt given, both columns receive that time; with only createdAt, likewise. An
    // old profile thus does not look freshly edited, which matters because the newest row is
    // chosen by update time.
    const QDateTime created = (createdAt ? *createdAt : updatedAt ? *updatedAt : now).toUTC();
    const QDateTime updated = (updatedAt ? *updatedAt : createdAt ? *createdAt : now).toUTC();
    writeStudentPromptProfile(teacherId, normalizedScope(scope), fields, updated, created);
    notifyTeacher(teacherId);
}

void PromptQueries::deleteStudentPromptProfile(qint64 teacherId, const PromptScope &scope)
{
    auto &profiles = db().studentPromptProfiles();
    // Matches the exact scope only. Deleting a course-wide profile keeps the profiles of single
    // students in that course.
    profiles.deleteWhere(scopeMatch(profiles.col, teacherId, normalizedScope(scope)));
    notifyTeacher(teacherId);
}

StudentPromptContext PromptQueries::resolveStudentPromptContext(qint64 teacherId, const PromptScope &scope)
{
    const PromptScope target = normalizedScope(scope);
    // The empty scope has neither course key nor student, so this finds the teacher-wide row.
    const StudentPromptProfileFields teacherWide = fieldsOf(newestStudentPromptProfile(teacherId, {}));
    const StudentPromptProfileFields course =
        target.courseKey ? fieldsOf(newestStudentPromptProfile(teacherId, {target.courseKey, std::nullopt}))
                         : StudentPromptProfileFields{};
    const StudentPromptProfileFields student =
        target.studentId ? fieldsOf(newestStudentPromptProfile(teacherId, {std::nullopt, target.studentId}))
                         : StudentPromptProfileFields{};
    const StudentPromptProfileFields both = target.courseKey && target.studentId
                                                ? fieldsOf(newestStudentPromptProfile(teacherId, target))
                                                : StudentPromptProfileFields{};

    // The member pointer picks the same field from all four profiles, and each field is resolved
    // on its own: the tone may come from the student's row while the pace comes from the course's.
    // The argument order sets the priority, with the student's general row ahead of the
    // course-wide one.
    const auto merged = [&](std::optional<QString> StudentPromptProfileFields::*field) {
        return resolveStudentPromptField({both.*field, student.*field, course.*field, teacherWide.*field});
    };
    using F = StudentPromptProfileFields;
    // Labels and line order are part of the prompt text, so changing either changes what the
    // prompt says. With a grade level of "7" and interests of "chess", studentProfile is "Grade
    // level: 7", a newline, then "Interests: chess".
    return {
        .studentProfile = joinLines({{"Grade level: ", merged(&F::gradeLevel)},
                                     {"Reading level: ", merged(&F::readingLevel)},
                                     {"Preferred language: ", merged(&F::preferredLanguage)},
                                     {"Interests: ", merged(&F::interests)},
                                     {"Support notes: ", merged(&F::supportNotes)}}),
        .studentPreferences = joinLines({{"Tone: ", merged(&F::preferredTone)},
                                         {"Pace: ", merged(&F::preferredPace)},
                                         {"Format: ", merged(&F::preferredFormat)}}),
    };
}

} // namespace corvida
