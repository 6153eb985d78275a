/*
 * Keeps a folder of zips per course version: the whole-course content bundle, one zip per chapter,
 * and an upload zip carrying prompt metadata. A rebuild or the storing of an imported bundle
 * checks its arguments, empties that folder, puts the files in place and writes the manifest last,
 * so the manifest marks a finished cache. Readers start from the manifest and then look for the
 * bundle file it points to. The upload zip is made on demand from the stored bundle and reused
 * while a fingerprint of its inputs matches the record beside it. State lives on disk, and the
 * coroutines copy the bundle service before they suspend.
 */
#include "services/course/course_artifact_service.h"
#include "common/file_io.h"

#include "common/archive_path.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/time_format.h"
#include "common/utf8.h"
#include "common/zip_archive.h"
#include "models/skill_tree_parser.h"
#include "platform/standard_folders.h"
#include "services/course/course_bundle_service_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvida {

using bundle_detail::joinPath;

namespace {

// Names inside one course version's artifact folder. The upload zip and its record share the
// folder with the content bundle, so clearing it for a new bundle also drops the prepared upload.
const QString kContentBundleFile = QStringLiteral("content_bundle.zip");
const QString kManifestFile = QStringLiteral("manifest.json");
const QString kChaptersFolder = QStringLiteral("chapters");
const QString kUploadBundleFile = QStringLiteral("sync_upload_bundle.zip");
const QString kUploadBundleMetadataFile = QStringLiteral("sync_upload_bundle.json");

// False for a folder as well as for a missing path, so a manifest path that points at a directory
// counts as no bundle.
bool isFileAt(const QString &path)
{
    return QFileInfo(path).isFile();
}

// mkpath also succeeds when the folder is already there, so callers may repeat this freely;
// missing parents are created too.
void ensureFolder(const QString &path)
{
    if (!QDir().mkpath(path)) {
        throw CorvidaError(QStringLiteral("Cannot create folder %1").arg(path));
    }
}

// Runs `use` on a temporary file of ours, then removes the file, whether
// `use` succeeded or threw.
template <typename Use>
void useThenRemove(const QString &temporaryFile, Use &&use)
{
    // The exception is rethrown unchanged after the cleanup. The result of the removal is ignored,
    // so a leftover temporary file never hides the real error or fails a finished copy.
    try {
        use();
    } catch (...) {
        QFile::remove(temporaryFile);
        throw;
    }
    QFile::remove(temporaryFile);
}

// An absent file is fine; only a file that exists and cannot be deleted throws. Callers can
// therefore rely on the path being free afterwards.
void removeFileIfPresent(const QString &path)
{
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        throw CorvidaError(QStringLiteral("Cannot remove %1").arg(path));
    }
}

// The file as JSON; malformed UTF-8 or JSON throws.
Json readJsonFile(const QString &path)
{
    return parseJson(decodeUtf8Strict(readFileBytes(path), path));
}

// QFile::copy refuses to overwrite, so the target must not exist. The callers ensure that by
// clearing the artifact folder or removing the old file first.
void copyFile(const QString &source, const QString &target)
{
    QFile file(source);
    if (!file.copy(target)) {
        throw CorvidaError(QStringLiteral("Cannot copy %1 to %2: %3").arg(source, target, file.errorString()));
    }
}

// Renames the file, or copies it and removes the source where a rename
// cannot cross file systems.
void moveFile(const QString &source, const QString &target)
{
    // QFile::rename does not overwrite an existing target either; the only caller moves into a
    // freshly cleared folder.
    QFile file(source);
    if (!file.rename(target)) {
        throw CorvidaError(QStringLiteral("Cannot move %1 to %2: %3").arg(source, target, file.errorString()));
    }
}

