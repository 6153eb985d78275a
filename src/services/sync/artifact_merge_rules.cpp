/*
 * Decides, by comparing trimmed hashes of the local copy, its base and the server's copy, whether
 * an artifact goes down, goes up or stands in conflict. The server's list is first indexed by
 * trimmed id, and the rules look items up in that index. assertNoPendingConflicts() builds on
 * shouldDownload() and shouldUpload() and throws where neither settles a difference. The record
 * functions rewrite only the base hashes, which changes what those two answer afterwards.
 */
#include "services/sync/artifact_merge_rules.h"

#include "common/errors.h"

#include <QMap>
#include <QStringList>

#include <algorithm>

namespace corvida {

namespace {

const QString kDeleteResolutionText = QStringLiteral("Artifact conflict requires explicit delete resolution for %1.");

} // namespace

QMap<QString, ArtifactState1Item> ArtifactMergeRules::indexServerItems(const std::vector<ArtifactState1Item> &items)
{
    QMap<QString, ArtifactState1Item> index;
    for (const ArtifactState1Item &item : items) {
        const QString id = item.artifactId.trimmed();
        if (!id.isEmpty()) {
            index.insert(id, item);
        }
    }
    return index;
}

// The pointer leads into the index passed in, so it holds only while that index lives unchanged; a
// temporary index would leave it dangling.
const ArtifactState1Item *ArtifactMergeRules::findServerItem(const QMap<QString, ArtifactState1Item> &index,
                                                             const QString &artifactId)
{
    const auto found = index.constFind(artifactId.trimmed());
    return found == index.constEnd() ? nullptr : &*found;
}

// A role that is neither of the two leaves both flags false: it downloads as a teacher does, but a
// based copy missing on the server is a conflict for it, as for a student.
ArtifactMergeRules::ArtifactMergeRules(const User &user)
    : m_student(user.role == QLatin1String("student"))
    , m_teacher(user.role == QLatin1String("teacher"))
{
}

bool ArtifactMergeRules::shouldDownload(const StudentKpArtifactManifestItem *item,
                                        const ArtifactState1Item &server) const
{
    if (!item) {
        return true;
    }
    if (item->deleted) {
        return false;
    }
    const QString local = item->sha256.trimmed();
    const QString serverSha = server.sha256.trimmed();
    if (local == serverSha) {
        return false;
    }
    if (!m_student) {
        return true;
    }
    // For a student, local=A base=A server=B downloads, since nothing changed here. With local=C
    // the download would overwrite a local change, so the answer is no. An empty base also gives
    // no, as nothing shows that the copy is unchanged.
    const QString base = item->baseSha256.trimmed();
    return !base.isEmpty() && base == local;
}

bool ArtifactMergeRules::shouldUpload(const StudentKpArtifactManifestItem &item, const ArtifactState1Item *server)
{
    const QString local = item.sha256.trimmed();
    const QString base = item.baseSha256.trimmed();
    if (local.isEmpty()) {
        return false;
    }
    if (!server) {
        return base.isEmpty();
    }
    const QString serverSha = server->sha256.trimmed();
    if (local == serverSha) {
        return false;
    }
    // Local=C base=A server=A goes up. With server=B both sides have moved on, and an upload would
    // replace a copy this device never took in.
    return !base.isEmpty() && base == serverSha;
}

// The base plays no part here, so this also holds for copies that shouldUpload() turns down as
// conflicts.
bool ArtifactMergeRules::divergesFromServer(const StudentKpArtifactManifestItem &item, const ArtifactState1Item *server)
{
    const QString local = item.sha256.trimmed();
    return !local.isEmpty() && (!server || server->sha256.trimmed() != local);
}

void ArtifactMergeRules::assertNoPendingConflicts(const StudentKpArtifactManifest &manifest,
                                                  const std::vector<ArtifactState1Item> &serverItems) const
{
    const QMap<QString, ArtifactState1Item> index = indexServerItems(serverItems);
    QStringList ids = manifest.items.keys();
    for (auto it = index.cbegin(); it != index.cend(); ++it) {
        if (!manifest.items.contains(it.key())) {
            ids.append(it.key());
        }
    }
    // Sorting makes the artifact named in the error the same on each run with the same data.
    std::sort(ids.begin(), ids.end());
    for (const QString &id : ids) {
        const auto found = manifest.items.constFind(id);
        // An id that only the server lists needs no choice: shouldDownload() accepts a missing
        // local item.
        if (found == manifest.items.constEnd()) {
            continue;
        }
        const StudentKpArtifactManifestItem &item = *found;
        const ArtifactState1Item *server = findServerItem(index, id);
        if (item.deleted) {
            if (server) {
                throw StateError(kDeleteResolutionText.arg(id));
            }
            continue;
        }
        if (!server) {
            // With no base the copy is new here and can go up. A base means the server once had
            // it, so its absence there may be a deletion that an upload would undo.
            if (m_teacher || item.baseSha256.trimmed().isEmpty()) {
                continue;
            }
            throw StateError(kDeleteResolutionText.arg(id));
        }
        const QString local = item.sha256.trimmed();
        // For anyone but a student, shouldDownload() accepts every differing hash, so only a
        // student gets to the throw below, for instance with local=C base=A server=B.
        if (local == server->sha256.trimmed() || shouldDownload(&item, *server) || shouldUpload(item, server)) {
            continue;
        }
        throw StateError(QStringLiteral("Artifact conflict requires explicit user choice for %1 "
                                        "(local=%2 base=%3 server=%4).")
                             .arg(id, local, item.baseSha256.trimmed(), server->sha256.trimmed()));
    }
}

// Works on the items in place, trying the sources of a base from strongest to weakest; an item
// that none of them explains keeps the base it has.
bool ArtifactMergeRules::recordCopiesInStep(StudentKpArtifactManifestItems &items,
                                            const std::vector<ArtifactState1Item> &serverItems,
                                            const UnrecordedCopies &unrecorded)
{
    const QMap<QString, ArtifactState1Item> index = indexServerItems(serverItems);
    bool changed = false;
    for (StudentKpArtifactManifestItem &item : items) {
        const QString local = item.sha256.trimmed();
        if (item.deleted || local.isEmpty()) {
            continue;
        }
        const QString id = item.artifactId.trimmed();
        const ArtifactState1Item *server = findServerItem(index, id);
        const QString serverSha = server ? server->sha256.trimmed() : QString();
        QString base;
        if (server && serverSha == local) {
            base = local;
        } else if (const auto applied = unrecorded.applied.constFind(id); applied != unrecorded.applied.cend()) {
            // Whatever the server holds now: a later copy there is a
            // download, or with a change here a conflict, as it would have
            // been had the manifest's write come through.
            base = *applied;
        } else if (!serverSha.isEmpty() && unrecorded.sent.value(id) == serverSha) {
            base = serverSha;
        } else {
            continue;
        }
        if (item.baseSha256.trimmed() != base) {
            item.baseSha256 = base;
            changed = true;
        }
    }
    return changed;
}

// Call this only when the server's copies equal the local ones. Otherwise a local change would
// pass for its own base, and shouldDownload() would let the server's copy replace it.
bool ArtifactMergeRules::recordAllInStep(StudentKpArtifactManifestItems &items)
{
    bool changed = false;
    for (StudentKpArtifactManifestItem &item : items) {
        const QString local = item.sha256.trimmed();
        if (!item.deleted && !local.isEmpty() && item.baseSha256.trimmed() != local) {
            item.baseSha256 = local;
            changed = true;
        }
    }
    return changed;
}

std::optional<StudentKpArtifactManifestItems>
ArtifactMergeRules::withoutResolvedDeletions(const StudentKpArtifactManifestItems &items,
                                             const std::vector<ArtifactState1Item> &serverItems)
{
    const QMap<QString, ArtifactState1Item> index = indexServerItems(serverItems);
    StudentKpArtifactManifestItems kept;
    bool dropped = false;
    for (auto it = items.cbegin(); it != items.cend(); ++it) {
        // A deletion the server still lists is kept, and assertNoPendingConflicts() throws on it.
        if (it->deleted && !index.contains(it.key().trimmed())) {
            dropped = true;
            continue;
        }
        kept.insert(it.key(), *it);
    }
    // When every item was dropped the result is an empty set, not nullopt, so a caller must tell
    // the two apart.
    if (!dropped) {
        return std::nullopt;
    }
    return kept;
}

} // namespace corvida
