/*
 * Keeps a copy in memory of the artifact rows of recently used students, with their total size and
 * a digest over chosen courses, so that repeated questions need no table read. load() fills a
 * student from the database when first asked; written() and deleted() then adjust the copy, if
 * there is one. beginWrite() and endWrite() enclose a write: a rollback, or a second write begun
 * before the first is confirmed, drops the copy, and the next question reads the table again. One
 * mutex guards it all, also during that read.
 */
#include "server/student_artifact_states.h"

#include "common/artifact_state.h"
#include "server/artifact_store.h"
#include "server/server_database.h"

#include <optional>
#include <vector>

namespace corvida::server {

namespace {

// Students kept at once: those syncing now; the rest are read again when
// they next write.
constexpr std::size_t kKeptStudents = 64;

} // namespace

struct StudentArtifactStates::Student {
    struct Stored {
        qint64 courseId = 0;
        qint64 sizeBytes = 0;
        QString sha256;
        bool studentKp = false;
    };
    std::map<QString, Stored> rows; // by artifact id
    // The sum of sizeBytes over all of `rows`, whatever their class or course; the digest covers
    // only some of them.
    qint64 totalBytes = 0;
    // The digest over the "student_kp" rows of these courses, once asked for.
    std::optional<std::vector<qint64>> digestCourses;
    ArtifactStateDigest digest;
    std::uint64_t lastUse = 0;

