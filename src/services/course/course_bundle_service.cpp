#include "services/course/course_bundle_service.h"
#include "common/file_io.h"

#include "services/course/course_bundle_service_p.h"

#include "common/archive_path.h"
#include "common/errors.h"
#include "common/legacy_brand.h"
#include "common/utf8.h"
#include "models/skill_tree_parser.h"
#include "platform/standard_folders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>

namespace corvida {

namespace {

// Milliseconds since the epoch, but never the same value twice in this
// process: names stamped with it stay unique when two are made within one
// millisecond (the stamp may then run a few milliseconds ahead).
qint64 nextUniqueStamp()
{
    static std::atomic<qint64> last{0};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 previous = last.load();
    for (;;) {
        const qint64 candidate = std::max(now, previous + 1);
        if (last.compare_exchange_weak(previous, candidate)) {
            return candidate;
        }
    }
}

} // namespace

// ---------------------------------------------------------------- shared helpers

namespace bundle_detail {

ZipLimits bundleZipLimits()
{
    return ZipLimits{};
}

QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString normalizeFolderPath(const QString &path)
{
    return QDir::cleanPath(path);
}

QString underRoot(const QString &root, const QString &relativePath)
{
    return root.isEmpty() ? relativePath : root + QLatin1Char('/') + relativePath;
}

QString readUtf8File(const QString &path)
{
    return decodeUtf8Strict(readFileBytesWithin(path), path);
}

void writeFileFlushed(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        throw CorvidaError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
    file.close();
}

BundleContentFiles indexBundleContentFiles(ZipReader &zip)
{
    BundleContentFiles content;
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (!entry.isFile()) {
            continue;
        }
        const QString archivePath = normalizeArchivePath(entry.name);
        if (archivePath.isEmpty() || isSupportedPromptMetadataEntryPath(archivePath)
            || isFileSystemMetadataPath(archivePath)) {
            continue;
        }
        content.entries.insert(archivePath, entry);
        content.paths.append(archivePath);
    }
    if (content.entries.isEmpty()) {
        throw StateError(QStringLiteral("Bundle is empty or contains only metadata files."));
    }
    return content;
}

CourseFolderLayout bundleLayout(const QString &root, const QHash<QString, ZipEntryInfo> &entries)
{
    return CourseFolderLayout(root, [root, &entries](const QString &relativePath) {
        return entries.contains(underRoot(root, relativePath));
    });
}

std::optional<std::pair<QString, QString>> chooseOutline(const QStringList &roots,
                                                         const QHash<QString, ZipEntryInfo> &entries)
{
    for (const QString &root : roots) {
        if (const std::optional<QString> outline = bundleLayout(root, entries).outlineFile()) {
            return std::make_pair(root, underRoot(root, *outline));
        }
    }
    return std::nullopt;
}

} // namespace bundle_detail

using namespace bundle_detail;

QString CourseBundleService::sanitizeName(const QString &name)
{
    static const QRegularExpression unsafeRun(QStringLiteral("[^a-zA-Z0-9_-]+"));
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("course");
    }
    QString sanitized = trimmed;
    sanitized.replace(unsafeRun, QStringLiteral("_"));
    return sanitized.isEmpty() ? QStringLiteral("course") : sanitized;
}

QString CourseBundleService::createTempBundlePath(const QString &name) const
{
    const QString folder = StandardFolders::temporary();
    const QString base = QStringLiteral("bundle_") + sanitizeName(name) + QLatin1Char('_');
    for (;;) {
        const QString path = joinPath(folder, base + QString::number(nextUniqueStamp()) + QStringLiteral(".zip"));
        if (!QFileInfo::exists(path)) {
            return path;
        }
    }
}

// ---------------------------------------------------------------- build

QList<CourseBundleService::BundleFolderEntry> CourseBundleService::collectRequiredBundleEntries(
    const CourseFolderLayout &layout)
{
    const ValidatedOutline outline = readValidatedOutline(layout);

    // Candidates (paths relative to the folder) in the order they are found;
    // the first file for an archive path wins.
    QStringList candidates;
    for (const QString &name : CourseFolderLayout::outlineCandidates()) {
        if (layout.hasFile(name)) {
            candidates.append(name);
        }
    }
    for (const SkillNodePtr &node : outline.parsed.nodes()) {
        const std::optional<QString> lecture = layout.lectureFile(node->id);
        if (!lecture) {
            throw StateError(QStringLiteral("Missing file: %1")
                                 .arg(layout.filePath(CourseFolderLayout::lectureCandidates(node->id).first())));
        }
        candidates.append(*lecture);
        candidates.append(layout.questionFiles(node->id));
    }
    candidates.append(layout.promptTexts());

    QList<BundleFolderEntry> entries;
    entries.reserve(candidates.size());
    QSet<QString> seen;
    seen.reserve(candidates.size());
    for (const QString &candidate : std::as_const(candidates)) {
        const QString archivePath = normalizeArchivePath(candidate);
        if (archivePath.isEmpty() || isFileSystemMetadataPath(archivePath) || seen.contains(archivePath)) {
            continue;
        }
        seen.insert(archivePath);
        entries.append({candidate, archivePath});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BundleFolderEntry &a, const BundleFolderEntry &b) { return a.archivePath < b.archivePath; });
    return entries;
}

