/*
 * Copies sessions from the database into JSON files and keeps a per-chapter index in step with
 * them. A capture writes the session file first, then reads the chapter index, replaces the
 * session's entry and writes the index back. A deletion reads the session file to learn its
 * chapter, removes the file, then updates the index. Both paths go through readChapter, which
 * treats the session files as the truth and drops entries without one, so the session file has to
 * change before the index does.
 */
#include "services/tutoring/session_upload_cache_service.h"

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "platform/standard_folders.h"
#include "services/tutoring/sync_semantic_hash.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace corvida {

namespace {

// Matches two numbers joined by a dot at the start of the key: "12.34.5" captures "12.34", while
// "A.1" does not match. The expression is built once, on first use.
const QRegularExpression &secondLevelChapterPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+\\.[0-9]+)"));
    return pattern;
}

// Covers what the session says, not its ids or times: sync time, start and end, message times,
// course subject and kpTitle stay out. A session whose times alone change keeps its hash.
QString sessionPayloadHash(const SessionUploadCacheSnapshot &snapshot)
{
    SessionSemanticContent content{
        .kpKey = snapshot.kpKey,
        .sessionTitle = snapshot.sessionTitle,
        .summaryText = snapshot.summaryText,
        .controlStateJson = snapshot.controlStateJson,
        .evidenceStateJson = snapshot.evidenceStateJson,
    };
    for (const SessionUploadCacheMessage &message : snapshot.messages) {
        content.messages.push_back({.role = message.role,
                                    .content = message.content,
                                    .rawContent = message.rawContent,
                                    .parsedJson = message.parsedJson,
                                    .action = message.action});
    }
    return hashSessionSemanticContent(content);
}

// Members sorted by session id, the latest member time and the chapter hash.
SessionUploadChapterSnapshot buildChapterSnapshot(const QString &chapterKey, qint64 courseVersionId,
                                                  std::vector<SessionUploadChapterMember> members)
{
    // Sorting by id fixes the order in the file, whatever order the caller built the list in.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto &a, const auto &b) { return a.sessionId < b.sessionId; });
    // The list must not be empty, since front() is read unconditionally. Callers either add a
    // member just before or handle the empty case themselves.
    QDateTime latest = members.front().syncUpdatedAt;
    std::vector<SessionChapterSemanticMemberInput> inputs;
    for (const SessionUploadChapterMember &member : members) {
        // Member times of 09:00, 11:30 and 10:15 on one day give 11:30 as the time of the chapter.
        latest = std::max(latest, member.syncUpdatedAt);
        inputs.push_back({.syncId = member.syncId, .contentHash = member.payloadHash});
    }
    // The inputs hold their own copies of the ids and hashes, and the hash is computed before the
    // members are moved, as the initializers run in the order written.
    return {.courseVersionId = courseVersionId,
            .chapterKey = chapterKey,
            .updatedAt = latest.toUTC(),
            .contentHash = hashSessionChapterSemanticContent(inputs),
            .members = std::move(members)};
}

void writeJson(const QString &path, const Json &value)
{
    writeFileAtomically(path, dumpJsonUtf8(value));
}

// A file that is already gone counts as removed, so deleting twice is fine; an existing file that
// cannot be removed throws.
void removeFile(const QString &path)
{
    if (QFile::exists(path) && !QFile::remove(path)) {
        throw CorvidaError(QStringLiteral("Could not delete %1").arg(path));
    }
}

// Creates the folder with its missing parents and hands the path back for use inside an
// expression. Asking for a session or chapter path therefore already touches the disk.
QString folder(const QString &path)
{
    QDir().mkpath(path);
    return path;
}

} // namespace

// The database is held by reference and has to outlive the service.
SessionUploadCacheService::SessionUploadCacheService(AppDatabase &database, BackgroundJsonService json,
                                                     Options options)
    : m_database(database)
    , m_json(json)
    , m_rootDirectory(std::move(options.rootDirectory))
{
}

// Worked out on every call, so a root folder removed while the program runs is created again.
QString SessionUploadCacheService::rootDirectory() const
{
    const QString root = m_rootDirectory.isEmpty()
                             ? StandardFolders::documents() + QStringLiteral("/sync_artifacts/sessions")
                             : m_rootDirectory;
    return folder(root);
}

QString SessionUploadCacheService::sessionFile(qint64 sessionId) const
{
    return folder(rootDirectory() + QStringLiteral("/sessions")) + QStringLiteral("/session_") +
           QString::number(sessionId) + QStringLiteral(".json");
}

// Course 7 with chapter "3.12" gives "course_7__chapter_3_12.json".
QString SessionUploadCacheService::chapterFile(qint64 courseVersionId, const QString &chapterKey) const
{
    QString key = chapterKey;
    key.replace(QLatin1Char('.'), QLatin1Char('_'));
    return folder(rootDirectory() + QStringLiteral("/chapters")) + QStringLiteral("/course_") +
           QString::number(courseVersionId) + QStringLiteral("__chapter_") + key + QStringLiteral(".json");
}

