// Knowledge-point diff of a course folder and a course bundle.
#include "services/course/course_bundle_service.h"

#include "services/course/course_bundle_service_p.h"

#include "common/archive_path.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "common/legacy_brand.h"
#include "common/utf8.h"
#include "models/skill_tree_parser.h"

#include <QFileInfo>

#include <functional>

namespace corvida {

using namespace bundle_detail;

namespace {

// A NUL joins the parts of a fingerprint so that text cannot slide from one part to the next
// unnoticed: "a" with "bc" and "ab" with "c" would both join to "abc" without it.
const QChar kSeparator(u'\0');

QString normalizeTextForHash(QString text)
{
    // Pairs go first. If lone "\r" were replaced before them, "a\r\nb" would become "a\n\nb" and a
    // file saved with Windows line ends would count as changed.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// The relative path is part of the item, so moving a question file to another place in the layout
// changes the fingerprint even when its text stays the same.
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
    const QString text = normalizeTextForHash(line) + kSeparator + normalizeTextForHash(lectureText) + kSeparator
                         + normalizedItems.join(kSeparator);
    return sha256Hex(text);
}

// The fingerprint of every knowledge point of the outline, by id. `readText`
// reads a file by its path under the layout's root; a knowledge point without
// a lecture throws StateError(missingLecture(id)).
QHash<QString, QString> fingerprintsOf(const CourseFolderLayout &layout, const OutlineLineIndex &lines,
                                       const std::function<QString(const QString &)> &readText,
                                       const std::function<QString(const QString &)> &missingLecture)
{
    QHash<QString, QString> fingerprints;
    for (const QString &id : lines.ids) {
        // One missing lecture ends the whole snapshot. The caller supplies the message because a
        // folder names the expected file and a bundle names the id.
        const std::optional<QString> lecture = layout.lectureFile(id);
        if (!lecture) {
            throw StateError(missingLecture(id));
        }
        const QString lectureText = readText(layout.filePath(*lecture));
        QStringList questions;
        for (const QString &relative : layout.questionFiles(id)) {
            questions.append(questionItem(relative, readText(layout.filePath(relative))));
        }
        // Keyed by id alone, so a knowledge point given a new id shows up in the diff as one
        // deleted and one added, not as an update.
        fingerprints.insert(id, kpFingerprint(lectureText, lines.lineById.value(id), questions));
    }
    return fingerprints;
}

} // namespace

// The folder side of the diff. It goes through the same fingerprintsOf as the bundle side,
// differing only in how files are listed and read, so equal content gives equal fingerprints on
// both sides.
CourseBundleService::CourseKpSnapshot CourseBundleService::loadFolderSnapshot(const QString &folderPath)
{
    const QString folder = normalizeFolderPath(folderPath);
    if (!QFileInfo(folder).isDir()) {
        throw StateError(QStringLiteral("Course folder not found: %1").arg(folder));
    }
    const CourseFolderLayout layout(folder);
    const auto missingLecture = [&layout](const QString &id) {
        return QStringLiteral("Missing file: %1").arg(layout.filePath(CourseFolderLayout::lectureCandidates(id).first()));
    };
    return CourseKpSnapshot{fingerprintsOf(layout, readValidatedOutline(layout).lines, readUtf8File, missingLecture)};
}

// The bundle side of the diff, read straight from the zip without unpacking it. The outline is
// chosen among the candidate roots first, and lectures and questions are then looked up under the
// root it was found in.
CourseBundleService::CourseKpSnapshot CourseBundleService::loadBundleSnapshot(const QString &bundlePath)
{
    requireBundleFile(bundlePath);
    ZipReader zip = openBundle(bundlePath);
    const BundleContentFiles content = indexBundleContentFiles(zip);
    const QHash<QString, ZipEntryInfo> &entries = content.entries;
    const auto outline = chooseOutline(candidateRoots(content.paths), entries);
    if (!outline) {
        throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
    }
    const auto &[root, outlinePath] = *outline;
    // Holds references to `zip` and `entries`, so it may only be used while both are alive.
    // fingerprintsOf calls it before this method returns.
    const auto readText = [&](const QString &path) {
        return decodeUtf8Strict(entryBytes(zip, entries.value(path)), path);
    };
    const QString text = readText(outlinePath);
    const SkillTreeParseResult parsed = SkillTreeParser().parse(text);
    if (parsed.nodes().isEmpty()) {
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    }
    // A placeholder stands for a parent id that the outline refers to but has no line for. Such an
    // outline is refused before any lecture is read.
    for (const SkillNodePtr &node : parsed.nodes()) {
        if (node->isPlaceholder) {
            throw StateError(QStringLiteral("Bundle contents has missing parent id \"%1\".").arg(node->id));
        }
    }
    const auto missingLecture = [](const QString &id) {
        return QStringLiteral("Bundle is missing lecture file for id \"%1\".").arg(id);
    };
    return CourseKpSnapshot{
        fingerprintsOf(bundleLayout(root, entries), indexOutlineLines(text, outlinePath), readText, missingLecture)};
}

// The folder is the new side and the bundle the old one. With ids 1, 2, 3 in the folder and 2, 3,
// 4 in the bundle, where only the content of 3 differs, the result is one added (1), one updated
// (3) and one deleted (4). The folder is loaded first, so its error is the one reported when both
// are bad. Nothing is awaited here: both snapshots are read on the calling thread.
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