QCoro::Task<QString> CourseBundleService::createBundleFromFolder(QString folderPath) const
{
    const QString folder = normalizeFolderPath(folderPath);
    if (!QFileInfo(folder).isDir()) {
        throw StateError(QStringLiteral("Course folder not found: %1").arg(folder));
    }
    QCoro::Task<QString> building = createBundleFromFolder(CourseFolderLayout(folder));
    co_return co_await std::move(building);
}

QCoro::Task<QString> CourseBundleService::createBundleFromFolder(CourseFolderLayout layout) const
{
    // One listing answers every question of the build: which files there
    // are, and their sizes, times and permissions.
    const QList<BundleFolderEntry> entries = collectRequiredBundleEntries(layout);
    const QString target = createTempBundlePath(QFileInfo(layout.folderPath()).fileName());
    qint64 bytes = 0;
    for (const BundleFolderEntry &entry : entries) {
        const std::optional<FileStatus> status = layout.fileStatus(entry.relativePath);
        bytes += status ? status->size : 0;
    }
    // Compressing a large course is worker work; the layout is only read.
    const auto write = [layout, entries, target] {
        ZipWriter writer = ZipWriter::toFile(target);
        for (const BundleFolderEntry &entry : entries) {
            const QString path = layout.filePath(entry.relativePath);
            ZipEntryOptions options;
            options.level = 6;
            // Every entry was found through the layout, which knows its size,
            // time and permissions; only a file gone between two looks into a
            // folder that cannot be listed has none (and its read fails).
            const std::optional<FileStatus> status = layout.fileStatus(entry.relativePath);
            if (!status) {
                options.unixPermissions = 0;
                writer.addFile(entry.archivePath, readFileBytes(path), options);
                continue;
            }
            options.unixPermissions = status->permissions;
            writer.addFile(entry.archivePath, readListedFile(path, status->size), options, status->modifiedMsecs);
        }
        writer.finish();
    };
    co_await bundle_detail::runSizedWork(bytes, write);
    try {
        co_await validateBundleForImport(target);
    } catch (...) {
        // The file is ours until it is handed over; a bundle that fails its
        // own check is of no use to anyone.
        QFile::remove(target);
        throw;
    }
    co_return target;
}

// ---------------------------------------------------------------- import check

void CourseBundleService::requireBundleFile(const QString &bundlePath)
{
    if (!QFileInfo(bundlePath).isFile()) {
        throw StateError(QStringLiteral("Bundle file not found: %1").arg(bundlePath));
    }
}

void CourseBundleService::validateArchivePaths(const ZipReader &zip)
{
    // Decides for the import check and for extraction alike, so a bundle that
    // passes the check also unpacks: no name may leave the folder, and no
    // path may be both a file (links and devices become files) and a folder.
    const auto invalid = [](const ZipEntryInfo &entry) {
        return FormatError(QStringLiteral("Bundle contains invalid path: %1").arg(entry.name));
    };
    QHash<QString, const ZipEntryInfo *> files;
    QSet<QString> folders;
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (isUnsafeArchiveEntryName(entry.name)) {
            throw invalid(entry);
        }
        const QString archivePath = normalizeArchivePath(entry.name);
        if (archivePath.isEmpty() || archivePath == QLatin1String(".")) {
            continue;
        }
        if (entry.isFile()) {
            files.insert(archivePath, &entry);
        } else {
            folders.insert(archivePath);
        }
        for (qsizetype slash = archivePath.indexOf(u'/'); slash >= 0; slash = archivePath.indexOf(u'/', slash + 1)) {
            folders.insert(archivePath.left(slash));
        }
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (folders.contains(it.key())) {
            throw invalid(**it);
        }
    }
}