// An integer member: absent or null reads as 0, a fractional number is cut
// toward zero, anything else but a number throws.
qint64 truncatedIntOr0(const Json &object, std::string_view key)
{
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) {
        return 0;
    }
    if (it->is_number_float()) {
        // 12.9 reads as 12 and -12.9 as -12. The bound of 9.2e18 lies just under the qint64
        // maximum of about 9.223e18, because casting a double outside the range is undefined
        // behaviour; infinities and NaN are refused for the same reason.
        const double value = std::trunc(it->get<double>());
        if (!std::isfinite(value) || std::abs(value) >= 9.2e18) {
            throw JsonReadError(QStringLiteral("JSON value \"%1\" is not an integer in range")
                                    .arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
        }
        return static_cast<qint64>(value);
    }
    return json::optionalInt(object, key).value_or(0);
}

// Archive path of a file of the course folder: relative, cleaned, "/" only,
// no leading "/".
QString archivePathOf(const QDir &courseFolder, const QString &filePath)
{
    // For a course folder /c, the file /c/prompts/a.txt becomes prompts/a.txt. The same form is
    // used as map key and as zip entry name, so one file cannot appear under two spellings.
    QString path = QDir::cleanPath(courseFolder.relativeFilePath(filePath));
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.startsWith(QLatin1Char('/'))) {
        path.remove(0, 1);
    }
    return path;
}

// The prefix and suffix surround a cleaned form of the key, since the key comes from node ids in
// the outline and may hold characters a file name cannot.
QString chapterZipName(const QString &chapterKey)
{
    return QStringLiteral("chapter_") + safeFileNamePart(chapterKey.trimmed()) + QStringLiteral(".zip");
}

} // namespace

// ---------------------------------------------------------------- records

struct CourseArtifactService::StoredUploadBundleMetadata {
    // The fingerprint is the semantic hash of the content bundle together with the prompt
    // metadata, that is, of the inputs. The sha256 is the byte hash of the finished upload zip,
    // that is, of the output.
    QString inputFingerprint;
    QString sha256;

    Json toJson() const
    {
        Json json = Json::object();
        json["input_fingerprint"] = toStd(inputFingerprint);
        json["sha256"] = toStd(sha256);
        return json;
    }

    static StoredUploadBundleMetadata fromJson(const Json &json)
    {
        // Absent members become empty texts instead of failing. An empty sha256 later makes
        // readPreparedUploadBundle report nothing to reuse, so an incomplete record leads to a
        // rebuild.
        return {json::optionalString(json, "input_fingerprint").value_or(QString()),
                json::optionalString(json, "sha256").value_or(QString())};
    }
};

// Pairs the path the layout knows a file by with the name it gets in the zip. Lectures and
// questions skip this type and go straight into the per-chapter map.
struct CourseArtifactService::CourseArtifactEntry {
    QString file;        // the source file, relative to the course folder
    QString archivePath; // its entry name in the zip
};

Json CourseChapterArtifact::toJson() const
{
    Json json = Json::object();
    json["chapter_key"] = toStd(chapterKey);
    json["zip_path"] = toStd(zipPath);
    json["size_bytes"] = sizeBytes;
    return json;
}

CourseChapterArtifact CourseChapterArtifact::fromJson(const Json &json)
{
    // Missing texts read as empty and a missing size as 0; the member order here must follow the
    // field order of the struct, as this is aggregate initialization.
    return {json::optionalString(json, "chapter_key").value_or(QString()),
            json::optionalString(json, "zip_path").value_or(QString()), truncatedIntOr0(json, "size_bytes")};
}

Json CourseArtifactManifest::toJson() const
{
    Json chapterList = Json::array();
    for (const CourseChapterArtifact &chapter : chapters) {
        chapterList.push_back(chapter.toJson());
    }
    Json json = Json::object();
    json["course_version_id"] = courseVersionId;
    json["folder_path"] = toStd(folderPath);
    json["content_bundle_path"] = toStd(contentBundlePath);
    json["chapters"] = std::move(chapterList);
    // Stored as UTC text, which fromJson parses back and converts to UTC again.
    json["built_at"] = toStd(formatIsoUtc(builtAt));
    return json;
}

