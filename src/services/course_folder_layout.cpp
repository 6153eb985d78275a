/*
 * Decides which files of a course folder are its outline, lectures and questions, and reads the
 * outline with strict checks. The static candidate lists fix the names and their precedence, and
 * the lookups put them to a file-exists predicate, which asks the disk by default and can be
 * replaced. Reading a validated outline builds on this: it finds the file, decodes and parses it,
 * rejects empty outlines and missing parents, then indexes the lines by id. That last part reads
 * from the disk whatever the predicate says.
 */
#include "services/course_folder_layout.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "common/utf8.h"

#include <QFileInfo>

#include <utility>

namespace corvida {

const QString CourseFolderLayout::contentsFile = QStringLiteral("contents.txt");
const QString CourseFolderLayout::legacyContentsFile = QStringLiteral("context.txt");

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. Its order is also the order in which questionFiles returns the levels.
const QStringList &CourseFolderLayout::questionLevels()
{
    static const QStringList levels{QStringLiteral("easy"), QStringLiteral("medium"), QStringLiteral("hard")};
    return levels;
}

// The order is the precedence: outlineFile takes the first name that exists.
QStringList CourseFolderLayout::outlineCandidates()
{
    return {contentsFile, legacyContentsFile};
}

QStringList CourseFolderLayout::lectureCandidates(const QString &id)
{
    return {id + QStringLiteral("_lecture.txt"), id + QStringLiteral("/lecture.txt")};
}

// For "1.2" and "easy" these are "1.2_easy.txt" and "1.2/easy/questions.txt".
QStringList CourseFolderLayout::questionCandidates(const QString &id, const QString &level)
{
    return {id + u'_' + level + QStringLiteral(".txt"), id + u'/' + level + QStringLiteral("/questions.txt")};
}

CourseFolderLayout::CourseFolderLayout(QString folderPath) : m_folderPath(std::move(folderPath))
{
    // The predicate holds its own copy of the folder path instead of pointing at this object, so
    // it stays valid when the layout is copied or moved.
    m_exists = [folder = m_folderPath](const QString &relativePath) {
        const QString path = folder.endsWith(u'/') ? folder + relativePath : folder + u'/' + relativePath;
        return QFileInfo(path).isFile();
    };
}

// Here the folder path only serves to build the paths of filePath; what exists is up to the
// predicate, which must be callable because hasFile invokes it unchecked.
CourseFolderLayout::CourseFolderLayout(QString folderPath, FileExists exists)
    : m_folderPath(std::move(folderPath)), m_exists(std::move(exists))
{
}

// Both "/c" and "/c/" give "/c/contents.txt"; an empty folder path leaves the relative path as it
// is.
QString CourseFolderLayout::filePath(const QString &relativePath) const
{
    if (m_folderPath.isEmpty()) {
        return relativePath;
    }
    return m_folderPath.endsWith(u'/') ? m_folderPath + relativePath : m_folderPath + u'/' + relativePath;
}

bool CourseFolderLayout::hasFile(const QString &relativePath) const
{
    return m_exists(relativePath);
}

namespace {

std::optional<QString> firstPresent(const CourseFolderLayout &layout, const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (layout.hasFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> CourseFolderLayout::outlineFile() const
{
    return firstPresent(*this, outlineCandidates());
}

QString CourseFolderLayout::missingOutlineMessage() const
{
    return QStringLiteral("Missing file: %1 (or %2)").arg(filePath(contentsFile), filePath(legacyContentsFile));
}

std::optional<QString> CourseFolderLayout::lectureFile(const QString &id) const
{
    return firstPresent(*this, lectureCandidates(id));
}

// Unlike the lecture lookup this does not stop at the first match: when a level has both the flat
// and the nested file, both are returned, flat first.
QStringList CourseFolderLayout::questionFiles(const QString &id) const
{
    QStringList files;
    for (const QString &level : questionLevels()) {
        for (const QString &candidate : questionCandidates(id, level)) {
            if (hasFile(candidate)) {
                files.append(candidate);
            }
        }
    }
    return files;
}

// Stops with a StateError at the first invalid line or repeated id; blank lines are skipped. The
// ids are kept in a list of their own because the hash does not preserve the outline's order. Each
// stored line is trimmed but still includes its id.
OutlineLineIndex indexOutlineLines(const QString &text, const QString &label)
{
    OutlineLineIndex index;
    SkillTreeParser::forEachOutlineLine(text, [&](const QString &rawLine) {
        const QString line = SkillTreeParser::trimOutlineWhiteSpace(rawLine);
        if (line.isEmpty()) {
            return;
        }
        const std::optional<OutlineLine> match = SkillTreeParser::matchOutlineLine(line);
        if (!match) {
            throw StateError(QStringLiteral("%1: invalid line \"%2\".").arg(label, line));
        }
        // Checked before the insert, which would silently replace the earlier line.
        if (index.lineById.contains(match->id)) {
            throw StateError(QStringLiteral("%1: duplicate id \"%2\".").arg(label, match->id));
        }
        index.ids.append(match->id);
        index.lineById.insert(match->id, line);
    });
    return index;
}

ValidatedOutline readValidatedOutline(const CourseFolderLayout &layout)
{
    const std::optional<QString> outline = layout.outlineFile();
    if (!outline) {
        throw StateError(layout.missingOutlineMessage());
    }
    const QString path = layout.filePath(*outline);
    QString text = decodeUtf8Strict(readFileBytesWithin(path), path);
    SkillTreeParseResult parsed = SkillTreeParser().parse(text);
    if (parsed.nodes().isEmpty()) {
        throw StateError(QStringLiteral("%1: no nodes found.").arg(*outline));
    }
    for (const SkillNodePtr &node : parsed.nodes()) {
        if (node->isPlaceholder) {
            throw StateError(QStringLiteral("%1: missing parent id \"%2\".").arg(*outline, node->id));
        }
    }
    OutlineLineIndex lines = indexOutlineLines(text, *outline);
    // The text is moved only now, after the parser and the line index have read it.
    return ValidatedOutline{*outline, path, std::move(text), std::move(parsed), std::move(lines)};
}

} // namespace corvida
