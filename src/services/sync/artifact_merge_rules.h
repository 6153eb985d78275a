#pragma once

// The three-way rules of a user's "student_kp" artifacts: the local copy
// (the manifest item's sha256), the base it was last in step with
// (base_sha256) and the server's copy. Pure: no store, database or network;
// the session sync asks them and acts on the answers.

#include "db/tables_accounts.h"
#include "services/client/artifact_sync_records.h"
#include "services/sync/student_kp_artifact_manifest.h"

#include <QHash>
#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// Copies of artifacts that this device sent to the server or wrote from it
// and that the manifest may not record yet (a run cut between the act and
// the manifest's next write), by trimmed artifact id.
struct UnrecordedCopies {
    // The hash each upload went out with: whether the server took it, only
    // its list tells.
    QHash<QString, QString> sent;
    // The server hash each download wrote into the local database, in the
    // same transaction as its rows: the local copy stems from it.
    QHash<QString, QString> applied;
};

class ArtifactMergeRules {
public:
    // A student's copies go both ways; a teacher only ever takes the server's.
    explicit ArtifactMergeRules(const User &user);

    // Whether the server's copy replaces the local one: no local item, or
    // the hashes differ and (a teacher) always, (a student) only while the
    // local copy is still its base. A deleted local item is never replaced.
    bool shouldDownload(const StudentKpArtifactManifestItem *item, const ArtifactState1Item &server) const;

    // Whether the local copy goes up: it has a hash, and either the server
    // has none while the item never had a base, or the server still holds
    // the base and the local copy moved on. Hashes are compared trimmed.
    static bool shouldUpload(const StudentKpArtifactManifestItem &item, const ArtifactState1Item *server);

    // "Take this device copy": every local copy the server does not hold as it is.
    static bool divergesFromServer(const StudentKpArtifactManifestItem &item, const ArtifactState1Item *server);

    // Throws StateError for the first artifact (in id order) that neither
    // rule resolves: "Artifact conflict requires explicit delete resolution
    // for <id>." (a local deletion the server still holds, or a student's
    // copy with a base that the server no longer has) or "Artifact conflict
    // requires explicit user choice for <id> (local=<l> base=<b> server=<s>)."
    void assertNoPendingConflicts(const StudentKpArtifactManifest &manifest,
                                  const std::vector<ArtifactState1Item> &serverItems) const;

    // The manifest's items without the deletions the server has completed
    // (items marked deleted that the server no longer lists); none when
    // there is nothing to drop.
    static std::optional<StudentKpArtifactManifestItems>
    withoutResolvedDeletions(const StudentKpArtifactManifestItems &items,
                             const std::vector<ArtifactState1Item> &serverItems);

    // Gives every live item the base that its copy, as rebuilt from the
    // database, stems from: its own copy when the server holds that as it
    // is; else the copy a download wrote here; else the server's copy when
    // it is one this device sent. An upload or a download that a cut parted
    // from the manifest's write is then in step, so the next change of it
    // goes up instead of standing as a conflict. Whether any base changed.
    static bool recordCopiesInStep(StudentKpArtifactManifestItems &items,
                                   const std::vector<ArtifactState1Item> &serverItems,
                                   const UnrecordedCopies &unrecorded = {});
    // Every live item as its own base, for when the server holds all of
    // them as they are (the digests are equal). Whether any base changed.
    static bool recordAllInStep(StudentKpArtifactManifestItems &items);

    // The server items by trimmed id, blank ids left out, a later item winning.
    static QMap<QString, ArtifactState1Item> indexServerItems(const std::vector<ArtifactState1Item> &items);
    // The indexed item of an id (trimmed); nullptr when the server has none.
    static const ArtifactState1Item *findServerItem(const QMap<QString, ArtifactState1Item> &index,
                                                    const QString &artifactId);

private:
    bool m_student;
    bool m_teacher;
};

} // namespace corvida