// Lenient about gaps: absent texts become empty, an id that is absent or null becomes 0, and a
// "chapters" value that is not an array leaves the list empty. Readers must check the bundle path
// before using it.
CourseArtifactManifest CourseArtifactManifest::fromJson(const Json &json)
{
    CourseArtifactManifest manifest;
    manifest.courseVersionId = truncatedIntOr0(json, "course_version_id");
    manifest.folderPath = json::optionalString(json, "folder_path").value_or(QString());
    manifest.contentBundlePath = json::optionalString(json, "content_bundle_path").value_or(QString());
    const auto chapters = json.find("chapters");
    if (chapters != json.end() && chapters->is_array()) {
        for (const Json &chapter : *chapters) {
            // Elements that are not objects are skipped, so one bad element does not cost the rest
            // of the list.
            if (chapter.is_object()) {
                manifest.chapters.append(CourseChapterArtifact::fromJson(chapter));
            }
        }
    }
    const std::optional<QString> builtAt = json::optionalString(json, "built_at");
    const std::optional<QDateTime> parsed = builtAt ? parseIso(*builtAt) : std::nullopt;
    // A missing or unparsable time falls back to the moment of reading, so builtAt is always valid
    // but then differs from one read to the next.
    manifest.builtAt = parsed ? parsed->toUTC() : QDateTime::currentDateTimeUtc();
    return manifest;
}

// ---------------------------------------------------------------- folders

CourseArtifactService::CourseArtifactService(CourseBundleService bundles) : m_bundles(std::move(bundles)) {}

// Ids start at 1. Rejecting 0 and below before any path is built keeps folders such as course_0
// from being created.
void CourseArtifactService::requirePositiveId(qint64 courseVersionId)
{
    if (courseVersionId < 1) {
        throw StateError(QStringLiteral("Course version id must be positive."));
    }
}

// Creates the folder on every call, so a caller can write below it at once. It throws when the
// folder cannot be made.
QString CourseArtifactService::resolveArtifactsRoot()
{
    const QString root = joinPath(joinPath(StandardFolders::documents(), QStringLiteral("sync_artifacts")),
                                  QStringLiteral("courses"));
    ensureFolder(root);
    return root;
}

// Id 7 gives .../sync_artifacts/courses/course_7. The folder is created even for a pure lookup, so
// its existence says nothing about a cache; only the manifest does.
QString CourseArtifactService::resolveCourseArtifactDirectory(qint64 courseVersionId)
{
    const QString directory =
        joinPath(resolveArtifactsRoot(), QStringLiteral("course_") + QString::number(courseVersionId));
    ensureFolder(directory);
    return directory;
}

// Removes everything for the course version, including chapter zips, manifest and prepared upload,
// then returns the folder empty and ready. If the removal fails it throws, and some of the
// contents may already be gone.
QString CourseArtifactService::clearCourseArtifactDirectory(qint64 courseVersionId)
{
    const QString directory = resolveCourseArtifactDirectory(courseVersionId);
    if (!QDir(directory).removeRecursively()) {
        throw CorvidaError(QStringLiteral("Cannot remove folder %1").arg(directory));
    }
    ensureFolder(directory);
    return directory;
}

// The atomic write means a reader finds either no manifest or a whole one. Call this last, once
// the files it names are in place.
void CourseArtifactService::writeManifest(const QString &directory, const CourseArtifactManifest &manifest)
{
    writeFileAtomically(joinPath(directory, kManifestFile), dumpJsonUtf8(manifest.toJson()));
}

// ---------------------------------------------------------------- rebuild and store

QCoro::Task<CourseArtifactManifest> CourseArtifactService::rebuildCourseArtifacts(qint64 courseVersionId,
                                                                                 QString folderPath) const
{
    // Hands over a copy of the bundle service, so the running task does not depend on this
    // object's member. courseLoadRebuildStep reaches the same code without the service.
    return rebuildWith(m_bundles, courseVersionId, std::move(folderPath));
}

