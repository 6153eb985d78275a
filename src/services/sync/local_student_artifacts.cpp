/*
 * Turns a student's local sessions, chat messages and progress into one artifact per scope (a
 * course and a key), and keeps the student's manifest in step with them.
 * refreshLocalArtifactsForStudent takes the scopes from listLocalStudentKpScopes, reads their rows
 * in bulk on the calling thread, lets worker threads build and write the files, and then drops or
 * marks the entries whose scope is gone. buildPayload makes the payload as a JSON tree,
 * writePayload writes it straight to bytes; the builds here use writePayload. The two have to
 * change together, or equal rows would give different bytes.
 */
#include "services/sync/local_student_artifacts.h"

#include "common/canonical_json.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/time_format.h"

#include <QHash>
#include <QSet>
#include <QFuture>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <exception>

namespace corvida {

namespace {

// First part of an artifact id: artifactIdForScope writes it, and parseArtifactIdentity refuses an
// id that starts with anything else.
const QString kArtifactPrefix = QStringLiteral("student_kp");

// A key that names a scope: trimmed, not empty, not the skill tree's view.
std::optional<QString> scopeKey(const QString &rawKey)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty() || key == QLatin1String(kViewStateKpKey)) {
        return std::nullopt;
    }
    return key;
}

// Sets `key` to the trimmed text when anything is left.
void putTrimmed(Json &object, const char *key, const std::optional<QString> &text)
{
    if (text) {
        const QString trimmed = text->trimmed();
        if (!trimmed.isEmpty()) {
            object[key] = toStd(trimmed);
        }
    }
}

// An absent time leaves the key out altogether; no null is written. ObjectText::time keeps the
// same rule.
void putTime(Json &object, const char *key, const std::optional<QDateTime> &time)
{
    if (time) {
        object[key] = toStd(formatUtcTimestamp(*time));
    }
}

// The scope's identity fields that the top-level, session and progress
// objects share.
void putCourseFields(Json &object, const LocalStudentKpScope &scope)
{
    object["course_id"] = scope.courseId;
    putTrimmed(object, "course_subject", scope.courseSubject);
    object["kp_key"] = toStd(scope.kpKey);
}

// The progress object goes without the username, the top-level and session objects carry it;
// writeProgress and writePayload follow the same split.
void putPeopleFields(Json &object, const LocalStudentKpScope &scope, bool withUsername)
{
    object["student_remote_user_id"] = scope.studentRemoteUserId;
    if (withUsername) {
        putTrimmed(object, "student_username", scope.studentUsername);
    }
    object["teacher_remote_user_id"] = scope.teacherRemoteUserId;
}

// Message text is kept exactly as stored, blanks included. A raw content of only blanks is left
// out, but any other is written untrimmed: "  hi " keeps its spaces, while an action " ask "
// becomes "ask".
Json messageObject(const ChatMessage &message)
{
    Json object = Json::object();
    object["role"] = toStd(message.role.trimmed());
    object["content"] = toStd(message.content);
    if (message.rawContent && !message.rawContent->trimmed().isEmpty()) {
        object["raw_content"] = toStd(*message.rawContent);
    }
    putTrimmed(object, "parsed_json", message.parsedJson);
    putTrimmed(object, "action", message.action);
    object["created_at"] = toStd(formatUtcTimestamp(message.createdAt));
    return object;
}

Json progressObject(const ProgressEntry &progress, const LocalStudentKpScope &scope)
{
    Json object = Json::object();
    putCourseFields(object, scope);
    object["lit"] = progress.lit;
    object["lit_percent"] = progress.litPercent;
    putTrimmed(object, "question_level", progress.questionLevel);
    object["easy_passed_count"] = progress.easyPassedCount;
    object["medium_passed_count"] = progress.mediumPassedCount;
    object["hard_passed_count"] = progress.hardPassedCount;
    putTrimmed(object, "summary_text", progress.summaryText);
    putTrimmed(object, "summary_raw_response", progress.summaryRawResponse);
    // Three states: true, false, or not known, in which case the key is missing. Writing false for
    // the last would change the artifact's bytes.
    if (progress.summaryValid) {
        object["summary_valid"] = *progress.summaryValid;
    }
    putPeopleFields(object, scope, false);
    object["updated_at"] = toStd(formatUtcTimestamp(progress.updatedAt));
    return object;
}

// An object's canonical text written member by member: the caller gives
// the members in ascending key order and leaves out those the JSON route
// would not set, so the bytes are those of that route's canonical dump.
class ObjectText {
public:
    // Opens the object at once in the caller's buffer. Nested objects share that buffer, so an
    // inner one must be closed before the outer one writes its next member; nothing closes an
    // object by itself when it goes out of scope.
    explicit ObjectText(QByteArray &out)
        : m_out(out)
    {
        m_out += '{';
    }
    void close() { m_out += '}'; }

