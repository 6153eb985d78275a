// Knowledge-point diff of a course folder and a course bundle.
#include "services/course_bundle_service.h"

#include "services/course_bundle_service_p.h"

#include "common/archive_path.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "common/legacy_brand.h"
#include "common/utf8.h"
#include "models/skill_tree_parser.h"

#include <QFileInfo>

namespace corvida {

using namespace bundle_detail;

namespace {

// A NUL divides the hashed parts so that text cannot slip unnoticed from one part into the next:
// without it, line "ab" with lecture "c" and line "a" with lecture "bc" would join to the same
// string.
const QChar kSeparator(u'\0');

// The order is part of the fingerprint: both snapshot loaders walk this list and the found items
// are joined as they come, so a new order would change the hash of any node with several question
// files. For "1.2" the list starts "1.2_easy.txt", "1.2/easy/questions.txt", "1.2_medium.txt".
QStringList questionRelativePaths(const QString &id)
{
    QStringList paths;
    for (const char *level : {"easy", "medium", "hard"}) {
        const QString name = QString::fromLatin1(level);
        paths.append(id + QLatin1Char('_') + name + QStringLiteral(".txt"));
        paths.append(id + QLatin1Char('/') + name + QStringLiteral("/questions.txt"));
    }
    return paths;
}

// Makes line endings irrelevant to the diff. The pair has to be replaced before the lone "\r": the
// other way round "a\r\nb" would become "a\n\nb" and differ from the same text saved with "\n".
QString normalizeTextForHash(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// The path goes into the hash with the text, so the same questions moved from "1.2_easy.txt" to
// "1.2/easy/questions.txt" count as an update. The path is relative to the course root, since
// folder and bundle keep their courses at different places.
QString questionItem(const QString &relativePath, const QString &text)
{
    return relativePath + kSeparator + text;
}

// Over what the student is taught at this knowledge point: its outline line,
// its lecture and its question files (by their place in the layout).
QString kpFingerprint(const QString &lectureText, const QString &line, const QStringList &questionItems)
{
    QStringList normalizedItems;
    for (const QString &item : questionItems) {
        normalizedItems.append(normalizeTextForHash(item));
    }
    // The lecture enters by its text alone, so moving it between the flat and the nested place
    // changes nothing here, unlike a question file. Both sides of a comparison must come from this
    // one function, as any change to the order or the separators changes the hash.
    const QString text = normalizeTextForHash(line) + kSeparator + normalizeTextForHash(lectureText) + kSeparator
                         + normalizedItems.join(kSeparator);
    return sha256Hex(text);
}

// Missing files are skipped without an error, since questions are optional. An empty file still
// adds an item made of its path, so it yields another fingerprint than no file at all. When a
// level has both the flat and the nested file, both are read.
QStringList readQuestionTextsFromFolder(const QString &folder, const QString &id)
{
    QStringList items;
    for (const QString &relative : questionRelativePaths(id)) {
        const QString path = joinPath(folder, relative);
        if (QFileInfo(path).isFile()) {
            items.append(questionItem(relative, readUtf8File(path)));
        }
    }
    return items;
}

} // namespace

// Maps each outline node to its fingerprint. Throws StateError when the folder, the outline, a
// parent's line or a lecture is missing, so a snapshot is either complete or not returned.
CourseBundleService::CourseKpSnapshot CourseBundleService::loadFolderSnapshot(const QString &folderPath)
{
    const QString folder = normalizeFolderPath(folderPath);
    if (!QFileInfo(folder).isDir()) {
        throw StateError(QStringLiteral("Course folder not found: %1").arg(folder));
    }
    const QString contentsPath = joinPath(folder, QStringLiteral("contents.txt"));
    const QString contextPath = joinPath(folder, QStringLiteral("context.txt"));
    const bool hasContents = QFileInfo(contentsPath).isFile();
    if (!hasContents && !QFileInfo(contextPath).isFile()) {
        throw StateError(QStringLiteral("Missing file: %1 (or %2)").arg(contentsPath, contextPath));
    }
    // contents.txt wins when both outlines exist, and context.txt is then not read. The bare name
    // serves as the label in the messages below.
    const QString outlineName = hasContents ? QStringLiteral("contents.txt") : QStringLiteral("context.txt");
    const QString text = readUtf8File(hasContents ? contentsPath : contextPath);
    const SkillTreeParseResult parsed = SkillTreeParser().parse(text);
    if (parsed.nodes().isEmpty()) {
        throw StateError(QStringLiteral("%1: no nodes found.").arg(outlineName));
    }
    // A placeholder stands for a parent that has no line of its own, as "1.2" would when the
    // outline lists "1.2.1" without it. It has no outline text to hash, so the comparison stops
    // here.
    for (const SkillNodePtr &node : parsed.nodes()) {
        if (node->isPlaceholder) {
            throw StateError(QStringLiteral("%1: missing parent id \"%2\".").arg(outlineName, node->id));
        }
    }
    const OutlineLineIndex lines = parseContentsLineById(text, outlineName);

    CourseKpSnapshot snapshot;
    // The flat lecture is tried before the nested one, and the loop over the bundle must keep the
    // same preference, or a course holding both could differ from its own bundle. When neither
    // exists, the message names the flat path.
    for (const SkillNodePtr &node : parsed.nodes()) {
        const QString flat = joinPath(folder, node->id + QStringLiteral("_lecture.txt"));
        const QString nested = joinPath(folder, node->id + QStringLiteral("/lecture.txt"));
        QString lecturePath;
        if (QFileInfo(flat).isFile()) {
            lecturePath = flat;
        } else if (QFileInfo(nested).isFile()) {
            lecturePath = nested;
        } else {
            throw StateError(QStringLiteral("Missing file: %1").arg(flat));
        }
        const QString lecture = readUtf8File(lecturePath);
        snapshot.fingerprintsById.insert(
            node->id, kpFingerprint(lecture, lines.lineById.value(node->id), readQuestionTextsFromFolder(folder, node->id)));
    }
    return snapshot;
}

// The bundle's counterpart of loadFolderSnapshot, with the same checks on the outline and
// lectures. The archive's paths are validated before its entries are indexed, and files are then
// found by looking their full path up among the entries.
CourseBundleService::CourseKpSnapshot CourseBundleService::loadBundleSnapshot(const QString &bundlePath)
{
    requireBundleFile(bundlePath);
    ZipReader zip = ZipReader::openFile(bundlePath, bundleZipLimits());
    validateArchivePaths(zip);
    const BundleContentFiles content = indexBundleContentFiles(zip);
    const QHash<QString, ZipEntryInfo> &entries = content.entries;
    const auto outline = chooseOutline(candidateRoots(content.paths), entries);
    if (!outline) {
        throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
    }
    const auto &[root, outlinePath] = *outline;
    // Strict decoding turns malformed UTF-8 into an error that carries the entry's path. An
    // unknown path would yield a default entry here, so the lectures and questions below are
    // looked up with contains() first.
    const auto readText = [&](const QString &path) {
        return decodeUtf8Strict(entryBytes(zip, entries.value(path)), path);
    };
    const QString text = readText(outlinePath);
    const SkillTreeParseResult parsed = SkillTreeParser().parse(text);
    if (parsed.nodes().isEmpty()) {
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    }
    for (const SkillNodePtr &node : parsed.nodes()) {
        if (node->isPlaceholder) {
            throw StateError(QStringLiteral("Bundle contents has missing parent id \"%1\".").arg(node->id));
        }
    }
    const OutlineLineIndex lines = parseContentsLineById(text, outlinePath);

    CourseKpSnapshot snapshot;
    for (const SkillNodePtr &node : parsed.nodes()) {
        const QString flat = underRoot(root, node->id + QStringLiteral("_lecture.txt"));
        const QString nested = underRoot(root, node->id + QStringLiteral("/lecture.txt"));
        QString lecturePath;
        if (entries.contains(flat)) {
            lecturePath = flat;
        } else if (entries.contains(nested)) {
            lecturePath = nested;
        } else {
            throw StateError(QStringLiteral("Bundle is missing lecture file for id \"%1\".").arg(node->id));
        }
        const QString lecture = readText(lecturePath);
        QStringList questions;
        // The item records the relative path, not the one under the root. A bundle that keeps its
        // course in a top folder therefore still gives the same fingerprints as the plain course
        // folder.
        for (const QString &relative : questionRelativePaths(node->id)) {
            const QString path = underRoot(root, relative);
            if (entries.contains(path)) {
                questions.append(questionItem(relative, readText(path)));
            }
        }
        snapshot.fingerprintsById.insert(node->id, kpFingerprint(lecture, lines.lineById.value(node->id), questions));
    }
    return snapshot;
}

// Counts from the folder's side: added ids exist only in the folder, deleted ones only in the
// bundle. With folder ids 1, 2, 3 and bundle ids 1, 2, 4, where the text of 2 differs, the result
// is one added, one updated and one deleted. A node given a new id counts as one deletion plus one
// addition. Nothing is awaited, so both snapshots are read in one go, and an error in either
// reaches the caller through the task.
QCoro::Task<CourseKpDiffSummary> CourseBundleService::compareCourseFolderWithBundle(QString bundlePath,
                                                                                   QString folderPath) const
{
    const CourseKpSnapshot folder = loadFolderSnapshot(folderPath);
    const CourseKpSnapshot bundle = loadBundleSnapshot(bundlePath);
    CourseKpDiffSummary summary;
    for (auto it = folder.fingerprintsById.cbegin(); it != folder.fingerprintsById.cend(); ++it) {
        const auto other = bundle.fingerprintsById.constFind(it.key());
        if (other == bundle.fingerprintsById.cend()) {
            ++summary.addedCount;
        } else if (*other != it.value()) {
            ++summary.updatedCount;
        }
    }
    for (auto it = bundle.fingerprintsById.cbegin(); it != bundle.fingerprintsById.cend(); ++it) {
        if (!folder.fingerprintsById.contains(it.key())) {
            ++summary.deletedCount;
        }
    }
    co_return summary;
}

} // namespace corvida