QCoro::Task<CourseArtifactManifest> CourseArtifactService::rebuildWith(CourseBundleService bundles,
                                                                       qint64 courseVersionId, QString folderPath)
{
    // Both checks come before the folder is cleared, so a bad id or a missing course folder leaves
    // the existing cache untouched. An empty path also fails here, as it is not a directory.
    requirePositiveId(courseVersionId);
    const QString folder = QDir::cleanPath(folderPath);
    if (!QFileInfo(folder).isDir()) {
        throw StateError(QStringLiteral("Course folder not found: %1").arg(folder));
    }
    // Cleared before anything is built: from here on a failure leaves no
    // manifest, so readers see no cache rather than a mix of old and new.
    const QString directory = clearCourseArtifactDirectory(courseVersionId);

    // The bundle and the chapter zips are built from one listing of the folder.
    const CourseFolderLayout layout(folder);
    QCoro::Task<QString> building = bundles.createBundleFromFolder(layout);
    const QString builtBundle = co_await std::move(building);
    const QString contentBundle = joinPath(directory, kContentBundleFile);
    const QString chaptersFolder = joinPath(directory, kChaptersFolder);
    // The copy and the chapter zips of a large course are worker work; the
    // layout is only read.
    const auto buildFiles = [builtBundle, contentBundle, chaptersFolder, layout] {
        // The built bundle is a temporary file: it is copied into the cache and deleted even when
        // the copy throws. The chapter zips follow and do not need it.
        useThenRemove(builtBundle, [&] { copyFile(builtBundle, contentBundle); });
        ensureFolder(chaptersFolder);
        return buildChapterArchives(layout, chaptersFolder);
    };
    // Must be read before the work runs, because buildFiles deletes the built bundle and the size
    // would then be 0. It is the size handed to runSizedWork for the whole job.
    const qint64 bundleBytes = QFileInfo(builtBundle).size();
    CourseArtifactManifest manifest;
    manifest.courseVersionId = courseVersionId;
    manifest.folderPath = folder;
    manifest.contentBundlePath = contentBundle;
    manifest.chapters = co_await bundle_detail::runSizedWork(bundleBytes, buildFiles);
    manifest.builtAt = QDateTime::currentDateTimeUtc();
    // Reached only when the bundle and all chapter zips were made. An exception earlier, such as a
    // missing lecture, leaves the folder without a manifest.
    writeManifest(directory, manifest);
    co_return manifest;
}

QCoro::Task<CourseArtifactManifest> CourseArtifactService::storeImportedContentBundle(QString bundleFile,
                                                                                     qint64 courseVersionId,
                                                                                     QString folderPath) const
{
    // The false asks for a copy, so the caller's bundle file stays where it is.
    return storeContentBundle(std::move(bundleFile), courseVersionId, std::move(folderPath), false);
}

QCoro::Task<CourseArtifactManifest> CourseArtifactService::adoptImportedContentBundle(QString bundleFile,
                                                                                     qint64 courseVersionId,
                                                                                     QString folderPath) const
{
    // The true asks for a move: after success the caller's bundle file is gone and the cache holds
    // the only copy this call leaves.
    return storeContentBundle(std::move(bundleFile), courseVersionId, std::move(folderPath), true);
}

QCoro::Task<CourseArtifactManifest> CourseArtifactService::storeContentBundle(QString bundleFile,
                                                                             qint64 courseVersionId,
                                                                             QString folderPath, bool move)
{
    // Id, course folder and bundle file are all checked before the clear, so a refused call keeps
    // the old cache.
    requirePositiveId(courseVersionId);
    const QString folder = QDir::cleanPath(folderPath);
    if (!QFileInfo(folder).isDir()) {
        throw StateError(QStringLiteral("Course folder not found: %1").arg(folder));
    }
    if (!isFileAt(bundleFile)) {
        throw StateError(QStringLiteral("Bundle file not found: %1").arg(bundleFile));
    }
    // Clearing also frees the target name, which both the copy and the move need. A bundleFile
    // inside this very folder would be deleted here, so it must come from elsewhere.
    const QString directory = clearCourseArtifactDirectory(courseVersionId);
    const QString contentBundle = joinPath(directory, kContentBundleFile);
    // A copy of a large bundle, or a move that turns into one across file
    // systems, is worker work.
    const auto place = [bundleFile, contentBundle, move] {
        if (move) {
            moveFile(bundleFile, contentBundle);
        } else {
            copyFile(bundleFile, contentBundle);
        }
    };
    // The size is taken before the work starts, since a move leaves nothing at the old path to
    // measure.
    co_await bundle_detail::runSizedWork(QFileInfo(bundleFile).size(), place);

    // The chapter list stays empty: storing an imported bundle makes no chapter zips, so readers
    // of the manifest must accept a list without entries. Only rebuildWith fills it.
    CourseArtifactManifest manifest;
    manifest.courseVersionId = courseVersionId;
    manifest.folderPath = folder;
    manifest.contentBundlePath = contentBundle;
    manifest.builtAt = QDateTime::currentDateTimeUtc();
    writeManifest(directory, manifest);
    co_return manifest;
}