    // The key (plain ASCII) and its colon; the value is the caller's to write.
    QByteArray &key(const char *name)
    {
        // The comma goes in front of each member but the first, so members that are left out leave
        // no stray comma. Keys a and b give {"a":1,"b":2 and close() adds the last brace.
        m_out += m_first ? "\"" : ",\"";
        m_first = false;
        m_out += name;
        m_out += "\":";
        return m_out;
    }
    void string(const char *name, const QString &text) { json_text::appendString(key(name), text); }
    // As putTrimmed above.
    void trimmed(const char *name, const std::optional<QString> &text)
    {
        if (text) {
            const QString value = text->trimmed();
            if (!value.isEmpty()) {
                string(name, value);
            }
        }
    }
    void time(const char *name, const std::optional<QDateTime> &time)
    {
        if (time) {
            string(name, formatUtcTimestamp(*time));
        }
    }
    void number(const char *name, qint64 value)
    {
        key(name);
        json_text::appendNumber(m_out, "", value);
    }
    void boolean(const char *name, bool value) { key(name) += value ? "true" : "false"; }

private:
    QByteArray &m_out;
    // Kept per object, so a nested object starts without a comma while the outer one still knows
    // that it has members.
    bool m_first = true;
};

// The byte-writing twin of messageObject, with the members in key order rather than in reading
// order. A new member has to go into both, here at its sorted place, under the same condition for
// leaving it out.
void writeMessage(QByteArray &out, const ChatMessage &message)
{
    ObjectText object(out);
    object.trimmed("action", message.action);
    object.string("content", message.content);
    object.string("created_at", formatUtcTimestamp(message.createdAt));
    object.trimmed("parsed_json", message.parsedJson);
    if (message.rawContent && !message.rawContent->trimmed().isEmpty()) {
        object.string("raw_content", *message.rawContent);
    }
    object.string("role", message.role.trimmed());
    object.close();
}

// The twin of progressObject, again in ascending key order: "lit" comes before "lit_percent"
// because a key sorts ahead of a longer one that starts with it. The people fields are spread out
// for the same reason, with the student id before the summaries and the teacher id after them.
void writeProgress(QByteArray &out, const ProgressEntry &progress, const LocalStudentKpScope &scope)
{
    ObjectText object(out);
    object.number("course_id", scope.courseId);
    object.trimmed("course_subject", scope.courseSubject);
    object.number("easy_passed_count", progress.easyPassedCount);
    object.number("hard_passed_count", progress.hardPassedCount);
    object.string("kp_key", scope.kpKey);
    object.boolean("lit", progress.lit);
    object.number("lit_percent", progress.litPercent);
    object.number("medium_passed_count", progress.mediumPassedCount);
    object.trimmed("question_level", progress.questionLevel);
    object.number("student_remote_user_id", scope.studentRemoteUserId);
    object.trimmed("summary_raw_response", progress.summaryRawResponse);
    object.trimmed("summary_text", progress.summaryText);
    if (progress.summaryValid) {
        object.boolean("summary_valid", *progress.summaryValid);
    }
    object.number("teacher_remote_user_id", scope.teacherRemoteUserId);
    object.string("updated_at", formatUtcTimestamp(progress.updatedAt));
    object.close();
}

} // namespace

LocalStudentArtifacts::LocalStudentArtifacts(AppDatabase &database, StudentKpArtifactStoreService &store)
    : m_database(database)
    , m_store(store)
{
}

// Collects, for each assigned course that is linked to a server course, the keys for which the
// student has a session or a progress row. A user who is not a student gets an empty list; a
// student without a server id is an error. The result is sorted by server course id and then key,
// and the refresh builds in that order.
std::vector<LocalStudentKpScope> LocalStudentArtifacts::listLocalStudentKpScopes(const User &user)
{
    std::vector<LocalStudentKpScope> scopes;
    if (user.role != QLatin1String("student")) {
        return scopes;
    }
    const qint64 studentRemoteId = requireRemoteUserId(user);

    // Sessions are read once for the student and grouped by course version, instead of being
    // queried again for each course. Sessions of courses that are no longer assigned are grouped
    // too, but the loop below never looks them up.
    QHash<qint64, QSet<QString>> sessionKeysByCourse;
    for (const StudentSessionInfo &session : m_database.getSessionsForStudent(user.id)) {
        if (const auto key = scopeKey(session.kpKey)) {
            sessionKeysByCourse[session.courseVersionId].insert(*key);
        }
    }

    for (const CourseVersion &course : m_database.getAssignedCoursesForStudent(user.id)) {
        const qint64 courseId = m_database.getRemoteCourseId(course.id).value_or(0);
        // No link gives 0. Such a course is passed over without an error, since an artifact id
        // needs the server's course id; a missing teacher, by contrast, fails the whole listing.
        if (courseId < 1) {
            continue;
        }
        const std::optional<User> teacher = m_database.getUserById(course.teacherId);
        if (!teacher) {
            throw StateError(
                QStringLiteral("Teacher %1 missing for course %2.").arg(course.teacherId).arg(course.id));
        }
        const qint64 teacherRemoteId = requireRemoteUserId(*teacher);

        // Starts from a copy of the session keys and adds the progress keys. As a set, it gives
        // one scope for a key that has both: sessions for a and b with progress for b and c make
        // three scopes.
        QSet<QString> keySet = sessionKeysByCourse.value(course.id);
        for (const ProgressEntry &progress :
             m_database.getProgressForCourse({.studentId = user.id, .courseVersionId = course.id})) {
            if (const auto key = scopeKey(progress.kpKey)) {
                keySet.insert(*key);
            }
        }
        QStringList keys(keySet.cbegin(), keySet.cend());
        // A QSet has no fixed order, so the keys are sorted before they become scopes.
        std::sort(keys.begin(), keys.end());
        for (const QString &key : keys) {
            scopes.push_back({
                .studentId = user.id,
                .studentRemoteUserId = studentRemoteId,
                .studentUsername = user.username.trimmed(),
                .courseVersionId = course.id,
                .courseId = courseId,
                .courseSubject = course.subject.trimmed(),
                .teacherRemoteUserId = teacherRemoteId,
                .kpKey = key,
            });
        }
    }
    // Orders across courses by server id, whatever order the database gave: course 7 with key "a"
    // and course 3 with key "z" come out as 3 "z", 7 "a".
    std::stable_sort(scopes.begin(), scopes.end(), [](const LocalStudentKpScope &a, const LocalStudentKpScope &b) {
        return a.courseId != b.courseId ? a.courseId < b.courseId : a.kpKey < b.kpKey;
    });
    return scopes;
}

