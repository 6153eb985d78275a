/*
 * Finds a course's files below one root and reads its outline with full checks. A name question
 * goes to hasFile, which answers from a folder listing when the layout has one and otherwise from
 * the caller's predicate. The listing reads a folder the first time a path leads through it and
 * keeps the result, so even const methods add to state that copies of the layout share.
 * readValidatedOutline builds on this: it picks the outline, decodes and parses it, and returns it
 * only once nodes, parents and lines have passed.
 */
#include "services/course/course_folder_layout.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "common/utf8.h"

#include <algorithm>
#include <utility>

namespace corvida {

const QString CourseFolderLayout::contentsFile = QStringLiteral("contents.txt");
const QString CourseFolderLayout::legacyContentsFile = QStringLiteral("context.txt");

const QStringList &CourseFolderLayout::questionLevels()
{
    static const QStringList levels{QStringLiteral("easy"), QStringLiteral("medium"), QStringLiteral("hard")};
    return levels;
}

QStringList CourseFolderLayout::outlineCandidates()
{
    return {contentsFile, legacyContentsFile};
}

QStringList CourseFolderLayout::lectureCandidates(const QString &id)
{
    return {id + QStringLiteral("_lecture.txt"), id + QStringLiteral("/lecture.txt")};
}

QStringList CourseFolderLayout::questionCandidates(const QString &id, const QString &level)
{
    return {id + u'_' + level + QStringLiteral(".txt"), id + u'/' + level + QStringLiteral("/questions.txt")};
}

namespace {

// A root that already ends in a slash gets no second one: "/" and "a.txt" give "/a.txt". An empty
// folder leaves the relative path as it is.
QString joinedPath(const QString &folder, const QString &relativePath)
{
    if (folder.isEmpty()) {
        return relativePath;
    }
    return folder.endsWith(u'/') ? folder + relativePath : folder + u'/' + relativePath;
}

QString joinedRelative(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + u'/' + name;
}

} // namespace

// The folders of one root listed so far, by relative path ("" for the root).
class CourseFolderLayout::Listing {
public:
    explicit Listing(QString root) : m_root(std::move(root)) {}

    // Walks the path through the kept listings: for "1.2/easy/questions.txt" it finds "1.2" in the
    // root's entries, "easy" in those of "1.2", and the file in those of "1.2/easy".
    std::optional<FileStatus> status(const QString &relativePath)
    {
        const QStringList segments = relativePath.split(u'/');
        for (const QString &segment : segments) {
            if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
                // Not a plain path below the root: the file system resolves it.
                return fileStatusAt(joinedPath(m_root, relativePath));
            }
        }
        QString folder;
        for (qsizetype i = 0; i < segments.size(); ++i) {
            const Entries *entries = entriesOf(folder);
            if (!entries) {
                // A folder that cannot be listed may still let its files be
                // reached by name.
                return fileStatusAt(joinedPath(m_root, relativePath));
            }
            const auto found = entries->constFind(segments[i]);
            // Absence from a listing settles the question without another look at the disk, which
            // keeps missing candidates cheap. Names must match exactly, including case.
            if (found == entries->cend()) {
                return std::nullopt;
            }
            if (i + 1 == segments.size()) {
                return *found;
            }
            // A file in the middle of the path can have nothing below it, so the walk ends before
            // trying to list it.
            if (!found->isFolder()) {
                return std::nullopt;
            }
            folder = joinedRelative(folder, segments[i]);
        }
        return std::nullopt;
    }

    // Appends in hash order, so the caller has to sort. An unlistable folder adds nothing and
    // raises no error.
    void collectFilesBelow(const QString &folder, QStringList &files)
    {
        const Entries *entries = entriesOf(folder);
        if (!entries) {
            return;
        }
        for (auto it = entries->cbegin(); it != entries->cend(); ++it) {
            // Besides keeping links out of the result, this stops the recursion from running in
            // circles through a link to a parent folder.
            if (it->isLink) {
                continue;
            }
            if (it->isFile()) {
                files.append(joinedRelative(folder, it.key()));
            } else if (it->isFolder()) {
                collectFilesBelow(joinedRelative(folder, it.key()), files);
            }
        }
    }

private:
    using Entries = QHash<QString, FileStatus>;

