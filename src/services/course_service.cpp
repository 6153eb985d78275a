/*
 * Previews loading or reloading a course from its outline and reports problems as a failed preview
 * with a message. Both public entry points, one reading a folder and one taking the outline as
 * text, end in the same core. The core parses and validates the outline first and, for an existing
 * course version, then compares it with the stored nodes by id: kept ids must keep their text, and
 * vanished ids are listed with their session counts. The code here only reads, from the folder and
 * through the version reader; it stores nothing.
 */
#include "services/course_service.h"

#include "common/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace corvida {

// The fields besides ok and message keep their defaults, so a failed preview carries no partial
// results.
CourseLoadPreview CourseLoadPreview::failure(const QString &message)
{
    CourseLoadPreview preview;
    preview.ok = false;
    preview.message = message;
    return preview;
}

namespace {

const QString kContentsFileName = QStringLiteral("contents.txt");
const QString kLegacyContentsFileName = QStringLiteral("context.txt");

// One knowledge-point line of an outline, stored or new.
struct LineEntry {
    QString id;
    // The outline text after the id; a difference here under the same id counts as a rename.
    QString signature;
    QString rawLine;
    // For a stored node its saved order index, for a new line its position among the accepted
    // lines, from 0.
    int order = 0;
};

// Resolves "." and ".." and drops a trailing slash, so "/a/b/../c/" becomes "/a/c" and baseName
// finds a real last part. An empty path becomes ".".
QString normalizePath(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    return cleaned.isEmpty() ? QStringLiteral(".") : cleaned;
}

QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// A path with nothing after its last slash, such as "/", is returned whole so that the name is not
// empty.
QString baseName(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    return name.isEmpty() ? path : name;
}

bool isFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

// The whole file as UTF-8, rejecting malformed bytes; an initial byte-order
// mark stays in the text (the outline parser drops it).
QString readUtf8File(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Cannot read file %1: %2").arg(path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // readAll returns what it got even when reading broke off, so the error has to be asked for
    // separately; otherwise a truncated outline would look like a shorter course.
    if (file.error() != QFileDevice::NoError) {
        throw CorvidaError(QStringLiteral("Cannot read file %1: %2").arg(path, file.errorString()));
    }
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    // The decoder converts only when its result is turned into a QString. The explicit type
    // therefore matters: with auto, hasError would be asked before any byte was decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw CorvidaError(QStringLiteral("File is not valid UTF-8 text: %1").arg(path));
    }
    return text;
}

// The text after a line's id as the outline parser reads it, before any
// title extraction; a line that is not a knowledge-point line is its own
// signature.
QString signatureFromLine(const QString &line)
{
    const QString trimmed = SkillTreeParser::trimOutlineWhiteSpace(line);
    if (trimmed.isEmpty()) {
        return {};
    }
    const auto match = SkillTreeParser::matchOutlineLine(trimmed);
    return match ? match->rest : trimmed;
}

// An unknown id yields a null node, which counts as no line, just as a placeholder does.
bool isLineNode(const SkillTreeParseResult &result, const QString &id)
{
    const SkillNodePtr node = result.nodes().value(id);
    return node && !node->isPlaceholder;
}

// Lists the outline's knowledge-point lines in text order. Blank lines, lines that do not match
// and ids without a real node are skipped and do not use up an order number. Repeated ids would
// appear twice; the caller has already rejected such outlines.
QList<LineEntry> parseLineEntries(const QString &contentsText, const SkillTreeParseResult &result)
{
    QList<LineEntry> entries;
    int order = 0;
    for (const QString &rawLine : SkillTreeParser::splitOutlineLines(contentsText)) {
        const QString line = SkillTreeParser::trimOutlineWhiteSpace(rawLine);
        if (line.isEmpty()) {
            continue;
        }
        const auto match = SkillTreeParser::matchOutlineLine(line);
        if (!match || !isLineNode(result, match->id)) {
            continue;
        }
        entries.append(LineEntry{match->id, match->rest, line, order++});
    }
    return entries;
}

// The depth is read off the id, one level per dot plus one: "1.2.3" is at depth 3. An outline
// without real nodes gives 1, not 0.
int maxDepth(const SkillTreeParseResult &result)
{
    int depth = 0;
    for (const SkillNodePtr &node : result.nodes()) {
        if (!node->isPlaceholder) {
            depth = std::max(depth, int(node->id.count(u'.')) + 1);
        }
    }
    return depth == 0 ? 1 : depth;
}

// Used when not a single lecture was found. A path containing "downloaded_courses" gets its own
// message, because there the remedy is to choose another folder, not to add files.
QString describeMissingLectureRoot(const QString &folderPath)
{
    const QString folder = normalizePath(folderPath);
    if (folder.contains(QStringLiteral("downloaded_courses"))) {
        return QStringLiteral("Course folder is not a reloadable source folder: %1. This synced scaffold only "
                              "contains contents.txt. Choose the original local course folder.")
            .arg(folder);
    }
    return QStringLiteral("Course folder is missing all lecture files: %1").arg(folder);
}