// ---------------------------------------------------------------- chapter zips

QList<CourseArtifactService::CourseArtifactEntry> CourseArtifactService::collectCommonEntries(const CourseFolderLayout &layout)
{
    // Collects the files that go into every chapter zip: the outline files present and the prompt
    // texts.
    const QDir folder(layout.folderPath());
    QList<CourseArtifactEntry> entries;
    for (const QString &name : CourseFolderLayout::outlineCandidates()) {
        // All candidates that exist are packed, not just the one that buildChapterArchives parses.
        if (layout.hasFile(name)) {
            entries.append({name, name});
        }
    }
    // Links are neither listed nor followed into.
    for (const QString &prompt : layout.filesBelow(QStringLiteral("prompts"))) {
        // The extension is matched without regard to case, so prompts/Learn.TXT is included while
        // prompts/notes.md is not.
        if (prompt.mid(prompt.lastIndexOf(u'/') + 1).toLower().endsWith(QLatin1String(".txt"))) {
            entries.append({prompt, archivePathOf(folder, layout.filePath(prompt))});
        }
    }
    return entries;
}

// A node without a lecture file is an error, not a gap: it stops the whole rebuild and names the
// node.
QString CourseArtifactService::resolveLectureFile(const CourseFolderLayout &layout, const QString &id)
{
    if (const std::optional<QString> lecture = layout.lectureFile(id)) {
        return *lecture;
    }
    throw StateError(QStringLiteral("Missing lecture file for node \"%1\".").arg(id));
}

bool CourseArtifactService::compareChapterKeys(const QString &a, const QString &b)
{
    bool aIsNumber = false;
    bool bIsNumber = false;
    const qint64 aValue = a.toLongLong(&aIsNumber);
    const qint64 bValue = b.toLongLong(&bIsNumber);
    // Two numeric keys compare by value, so 2 comes before 10, which text order would reverse.
    // Equal values such as 01 and 1 fall through to the text comparison, which puts 01 first and
    // keeps the order definite.
    if (aIsNumber && bIsNumber && aValue != bValue) {
        return aValue < bValue;
    }
    return a < b;
}