QString SessionUploadCacheService::extractSecondLevelChapter(const QString &kpKey)
{
    const QString key = kpKey.trimmed();
    if (key.isEmpty()) {
        return QStringLiteral("ungrouped");
    }
    // The numeric form is tried before splitting because it stops at the last digit: "3.12-x.4"
    // gives "3.12", where the split below would give "3.12-x".
    const QRegularExpressionMatch match = secondLevelChapterPattern().match(key);
    if (match.hasMatch() && !match.captured(1).isEmpty()) {
        return match.captured(1);
    }
    const QStringList parts = key.split(QLatin1Char('.'));
    // A key without a dot is its own chapter, so "intro" stays "intro".
    if (parts.size() < 2) {
        return key;
    }
    // Each part is trimmed, so "A . b.c" also gives "A.b".
    return parts[0].trimmed() + QLatin1Char('.') + parts[1].trimmed();
}

// The path is taken by value so that the coroutine owns it across the suspension. The file is read
// before the first co_await; the decoding is what gets awaited.
QCoro::Task<Json> SessionUploadCacheService::readJsonFile(QString path) const
{
    const QString text = QString::fromUtf8(readFileBytes(path));
    QCoro::Task<Json> decoding = m_json.decode(text);
    Json decoded = co_await std::move(decoding);
    co_return decoded;
}

QCoro::Task<void> SessionUploadCacheService::captureSession(qint64 sessionId)
{
    if (sessionId < 1) {
        throw StateError(QStringLiteral("Session id must be positive."));
    }
    // A session with no row is treated as deleted, and its cached files are cleaned up instead of
    // raising an error.
    const std::optional<ChatSession> session = m_database.getSession(sessionId);
    if (!session) {
        QCoro::Task<void> removal = deleteSession(sessionId);
        co_await std::move(removal);
        co_return;
    }
    // A sync id of spaces counts as missing, because the index could not keep it: readChapter
    // drops members with a blank one.
    const QString syncId = session->syncId.value_or(QString()).trimmed();
    if (syncId.isEmpty()) {
        throw StateError(QStringLiteral("Session sync id is missing for session %1.").arg(sessionId));
    }
    // A session without a sync time uses its start time, so the member has a time to compare with
    // the others.
    const QDateTime syncUpdatedAt = session->syncUpdatedAt.value_or(session->startedAt).toUTC();
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(session->courseVersionId);
    if (!course) {
        throw StateError(QStringLiteral("Course version %1 is missing for session %2.")
                             .arg(session->courseVersionId)
                             .arg(sessionId));
    }
    // A missing node only leaves kpTitle empty, unlike a missing course, which stops the capture
    // before anything is written.
    const std::optional<CourseNode> node = m_database.getCourseNodeByKey(course->id, session->kpKey);
    const auto utc = [](const std::optional<QDateTime> &time) {
        return time ? std::optional<QDateTime>(time->toUTC()) : std::nullopt;
    };
    SessionUploadCacheSnapshot snapshot{
        .sessionId = sessionId,
        .syncId = syncId,
        .syncUpdatedAt = syncUpdatedAt,
        .courseVersionId = course->id,
        .courseSubject = course->subject,
        .kpKey = session->kpKey,
        .kpTitle = node ? node->title : QString(),
        .sessionTitle = session->title.value_or(QString()),
        .startedAt = session->startedAt.toUTC(),
        .endedAt = utc(session->endedAt),
        .summaryText = session->summaryText.value_or(QString()),
        .controlStateJson = session->controlStateJson.value_or(QString()),
        .controlStateUpdatedAt = utc(session->controlStateUpdatedAt),
        .evidenceStateJson = session->evidenceStateJson.value_or(QString()),
        .evidenceStateUpdatedAt = utc(session->evidenceStateUpdatedAt),
    };
    for (const ChatMessage &message : m_database.getMessagesForSession(sessionId)) {
        snapshot.messages.push_back({.role = message.role,
                                     .content = message.content,
                                     .rawContent = message.rawContent,
                                     .parsedJson = message.parsedJson,
                                     .action = message.action,
                                     .createdAt = message.createdAt.toUTC()});
    }
    // Written before the index because readChapter keeps a member only while its session file
    // exists. If the index update then throws, the snapshot stays on disk and a later capture can
    // add the entry.
    writeJson(sessionFile(sessionId), snapshot.toJson());
    QCoro::Task<void> chapter = upsertChapterSnapshot(std::move(snapshot));
    co_await std::move(chapter);
}

// Replaces the session's entry instead of changing it in place. With members 4, 7 and 9, capturing
// 7 keeps 4 and 9, appends the new 7, and buildChapterSnapshot sorts them to 4, 7, 9.
QCoro::Task<void> SessionUploadCacheService::upsertChapterSnapshot(SessionUploadCacheSnapshot snapshot)
{
    const QString chapterKey = extractSecondLevelChapter(snapshot.kpKey);
    QCoro::Task<std::optional<SessionUploadChapterSnapshot>> reading =
        readChapter(chapterKey, snapshot.courseVersionId);
    const std::optional<SessionUploadChapterSnapshot> current = co_await std::move(reading);
    std::vector<SessionUploadChapterMember> members;
    // No index, or one with no usable member, simply starts a new list.
    if (current) {
        for (const SessionUploadChapterMember &member : current->members) {
            if (member.sessionId != snapshot.sessionId) {
                members.push_back(member);
            }
        }
    }
    members.push_back({.sessionId = snapshot.sessionId,
                       .syncId = snapshot.syncId,
                       .syncUpdatedAt = snapshot.syncUpdatedAt,
                       .payloadHash = sessionPayloadHash(snapshot)});
    const SessionUploadChapterSnapshot index =
        buildChapterSnapshot(chapterKey, snapshot.courseVersionId, std::move(members));
    writeJson(chapterFile(snapshot.courseVersionId, chapterKey), index.toJson());
}

