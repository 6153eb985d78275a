/*
 * Converts the session and chapter records to and from JSON objects, one key per field, for the
 * service that stores them as files. Writing goes through toJson, with writeList calling it again
 * for nested records. Reading goes through fromJson, whose helpers fill in absent values instead
 * of rejecting the object. Each key is spelled once in toJson and once in fromJson, so a key
 * changed on one side only reads back as its default without an error.
 */
#include "services/tutoring/session_upload_cache_records.h"

#include "common/time_format.h"

namespace corvida {

namespace {

// An absent time is written as null, so the key stays in the file.
Json timeJson(const std::optional<QDateTime> &time)
{
    return time ? Json(toStd(formatUtcTimestamp(*time))) : Json();
}

// Keeps absent and empty apart: nullopt is written as null and reads back absent, while an empty
// string is written as "" and reads back as an empty string.
Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json();
}

QString text(const Json &object, const char *key)
{
    return json::optionalString(object, key).value_or(QString());
}

// A missing id therefore reads as 0, which is below the first valid session id; readChapter drops
// members with such an id.
qint64 number(const Json &object, const char *key)
{
    return json::optionalTruncatedInt(object, key).value_or(0);
}

std::optional<QDateTime> optionalTime(const Json &object, const char *key)
{
    const std::optional<QString> value = json::optionalString(object, key);
    if (!value) {
        return std::nullopt;
    }
    // A text that does not parse ends up the same as a missing one. The result is converted to
    // UTC, so a parsed 10:05 at offset +01:00 is held as 09:05 UTC.
    const std::optional<QDateTime> parsed = parseIsoLenient(value->trimmed());
    return parsed ? std::optional<QDateTime>(parsed->toUTC()) : std::nullopt;
}

// The fallback differs from one read to the next, so two reads of the same object without this
// time give unequal records. In a chapter member it can also become the latest time of the index.
QDateTime requiredTime(const Json &object, const char *key)
{
    return optionalTime(object, key).value_or(QDateTime::currentDateTimeUtc());
}

// Record needs a static fromJson that takes a JSON object. The order of the array is kept, so
// messages come back in the order they were written. An exception from one element ends the whole
// read.
template <typename Record>
std::vector<Record> readList(const Json &object, const char *key)
{
    std::vector<Record> records;
    if (!object.is_object()) {
        return records;
    }
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return records;
    }
    for (const Json &element : *found) {
        if (element.is_object()) {
            records.push_back(Record::fromJson(element));
        }
    }
    return records;
}

template <typename Record>
Json writeList(const std::vector<Record> &records)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json array = Json::array();
    for (const Record &record : records) {
        array.push_back(record.toJson());
    }
    return array;
}

} // namespace

Json SessionUploadCacheMessage::toJson() const
{
    Json object = Json::object();
    object["role"] = toStd(role);
    object["content"] = toStd(content);
    // These three texts are optional in the record and can be null in the file; role and content
    // are written as strings even when empty.
    object["raw_content"] = textOrNull(rawContent);
    object["parsed_json"] = textOrNull(parsedJson);
    object["action"] = textOrNull(action);
    object["created_at"] = toStd(formatUtcTimestamp(createdAt));
    return object;
}

// Role and content fall back to "", while the three optional texts keep the difference between
// absent and empty, so equality still holds for them after a round trip.
SessionUploadCacheMessage SessionUploadCacheMessage::fromJson(const Json &object)
{
    return {
        .role = text(object, "role"),
        .content = text(object, "content"),
        .rawContent = json::optionalString(object, "raw_content"),
        .parsedJson = json::optionalString(object, "parsed_json"),
        .action = json::optionalString(object, "action"),
        .createdAt = requiredTime(object, "created_at"),
    };
}