// Parses the outline, gathers the files of each chapter in memory, then writes the zips one by
// one. Missing files found while gathering therefore throw before the first zip is written. The
// folder chaptersFolder must already exist.
QList<CourseChapterArtifact> CourseArtifactService::buildChapterArchives(const CourseFolderLayout &layout,
                                                                         const QString &chaptersFolder)
{
    const QString &folderPath = layout.folderPath();
    const std::optional<QString> outlineName = layout.outlineFile();
    if (!outlineName) {
        throw StateError(layout.missingOutlineMessage());
    }
    const QString outline = layout.filePath(*outlineName);
    const SkillTreeParseResult parsed = SkillTreeParser().parse(decodeUtf8Strict(readFileBytesWithin(outline), outline));
    if (parsed.nodes().isEmpty()) {
        throw StateError(QStringLiteral("%1: no nodes found.").arg(*outlineName));
    }
    const QList<CourseArtifactEntry> common = collectCommonEntries(layout);
    const QDir folder(folderPath);

    // Per chapter: archive path -> source file (relative to the folder); a
    // QMap keeps the archive paths in code-unit order, the order the entries
    // are written in.
    QHash<QString, QMap<QString, QString>> chapterEntries;
    QStringList chapterKeys;
    for (const SkillNodePtr &node : parsed.nodes()) {
        // Placeholders need no lecture file. A chapter made up only of placeholders gets no zip
        // and no manifest entry.
        if (node->isPlaceholder) {
            continue;
        }
        const QString id = node->id.trimmed();
        if (id.isEmpty()) {
            throw StateError(QStringLiteral("Course node id must not be empty."));
        }
        // The chapter is the part before the first dot: 3.2.1 and 3.4 both give key 3 and share
        // one zip, and an id without a dot is its own key.
        const QString key = id.section(QLatin1Char('.'), 0, 0).trimmed();
        // The first node of a chapter registers the key once and seeds the map with the common
        // files; later nodes only add to it.
        if (!chapterEntries.contains(key)) {
            chapterKeys.append(key);
            QMap<QString, QString> &entries = chapterEntries[key];
            for (const CourseArtifactEntry &entry : common) {
                entries.insert(entry.archivePath, entry.file);
            }
        }
        QMap<QString, QString> &entries = chapterEntries[key];
        const QString lecture = resolveLectureFile(layout, id);
        // Inserting under an archive path already present replaces the entry, so a file reached
        // twice is still written once to the zip.
        entries.insert(archivePathOf(folder, layout.filePath(lecture)), lecture);
        for (const QString &question : layout.questionFiles(id)) {
            entries.insert(archivePathOf(folder, layout.filePath(question)), question);
        }
    }
    // Keys were gathered in outline order; sorting fixes the order of both the zip writing and the
    // manifest's chapter list.
    std::sort(chapterKeys.begin(), chapterKeys.end(), compareChapterKeys);

    QList<CourseChapterArtifact> chapters;
    for (const QString &key : chapterKeys) {
        const QString zipPath = joinPath(chaptersFolder, chapterZipName(key));
        {
            ZipWriter writer = ZipWriter::toFile(zipPath);
            const QMap<QString, QString> &entries = chapterEntries[key];
            for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
                const QString path = layout.filePath(it.value());
                ZipEntryOptions options;
                options.level = 6;
                options.unixPermissions = 0644;
                // Size and time come from the layout's one listing of the folder.
                if (const std::optional<FileStatus> status = layout.fileStatus(it.value())) {
                    writer.addFile(it.key(), readListedFile(path, status->size), options, status->modifiedMsecs);
                } else {
                    // With no listed status the file is read as it is now, and no modification
                    // time is passed to the writer.
                    writer.addFile(it.key(), readFileBytes(path), options);
                }
            }
            // The zip is completed here and the writer destroyed at the end of the block, so the
            // size taken below is that of the finished file.
            writer.finish();
        }
        chapters.append({key, zipPath, QFileInfo(zipPath).size()});
    }
    return chapters;
}

// ---------------------------------------------------------------- readers

QCoro::Task<std::optional<CourseArtifactManifest>> CourseArtifactService::readCourseArtifacts(
    qint64 courseVersionId) const
{
    requirePositiveId(courseVersionId);
    const QString path = joinPath(resolveCourseArtifactDirectory(courseVersionId), kManifestFile);
    // No manifest means no cache, which is a normal answer. A manifest that exists but is
    // malformed or not an object throws instead, so callers must expect both outcomes.
    if (!QFileInfo::exists(path)) {
        co_return std::nullopt;
    }
    const Json json = readJsonFile(path);
    if (!json.is_object()) {
        throw StateError(QStringLiteral("Course artifact manifest is invalid."));
    }
    co_return CourseArtifactManifest::fromJson(json);
}

QCoro::Task<bool> CourseArtifactService::hasStoredContentBundle(qint64 courseVersionId) const
{
    requirePositiveId(courseVersionId);
    const std::optional<CourseArtifactManifest> manifest = co_await readCourseArtifacts(courseVersionId);
    // A manifest alone is not enough: its path may be blank, or the file may have been deleted
    // since, and both answer false.
    if (!manifest || manifest->contentBundlePath.trimmed().isEmpty()) {
        co_return false;
    }
    co_return isFileAt(manifest->contentBundlePath);
}

