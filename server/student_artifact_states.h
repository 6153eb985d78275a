#pragma once

// What the artifact writes need to know of a student's stored artifacts
// after every write: the state digest over the artifacts in the student's
// visible courses and the bytes stored for the student. Both are read from
// the table once and then kept up to date by each write's changes, so a run
// of upload batches costs what its artifacts cost, not what the student's
// whole store costs per batch.
//
// The rows of the artifacts table are written only through
// writeStudentArtifactRow and deleteStoredArtifact (artifact_store.h), which
// report every change here. Each write transaction is bracketed by
// beginWrite (inside it, under the database's lock) and endWrite (once it
// has committed or rolled back, before the lock is released): a student
// whose last write is not known to have committed is read again. The class takes its own lock besides.

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace corvida::server {

class ServerDatabase;
struct ArtifactRow;

class StudentArtifactStates {
public:
    StudentArtifactStates();
    ~StudentArtifactStates();
    StudentArtifactStates(const StudentArtifactStates &) = delete;
    StudentArtifactStates &operator=(const StudentArtifactStates &) = delete;

    // The state digest of the student's artifacts in `courses` (course id to
    // teacher, as visibleArtifactCourses gives them): what a full listing of
    // the student's "student_kp" artifacts would give.
    QString state2(ServerDatabase &db, qint64 studentUserId, const std::map<qint64, qint64> &courses);
    // The bytes of every artifact stored for the student.
    qint64 storedBytes(ServerDatabase &db, qint64 studentUserId);

    void beginWrite(qint64 studentUserId);
    void endWrite(qint64 studentUserId, bool committed);
    // A row was written (added or replaced) or deleted.
    void written(const ArtifactRow &row);
    void deleted(const ArtifactRow &row);

private:
    struct Student;
    Student &load(ServerDatabase &db, qint64 studentUserId);
    Student *find(qint64 studentUserId);

    std::mutex m_mutex;
    std::map<qint64, std::unique_ptr<Student>> m_students;
    std::map<qint64, int> m_unconfirmedWrites; // by student
    std::uint64_t m_uses = 0;
};

} // namespace corvida::server