// Student 12, course 34 and key "k1" give "student_kp:12:34:k1". The ids are the server's, not the
// local row ids, and parseArtifactIdentity takes the text apart again at the colons.
QString LocalStudentArtifacts::artifactIdForScope(const LocalStudentKpScope &scope)
{
    return kArtifactPrefix + QLatin1Char(':') + QString::number(scope.studentRemoteUserId) + QLatin1Char(':') +
           QString::number(scope.courseId) + QLatin1Char(':') + scope.kpKey;
}

// A session without a sync time counts as changed when it started. The result is in UTC, and both
// payload routes use it for sorting and for the updated_at text.
QDateTime LocalStudentArtifacts::resolveSessionUpdatedAt(const ChatSession &session)
{
    return session.syncUpdatedAt.value_or(session.startedAt).toUTC();
}

// Without the course version the node and the progress stay empty as well, and requireBuildable
// then refuses the scope. A missing node alone is no error: the payload just has no kp_title.
LocalStudentArtifacts::ScopeRows LocalStudentArtifacts::readScopeRows(const LocalStudentKpScope &scope)
{
    ScopeRows rows;
    rows.course = m_database.getCourseVersionById(scope.courseVersionId);
    if (rows.course) {
        rows.node = m_database.getCourseNodeByKey(rows.course->id, scope.kpKey);
        rows.progress = m_database.getProgress(
            {.studentId = scope.studentId, .courseVersionId = rows.course->id, .kpKey = scope.kpKey});
    }
    return rows;
}

// Returns the messages grouped by session, in each group by creation time and then row id, which
// is the order they get in the payload. A session without messages has no entry, so callers must
// cope with a missing key. 1200 ids are read as 500, 500 and 200; an empty list reads nothing.
LocalStudentArtifacts::SessionMessages LocalStudentArtifacts::readMessagesOfSessions(const std::vector<qint64> &sessionIds)
{
    SessionMessages bySession;
    auto &table = m_database.chatMessages();
    // In slices, well inside the engine's limit on bound values.
    constexpr std::size_t kSessionsPerRead = 500;
    for (std::size_t from = 0; from < sessionIds.size(); from += kSessionsPerRead) {
        const std::vector<qint64> slice(sessionIds.begin() + qsizetype(from),
                                        sessionIds.begin() + qsizetype(std::min(sessionIds.size(), from + kSessionsPerRead)));
        for (ChatMessage &message : table.select(table.col.sessionId.isIn(slice),
                                                 {table.col.sessionId.asc(), table.col.createdAt.asc(),
                                                  table.col.id.asc()})) {
            const qint64 sessionId = message.sessionId;
            bySession[sessionId].push_back(std::move(message));
        }
    }
    return bySession;
}

// A scope's artifact needs its course version, and sessions or progress.
static void requireBuildable(const LocalStudentKpScope &scope, const std::vector<ChatSession> &sessions,
                      const LocalStudentArtifacts::ScopeRows &rows)
{
    if (!rows.course) {
        throw StateError(QStringLiteral("Course version %1 missing.").arg(scope.courseVersionId));
    }
    if (sessions.empty() && !rows.progress) {
        throw StateError(QStringLiteral("Cannot build empty artifact for %1:%2.").arg(QString::number(scope.courseId), scope.kpKey));
    }
}