QStringList CourseBundleService::candidateRoots(const QStringList &archivePaths)
{
    QStringList roots;
    for (const QString &path : archivePaths) {
        std::optional<QString> root;
        const qsizetype slash = path.lastIndexOf(u'/');
        if (CourseFolderLayout::outlineCandidates().contains(path.mid(slash + 1))) {
            root = slash < 0 ? QString() : path.left(slash);
        }
        if (root && !roots.contains(*root)) {
            roots.append(*root);
        }
    }
    return roots;
}

QByteArray CourseBundleService::entryBytes(ZipReader &zip, const ZipEntryInfo &entry)
{
    // Every entry read whole is a course text; the reader never gives more
    // than the entry declares, so the memory stays within the cap.
    requireSizeWithin(entry.name, entry.size);
    try {
        return zip.read(entry);
    } catch (const ZipUnsupportedEntryError &) {
        throw StateError(QStringLiteral("Unsupported archive entry content type."));
    }
}

QCoro::Task<void> CourseBundleService::validateBundleForImport(QString bundlePath) const
{
    requireBundleFile(bundlePath);
    // Named, not a temporary: g++ 12 mishandles the captures of a lambda
    // temporary in a co_await expression (they are freed twice).
    const auto work = [bundlePath] { validateBundleForImportPath(bundlePath); };
    co_await runDecodingWork(bundlePath, work);
}

ZipReader CourseBundleService::openBundle(const QString &bundlePath)
{
    ZipReader zip = ZipReader::openFile(bundlePath, bundleZipLimits());
    validateArchivePaths(zip);
    return zip;
}

void CourseBundleService::validateBundleForImportPath(const QString &bundlePath)
{
    ZipReader zip = openBundle(bundlePath);
    validateOpenedBundle(zip);
}

void CourseBundleService::validateOpenedBundle(ZipReader &zip)
{
    const BundleContentFiles content = indexBundleContentFiles(zip);
    const QHash<QString, ZipEntryInfo> &contentFiles = content.entries;
    const QStringList roots = candidateRoots(content.paths);
    const auto outline = chooseOutline(roots, contentFiles);
    if (!outline) {
        throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
    }
    const auto &[root, outlinePath] = *outline;
    const QString text = decodeUtf8Strict(entryBytes(zip, contentFiles.value(outlinePath)), outlinePath);
    const SkillTreeParseResult parsed = SkillTreeParser().parse(text);
    if (parsed.nodes().isEmpty()) {
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    }
    const CourseFolderLayout layout = bundleLayout(root, contentFiles);
    QStringList missing;
    for (const SkillNodePtr &node : parsed.nodes()) {
        if (!node->isPlaceholder && !layout.lectureFile(node->id)) {
            missing.append(node->id);
        }
    }
    if (!missing.isEmpty()) {
        throw StateError(QStringLiteral("Bundle is missing lecture files for ids: ") + missing.join(QStringLiteral(", ")));
    }
}

// ---------------------------------------------------------------- index

CourseBundleService::IndexedBundleArchive CourseBundleService::indexBundleArchive(const ZipReader &zip)
{
    IndexedBundleArchive index;
    QStringList coursePaths;
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (!entry.isFile()) {
            continue;
        }
        const QString archivePath = normalizeArchivePath(entry.name);
        if (archivePath.isEmpty() || isFileSystemMetadataPath(archivePath)) {
            continue;
        }
        index.entries.insert(archivePath, entry);
        if (!isSupportedPromptMetadataEntryPath(archivePath)) {
            coursePaths.append(archivePath);
        }
    }
    if (index.entries.isEmpty()) {
        throw StateError(QStringLiteral("Bundle is empty or contains only metadata files."));
    }
    const QStringList roots = candidateRoots(coursePaths);
    for (const QString &root : roots) {
        const QString contents = underRoot(root, CourseFolderLayout::contentsFile);
        const QString context = underRoot(root, CourseFolderLayout::legacyContentsFile);
        if (index.entries.contains(contents)) {
            index.rootPrefix = root;
            index.contentsEntryPath = contents;
            index.contextEntryPath = index.entries.contains(context) ? context : QString();
            return index;
        }
        if (index.entries.contains(context)) {
            index.rootPrefix = root;
            index.contentsEntryPath = context;
            index.contextEntryPath = context;
            return index;
        }
    }
    throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
}

// ---------------------------------------------------------------- extraction

QString CourseBundleService::ensureDownloadRoot()
{
    const QString root = joinPath(StandardFolders::applicationData(), QStringLiteral("downloaded_courses"));
    if (!QDir().mkpath(root)) {
        throw CorvidaError(QStringLiteral("Cannot create folder %1").arg(root));
    }
    return root;
}