QCoro::Task<std::optional<QString>> CourseArtifactService::computeStoredContentBundleByteHash(
    qint64 courseVersionId) const
{
    requirePositiveId(courseVersionId);
    // Copied before the first co_await, so the hashing after it does not read the service's
    // member.
    const CourseBundleService bundles = m_bundles;
    const std::optional<CourseArtifactManifest> manifest = co_await readCourseArtifacts(courseVersionId);
    if (!manifest || manifest->contentBundlePath.trimmed().isEmpty() || !isFileAt(manifest->contentBundlePath)) {
        co_return std::nullopt;
    }
    co_return co_await bundles.computeBundleByteHash(manifest->contentBundlePath);
}

QCoro::Task<std::optional<QString>> CourseArtifactService::readStoredTextEntry(QStringList candidatePaths,
                                                                               qint64 courseVersionId) const
{
    const CourseBundleService bundles = m_bundles;
    const std::optional<CourseArtifactManifest> manifest = co_await readCourseArtifacts(courseVersionId);
    // Without a usable cache the answer is none rather than an error. The id check happens inside
    // readCourseArtifacts.
    if (!manifest || !isFileAt(manifest->contentBundlePath)) {
        co_return std::nullopt;
    }
    co_return co_await bundles.readTextEntryFromBundleFile(manifest->contentBundlePath, std::move(candidatePaths));
}

// For callers that cannot go on without the bundle: where the other readers answer none or false,
// this throws, with separate messages for a missing manifest and a missing zip.
QCoro::Task<QString> CourseArtifactService::requireStoredContentBundle(qint64 courseVersionId) const
{
    const std::optional<CourseArtifactManifest> manifest = co_await readCourseArtifacts(courseVersionId);
    if (!manifest) {
        throw StateError(
            QStringLiteral("Cached course artifacts are missing for course version %1.").arg(courseVersionId));
    }
    if (!isFileAt(manifest->contentBundlePath)) {
        throw StateError(QStringLiteral("Cached course content bundle is missing: %1").arg(manifest->contentBundlePath));
    }
    co_return manifest->contentBundlePath;
}

QCoro::Task<QString> CourseArtifactService::materializeStoredContentBundle(QString courseName,
                                                                          qint64 courseVersionId) const
{
    const CourseBundleService bundles = m_bundles;
    // Throws before any extraction begins when the cache is missing.
    const QString contentBundle = co_await requireStoredContentBundle(courseVersionId);
    co_return co_await bundles.extractBundleFromFile(contentBundle, std::move(courseName));
}

// ---------------------------------------------------------------- upload bundle

QString CourseArtifactService::preparedUploadBundleFile(qint64 courseVersionId)
{
    return joinPath(resolveCourseArtifactDirectory(courseVersionId), kUploadBundleFile);
}

QString CourseArtifactService::preparedUploadBundleMetadataFile(qint64 courseVersionId)
{
    return joinPath(resolveCourseArtifactDirectory(courseVersionId), kUploadBundleMetadataFile);
}

std::optional<CourseArtifactService::StoredUploadBundleMetadata>
CourseArtifactService::readPreparedUploadBundleMetadata(qint64 courseVersionId)
{
    // An absent record gives none, while an unreadable one throws and so fails the prepare that
    // asked for it.
    const QString path = preparedUploadBundleMetadataFile(courseVersionId);
    if (!QFileInfo::exists(path)) {
        return std::nullopt;
    }
    const Json json = readJsonFile(path);
    if (!json.is_object()) {
        throw StateError(QStringLiteral("Prepared upload bundle metadata is invalid."));
    }
    return StoredUploadBundleMetadata::fromJson(json);
}