// Builds the payload as a JSON tree and sets `updatedAt` to the latest time among the sessions and
// the progress. The messages are taken out of `sessionMessages` on the way, so the same map cannot
// serve a second build of these sessions.
Json LocalStudentArtifacts::buildPayload(const LocalStudentKpScope &scope, std::vector<ChatSession> sessions,
                                         SessionMessages &sessionMessages, const ScopeRows &rows,
                                         QDateTime &updatedAt)
{
    requireBuildable(scope, sessions, rows);
    const std::optional<CourseNode> &node = rows.node;
    const std::optional<ProgressEntry> &progress = rows.progress;

    // The database order must not show in the payload. Sync id decides first, then the time, and
    // the row id settles what is still equal.
    std::stable_sort(sessions.begin(), sessions.end(), [](const ChatSession &a, const ChatSession &b) {
        const QString syncA = a.syncId.value_or(QString()).trimmed();
        const QString syncB = b.syncId.value_or(QString()).trimmed();
        if (syncA != syncB) {
            return syncA < syncB;
        }
        const QDateTime timeA = resolveSessionUpdatedAt(a);
        const QDateTime timeB = resolveSessionUpdatedAt(b);
        return timeA != timeB ? timeA < timeB : a.id < b.id;
    });

    std::optional<QDateTime> latest;
    const auto note = [&latest](const QDateTime &time) {
        if (!latest || time > *latest) {
            latest = time;
        }
    };
    std::vector<Json> sessionObjects;
    for (const ChatSession &session : sessions) {
        const QString syncId = session.syncId.value_or(QString()).trimmed();
        // The sync id is the session's identity in the payload, so one session without it fails
        // the whole artifact rather than being left out.
        if (syncId.isEmpty()) {
            throw StateError(QStringLiteral("Session %1 is missing syncId.").arg(session.id));
        }
        const QDateTime sessionUpdatedAt = resolveSessionUpdatedAt(session);
        note(sessionUpdatedAt);
        Json object = Json::object();
        object["session_sync_id"] = toStd(syncId);
        putCourseFields(object, scope);
        if (node) {
            putTrimmed(object, "kp_title", node->title);
        }
        putTrimmed(object, "session_title", session.title);
        object["started_at"] = toStd(formatUtcTimestamp(session.startedAt));
        putTime(object, "ended_at", session.endedAt);
        putTrimmed(object, "summary_text", session.summaryText);
        putTrimmed(object, "control_state_json", session.controlStateJson);
        putTime(object, "control_state_updated_at", session.controlStateUpdatedAt);
        putTrimmed(object, "evidence_state_json", session.evidenceStateJson);
        putTime(object, "evidence_state_updated_at", session.evidenceStateUpdatedAt);
        putPeopleFields(object, scope, true);
        object["updated_at"] = toStd(formatUtcTimestamp(sessionUpdatedAt));
        Json messages = Json::array();
        // For a session without messages `take` gives an empty list, and the object still gets an
        // empty "messages" array.
        for (const ChatMessage &message : sessionMessages.take(session.id)) {
            messages.push_back(messageObject(message));
        }
        object["messages"] = std::move(messages);
        sessionObjects.push_back(std::move(object));
    }
    // Sorts once more, now by the texts as they stand in the objects. The sort is stable, so
    // sessions whose texts are equal keep the order of the first sort; writePayload repeats both
    // sorts for this reason.
    std::stable_sort(sessionObjects.begin(), sessionObjects.end(), [](const Json &a, const Json &b) {
        const QString syncA = json::toQString(a["session_sync_id"]);
        const QString syncB = json::toQString(b["session_sync_id"]);
        if (syncA != syncB) {
            return syncA < syncB;
        }
        return json::toQString(a["updated_at"]) < json::toQString(b["updated_at"]);
    });

    Json payload = Json::object();
    payload["schema"] = kSchema;
    putCourseFields(payload, scope);
    putPeopleFields(payload, scope, true);
    if (progress) {
        note(progress->updatedAt.toUTC());
        payload["progress"] = progressObject(*progress, scope);
    }
    // `latest` holds a value here: requireBuildable lets a scope through only with a session or
    // progress, and each of those has noted its time.
    updatedAt = *latest;
    payload["updated_at"] = toStd(formatUtcTimestamp(updatedAt));
    Json sessionArray = Json::array();
    for (Json &object : sessionObjects) {
        sessionArray.push_back(std::move(object));
    }
    payload["sessions"] = std::move(sessionArray);
    return payload;
}