// Every problem of the outline, in a fixed order, all of them reported.
QStringList validateContents(const QString &folderPath, const QString &contentsText, const QString &fileName,
                             const SkillTreeParseResult &result, bool checkLectureFiles)
{
    QStringList errors;
    if (result.nodes().isEmpty()) {
        errors.append(QStringLiteral("%1: no nodes found.").arg(fileName));
    }
    for (const QString &line : result.unparsedLines()) {
        errors.append(QStringLiteral("%1: invalid line \"%2\".").arg(fileName, line));
    }

    // Repeats are counted from the text, since the parsed nodes are looked up by id and cannot
    // show that one came twice.
    QStringList idsInOrder;
    QHash<QString, int> lineCounts;
    for (const QString &rawLine : SkillTreeParser::splitOutlineLines(contentsText)) {
        const QString line = SkillTreeParser::trimOutlineWhiteSpace(rawLine);
        if (line.isEmpty()) {
            continue;
        }
        if (const auto match = SkillTreeParser::matchOutlineLine(line)) {
            // The count is compared before it is raised, so an id joins the list at its first line
            // only. An id on three lines thus gives one error, and the errors follow the order of
            // first appearance.
            if (lineCounts[match->id]++ == 0) {
                idsInOrder.append(match->id);
            }
        }
    }
    for (const QString &id : idsInOrder) {
        if (lineCounts.value(id) > 1) {
            errors.append(QStringLiteral("%1: duplicate id \"%2\".").arg(fileName, id));
        }
    }

    for (const SkillNodePtr &node : result.nodes()) {
        if (node->isPlaceholder) {
            errors.append(QStringLiteral("%1: missing parent id \"%2\".").arg(fileName, node->id));
        }
    }

    // Each real node needs a lecture, flat or nested. If all of them lack one, say 5 of 5, the
    // folder itself is probably the wrong one and a single message says so; if 4 of 5 do, each
    // gets its own line naming the flat path.
    if (checkLectureFiles) {
        QStringList missing;
        qsizetype lectureNodes = 0;
        for (const SkillNodePtr &node : result.nodes()) {
            if (node->isPlaceholder) {
                continue;
            }
            ++lectureNodes;
            const QString flat = joinPath(folderPath, node->id + QStringLiteral("_lecture.txt"));
            const QString nested = joinPath(joinPath(folderPath, node->id), QStringLiteral("lecture.txt"));
            if (!isFile(flat) && !isFile(nested)) {
                missing.append(flat);
            }
        }
        if (!missing.isEmpty()) {
            if (missing.size() == lectureNodes) {
                errors.append(describeMissingLectureRoot(folderPath));
            } else {
                for (const QString &path : missing) {
                    errors.append(QStringLiteral("Missing file: %1").arg(path));
                }
            }
        }
    }
    return errors;
}

} // namespace

CourseService::CourseService(CourseVersionReader &reader) : m_reader(reader) {}

// Problems with the folder or the outline's content come back as a failed preview, but an outline
// that cannot be read or is not valid UTF-8 throws CorvidaError from readUtf8File. Callers have to
// handle both.
CourseLoadPreview CourseService::previewCourseLoad(std::optional<qint64> courseVersionId, const QString &folderPath,
                                                   const std::optional<QString> &courseNameOverride)
{
    const QString folder = normalizePath(folderPath);
    if (!QFileInfo(folder).isDir()) {
        return CourseLoadPreview::failure(QStringLiteral("Folder not found: %1").arg(folder));
    }
    const QString contentsPath = joinPath(folder, kContentsFileName);
    const QString legacyPath = joinPath(folder, kLegacyContentsFileName);
    QString outlinePath;
    if (isFile(contentsPath)) {
        outlinePath = contentsPath;
    } else if (isFile(legacyPath)) {
        outlinePath = legacyPath;
    } else {
        return CourseLoadPreview::failure(QStringLiteral("Missing file: %1 (or %2)").arg(contentsPath, legacyPath));
    }
    const QString contentsText = readUtf8File(outlinePath);
    // Passes the name of the file actually read, so that messages about a context.txt outline do
    // not speak of contents.txt.
    return previewCourseLoadCore(contentsText, baseName(outlinePath), courseNameOverride, courseVersionId, folder,
                                 true);
}

// Takes the outline from memory and does not check for lectures, so the folder need not exist. Its
// path is still stored in the preview and supplies the course name when neither a stored version
// nor an override does.
CourseLoadPreview CourseService::previewCourseLoadFromContents(const QString &contentsText,
                                                               const std::optional<QString> &courseNameOverride,
                                                               std::optional<qint64> courseVersionId,
                                                               const QString &folderPath)
{
    return previewCourseLoadCore(contentsText, kContentsFileName, courseNameOverride, courseVersionId,
                                 normalizePath(folderPath), false);
}

