/*
 * Converts a student's artifact manifest to and from JSON and makes changed copies of it. In
 * memory the items are keyed by artifact id; in JSON they are a plain array, and fromJson rebuilds
 * the keys from each item's own artifact_id. There are two writers, toJson building a Json tree
 * and toJsonUtf8 writing the bytes directly, so a field added to one has to be added to the other
 * and to itemFromJson.
 */
#include "services/sync/student_kp_artifact_manifest.h"

#include "common/json_text.h"
#include "common/time_format.h"
#include "services/sync/student_kp_artifact_store_service.h"

namespace corvida {

namespace {

StudentKpArtifactManifestItem itemFromJson(const Json &object)
{
    StudentKpArtifactManifestItem item;
    item.artifactId = json::trimmedString(object, "artifact_id");
    item.sha256 = json::trimmedString(object, "sha256");
    item.baseSha256 = json::trimmedString(object, "base_sha256");
    item.lastModified = json::trimmedString(object, "last_modified");
    item.storageFile = json::trimmedString(object, "storage_file");
    const auto deleted = object.find("deleted");
    // Only a JSON true marks an item deleted. A missing field, 1 or the string "true" all read as
    // false.
    item.deleted = deleted != object.end() && deleted->is_boolean() && deleted->get<bool>();
    return item;
}

// `text` as a JSON string. A manifest's texts are ids, hashes, times and
// file names, plain ASCII: those are copied in one pass, checked on the way;
// anything else goes through the general writer.
void appendText(QByteArray &out, const QString &text)
{
    const qsizetype start = out.size();
    // Room for one byte per character plus two quotes, so ab takes four bytes. The size is exact
    // only for ASCII that needs no escaping, which the loop verifies.
    out.resize(start + text.size() + 2);
    char *next = out.data() + start;
    *next++ = '"';
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || unit >= 0x80 || unit == u'"' || unit == u'\\') {
            // Cuts off the half-written text before the general writer appends the whole string
            // again. An é, for example, lands here because it needs two bytes in UTF-8.
            out.resize(start);
            json_text::appendString(out, text);
            return;
        }
        *next++ = char(unit);
    }
    *next = '"';
}

} // namespace

Json StudentKpArtifactManifestItem::toJson() const
{
    Json object = Json::object();
    object["artifact_id"] = toStd(artifactId);
    object["sha256"] = toStd(sha256);
    object["base_sha256"] = toStd(baseSha256);
    object["last_modified"] = toStd(lastModified);
    object["storage_file"] = toStd(storageFile);
    object["deleted"] = deleted;
    return object;
}

StudentKpArtifactManifest StudentKpArtifactManifest::empty(qint64 remoteUserId)
{
    // state2 is computed from an empty list instead of being left blank, so it matches what
    // buildState2 gives for no items.
    return StudentKpArtifactManifest{
        .remoteUserId = remoteUserId,
        .state2 = StudentKpArtifactStoreService::buildState2({}),
        .updatedAt = formatUtcTimestamp(currentEpochMicros()),
        .items = {},
    };
}

StudentKpArtifactManifest StudentKpArtifactManifest::fromJson(const Json &object)
{
    StudentKpArtifactManifest manifest;
    manifest.remoteUserId = json::optionalTruncatedInt(object, "remote_user_id").value_or(0);
    manifest.state2 = json::trimmedString(object, "state2");
    manifest.updatedAt = json::trimmedString(object, "updated_at");
    const auto items = object.find("items");
    // Without an items array the manifest keeps its header values and has no items; this is not
    // treated as an error.
    if (items == object.end() || !items->is_array()) {
        return manifest;
    }
    for (const Json &element : *items) {
        if (!element.is_object()) {
            continue;
        }
        StudentKpArtifactManifestItem item = itemFromJson(element);
        // Items without an id are skipped, as they could not be keyed. When an id occurs twice,
        // the later one replaces the earlier.
        if (!item.artifactId.isEmpty()) {
            manifest.items.insert(item.artifactId, item);
        }
    }
    return manifest;
}

Json StudentKpArtifactManifest::toJson() const
{
    Json object = Json::object();
    object["remote_user_id"] = remoteUserId;
    object["state2"] = toStd(state2);
    object["updated_at"] = toStd(updatedAt);
    Json array = Json::array();
    for (const StudentKpArtifactManifestItem &item : items) {
        array.push_back(item.toJson());
    }
    object["items"] = std::move(array);
    return object;
}

QByteArray StudentKpArtifactManifest::toJsonUtf8() const
{
    QByteArray out;
    // An estimate to avoid repeated growth, not a limit: two items reserve 768 bytes, and longer
    // texts still fit because the array grows.
    out.reserve(128 + items.size() * 320);
    out += "{\"remote_user_id\":";
    out += QByteArray::number(remoteUserId);
    out += ",\"state2\":";
    appendText(out, state2);
    out += ",\"updated_at\":";
    appendText(out, updatedAt);
    out += ",\"items\":[";
    bool first = true;
    for (const StudentKpArtifactManifestItem &item : items) {
        out += first ? "{\"artifact_id\":" : ",{\"artifact_id\":";
        first = false;
        appendText(out, item.artifactId);
        out += ",\"sha256\":";
        appendText(out, item.sha256);
        out += ",\"base_sha256\":";
        appendText(out, item.baseSha256);
        out += ",\"last_modified\":";
        appendText(out, item.lastModified);
        out += ",\"storage_file\":";
        appendText(out, item.storageFile);
        out += item.deleted ? ",\"deleted\":true}" : ",\"deleted\":false}";
    }
    out += "]}";
    return out;
}

StudentKpArtifactManifest StudentKpArtifactManifest::copyWith(const StudentKpArtifactManifestChanges &changes) const
{
    // Only the fields given are replaced, and remoteUserId always carries over. New items do not
    // update state2 or updatedAt, so the caller has to pass those as well. An items value that is
    // present but empty clears the list.
    StudentKpArtifactManifest copy = *this;
    if (changes.items) {
        copy.items = *changes.items;
    }
    if (changes.state2) {
        copy.state2 = *changes.state2;
    }
    if (changes.updatedAt) {
        copy.updatedAt = *changes.updatedAt;
    }
    return copy;
}

} // namespace corvida