Json SessionUploadCacheSnapshot::toJson() const
{
    Json object = Json::object();
    object["session_id"] = sessionId;
    object["sync_id"] = toStd(syncId);
    object["sync_updated_at"] = toStd(formatUtcTimestamp(syncUpdatedAt));
    object["course_version_id"] = courseVersionId;
    object["course_subject"] = toStd(courseSubject);
    object["kp_key"] = toStd(kpKey);
    object["kp_title"] = toStd(kpTitle);
    object["session_title"] = toStd(sessionTitle);
    object["started_at"] = toStd(formatUtcTimestamp(startedAt));
    object["ended_at"] = timeJson(endedAt);
    object["summary_text"] = toStd(summaryText);
    // The state is stored as a string that itself holds JSON text, not as a nested object, so
    // reading a snapshot never parses it.
    object["control_state_json"] = toStd(controlStateJson);
    object["control_state_updated_at"] = timeJson(controlStateUpdatedAt);
    object["evidence_state_json"] = toStd(evidenceStateJson);
    object["evidence_state_updated_at"] = timeJson(evidenceStateUpdatedAt);
    object["messages"] = writeList(messages);
    return object;
}

// When a session is deleted, the kp_key and course_version_id read here locate its chapter index.
// With both missing they lead to course 0 and the chapter "ungrouped".
SessionUploadCacheSnapshot SessionUploadCacheSnapshot::fromJson(const Json &object)
{
    return {
        .sessionId = number(object, "session_id"),
        .syncId = text(object, "sync_id"),
        .syncUpdatedAt = requiredTime(object, "sync_updated_at"),
        .courseVersionId = number(object, "course_version_id"),
        .courseSubject = text(object, "course_subject"),
        .kpKey = text(object, "kp_key"),
        .kpTitle = text(object, "kp_title"),
        .sessionTitle = text(object, "session_title"),
        .startedAt = requiredTime(object, "started_at"),
        .endedAt = optionalTime(object, "ended_at"),
        .summaryText = text(object, "summary_text"),
        .controlStateJson = text(object, "control_state_json"),
        .controlStateUpdatedAt = optionalTime(object, "control_state_updated_at"),
        .evidenceStateJson = text(object, "evidence_state_json"),
        .evidenceStateUpdatedAt = optionalTime(object, "evidence_state_updated_at"),
        .messages = readList<SessionUploadCacheMessage>(object, "messages"),
    };
}

Json SessionUploadChapterMember::toJson() const
{
    Json object = Json::object();
    object["session_id"] = sessionId;
    object["sync_id"] = toStd(syncId);
    object["sync_updated_at"] = toStd(formatUtcTimestamp(syncUpdatedAt));
    object["payload_hash"] = toStd(payloadHash);
    return object;
}

// A missing session_id or sync_id does not fail here; it gives 0 or "", and readChapter later
// drops such a member.
SessionUploadChapterMember SessionUploadChapterMember::fromJson(const Json &object)
{
    return {
        .sessionId = number(object, "session_id"),
        .syncId = text(object, "sync_id"),
        .syncUpdatedAt = requiredTime(object, "sync_updated_at"),
        .payloadHash = text(object, "payload_hash"),
    };
}

Json SessionUploadChapterSnapshot::toJson() const
{
    Json object = Json::object();
    object["course_version_id"] = courseVersionId;
    object["chapter_key"] = toStd(chapterKey);
    object["updated_at"] = toStd(formatUtcTimestamp(updatedAt));
    object["content_hash"] = toStd(contentHash);
    object["members"] = writeList(members);
    return object;
}

// The hash and time are taken as stored, without comparing them to the members; readChapter does
// that by building the index again.
SessionUploadChapterSnapshot SessionUploadChapterSnapshot::fromJson(const Json &object)
{
    return {
        .courseVersionId = number(object, "course_version_id"),
        .chapterKey = text(object, "chapter_key"),
        .updatedAt = requiredTime(object, "updated_at"),
        .contentHash = text(object, "content_hash"),
        .members = readList<SessionUploadChapterMember>(object, "members"),
    };
}

} // namespace corvida