std::optional<PreparedCourseUploadBundle> CourseArtifactService::readPreparedUploadBundle(qint64 courseVersionId,
                                                                                          const QString &fingerprint)
{
    const std::optional<StoredUploadBundleMetadata> metadata = readPreparedUploadBundleMetadata(courseVersionId);
    if (!metadata) {
        return std::nullopt;
    }
    const QString file = preparedUploadBundleFile(courseVersionId);
    const QString sha256 = metadata->sha256.trimmed();
    // Reuse needs all three: the same inputs, a zip still on disk and a recorded hash. The zip is
    // not hashed again; the recorded value is returned as it is, which is why a record may only
    // ever stand beside the zip it describes.
    if (metadata->inputFingerprint.trimmed() != fingerprint.trimmed() || !isFileAt(file) || sha256.isEmpty()) {
        return std::nullopt;
    }
    return PreparedCourseUploadBundle{file, sha256};
}

void CourseArtifactService::writePreparedUploadBundle(qint64 courseVersionId, const QString &clonePath)
{
    // The record goes first: a record left beside a zip it does not describe
    // (the copy or the hash below failing) would vouch for the wrong bytes on
    // a later prepare with the old inputs.
    removeFileIfPresent(preparedUploadBundleMetadataFile(courseVersionId));
    const QString file = preparedUploadBundleFile(courseVersionId);
    // The old zip has to go because copyFile does not overwrite.
    removeFileIfPresent(file);
    copyFile(clonePath, file);
}

void CourseArtifactService::writePreparedUploadBundleMetadata(qint64 courseVersionId,
                                                              const StoredUploadBundleMetadata &metadata)
{
    // Written only after the new zip is in place and hashed. Until then no record exists, so an
    // interrupted prepare is simply done again.
    writeFileAtomically(preparedUploadBundleMetadataFile(courseVersionId), dumpJsonUtf8(metadata.toJson()));
}

QCoro::Task<PreparedCourseUploadBundle> CourseArtifactService::prepareUploadBundle(QString courseName,
                                                                                  qint64 courseVersionId,
                                                                                  Json promptMetadata) const
{
    const CourseBundleService bundles = m_bundles;
    const QString contentBundle = co_await requireStoredContentBundle(courseVersionId);
    // Covers the content and the prompt metadata together, so a change in either gives a new
    // fingerprint and forces a new zip.
    const QString fingerprint = co_await bundles.computeBundleSemanticHashFromBundle(contentBundle, promptMetadata);
    if (std::optional<PreparedCourseUploadBundle> reused = readPreparedUploadBundle(courseVersionId, fingerprint)) {
        co_return std::move(*reused);
    }
    const QString clone = co_await bundles.cloneBundleWithPromptMetadata(courseName, promptMetadata, contentBundle);
    // The clone is temporary and is deleted whether or not storing it succeeds; from here on only
    // the stored copy counts.
    useThenRemove(clone, [&] { writePreparedUploadBundle(courseVersionId, clone); });
    const QString file = preparedUploadBundleFile(courseVersionId);
    // Hashes the stored copy rather than the clone, so the sha256 describes the very file that is
    // returned.
    const QString sha256 = co_await bundles.computeBundleByteHash(file);
    writePreparedUploadBundleMetadata(courseVersionId, {fingerprint, sha256});
    co_return PreparedCourseUploadBundle{file, sha256};
}

// ---------------------------------------------------------------- course load step

QCoro::Task<void> CourseArtifactService::runRebuildStep(CourseBundleService bundles, qint64 courseVersionId,
                                                        QString folderPath)
{
    // Drops the manifest, as the load step only needs the rebuild to finish; failures still reach
    // whoever awaits the task.
    co_await rebuildWith(std::move(bundles), courseVersionId, std::move(folderPath));
}

std::function<QCoro::Task<void>(qint64, QString)> CourseArtifactService::courseLoadRebuildStep() const
{
    // Not a lambda coroutine: its captures would not survive the suspension
    // (g++ 12); the coroutine is a function taking plain parameters. The step
    // holds its own copy of what it needs, so it outlives this service.
    return [bundles = m_bundles](qint64 courseVersionId, QString folderPath) {
        // Passes a fresh copy of the captured bundle service on each call, so the step can be run
        // repeatedly and its tasks share nothing through the closure.
        return runRebuildStep(bundles, courseVersionId, std::move(folderPath));
    };
}

} // namespace corvida