QString CourseBundleService::createExtractionFolder(const QString &name)
{
    const QString root = ensureDownloadRoot();
    const QString base = sanitizeName(name) + QLatin1Char('_');
    QDir rootDir(root);
    for (;;) {
        const QString folderName = base + QString::number(nextUniqueStamp());
        // mkdir fails on an existing folder, so a folder made here is new and
        // belongs to this extraction alone.
        if (rootDir.mkdir(folderName)) {
            return joinPath(root, folderName);
        }
        if (!rootDir.exists(folderName)) {
            throw CorvidaError(QStringLiteral("Cannot create folder %1").arg(joinPath(root, folderName)));
        }
    }
}

bool CourseBundleService::hasContentsAtRoot(const QString &folderPath)
{
    // Two names to look for: listing a freshly unpacked course would cost more.
    return CourseFolderLayout::withoutListing(folderPath).outlineFile().has_value();
}

QString CourseBundleService::resolveExtractedCourseRoot(const QString &folderPath)
{
    if (hasContentsAtRoot(folderPath)) {
        return folderPath;
    }
    const QStringList subfolders = QDir(folderPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    QStringList withOutline;
    for (const QString &subfolder : subfolders) {
        if (hasContentsAtRoot(joinPath(folderPath, subfolder))) {
            withOutline.append(subfolder);
        }
    }
    return withOutline.size() == 1 ? joinPath(folderPath, withOutline.first()) : folderPath;
}

namespace {

// Removes a folder this extraction made when the extraction fails, so that
// no half-written course is left for anyone to pick up.
class ExtractionFolderGuard {
public:
    explicit ExtractionFolderGuard(QString path) : m_path(std::move(path)) {}
    ~ExtractionFolderGuard()
    {
        if (!m_committed) {
            QDir(m_path).removeRecursively();
        }
    }
    void commit() { m_committed = true; }

private:
    QString m_path;
    bool m_committed = false;
};

} // namespace

QCoro::Task<QString> CourseBundleService::extractBundleFromFile(QString bundlePath, QString name) const
{
    requireBundleFile(bundlePath);
    ZipReader zip = openBundle(bundlePath);
    co_return extractOpenedBundle(zip, name);
}

QString CourseBundleService::extractOpenedBundle(ZipReader &zip, const QString &name)
{
    const QString folder = createExtractionFolder(name);
    ExtractionFolderGuard guard(folder);
    const QString folderPrefix = folder + QLatin1Char('/');
    // Folders made so far: thousands of lectures side by side ask for their
    // folder once, not once each.
    QSet<QString> madeFolders{folder};
    const auto makeFolder = [&madeFolders](const QString &path) {
        if (!madeFolders.contains(path)) {
            if (!QDir().mkpath(path)) {
                throw CorvidaError(QStringLiteral("Cannot create folder %1").arg(path));
            }
            madeFolders.insert(path);
        }
    };
    // Entries land at their normalised archive path: "\\" separates folders,
    // and links and devices become plain files, so nothing can point or write
    // outside the new folder.
    struct Target {
        const ZipEntryInfo *entry;
        QString path;
    };
    QList<Target> targets;
    QList<ZipEntryInfo> files;
    for (const ZipEntryInfo &entry : zip.entries()) {
        const QString archivePath = normalizeArchivePath(entry.name);
        if (archivePath.isEmpty() || archivePath == QLatin1String(".")) {
            continue;
        }
        targets.append({&entry, joinPath(folder, archivePath)});
        if (!entry.isDirectory()) {
            files.append(entry);
        }
    }
    // A helper thread inflates the next files while this one writes the
    // current one (the files go out from one thread, in archive order, so a
    // later entry still replaces an earlier). One helper keeps pace with the
    // writes; more only wake each other and the writer for every file, which
    // on a busy machine costs more than the inflating they share.
    ZipPrefetcher prefetched(zip, files, 1);
    for (const Target &target : std::as_const(targets)) {
        const ZipEntryInfo &entry = *target.entry;
        if (!QDir::cleanPath(target.path).startsWith(folderPrefix)) {
            throw FormatError(QStringLiteral("Bundle contains invalid path: %1").arg(entry.name));
        }
        if (entry.isDirectory()) {
            makeFolder(QDir::cleanPath(target.path));
            continue;
        }
        makeFolder(QFileInfo(target.path).path());
        QFile file(target.path);
        // Unbuffered: the content goes out in one write, or in the reader's
        // pieces of up to 64 KiB for a file too large to take whole.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            throw CorvidaError(QStringLiteral("Cannot write %1: %2").arg(target.path, file.errorString()));
        }
        const auto write = [&](QByteArrayView piece) {
            if (file.write(piece.data(), piece.size()) != piece.size()) {
                throw CorvidaError(QStringLiteral("Cannot write %1: %2").arg(target.path, file.errorString()));
            }
        };
        try {
            if (const std::optional<QByteArray> content = prefetched.next()) {
                write(*content);
            } else {
                zip.readChunks(entry, write);
            }
        } catch (const ZipUnsupportedEntryError &) {
            throw StateError(QStringLiteral("Unsupported archive entry content type."));
        }
        file.close();
    }
    zip.close();
    const QString courseRoot = resolveExtractedCourseRoot(folder);
    guard.commit();
    return courseRoot;
}