// Writes the bytes of buildPayload's canonical dump without building the tree. Members therefore
// stand in ascending key order, with "progress" and "sessions" among the plain fields. It also
// sets `updatedAt` and takes the messages out of the map, as buildPayload does.
QByteArray LocalStudentArtifacts::writePayload(const LocalStudentKpScope &scope, std::vector<ChatSession> sessions,
                                               SessionMessages &sessionMessages, const ScopeRows &rows,
                                               QDateTime &updatedAt)
{
    requireBuildable(scope, sessions, rows);
    const std::optional<CourseNode> &node = rows.node;
    const std::optional<ProgressEntry> &progress = rows.progress;

    // The sessions in buildPayload's order: by sync id, time and row id,
    // then (stably) by the texts its objects hold, the sync id as it reads
    // back from UTF-8 and the time as written.
    struct Ordered {
        // Points into the `sessions` parameter, which must not be changed or moved while `ordered`
        // is in use.
        const ChatSession *session;
        QString syncId;
        QDateTime updatedAt;
        QString syncIdAsWritten;
        QString updatedAtText;
    };
    std::vector<Ordered> ordered;
    ordered.reserve(sessions.size());
    for (const ChatSession &session : sessions) {
        ordered.push_back({.session = &session,
                           .syncId = session.syncId.value_or(QString()).trimmed(),
                           .updatedAt = resolveSessionUpdatedAt(session),
                           .syncIdAsWritten = {},
                           .updatedAtText = {}});
    }
    // The first of the two sorts, by the same three criteria as in buildPayload. The trimmed ids
    // and UTC times are worked out beforehand, so they are not made anew at each comparison.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered &a, const Ordered &b) {
        if (a.syncId != b.syncId) {
            return a.syncId < b.syncId;
        }
        return a.updatedAt != b.updatedAt ? a.updatedAt < b.updatedAt : a.session->id < b.session->id;
    });
    std::optional<QDateTime> latest;
    const auto note = [&latest](const QDateTime &time) {
        if (!latest || time > *latest) {
            latest = time;
        }
    };
    // An estimate for reserving the buffer, not a limit: text lengths plus 160 per message and 640
    // per session. One session with messages of 100 and 50 characters and no raw content gives 150
    // + 320 + 640 = 1110, and 2134 are reserved. Escapes and characters that take several UTF-8
    // bytes can exceed it; the buffer then grows.
    qsizetype textSize = 0;
    for (Ordered &entry : ordered) {
        if (entry.syncId.isEmpty()) {
            throw StateError(QStringLiteral("Session %1 is missing syncId.").arg(entry.session->id));
        }
        note(entry.updatedAt);
        const bool surrogates = std::any_of(entry.syncId.cbegin(), entry.syncId.cend(),
                                            [](QChar c) { return c.isSurrogate(); });
        // Only an unpaired surrogate is changed by the way through UTF-8, so a text without any
        // surrogate skips the conversion. The second sort needs the id as buildPayload would read
        // it back from its JSON object.
        entry.syncIdAsWritten = surrogates ? QString::fromUtf8(entry.syncId.toUtf8()) : entry.syncId;
        entry.updatedAtText = formatUtcTimestamp(entry.updatedAt);
        // Only looks at the messages for their size; they are taken out of the map further down,
        // when they are written.
        if (const auto messages = sessionMessages.constFind(entry.session->id); messages != sessionMessages.cend()) {
            for (const ChatMessage &message : *messages) {
                textSize += message.content.size() + (message.rawContent ? message.rawContent->size() : 0) + 160;
            }
        }
        textSize += 640;
    }
    // The second sort, by the written texts. It must stay stable and come after the first, or
    // sessions with equal texts could end up in another order than buildPayload gives them.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered &a, const Ordered &b) {
        if (a.syncIdAsWritten != b.syncIdAsWritten) {
            return a.syncIdAsWritten < b.syncIdAsWritten;
        }
        return a.updatedAtText < b.updatedAtText;
    });
    // Noted before `latest` is read, since progress may be newer than the sessions or, for a scope
    // without sessions, the only source of a time.
    if (progress) {
        note(progress->updatedAt.toUTC());
    }
    updatedAt = *latest;

    QByteArray out;
    out.reserve(textSize + 1024);
    ObjectText payload(out);
    payload.number("course_id", scope.courseId);
    payload.trimmed("course_subject", scope.courseSubject);
    payload.string("kp_key", scope.kpKey);
    if (progress) {
        writeProgress(payload.key("progress"), *progress, scope);
    }
    payload.string("schema", QString::fromLatin1(kSchema));
    // `payload` stays open while the session objects are written to the same buffer. Its own comma
    // state is untouched by them, so the members after the array go on correctly.
    payload.key("sessions") += '[';
    for (std::size_t index = 0; index < ordered.size(); ++index) {
        const Ordered &entry = ordered[index];
        const ChatSession &session = *entry.session;
        if (index > 0) {
            out += ',';
        }
        ObjectText object(out);
        object.trimmed("control_state_json", session.controlStateJson);
        object.time("control_state_updated_at", session.controlStateUpdatedAt);
        object.number("course_id", scope.courseId);
        object.trimmed("course_subject", scope.courseSubject);
        object.time("ended_at", session.endedAt);
        object.trimmed("evidence_state_json", session.evidenceStateJson);
        object.time("evidence_state_updated_at", session.evidenceStateUpdatedAt);
        object.string("kp_key", scope.kpKey);
        if (node) {
            object.trimmed("kp_title", node->title);
        }
        object.key("messages") += '[';
        bool firstMessage = true;
        // `take` empties the map's entry as the messages are written, so their memory is given
        // back session by session.
        for (const ChatMessage &message : sessionMessages.take(session.id)) {
            if (!firstMessage) {
                out += ',';
            }
            firstMessage = false;
            writeMessage(out, message);
        }
        out += ']';
        object.string("session_sync_id", entry.syncId);
        object.trimmed("session_title", session.title);
        object.string("started_at", formatUtcTimestamp(session.startedAt));
        object.number("student_remote_user_id", scope.studentRemoteUserId);
        object.trimmed("student_username", scope.studentUsername);
        object.trimmed("summary_text", session.summaryText);
        object.number("teacher_remote_user_id", scope.teacherRemoteUserId);
        object.string("updated_at", entry.updatedAtText);
        object.close();
    }
    // The array must be closed before the remaining top-level members; their keys sort after
    // "sessions".
    out += ']';
    payload.number("student_remote_user_id", scope.studentRemoteUserId);
    payload.trimmed("student_username", scope.studentUsername);
    payload.number("teacher_remote_user_id", scope.teacherRemoteUserId);
    payload.string("updated_at", formatUtcTimestamp(updatedAt));
    payload.close();
    return out;
}