    const Entries *entriesOf(const QString &folder)
    {
        auto it = m_folders.find(folder);
        // A failed listing is stored as well, as an empty optional, so the folder is not tried
        // again during this layout's life.
        if (it == m_folders.end()) {
            it = m_folders.insert(folder, listFolder(joinedPath(m_root, folder)));
        }
        return it->has_value() ? &**it : nullptr;
    }

    QString m_root;
    QHash<QString, std::optional<Entries>> m_folders;
};

// m_folderPath is initialised before m_listing, so the listing copies the finished member and not
// the moved-from parameter. No folder is read until the first question.
CourseFolderLayout::CourseFolderLayout(QString folderPath)
    : m_folderPath(std::move(folderPath)), m_listing(std::make_shared<Listing>(m_folderPath))
{
}

// m_listing stays null, and that alone makes hasFile use the predicate and leaves fileStatus and
// filesBelow without answers.
CourseFolderLayout::CourseFolderLayout(QString folderPath, FileExists exists)
    : m_folderPath(std::move(folderPath)), m_exists(std::move(exists))
{
}

CourseFolderLayout CourseFolderLayout::withoutListing(const QString &folderPath)
{
    // The lambda holds its own copy of the path, so the layout may outlive the argument.
    return CourseFolderLayout(folderPath, [folderPath](const QString &relativePath) {
        const std::optional<FileStatus> status = fileStatusAt(joinedPath(folderPath, relativePath));
        return status && status->isFile();
    });
}

QString CourseFolderLayout::filePath(const QString &relativePath) const
{
    return joinedPath(m_folderPath, relativePath);
}

bool CourseFolderLayout::hasFile(const QString &relativePath) const
{
    if (m_listing) {
        const std::optional<FileStatus> status = m_listing->status(relativePath);
        return status && status->isFile();
    }
    // Reached only without a listing, so `exists` must hold a callable: an empty std::function
    // throws when called.
    return m_exists(relativePath);
}

std::optional<FileStatus> CourseFolderLayout::fileStatus(const QString &relativePath) const
{
    if (!m_listing) {
        return std::nullopt;
    }
    std::optional<FileStatus> status = m_listing->status(relativePath);
    if (!status || !status->isFile()) {
        return std::nullopt;
    }
    return status;
}

QStringList CourseFolderLayout::filesBelow(const QString &relativeFolder) const
{
    QStringList files;
    if (!m_listing) {
        return files;
    }
    const std::optional<FileStatus> folder = m_listing->status(relativeFolder);
    if (folder && folder->isFolder()) {
        m_listing->collectFilesBelow(relativeFolder, files);
    }
    // Hash order can differ from run to run; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

QStringList CourseFolderLayout::promptTexts() const
{
    QStringList texts = filesBelow(QStringLiteral("prompts"));
    texts.removeIf([](const QString &path) {
        const QString name = path.mid(path.lastIndexOf(u'/') + 1);
        const qsizetype dot = name.lastIndexOf(u'.');
        // "notes.TXT" stays because the suffix is lower-cased. ".txt" (dot at 0), "readme" (no
        // dot, -1) and "a.txt.bak" (suffix ".bak") are dropped.
        return dot <= 0 || name.mid(dot).toLower() != QLatin1String(".txt");
    });
    return texts;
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

// Unlike the lecture lookup, this does not stop at the first match: if "1.2_easy.txt" and
// "1.2/easy/questions.txt" both exist, both are returned, in that order.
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

// Stops at the first bad line, so the error names one problem even when the outline has several.
// The label appears only in messages.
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
    // Tested before the lines are indexed, so an outline without a single node gets this message
    // and not one about an invalid line.
    if (parsed.nodes().isEmpty()) {
        throw StateError(QStringLiteral("%1: no nodes found.").arg(*outline));
    }
    for (const SkillNodePtr &node : parsed.nodes()) {
        // A placeholder stands for an id that has no line of its own, so its id is the one
        // reported as missing.
        if (node->isPlaceholder) {
            throw StateError(QStringLiteral("%1: missing parent id \"%2\".").arg(*outline, node->id));
        }
    }
    // Must run before the return statement, which moves the text away.
    OutlineLineIndex lines = indexOutlineLines(text, *outline);
    return ValidatedOutline{*outline, path, std::move(text), std::move(parsed), std::move(lines)};
}

} // namespace corvida
