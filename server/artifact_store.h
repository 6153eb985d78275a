#pragma once

// What the artifact endpoints know of artifacts: which ones an account may
// see (stored "student_kp" rows and the "course_bundle" artifacts derived
// from the bundle tables), the identity a student's artifact id carries, and
// where stored files live.

#include "server/account.h"
#include "server/artifact_tables.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace corvida::server {

class ServerContext;
class ServerDatabase;
class StudentArtifactStates;

inline constexpr const char *kStudentKpClass = "student_kp";
inline constexpr const char *kCourseBundleClass = "course_bundle";

// One artifact as its reader sees it.
struct ArtifactView {
    QString artifactId;
    QString artifactClass;
    qint64 courseId = 0;
    qint64 teacherUserId = 0;
    qint64 studentUserId = 0;
    QString kpKey;
    qint64 bundleVersionId = 0;
    QString sha256;
    QString lastModified;
    QString file; // relative to the data folder; set by findVisibleArtifact only
    qint64 sizeBytes = 0; // of the file, as its row has it; set with `file`
};

// Which artifacts a listing asks for; empty and 0 do not narrow.
struct ArtifactFilter {
    QString artifactClass;
    qint64 studentUserId = 0;
    qint64 courseId = 0;
};

// The courses whose artifacts the account may see, each with its teacher:
// a student's active enrollments in active courses, a teacher's own active
// courses; nothing for any other role.
std::map<qint64, qint64> visibleArtifactCourses(ServerDatabase &db, const Account &account);

// The artifacts the account may see, sorted by id (UTF-16 code units).
std::vector<ArtifactView> listVisibleArtifacts(ServerDatabase &db, const Account &account,
                                               const ArtifactFilter &filter = {});
// One artifact by id, when the account may see it; `courses` are the
// account's visible courses (visibleArtifactCourses).
std::optional<ArtifactView> findVisibleArtifact(ServerDatabase &db, const Account &account,
                                                const std::map<qint64, qint64> &courses, const QString &artifactId);

// Those of the artifacts the account may see, in the order of `artifactIds`
// (which must not repeat an id); as findVisibleArtifact for each.
std::vector<ArtifactView> findVisibleArtifacts(ServerDatabase &db, const Account &account,
                                               const std::map<qint64, qint64> &courses, const QStringList &artifactIds);

// "artifact_state2_v1:..." of the artifacts' ids and hashes.
QString artifactsState2(const std::vector<ArtifactView> &artifacts);

// The parts of "student_kp:<student id>:<course id>:<kp key>" in canonical
// form (positive decimal ids without leading zeros, a key without
// surrounding blanks); none for anything else.
struct StudentKpIdentity {
    qint64 studentUserId = 0;
    qint64 courseId = 0;
    QString kpKey;
};
std::optional<StudentKpIdentity> parseStudentKpArtifactId(const QString &artifactId);

// The stored file of one version of a student's artifact, relative to the
// data folder; content-addressed, so a write never replaces the file that
// the committed row names.
QString artifactRelativePath(qint64 studentUserId, const QString &artifactId, const QString &sha256);

// Removes the files in the students' artifact folders that no row names,
// left by writes that never committed (a killed server); returns how many.
// Only while no write runs: at start.
int removeUnnamedArtifactFiles(ServerDatabase &db, const QString &dataDir);

// The stored row of a student's artifact, by id.
std::optional<ArtifactRow> findStoredArtifact(ServerDatabase &db, const QString &artifactId);
// The stored rows of those of the ids that have one, by id.
std::map<QString, ArtifactRow> findStoredArtifacts(ServerDatabase &db, const std::vector<QString> &artifactIds);
// Writes the row: a new one when `rowId` is 0, else the row's owner, hash,
// size, time and file. Both writes tell `states` of the change.
void writeStudentArtifactRow(ServerDatabase &db, StudentArtifactStates &states, qint64 rowId, const ArtifactRow &row);
void deleteStoredArtifact(ServerDatabase &db, StudentArtifactStates &states, const ArtifactRow &row);

} // namespace corvida::server
