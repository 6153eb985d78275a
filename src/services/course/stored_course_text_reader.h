#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// Reads lecture and question texts of a course version from the copy of the
// course stored on this device (for courses taken from the server, the only
// full copy). The tutoring engine depends on this alone, not on the cache
// that implements it.
class StoredCourseTextReader {
public:
    virtual ~StoredCourseTextReader() = default;

    // The text of the first candidate (a file path relative to the course
    // folder, such as "1.2_lecture.txt" or "1.2/lecture.txt") that the stored
    // course holds; nullopt when none does or nothing is stored. Throws
    // StateError "Course version id must be positive." for an id below 1.
    virtual QCoro::Task<std::optional<QString>> readStoredTextEntry(QStringList candidatePaths,
                                                                   qint64 courseVersionId) const = 0;

protected:
    StoredCourseTextReader() = default;
    StoredCourseTextReader(const StoredCourseTextReader &) = default;
    StoredCourseTextReader &operator=(const StoredCourseTextReader &) = default;
};

} // namespace corvida