// Reading can also write: the index is rebuilt from the members that still count, and the file is
// brought in line with the result. Callers get the rebuilt index, not the stored one.
QCoro::Task<std::optional<SessionUploadChapterSnapshot>>
SessionUploadCacheService::readChapter(QString chapterKey, qint64 courseVersionId)
{
    const QString path = chapterFile(courseVersionId, chapterKey);
    if (!QFile::exists(path)) {
        co_return std::nullopt;
    }
    QCoro::Task<Json> reading = readJsonFile(path);
    const Json decoded = co_await std::move(reading);
    if (!decoded.is_object()) {
        throw StateError(QStringLiteral("Session upload chapter cache is invalid for courseVersionId=%1 "
                                        "chapterKey=\"%2\".")
                             .arg(courseVersionId)
                             .arg(chapterKey));
    }
    const SessionUploadChapterSnapshot stored = SessionUploadChapterSnapshot::fromJson(decoded);
    std::vector<SessionUploadChapterMember> kept;
    for (const SessionUploadChapterMember &member : stored.members) {
        // A member stays only with a positive id, a sync id that is not blank and a session file
        // on disk.
        if (member.sessionId >= 1 && !member.syncId.trimmed().isEmpty() &&
            QFile::exists(sessionFile(member.sessionId))) {
            kept.push_back(member);
        }
    }
    const bool dropped = kept.size() != stored.members.size();
    // Has to come before the rebuild, which needs at least one member.
    if (kept.empty()) {
        removeFile(path);
        co_return std::nullopt;
    }
    SessionUploadChapterSnapshot rebuilt = buildChapterSnapshot(stored.chapterKey, stored.courseVersionId, kept);
    // An index that already agrees is left alone, so plain reads do not rewrite it. A different
    // member order alone causes no write, as the chapter hash does not depend on it.
    if (dropped || rebuilt.contentHash != stored.contentHash || rebuilt.updatedAt != stored.updatedAt) {
        writeJson(path, rebuilt.toJson());
    }
    co_return rebuilt;
}

// The chapter is taken from the cached file, not the database, because the row may already be
// gone. Without a cached file the index is not touched here; the next readChapter of that chapter
// drops the entry.
QCoro::Task<void> SessionUploadCacheService::deleteSession(qint64 sessionId)
{
    const QString path = sessionFile(sessionId);
    std::optional<SessionUploadCacheSnapshot> snapshot;
    if (QFile::exists(path)) {
        QCoro::Task<Json> reading = readJsonFile(path);
        const Json decoded = co_await std::move(reading);
        // Thrown before the removal, so a file that is not a JSON object stays where it is.
        if (!decoded.is_object()) {
            throw StateError(QStringLiteral("Session upload cache is invalid for session %1.").arg(sessionId));
        }
        snapshot = SessionUploadCacheSnapshot::fromJson(decoded);
    }
    // Removed before the index is updated, so the readChapter call that follows already finds this
    // session's file missing.
    removeFile(path);
    if (snapshot) {
        QCoro::Task<void> removal = removeFromChapterSnapshot(std::move(*snapshot));
        co_await std::move(removal);
    }
}

QCoro::Task<void> SessionUploadCacheService::removeFromChapterSnapshot(SessionUploadCacheSnapshot snapshot)
{
    const QString chapterKey = extractSecondLevelChapter(snapshot.kpKey);
    QCoro::Task<std::optional<SessionUploadChapterSnapshot>> reading =
        readChapter(chapterKey, snapshot.courseVersionId);
    const std::optional<SessionUploadChapterSnapshot> current = co_await std::move(reading);
    // The usual end when the session was the chapter's only member: readChapter has then deleted
    // the index itself.
    if (!current) {
        co_return;
    }
    std::vector<SessionUploadChapterMember> members;
    // With members 4 and 7, deleting 7 makes readChapter return 4 alone, and this loop copies it.
    // The id check leaves the session out even if its file exists again by then.
    for (const SessionUploadChapterMember &member : current->members) {
        if (member.sessionId != snapshot.sessionId) {
            members.push_back(member);
        }
    }
    const QString path = chapterFile(snapshot.courseVersionId, chapterKey);
    // An index without members cannot be built, so its file is deleted instead.
    if (members.empty()) {
        removeFile(path);
        co_return;
    }
    writeJson(path, buildChapterSnapshot(chapterKey, snapshot.courseVersionId, std::move(members)).toJson());
}

} // namespace corvida
