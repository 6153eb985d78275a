#pragma once

// The acts of the session sync that a cut could part from the manifest's
// record of them, noted in the database where no cut can part them: the
// hashes an upload goes out with, before the first request, and the server
// hashes a download's chunk writes, in the chunk's own transaction. The
// manifest is a file written only now and then, so a run killed after the
// server (or the database) took a copy and before the manifest's next write
// would otherwise leave the next run a blank or stale base, and with it a
// conflict over a copy that is this device's own.
//
// Each note replaces the last of its kind: the run that writes it has
// recorded every earlier one in the manifest first. The next run that has
// the server's list reads them, records what they tell, and forgets them.
//
// Rows of sync_metadata_entries, one per kind of act, each a JSON array of
// [artifact id, sha256] pairs.

#include "db/app_database.h"
#include "services/client/artifact_sync_records.h"
#include "services/sync/artifact_merge_rules.h"
#include "services/sync/student_kp_artifact_manifest.h"

#include <QList>

#include <optional>
#include <vector>

namespace corvida {

class UnrecordedArtifactCopies {
public:
    explicit UnrecordedArtifactCopies(AppDatabase &database) : m_database(database) {}

    // The items' hashes as the upload sends them, noted before it sends any.
    void noteSending(qint64 remoteUserId, const QList<StudentKpArtifactManifestItem> &items);
    // The server hashes of the artifacts a download writes; called inside
    // the transaction that writes their rows.
    void noteApplied(qint64 remoteUserId, const std::vector<ArtifactState1Item> &items);

    // The user's notes, none when there are no rows; a note that does not
    // read as written counts as empty.
    std::optional<UnrecordedCopies> read(qint64 remoteUserId);
    // Drops the user's notes, once the manifest records what they told.
    void forget(qint64 remoteUserId);

private:
    void write(qint64 remoteUserId, const QString &act, const Json &pairs);

    AppDatabase &m_database;
};

} // namespace corvida