CourseLoadPreview CourseService::previewCourseLoadCore(const QString &contentsText, const QString &contentsFileName,
                                                       const std::optional<QString> &courseNameOverride,
                                                       std::optional<qint64> courseVersionId,
                                                       const QString &folderPath, bool checkLectureFiles)
{
    SkillTreeParseResult parseResult = SkillTreeParser().parse(contentsText);
    const QStringList errors =
        validateContents(folderPath, contentsText, contentsFileName, parseResult, checkLectureFiles);
    // Returns before the stored version is read, so an invalid outline is reported without a query
    // and the comparison below can rely on unique ids and real parents.
    if (!errors.isEmpty()) {
        return CourseLoadPreview::failure(errors.join(u'\n'));
    }

    std::optional<StoredCourseVersion> stored;
    if (courseVersionId) {
        stored = m_reader.readCourseVersion(*courseVersionId);
        if (!stored) {
            return CourseLoadPreview::failure(QStringLiteral("Course version not found: %1").arg(*courseVersionId));
        }
    }

    CourseLoadPreview preview;
    preview.depth = maxDepth(parseResult);
    // The stored subject wins over the override, so a reload never renames a course. For a new
    // course an override that is blank after trimming gives way to the last part of the folder
    // path.
    if (stored) {
        preview.courseName = stored->subject;
    } else {
        const QString nameOverride = courseNameOverride.value_or(QString()).trimmed();
        preview.courseName = nameOverride.isEmpty() ? baseName(folderPath) : nameOverride;
    }

    if (stored) {
        // Indexed by id for the comparison. No entry can replace another, as duplicate ids have
        // already failed validation.
        QHash<QString, LineEntry> newEntries;
        for (const LineEntry &entry : parseLineEntries(contentsText, parseResult)) {
            newEntries.insert(entry.id, entry);
        }
        QList<LineEntry> storedEntries;
        for (const StoredCourseNode &node : stored->nodes) {
            // The stored description goes through the same line matching as the new outline, so
            // the two signatures are comparable. A description that is no knowledge-point line is
            // compared as a whole.
            storedEntries.append(
                LineEntry{node.kpKey, signatureFromLine(node.description), node.description, node.orderIndex});
        }
        // Stable, so nodes that share an order index stay in the order in which they were read.
        std::stable_sort(storedEntries.begin(), storedEntries.end(),
                         [](const LineEntry &a, const LineEntry &b) { return a.order < b.order; });

        // Progress rows alone are enough: a version without stored nodes still counts as having
        // data when progress was recorded for it.
        preview.hasExistingData = !storedEntries.isEmpty() || stored->progressRowCount > 0;

        QStringList renamed;
        // These pointers lead into storedEntries, so that list must not be added to, sorted or
        // cleared from here on.
        QList<const LineEntry *> removed;
        for (const LineEntry &entry : storedEntries) {
            const auto found = newEntries.constFind(entry.id);
            if (found == newEntries.cend()) {
                removed.append(&entry);
                continue;
            }
            preview.keptIdMap.insert(entry.id, entry.id);
            // An exact comparison of the whole text after the id: changing "Loops" to "loops" is
            // already a rename. Ids found only in the new outline are not looked at, so adding
            // nodes is always allowed.
            if (entry.signature != found->signature) {
                renamed.append(QStringLiteral("%1: \"%2\" -> \"%3\"").arg(entry.id, entry.signature, found->signature));
            }
        }
        // All renames are collected first so that one message shows them together. The failure is
        // a fresh preview, so the kept ids gathered so far are dropped.
        if (!renamed.isEmpty()) {
            return CourseLoadPreview::failure(
                QStringLiteral("Node names are immutable for existing IDs. Delete and create new nodes to rename.\n") +
                renamed.join(u'\n'));
        }

        // Compares ids as text, not as numbers, so "1.10" comes before "1.2".
        std::sort(removed.begin(), removed.end(),
                  [](const LineEntry *a, const LineEntry *b) { return a->id < b->id; });
        if (!removed.isEmpty()) {
            // Asked for only when something is removed, which spares the query on a plain reload.
            // Dereferencing the id is valid because a stored version exists only if an id was
            // given.
            const QHash<QString, int> sessionCounts = m_reader.countSessionsByKp(*courseVersionId);
            for (const LineEntry *entry : removed) {
                // A node without recorded sessions, or with an empty id, is listed with 0, and a
                // negative count is raised to 0.
                const int count = entry->id.isEmpty() ? 0 : sessionCounts.value(entry->id, 0);
                preview.removedEntries.append(CourseReloadEntry{entry->id, entry->signature, entry->rawLine,
                                                                count > 0 ? count : 0});
            }
        }
    }

    preview.ok = true;
    preview.message = QStringLiteral("Course preview ready.");
    preview.folderPath = folderPath;
    preview.contentsText = contentsText;
    // The parse result is moved out here, so code that still needs it, like the depth and the line
    // entries above, has to run earlier.
    preview.parseResult = std::move(parseResult);
    preview.courseVersionId = courseVersionId;
    return preview;
}

} // namespace corvida
