#pragma once

#include "common/json.h"
#include "services/course/course_bundle_service.h"
#include "services/course/course_folder_layout.h"
#include "services/course/stored_course_text_reader.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvida {

// One chapter zip of a course version's cache.
struct CourseChapterArtifact {
    QString chapterKey; // "3" for the knowledge points 3, 3.1, 3.1.2, ...
    QString zipPath;    // full path
    qint64 sizeBytes = 0;

    // {"chapter_key", "zip_path", "size_bytes"} in that order.
    Json toJson() const;
    // Absent or null values read as "" and 0, a fractional size is cut to an
    // integer; a value of the wrong JSON type throws JsonReadError.
    static CourseChapterArtifact fromJson(const Json &json);

    bool operator==(const CourseChapterArtifact &) const = default;
};

// "manifest.json" of a course version's cache: what it was built or stored
// from, and when.
struct CourseArtifactManifest {
    qint64 courseVersionId = 0;
    QString folderPath;        // the course folder, normalised
    QString contentBundlePath; // full path of "content_bundle.zip"
    QList<CourseChapterArtifact> chapters; // in chapter order; empty for a stored download
    QDateTime builtAt;         // UTC

    // Keys "course_version_id", "folder_path", "content_bundle_path",
    // "chapters", "built_at" (ISO-8601 UTC with milliseconds) in that order.
    Json toJson() const;
    // Tolerant of what older or damaged manifests hold: absent values read as
    // 0 / "" / no chapters; "chapters" that is not an array reads as none and
    // its elements that are not objects are dropped; an absent or unreadable
    // "built_at" reads as now. A value of the wrong JSON type (a number where
    // a string belongs, or the reverse) throws JsonReadError.
    static CourseArtifactManifest fromJson(const Json &json);
};

// The bundle prepared for upload: the content bundle with one prompt metadata
// entry.
struct PreparedCourseUploadBundle {
    QString file;   // "sync_upload_bundle.zip" in the course version's folder
    QString sha256; // lower-case hex SHA-256 of its bytes
};

// The per-course-version cache below "sync_artifacts/courses" in the documents
// folder. Each course version has the folder "course_<id>" holding the whole
// course as one bundle ("content_bundle.zip"), one zip per chapter
// ("chapters/chapter_<key>.zip", only for a cache built from a folder), the
// manifest, and the last bundle prepared for upload with what it was prepared
// from ("sync_upload_bundle.zip" and ".json").
//
// The cache is absent until a manifest is written; a rebuild or a store
// clears the course version's folder first, so a failed one leaves the cache
// absent rather than half old, half new. Every operation checks the id first
// (StateError "Course version id must be positive." and nothing created);
// resolving a course version's folder creates it. Zip reading, hashing and
// extracting are CourseBundleService's; this service writes only the chapter
// zips. Holds only a CourseBundleService; one instance is shared. Its
// coroutines keep what they need in their own frames and never reach the
// service after a suspension, so it may be destroyed while they run.
class CourseArtifactService : public StoredCourseTextReader {
public:
    explicit CourseArtifactService(CourseBundleService bundles = {});

    // Rebuilds the whole cache from the course folder: a checked bundle of
    // the folder becomes "content_bundle.zip", each chapter gets its zip, and
    // the manifest is written last. Throws StateError "Course folder not
    // found: <normalised path>" (the cache untouched), then the bundle
    // build's errors and "Missing file: ...", "<outline>: no nodes found.",
    // "Course node id must not be empty.", "Missing lecture file for node
    // \"<id>\"." (the cache then absent).
    QCoro::Task<CourseArtifactManifest> rebuildCourseArtifacts(qint64 courseVersionId, QString folderPath) const;

    // Replaces the cache with a byte copy of a downloaded bundle (the given
    // file stays; the caller owns it) and a manifest without chapters.
    // Throws "Course folder not found: <normalised path>", "Bundle file not
    // found: <path>" before anything is touched.
    QCoro::Task<CourseArtifactManifest> storeImportedContentBundle(QString bundleFile, qint64 courseVersionId,
                                                                   QString folderPath) const;
    // The same, but the file itself becomes the content bundle: moved, not
    // copied, where the file system allows (the caller gives it up either
    // way). A large file is moved on a worker, in case it must be copied.
    QCoro::Task<CourseArtifactManifest> adoptImportedContentBundle(QString bundleFile, qint64 courseVersionId,
                                                                   QString folderPath) const;

