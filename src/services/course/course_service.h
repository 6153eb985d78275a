#pragma once

#include "db/app_database.h"
#include "models/skill_tree_parser.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace corvida {

class CourseFolderLayout;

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
    QList<CourseReloadEntry> removedEntries; // stored ids missing from the new outline, in text order
    QMap<QString, QString> keptIdMap;   // ids in both, each mapped to itself

    static CourseLoadPreview failure(const QString &message);
};

// What a reload does with the students' data of an existing course version.
// Knowledge points and links are replaced in every mode.
enum class CourseReloadMode {
    fresh,    // progress and sessions untouched
    override, // removed ids lose their sessions (with messages and LLM call
              // records) and progress; kept ids' progress is rewritten through
              // the merge; the skill-tree view state stays
    wipe,     // every progress row of the version goes, view state included
};

// "CourseReloadMode.fresh", "CourseReloadMode.override", "CourseReloadMode.wipe".
QString courseReloadModeText(CourseReloadMode mode);

struct CourseLoadResult {
    bool ok = false;
    QString message;
    std::optional<CourseVersion> courseVersion; // the row after the load
};

// Previews and applies loading or reloading a course folder into the
// database. Keeps no state between calls. Folder and database work is
// synchronous; only the apply, which may rebuild the artifact cache, is a
// coroutine.
class CourseService {
public:
    // Rebuilds a course version's artifact cache from its course folder
    // (CourseArtifactService::rebuildCourseArtifacts); its failure reaches
    // the caller of applyCourseLoad.
    using RebuildCourseArtifacts = std::function<QCoro::Task<void>(qint64 courseVersionId, QString folderPath)>;

    explicit CourseService(AppDatabase &database, RebuildCourseArtifacts rebuildCourseArtifacts = {});

    // Checks a course folder: its outline ("contents.txt", else "context.txt")
    // and one lecture per knowledge point; compares with the stored version
    // when one is named. File-system and database errors, and an outline that
    // is not UTF-8, throw.
    CourseLoadPreview previewCourseLoad(std::optional<qint64> courseVersionId, const QString &folderPath,
                                        const std::optional<QString> &courseNameOverride = std::nullopt);

    // The same from outline text alone (a course synced from the server):
    // lecture files are not checked.
    CourseLoadPreview previewCourseLoadFromContents(const QString &contentsText,
                                                    const std::optional<QString> &courseNameOverride,
                                                    std::optional<qint64> courseVersionId,
                                                    const QString &folderPath);

    // Writes a successful preview: creates the version when the course is
    // new, then replaces knowledge points and links and treats the students'
    // data by `mode`, all in one transaction; then rebuilds the artifact
    // cache when asked. An unusable preview or a vanished version is a failed
    // result; database and rebuild errors throw (a rebuild error only after
    // the transaction has committed). The service and its database may be
    // destroyed while the rebuild runs: the load then fails with "The
    // database is closed.".
    QCoro::Task<CourseLoadResult> applyCourseLoad(CourseReloadMode mode, CourseLoadPreview preview, qint64 teacherId,
                                                  bool rebuildCourseArtifacts = true);

    // A downloaded course version becomes the student's, at once and
    // together: its local teacher, its link to the server's course and the
    // student's assignment. The next download finds the course by that link.
    void claimDownloadedCourse(qint64 courseVersionId, qint64 localTeacherId, qint64 remoteCourseId, qint64 studentId);

    // Previews the folder and applies it: fresh for a new course, override
    // for an existing one; the artifact cache is rebuilt.
    QCoro::Task<CourseLoadResult> loadCourseFromFolder(std::optional<QString> courseNameOverride,
                                                       std::optional<qint64> courseVersionId, QString folderPath,
                                                       qint64 teacherId);

private:
    CourseLoadPreview previewCourseLoadCore(const QString &contentsText, const QString &contentsFileName,
                                            const std::optional<QString> &courseNameOverride,
                                            std::optional<qint64> courseVersionId, const QString &folderPath,
                                            const CourseFolderLayout *lectures);
    void writeCourseLoad(CourseReloadMode mode, const CourseLoadPreview &preview, qint64 courseVersionId,
                         const QString &subject);

    AppDatabase &m_database;
    RebuildCourseArtifacts m_rebuildCourseArtifacts;
};

} // namespace corvida