    bool inDigest(const Stored &stored) const
    {
        // binary_search needs ascending course ids. Before the first state2() there are no
        // courses, and no row belongs to the digest.
        return stored.studentKp && digestCourses
               && std::binary_search(digestCourses->begin(), digestCourses->end(), stored.courseId);
    }
};

StudentArtifactStates::StudentArtifactStates() = default;
StudentArtifactStates::~StudentArtifactStates() = default;

StudentArtifactStates::Student *StudentArtifactStates::find(qint64 studentUserId)
{
    const auto found = m_students.find(studentUserId);
    return found == m_students.end() ? nullptr : found->second.get();
}

// The caller holds m_mutex and uses the reference only while it does: a later call may evict or
// drop the student.
StudentArtifactStates::Student &StudentArtifactStates::load(ServerDatabase &db, qint64 studentUserId)
{
    if (Student *known = find(studentUserId)) {
        known->lastUse = ++m_uses;
        return *known;
    }
    // Makes room before adding, so the map never grows past the limit. The smallest lastUse goes;
    // only load() renews it, so writes alone do not keep a student here.
    if (m_students.size() >= kKeptStudents) {
        auto oldest = m_students.begin();
        for (auto it = m_students.begin(); it != m_students.end(); ++it) {
            if (it->second->lastUse < oldest->second->lastUse) {
                oldest = it;
            }
        }
        m_students.erase(oldest);
    }
    // Filled before it enters the map, so a read that throws leaves no half-read student behind.
    auto student = std::make_unique<Student>();
    const std::vector<SqlRow> rows = db.select(
        {QStringLiteral("SELECT artifact_id, artifact_class, course_id, sha256, size_bytes FROM artifacts "
                        "WHERE student_user_id = ?"),
         {SqlValue(studentUserId)},
         {QStringLiteral("artifacts")}});
    for (const SqlRow &row : rows) {
        Student::Stored stored{.courseId = sqlread::integer(row.at(2)),
                               .sizeBytes = sqlread::integer(row.at(4)),
                               .sha256 = sqlread::text(row.at(3)),
                               .studentKp = sqlread::text(row.at(1)) == QLatin1String(kStudentKpClass)};
        student->totalBytes += stored.sizeBytes;
        student->rows.insert_or_assign(sqlread::text(row.at(0)), std::move(stored));
    }
    student->lastUse = ++m_uses;
    return *m_students.emplace(studentUserId, std::move(student)).first->second;
}

QString StudentArtifactStates::state2(ServerDatabase &db, qint64 studentUserId,
                                      const std::map<qint64, qint64> &courses)
{
    std::lock_guard lock(m_mutex);
    Student &student = load(db, studentUserId);
    std::vector<qint64> courseIds;
    for (const auto &entry : courses) {
        courseIds.push_back(entry.first); // in order: the map is sorted
    }
    // The same courses as last time reuse the digest that written() and deleted() kept current. An
    // unset digestCourses differs even from an empty list, so the first call always builds one.
    if (student.digestCourses != courseIds) {
        // Set before the loop, because inDigest() looks each row's course up in it.
        student.digestCourses = std::move(courseIds);
        std::vector<ArtifactStateEntry> entries;
        for (const auto &[artifactId, stored] : student.rows) {
            if (student.inDigest(stored)) {
                entries.push_back({artifactId, stored.sha256});
            }
        }
        student.digest = ArtifactStateDigest(entries);
    }
    return student.digest.digest();
}

qint64 StudentArtifactStates::storedBytes(ServerDatabase &db, qint64 studentUserId)
{
    std::lock_guard lock(m_mutex);
    return load(db, studentUserId).totalBytes;
}

void StudentArtifactStates::written(const ArtifactRow &row)
{
    std::lock_guard lock(m_mutex);
    Student *student = find(row.studentUserId);
    if (!student) {
        return; // read whole when next asked for
    }
    Student::Stored stored{.courseId = row.courseId,
                           .sizeBytes = row.sizeBytes,
                           .sha256 = row.sha256,
                           .studentKp = row.artifactClass == QLatin1String(kStudentKpClass)};
    const auto previous = student->rows.find(row.artifactId);
    // Replacing 100 bytes by 150 adds 50; a new artifact adds its full size. The old size must be
    // read before insert_or_assign() below overwrites it.
    student->totalBytes += stored.sizeBytes - (previous == student->rows.end() ? 0 : previous->second.sizeBytes);
    if (student->inDigest(stored)) {
        student->digest.set(row.artifactId, stored.sha256);
    } else {
        // The artifact may have been in the digest until this write moved it to another course or
        // class.
        student->digest.remove(row.artifactId);
    }
    student->rows.insert_or_assign(row.artifactId, std::move(stored));
}

void StudentArtifactStates::deleted(const ArtifactRow &row)
{
    std::lock_guard lock(m_mutex);
    Student *student = find(row.studentUserId);
    if (!student) {
        return;
    }
    const auto previous = student->rows.find(row.artifactId);
    if (previous != student->rows.end()) {
        // Subtracts the size kept here, not the one in `row`, so the total stays the sum of the
        // kept rows; an unknown id leaves it unchanged.
        student->totalBytes -= previous->second.sizeBytes;
        student->rows.erase(previous);
    }
    student->digest.remove(row.artifactId);
}

// Each call needs one endWrite() for the same student. Without it the count stays above 0, and
// every later write drops the copy and costs another read.
void StudentArtifactStates::beginWrite(qint64 studentUserId)
{
    std::lock_guard lock(m_mutex);
    int &unconfirmed = m_unconfirmedWrites[studentUserId];
    if (unconfirmed > 0) {
        // Another write has left its transaction, committed or not.
        m_students.erase(studentUserId);
    }
    ++unconfirmed;
}

void StudentArtifactStates::endWrite(qint64 studentUserId, bool committed)
{
    std::lock_guard lock(m_mutex);
    // written() and deleted() may already have changed the copy for rows that were rolled back,
    // and nothing here can undo that, so the whole copy goes.
    if (!committed) {
        m_students.erase(studentUserId);
    }
    const auto unconfirmed = m_unconfirmedWrites.find(studentUserId);
    // The entry goes with its last write, so the map holds only students with writes still
    // unconfirmed. A call with no matching beginWrite() finds no entry and counts nothing.
    if (unconfirmed != m_unconfirmedWrites.end() && --unconfirmed->second <= 0) {
        m_unconfirmedWrites.erase(unconfirmed);
    }
}

} // namespace corvida::server
