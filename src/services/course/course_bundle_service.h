#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

class CourseFolderLayout;
class ZipReader;
struct ZipEntryInfo;

// How many knowledge points a course folder adds, deletes and changes
// against a course bundle.
struct CourseKpDiffSummary {
    int addedCount = 0;
    int deletedCount = 0;
    int updatedCount = 0;
};

// How an imported bundle is unpacked: whole, or as the outline-only scaffold.
enum class BundleExtraction {
    Whole,
    Scaffold,
};

// What one import of a bundle gives.
struct ImportedCourseBundle {
    // The extracted course root (whole), or the scaffold folder.
    QString folderPath;
    // The bundle's prompt metadata document as stored; nullopt without one.
    std::optional<Json> promptMetadata;
};

// Course bundles: zips of a course folder's outline ("contents.txt", or the
// older "context.txt"), lectures, question files and prompts, optionally with
// the prompt metadata entry "_corvida/prompt_bundle.json".
//
// Builds a bundle from a folder, checks bundles from outside before use,
// unpacks them (whole, or only the outline), reads single text entries,
// hashes them (bytes, or meaning: course files plus normalised prompt
// metadata), writes a copy with new prompt metadata, and compares a folder
// with a bundle knowledge point by knowledge point.
//
// Holds no state; make one wherever needed. Bundle paths are files the
// caller owns. Entry names are read with Windows path rules (the bundles'
// origin); an entry that would land outside its folder is refused, and
// nothing is ever created as a link. Bundles of 262,144 bytes or more are
// decoded on a one-shot worker thread by the import check, the clone, the
// semantic hash and the metadata reader.
class CourseBundleService {
public:
    static constexpr qint64 kBackgroundDecodeThreshold = 262144;
    // Whether a bundle file of this size is decoded on a worker thread.
    static bool decodesOnWorker(qint64 fileSize) { return fileSize >= kBackgroundDecodeThreshold; }

    // ---- build from a folder

    // Packs the course's own files into a new zip in the temporary folder (on
    // a worker when they are large) and
    // checks it with validateBundleForImport; gives its path (the caller owns
    // the file). Throws StateError "Course folder not found: ...",
    // "Missing file: ...", "<outline>: no nodes found.", "<outline>: missing
    // parent id ...", "<outline>: invalid line ...", "<outline>: duplicate
    // id ..." in that order of checks.
    QCoro::Task<QString> createBundleFromFolder(QString folderPath) const;
    // The same for a course folder already read through `layout` (a folder
    // on disk, normalised), so that a caller building more from the folder
    // lists it once; the folder is not checked to exist.
    QCoro::Task<QString> createBundleFromFolder(CourseFolderLayout layout) const;

    // A fresh path in the temporary folder: "bundle_<sanitised name>_<ms>.zip".
    // Nothing is created; two calls never give the same path, even within
    // one millisecond.
    QString createTempBundlePath(const QString &name) const;

    // ---- import check and extraction

    // Completes when the bundle has safe entry names, an outline at its root
    // and a lecture for every knowledge point; throws otherwise.
    QCoro::Task<void> validateBundleForImport(QString bundlePath) const;

    // Unpacks every entry into a new folder below "downloaded_courses" in
    // the application-data folder and gives the course root (the folder, or
    // its one subfolder holding the outline). Directory entries become
    // folders; every other entry (links and devices included) becomes a
    // regular file at its normalised path. On failure nothing is left behind.
    QCoro::Task<QString> extractBundleFromFile(QString bundlePath, QString name) const;

    // A new folder below "downloaded_courses" holding only "contents.txt"
    // (and "context.txt" when the bundle has one at its root); gives its path.
    QCoro::Task<QString> extractBundleScaffoldFromFile(QString bundlePath, QString name) const;

    // The text of the first candidate (a path relative to the bundle's root,
    // or to the zip's top) that names an entry; nullopt when none does.
    QCoro::Task<std::optional<QString>> readTextEntryFromBundleFile(QString bundlePath,
                                                                   QStringList candidateRelativePaths) const;

