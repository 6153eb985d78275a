/*
 * Keeps, for each remote user, the artifact hashes last sent and last applied as rows of the sync
 * metadata table. Both note methods turn their items into one JSON array and pass it to write,
 * which stores it under the fixed kind and domain with the act as scope key. read turns the rows
 * back into maps from artifact id to hash, and forget deletes by the same user, kind and domain,
 * so a changed constant would orphan the rows already stored.
 */
#include "services/sync/unrecorded_artifact_copies.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSessionSync)

namespace corvida {

namespace {

const QString kKind = QStringLiteral("unrecorded_copies");
const QString kDomain = QStringLiteral("student_kp");
const QString kSent = QStringLiteral("sent");
const QString kApplied = QStringLiteral("applied");

// Trims both parts. readPairs drops a pair with an empty part, so an item without a hash is
// written but not read back.
Json pairOf(const QString &artifactId, const QString &sha256)
{
    return Json::array({toStd(artifactId.trimmed()), toStd(sha256.trimmed())});
}

// The pairs of a note; a malformed one is logged and read as none, which
// costs at worst the conflict the note was there to spare.
QHash<QString, QString> readPairs(const SyncMetadataEntry &row)
{
    QHash<QString, QString> hashes;
    const std::optional<Json> pairs = tryParseJson(row.value);
    if (!pairs || !pairs->is_array()) {
        qCWarning(lcSessionSync) << "Ignoring an unreadable note of unrecorded" << row.scopeKey << "artifact copies";
        return hashes;
    }
    for (const Json &pair : *pairs) {
        // Checked pair by pair: one malformed entry is passed over and the others still count.
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
            const QString id = json::toQString(pair[0]).trimmed();
            const QString sha = json::toQString(pair[1]).trimmed();
            if (!id.isEmpty() && !sha.isEmpty()) {
                // A repeated id keeps the last hash in the array, as insert replaces the value.
                hashes.insert(id, sha);
            }
        }
    }
    return hashes;
}

} // namespace

void UnrecordedArtifactCopies::noteSending(qint64 remoteUserId, const QList<StudentKpArtifactManifestItem> &items)
{
    Json pairs = Json::array();
    for (const StudentKpArtifactManifestItem &item : items) {
        pairs.push_back(pairOf(item.artifactId, item.sha256));
    }
    write(remoteUserId, kSent, pairs);
}

void UnrecordedArtifactCopies::noteApplied(qint64 remoteUserId, const std::vector<ArtifactState1Item> &items)
{
    Json pairs = Json::array();
    for (const ArtifactState1Item &item : items) {
        pairs.push_back(pairOf(item.artifactId, item.sha256));
    }
    write(remoteUserId, kApplied, pairs);
}

void UnrecordedArtifactCopies::write(qint64 remoteUserId, const QString &act, const Json &pairs)
{
    // An empty item list is written too, as an empty array, and replaces the earlier note.
    m_database.syncMetadataEntries().upsert({.remoteUserId = remoteUserId,
                                             .kind = kKind,
                                             .domain = kDomain,
                                             .scopeKey = act,
                                             .value = dumpJson(pairs),
                                             .updatedAt = QDateTime::currentDateTimeUtc()});
}

std::optional<UnrecordedCopies> UnrecordedArtifactCopies::read(qint64 remoteUserId)
{
    auto &entries = m_database.syncMetadataEntries();
    const std::vector<SyncMetadataEntry> rows = entries.select(
        entries.col.remoteUserId == remoteUserId && entries.col.kind == kKind && entries.col.domain == kDomain);
    // No rows and empty notes differ for the caller: a stored empty array gives a value with empty
    // maps.
    if (rows.empty()) {
        return std::nullopt;
    }
    UnrecordedCopies copies;
    for (const SyncMetadataEntry &row : rows) {
        if (row.scopeKey == kSent) {
            copies.sent = readPairs(row);
        } else if (row.scopeKey == kApplied) {
            copies.applied = readPairs(row);
        }
    }
    return copies;
}

void UnrecordedArtifactCopies::forget(qint64 remoteUserId)
{
    auto &entries = m_database.syncMetadataEntries();
    entries.deleteWhere(entries.col.remoteUserId == remoteUserId && entries.col.kind == kKind &&
                        entries.col.domain == kDomain);
}

} // namespace corvida