// Builds one scope by itself with its own queries. It gives the rows to the same overload that the
// refresh uses, so both ways lead to the same bytes for the same rows.
LocalArtifactBuildResult LocalStudentArtifacts::buildLocalArtifact(const LocalStudentKpScope &scope)
{
    std::vector<ChatSession> sessions = m_database.getSessionsForNode(
        {.studentId = scope.studentId, .courseVersionId = scope.courseVersionId, .kpKey = scope.kpKey});
    std::vector<qint64> sessionIds;
    for (const ChatSession &session : sessions) {
        sessionIds.push_back(session.id);
    }
    SessionMessages messages = readMessagesOfSessions(sessionIds);
    return buildLocalArtifact(scope, std::move(sessions), messages, readScopeRows(scope));
}

LocalArtifactBuildResult LocalStudentArtifacts::buildLocalArtifact(const LocalStudentKpScope &scope,
                                                                   std::vector<ChatSession> sessions,
                                                                   SessionMessages &messages, const ScopeRows &rows)
{
    QDateTime updatedAt;
    // Has to run before the return below, because it fills in the `updatedAt` that is passed on
    // with the payload.
    const QByteArray payload = writePayload(scope, std::move(sessions), messages, rows, updatedAt);
    return StudentKpArtifactStoreService::buildArtifactOfPayloadText(artifactIdForScope(scope), updatedAt, payload);
}