    // The manifest, or nullopt when the cache is absent. Throws StateError
    // "Course artifact manifest is invalid." for JSON that is not an object,
    // and the decoding errors of a damaged file.
    QCoro::Task<std::optional<CourseArtifactManifest>> readCourseArtifacts(qint64 courseVersionId) const;

    QCoro::Task<bool> hasStoredContentBundle(qint64 courseVersionId) const;
    // SHA-256 hex of the stored content bundle's bytes; nullopt without one.
    QCoro::Task<std::optional<QString>> computeStoredContentBundleByteHash(qint64 courseVersionId) const;

    // StoredCourseTextReader: nullopt when no content bundle is stored.
    QCoro::Task<std::optional<QString>> readStoredTextEntry(QStringList candidatePaths,
                                                           qint64 courseVersionId) const override;

    // Unpacks the stored content bundle into a new folder below
    // "downloaded_courses" and gives its course root; the cache is unchanged.
    // Throws "Cached course artifacts are missing for course version <id>."
    // or "Cached course content bundle is missing: <path>".
    QCoro::Task<QString> materializeStoredContentBundle(QString courseName, qint64 courseVersionId) const;

    // The content bundle with `promptMetadata` as its prompt metadata entry,
    // at "sync_upload_bundle.zip". Reused as it is while the semantic hash of
    // content and metadata (the fingerprint) is unchanged; otherwise cloned
    // again. A clone depends only on the entries' names, bytes and order, so
    // the same inputs give the same bytes and hash. Throws the
    // materializeStoredContentBundle errors, and "Prepared upload bundle
    // metadata is invalid." for a stored record that is JSON but no object.
    QCoro::Task<PreparedCourseUploadBundle> prepareUploadBundle(QString courseName, qint64 courseVersionId,
                                                                Json promptMetadata) const;

    // The rebuild step of a course load (CourseService's RebuildCourseArtifacts):
    // rebuildCourseArtifacts, usable after this service is gone.
    std::function<QCoro::Task<void>(qint64 courseVersionId, QString folderPath)> courseLoadRebuildStep() const;

private:
    struct StoredUploadBundleMetadata;
    struct CourseArtifactEntry;

    static void requirePositiveId(qint64 courseVersionId);
    static QString resolveArtifactsRoot();
    static QString resolveCourseArtifactDirectory(qint64 courseVersionId);
    static QString clearCourseArtifactDirectory(qint64 courseVersionId);
    static void writeManifest(const QString &directory, const CourseArtifactManifest &manifest);

    static QList<CourseChapterArtifact> buildChapterArchives(const CourseFolderLayout &layout,
                                                             const QString &chaptersFolder);
    static QList<CourseArtifactEntry> collectCommonEntries(const CourseFolderLayout &layout);
    static QString resolveLectureFile(const CourseFolderLayout &layout, const QString &id);
    static bool compareChapterKeys(const QString &a, const QString &b);

    // The manifest's content bundle, checked to exist; throws otherwise.
    QCoro::Task<QString> requireStoredContentBundle(qint64 courseVersionId) const;
    static std::optional<PreparedCourseUploadBundle> readPreparedUploadBundle(qint64 courseVersionId,
                                                                              const QString &fingerprint);
    static std::optional<StoredUploadBundleMetadata> readPreparedUploadBundleMetadata(qint64 courseVersionId);
    static void writePreparedUploadBundle(qint64 courseVersionId, const QString &clonePath);
    static void writePreparedUploadBundleMetadata(qint64 courseVersionId, const StoredUploadBundleMetadata &metadata);
    static QString preparedUploadBundleFile(qint64 courseVersionId);
    static QString preparedUploadBundleMetadataFile(qint64 courseVersionId);

    static QCoro::Task<CourseArtifactManifest> storeContentBundle(QString bundleFile, qint64 courseVersionId,
                                                                  QString folderPath, bool move);
    static QCoro::Task<CourseArtifactManifest> rebuildWith(CourseBundleService bundles, qint64 courseVersionId,
                                                           QString folderPath);
    static QCoro::Task<void> runRebuildStep(CourseBundleService bundles, qint64 courseVersionId, QString folderPath);

    CourseBundleService m_bundles;
};

} // namespace corvida