QCoro::Task<QString> CourseBundleService::extractBundleScaffoldFromFile(QString bundlePath, QString name) const
{
    requireBundleFile(bundlePath);
    ZipReader zip = openBundle(bundlePath);
    co_return extractOpenedBundleScaffold(zip, name);
}

QString CourseBundleService::extractOpenedBundleScaffold(ZipReader &zip, const QString &name)
{
    const IndexedBundleArchive index = indexBundleArchive(zip);
    const QByteArray contents = entryBytes(zip, index.entries.value(index.contentsEntryPath));
    std::optional<QByteArray> context;
    if (!index.contextEntryPath.isEmpty() && index.entries.contains(index.contextEntryPath)) {
        context = entryBytes(zip, index.entries.value(index.contextEntryPath));
    }
    zip.close();

    const QString folder = createExtractionFolder(name);
    ExtractionFolderGuard guard(folder);
    writeFileFlushed(joinPath(folder, CourseFolderLayout::contentsFile), contents);
    if (context) {
        writeFileFlushed(joinPath(folder, CourseFolderLayout::legacyContentsFile), *context);
    }
    guard.commit();
    return folder;
}

QCoro::Task<std::optional<QString>> CourseBundleService::readTextEntryFromBundleFile(
    QString bundlePath, QStringList candidateRelativePaths) const
{
    requireBundleFile(bundlePath);
    QStringList candidates;
    for (const QString &candidate : candidateRelativePaths) {
        const QString normalized = normalizeArchivePath(candidate);
        if (!normalized.isEmpty()) {
            candidates.append(normalized);
        }
    }
    if (candidates.isEmpty()) {
        co_return std::nullopt;
    }
    ZipReader zip = openBundle(bundlePath);
    const IndexedBundleArchive index = indexBundleArchive(zip);
    QStringList lookups;
    for (const QString &candidate : candidates) {
        if (!lookups.contains(candidate)) {
            lookups.append(candidate);
        }
    }
    if (!index.rootPrefix.isEmpty()) {
        for (const QString &candidate : candidates) {
            const QString rooted = normalizeArchivePath(index.rootPrefix + QLatin1Char('/') + candidate);
            if (!lookups.contains(rooted)) {
                lookups.append(rooted);
            }
        }
    }
    for (const QString &path : lookups) {
        const auto it = index.entries.constFind(path);
        if (it != index.entries.cend()) {
            co_return decodeUtf8Strict(entryBytes(zip, *it), path);
        }
    }
    co_return std::nullopt;
}

// ---------------------------------------------------------------- one import

QCoro::Task<ImportedCourseBundle> CourseBundleService::importBundleFromFile(QString bundlePath, QString name,
                                                                           BundleExtraction extraction) const
{
    requireBundleFile(bundlePath);
    struct Checked {
        // Shared only so that the outcome can cross back from a worker.
        std::shared_ptr<ZipReader> zip;
        std::optional<Json> promptMetadata;
    };
    // Lambdas given to coroutines are named locals: see validateBundleForImport.
    const auto work = [bundlePath] {
        auto zip = std::make_shared<ZipReader>(openBundle(bundlePath));
        validateOpenedBundle(*zip);
        std::optional<Json> promptMetadata = readOpenedPromptMetadata(*zip);
        return Checked{std::move(zip), std::move(promptMetadata)};
    };
    Checked checked = co_await runDecodingWork(bundlePath, work);
    // Unpacking a large bundle is worker work too, after the check passed.
    const auto extract = [zip = checked.zip, name, extraction] {
        return extraction == BundleExtraction::Whole ? extractOpenedBundle(*zip, name)
                                                     : extractOpenedBundleScaffold(*zip, name);
    };
    ImportedCourseBundle imported;
    imported.folderPath = co_await runDecodingWork(bundlePath, extract);
    imported.promptMetadata = std::move(checked.promptMetadata);
    co_return imported;
}

} // namespace corvida