// Rebuilds an artifact for each current scope and returns the saved manifest. Rows are read in
// bulk first, then the scopes go through in groups of 256, built on worker threads while this
// thread reads the next group. When `fresh` is given, it receives the bytes of each built
// artifact. An error on the way leaves before saveManifest, although some files may have been
// written by then.
StudentKpArtifactManifest LocalStudentArtifacts::refreshLocalArtifactsForStudent(const User &student,
                                                                                 FreshArtifactBytes *fresh)
{
    const qint64 remoteUserId = requireRemoteUserId(student);
    const StudentKpArtifactManifest manifest = m_store.loadManifest(remoteUserId);
    const std::vector<LocalStudentKpScope> scopes = listLocalStudentKpScopes(student);

    // The student's sessions read at once, not once per scope: the table has
    // no index by scope, and the student may have thousands of scopes.
    QHash<std::pair<qint64, QString>, std::vector<ChatSession>> sessionsByScope;
    auto &sessionTable = m_database.chatSessions();
    for (ChatSession &session : sessionTable.select(sessionTable.col.studentId == student.id)) {
        sessionsByScope[{session.courseVersionId, session.kpKey}].push_back(std::move(session));
    }

    // Likewise each course version, its nodes of these keys and the
    // student's progress rows, read once for all of its scopes (a key names
    // at most one node of a course and one progress row of a student).
    QHash<qint64, std::optional<CourseVersion>> courses;
    QHash<std::pair<qint64, QString>, CourseNode> nodesByScope;
    QHash<std::pair<qint64, QString>, ProgressEntry> progressByScope;
    QHash<qint64, std::vector<QString>> keysByCourse;
    // Gathers the keys per course, so that the loop below visits each course once however many
    // scopes it has.
    for (const LocalStudentKpScope &scope : scopes) {
        keysByCourse[scope.courseVersionId].push_back(scope.kpKey);
    }
    auto &nodeTable = m_database.courseNodes();
    for (auto it = keysByCourse.cbegin(); it != keysByCourse.cend(); ++it) {
        const std::optional<CourseVersion> course = m_database.getCourseVersionById(it.key());
        // A course that is not found is stored as an empty value, so that its scopes fail later
        // with the "missing" error of requireBuildable instead of vanishing from the refresh.
        courses.insert(it.key(), course);
        if (!course) {
            continue;
        }
        // In slices, well inside the engine's limit on bound values.
        constexpr std::size_t kKeysPerRead = 500;
        const std::vector<QString> &keys = *it;
        for (std::size_t from = 0; from < keys.size(); from += kKeysPerRead) {
            const std::vector<QString> slice(keys.begin() + qsizetype(from),
                                             keys.begin() + qsizetype(std::min(keys.size(), from + kKeysPerRead)));
            for (CourseNode &node :
                 nodeTable.select(nodeTable.col.courseVersionId == course->id && nodeTable.col.kpKey.isIn(slice))) {
                // Copied before the row is given away with std::move, so the hash key does not
                // depend on what is left of the row.
                const QString kpKey = node.kpKey;
                nodesByScope.insert({course->id, kpKey}, std::move(node));
            }
        }
        for (ProgressEntry &progress :
             m_database.getProgressForCourse({.studentId = student.id, .courseVersionId = course->id})) {
            const QString kpKey = progress.kpKey;
            progressByScope.insert({course->id, kpKey}, std::move(progress));
        }
    }

    // A working copy: `manifest` itself stays as loaded and at the end supplies the fields other
    // than the items.
    StudentKpArtifactManifestItems items = manifest.items;
    // The ids built in this run; the sweep at the end treats each manifest entry that is not in
    // here as gone.
    QSet<QString> built;
    RebuiltArtifactWriter writer = m_store.rebuiltArtifactWriter(remoteUserId);
    // Messages are read for a group of scopes at a time: one query per
    // session would cost more than building the artifacts, and reading all
    // of a long-time student's messages at once could take far too much memory.
    constexpr std::size_t kScopesPerMessageRead = 256;
    // A group's artifacts are built, hashed and written on the worker
    // threads, each from rows read here; the manifest takes them in order.
    struct Job {
        // Points into `scopes`, which must not change until the last group is done.
        const LocalStudentKpScope *scope = nullptr;
        std::vector<ChatSession> sessions{};
        SessionMessages messages{};
        ScopeRows rows{};
        LocalArtifactBuildResult result{};
        QString storageFile{};
        // An error is kept with its job, so one failed scope does not stop the workers, and the
        // loop below can raise the first one in scope order, whichever thread failed first.
        std::exception_ptr error{};
    };
    // Runs on several threads at once, each with a job of its own. The only thing the calls share
    // is `writer`, so its write has to stay callable from several threads together. The database
    // is not touched here.
    const auto run = [&writer](Job &job) {
        try {
            job.result = buildLocalArtifact(*job.scope, std::move(job.sessions), job.messages, job.rows);
            job.storageFile = StudentKpArtifactStoreService::storageFileNameForArtifact(job.result.artifactId);
            writer.write(job.result.bytes, job.storageFile);
        } catch (...) {
            job.error = std::current_exception();
        }
    };
    // The rows of a group, read here.
    const auto readGroup = [&](std::size_t from) {
        // The last group may be shorter: 600 scopes make groups of 256, 256 and 88.
        const std::size_t to = std::min(scopes.size(), from + kScopesPerMessageRead);
        std::vector<Job> jobs(to - from);
        std::vector<qint64> sessionIds;
        for (std::size_t index = from; index < to; ++index) {
            const LocalStudentKpScope &scope = scopes[index];
            Job &job = jobs[index - from];
            job.scope = &scope;
            // Moves the sessions out of the shared hash, so their memory is released along with
            // the group that uses them.
            job.sessions = sessionsByScope.take({scope.courseVersionId, scope.kpKey});
            for (const ChatSession &session : job.sessions) {
                sessionIds.push_back(session.id);
            }
        }
        // One read covers the sessions of the whole group; the result is then dealt out, so that
        // each worker has a map of its own to take messages from.
        SessionMessages messages = readMessagesOfSessions(sessionIds);
        for (Job &job : jobs) {
            const LocalStudentKpScope &scope = *job.scope;
            for (const ChatSession &session : job.sessions) {
                if (const auto found = messages.find(session.id); found != messages.end()) {
                    job.messages.insert(session.id, std::move(*found));
                    messages.erase(found);
                }
            }
            job.rows.course = courses.value(scope.courseVersionId);
            if (const auto node = nodesByScope.constFind({scope.courseVersionId, scope.kpKey});
                node != nodesByScope.cend()) {
                job.rows.node = *node;
            }
            if (const auto progress = progressByScope.constFind({scope.courseVersionId, scope.kpKey});
                progress != progressByScope.cend()) {
                job.rows.progress = *progress;
            }
        }
        return jobs;
    };
    // The next group's rows are read while the workers build this one's.
    // Each scope's file is its own: a server course is linked to one course
    // version, whose keys are distinct.
    std::vector<Job> jobs = scopes.empty() ? std::vector<Job>() : readGroup(0);
    // At the top of each round `jobs` holds the group that starts at `from`, already read. Up to
    // two groups are in memory at a time: the one being built and the next.
    for (std::size_t from = 0; from < scopes.size(); from += kScopesPerMessageRead) {
        // Called before the workers start, so none of this group's writes can come ahead of it.
        writer.makeFolder();
        // Works on the elements of `jobs` in place, so the vector must be left alone until
        // waitForFinished returns.
        QFuture<void> building = QtConcurrent::map(jobs, run);
        std::vector<Job> nextJobs;
        try {
            if (from + kScopesPerMessageRead < scopes.size()) {
                nextJobs = readGroup(from + kScopesPerMessageRead);
            }
        } catch (...) {
            // The workers still use `jobs`, `run` and `writer`, which live in this function.
            // Leaving without waiting would destroy them while threads are working on them, so the
            // read error is passed on only afterwards.
            building.waitForFinished();
            throw;
        }
        building.waitForFinished();
        for (Job &job : jobs) {
            if (job.error) {
                // Jobs after the failed one are not entered in the manifest, and as the function
                // leaves here, neither the sweep nor the save takes place.
                std::rethrow_exception(job.error);
            }
            LocalArtifactBuildResult &result = job.result;
            built.insert(result.artifactId);
            if (fresh) {
                // Only the bytes are moved out; the id, hash and time of `result` are still needed
                // for the manifest entry below.
                fresh->keep(job.storageFile, result.sha256, std::move(result.bytes));
            }
            // Looked up before the insert replaces the entry, because the base hash must be
            // carried over from the old one. A new artifact, or one whose base is blank, gets an
            // empty base hash. An entry marked deleted comes back to life here, since `deleted` is
            // set to false.
            const auto previous = items.constFind(result.artifactId);
            items.insert(result.artifactId,
                         {
                             .artifactId = result.artifactId,
                             .sha256 = result.sha256,
                             .baseSha256 = previous == items.constEnd() ? QString() : previous->baseSha256.trimmed(),
                             .lastModified = result.lastModified,
                             .storageFile = job.storageFile,
                             .deleted = false,
                         });
        }
        jobs = std::move(nextJobs);
    }

    // Handles entries whose scope no longer exists. The file is deleted either way; an entry
    // without a base hash is then dropped, while one with a base hash stays, marked deleted. The
    // iterator is advanced in the branches because erase already returns the next entry.
    for (auto it = items.begin(); it != items.end();) {
        if (built.contains(it.key())) {
            ++it;
            continue;
        }
        // Must come before the name is cleared below. An entry that was marked deleted in an
        // earlier run passes through here again, with an empty file name.
        m_store.deleteArtifactFile(remoteUserId, it->storageFile);
        if (it->baseSha256.trimmed().isEmpty()) {
            it = items.erase(it);
            continue;
        }
        it->storageFile.clear();
        it->deleted = true;
        ++it;
    }

    return m_store.saveManifest(manifest.copyWith({.items = items}));
}