    // One import over a single opening of the bundle: the import check, the
    // prompt metadata read and the extraction (whole or scaffold), in the
    // order callers take them one by one, with the same results and failures.
    // Nothing is extracted when the check or the metadata read fails. The
    // check, the read and the extraction follow the worker rule.
    QCoro::Task<ImportedCourseBundle> importBundleFromFile(QString bundlePath, QString name,
                                                          BundleExtraction extraction) const;

    // ---- hashes and the prompt metadata entry

    // SHA-256 of the file's bytes, 64 lower-case hex digits.
    QCoro::Task<QString> computeBundleByteHash(QString bundlePath) const;
    // SHA-256 over the course files and the normalised prompt metadata; the
    // same whatever the entry order, compression, times or folder entries.
    QCoro::Task<QString> computeBundleSemanticHash(QString bundlePath) const;
    // The same, with the given document standing in for the bundle's own
    // metadata entry.
    QCoro::Task<QString> computeBundleSemanticHashFromBundle(QString bundlePath,
                                                             std::optional<Json> promptMetadataOverride) const;
    // The bytes of the metadata entry as written: canonical JSON without
    // "generated_at", integral numbers as integers, supported schema ids as
    // the current one.
    static QByteArray normalizePromptMetadataJson(const Json &document);
    // A copy of the source bundle (folder entries and metadata entries left
    // out) with one metadata entry holding `document`, last; written to a new
    // temporary path and checked; gives that path. Every entry carries one
    // fixed time, so the same source entries and document give the same bytes.
    QCoro::Task<QString> cloneBundleWithPromptMetadata(QString name, Json document, QString sourceBundlePath) const;
    // The bundle's metadata document as stored (current or legacy entry), or
    // nullopt without one. Throws StateError "Prompt metadata is invalid." for
    // JSON that is not an object.
    QCoro::Task<std::optional<Json>> readPromptMetadataFromBundleFile(QString bundlePath) const;

    // ---- knowledge-point diff

    QCoro::Task<CourseKpDiffSummary> compareCourseFolderWithBundle(QString bundlePath, QString folderPath) const;

private:
    struct BundleFolderEntry;
    struct IndexedBundleArchive;
    struct CourseKpSnapshot;

    static QString sanitizeName(const QString &name);
    static QList<BundleFolderEntry> collectRequiredBundleEntries(const CourseFolderLayout &layout);

    static void requireBundleFile(const QString &bundlePath);
    static void validateArchivePaths(const ZipReader &zip);
    static QStringList candidateRoots(const QStringList &archivePaths);
    static QByteArray entryBytes(ZipReader &zip, const ZipEntryInfo &entry);
    // Opens the bundle and checks its entry names; every reading path starts here.
    static ZipReader openBundle(const QString &bundlePath);
    // Over an open bundle whose names are checked.
    static IndexedBundleArchive indexBundleArchive(const ZipReader &zip);
    static QString ensureDownloadRoot();
    static QString createExtractionFolder(const QString &name);
    static QString resolveExtractedCourseRoot(const QString &folderPath);
    static bool hasContentsAtRoot(const QString &folderPath);

    static void validateBundleForImportPath(const QString &bundlePath);
    // The steps of the import check, extraction and metadata read over an
    // open bundle whose names are checked.
    static void validateOpenedBundle(ZipReader &zip);
    static QString extractOpenedBundle(ZipReader &zip, const QString &name);
    static QString extractOpenedBundleScaffold(ZipReader &zip, const QString &name);
    static std::optional<Json> readOpenedPromptMetadata(ZipReader &zip);
    static QString computeBundleSemanticHashFromPath(const QString &bundlePath,
                                                     const std::optional<Json> &promptMetadataOverride);
    static void cloneBundleWithPromptMetadataToPath(const QString &sourcePath, const QString &targetPath,
                                                    const Json &document);
    static std::optional<Json> readPromptMetadataFromPath(const QString &bundlePath);

    static CourseKpSnapshot loadFolderSnapshot(const QString &folderPath);
    static CourseKpSnapshot loadBundleSnapshot(const QString &bundlePath);
};

} // namespace corvida
