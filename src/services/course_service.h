#pragma once

#include "models/skill_tree_parser.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace corvida {

// One knowledge point of the stored course that a reload would remove.
struct CourseReloadEntry {
    QString id;
    QString title;   // the stored line's signature (the text after the id)
    QString rawLine; // the stored line
    int sessionCount = 0; // the version's tutoring sessions on this id
};

// What loading a course folder (or outline text) would do. A failed preview
// carries only its message; nothing has been written for either kind.
struct CourseLoadPreview {
    bool ok = false;
    QString message;
    std::optional<QString> folderPath;  // normalised
    std::optional<QString> courseName;  // the subject to store
    std::optional<QString> contentsText; // the outline as read
    std::optional<SkillTreeParseResult> parseResult;
    std::optional<int> depth;           // largest number of id segments
    std::optional<qint64> courseVersionId; // the existing version; none for a new course
    bool hasExistingData = false;       // the existing version has nodes or progress rows
    QList<CourseReloadEntry> removedEntries; // stored ids missing from the new outline
    QMap<QString, QString> keptIdMap;   // ids in both, each mapped to itself

    static CourseLoadPreview failure(const QString &message);
};

// A knowledge point as a course version stores it: what a reload compares.
struct StoredCourseNode {
    QString kpKey;
    QString description; // the outline line it was loaded from
    int orderIndex = 0;
};

struct StoredCourseVersion {
    QString subject;
    QList<StoredCourseNode> nodes; // by order_index
    qint64 progressRowCount = 0;   // all students and keys, the view-state row included
};

// The database reads of a preview of an existing course version.
class CourseVersionReader {
public:
    virtual ~CourseVersionReader() = default;
    // None when the version does not exist.
    virtual std::optional<StoredCourseVersion> readCourseVersion(qint64 courseVersionId) = 0;
    // The version's tutoring sessions counted per knowledge-point key.
    virtual QHash<QString, int> countSessionsByKp(qint64 courseVersionId) = 0;
};

// Previews and applies loading or reloading a course folder into the database.
// Keeps no state between calls.
class CourseService {
public:
    explicit CourseService(CourseVersionReader &reader);

    // Checks a course folder: its outline ("contents.txt", else "context.txt")
    // and one lecture per knowledge point; compares with the stored version
    // when one is named. File-system errors and text that is not UTF-8 throw.
    CourseLoadPreview previewCourseLoad(std::optional<qint64> courseVersionId, const QString &folderPath,
                                        const std::optional<QString> &courseNameOverride = std::nullopt);

    // The same from outline text alone (a course synced from the server):
    // lecture files are not checked.
    CourseLoadPreview previewCourseLoadFromContents(const QString &contentsText,
                                                    const std::optional<QString> &courseNameOverride,
                                                    std::optional<qint64> courseVersionId,
                                                    const QString &folderPath);

private:
    CourseLoadPreview previewCourseLoadCore(const QString &contentsText, const QString &contentsFileName,
                                            const std::optional<QString> &courseNameOverride,
                                            std::optional<qint64> courseVersionId, const QString &folderPath,
                                            bool checkLectureFiles);

    CourseVersionReader &m_reader;
};

} // namespace corvida