// Splits an id into its student, course and key, and fails on anything malformed. With a payload
// it also checks that the payload names the same three and has the expected schema, so content
// filed under another artifact's id is refused.
ArtifactIdentity LocalStudentArtifacts::parseArtifactIdentity(const QString &artifactId, const Json *payload)
{
    const QStringList parts = artifactId.trimmed().split(QLatin1Char(':'));
    // Exactly four parts are required, so a key with a colon in it is refused:
    // "student_kp:12:34:a:b" has five.
    if (parts.size() != 4 || parts[0] != kArtifactPrefix) {
        throw StateError(QStringLiteral("Unsupported student artifact id: %1").arg(artifactId));
    }
    // Text that is no number, or too large for 64 bits, becomes 0 and is then caught by the check
    // for ids of 0 or less.
    const auto number = [](const QString &text) {
        bool ok = false;
        const qint64 value = text.toLongLong(&ok, 10);
        return ok ? value : 0;
    };
    const ArtifactIdentity identity{
        .studentRemoteUserId = number(parts[1]), .courseId = number(parts[2]), .kpKey = parts[3].trimmed()};
    if (identity.studentRemoteUserId <= 0 || identity.courseId <= 0 || identity.kpKey.isEmpty()) {
        throw StateError(QStringLiteral("Student artifact id is invalid: %1").arg(artifactId));
    }
    if (!payload) {
        return identity;
    }
    // A field missing from the payload reads as 0 or as empty text. Neither can equal the
    // identity, whose ids are above 0 and whose key is not empty, so a missing field counts as a
    // mismatch.
    const qint64 student = json::optionalTruncatedInt(*payload, "student_remote_user_id").value_or(0);
    const qint64 course = json::optionalTruncatedInt(*payload, "course_id").value_or(0);
    const QString key = json::optionalString(*payload, "kp_key").value_or(QString()).trimmed();
    if (student != identity.studentRemoteUserId || course != identity.courseId || key != identity.kpKey) {
        throw StateError(QStringLiteral("Student artifact payload identity mismatch for %1.").arg(artifactId));
    }
    // Checked after the identity, so a payload that is wrong in both respects is reported as a
    // mismatch.
    const QString schema = json::optionalString(*payload, "schema").value_or(QString()).trimmed();
    if (schema != QLatin1String(kSchema)) {
        throw StateError(QStringLiteral("Unsupported student artifact schema: %1").arg(schema));
    }
    return identity;
}

// Returns the server's id for a user and treats a missing one, 0 and negative numbers alike as an
// error. The scopes and the manifest are keyed by this id, so the callers here stop before doing
// any work for a user without one.
qint64 LocalStudentArtifacts::requireRemoteUserId(const User &user)
{
    const qint64 remote = user.remoteUserId.value_or(0);
    if (remote <= 0) {
        throw StateError(
            QStringLiteral("User %1 (%2) is missing remoteUserId.").arg(QString::number(user.id), user.username));
    }
    return remote;
}

// Null and blank text mean "no time" and give an empty result. Any other value that is not text,
// or text that does not parse, is an error, so a damaged time is not mistaken for an absent one.
// The result is in UTC.
std::optional<QDateTime> LocalStudentArtifacts::parseIsoTime(const Json &value)
{
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        throw StateError(QStringLiteral("Unsupported timestamp value: %1").arg(dumpJson(value)));
    }
    const QString text = json::toQString(value).trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<QDateTime> parsed = parseIsoLenient(text);
    if (!parsed) {
        throw StateError(QStringLiteral("Invalid RFC3339 timestamp: %1").arg(text));
    }
    return parsed->toUTC();
}

// Writes the value as canonical text and parses that again, so the result holds what the canonical
// form keeps of it.
Json LocalStudentArtifacts::canonicalizeJson(const Json &value)
{
    // Through the one canonical writer, so the stored form and the hashed
    // form can never drift apart.
    return parseJson(canonicalJsonUtf8(value, CanonicalJsonOptions::syncPayload()));
}

} // namespace corvida
