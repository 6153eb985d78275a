/*
 * Loads a course outline into the database, as a new course version or over an existing one. The
 * work has two phases: a preview parses and checks the outline and compares it with the stored
 * nodes without writing, then applyCourseLoad writes what the preview carries, so the folder's
 * outline is not read again. Node, edge, progress and session changes share one transaction, and
 * the reload mode decides what becomes of progress and sessions. The optional artifact rebuild is
 * awaited after that transaction, when the service itself may already be gone.
 */
#include "services/course/course_service.h"
#include "services/course/course_folder_layout.h"

#include "common/file_io.h"
#include "common/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <utility>
#include <vector>

namespace corvida {

// The data fields are not filled in, so applyCourseLoad turns such a preview away and passes its
// message on.
CourseLoadPreview CourseLoadPreview::failure(const QString &message)
{
    CourseLoadPreview preview;
    preview.ok = false;
    preview.message = message;
    return preview;
}

namespace {

// One knowledge-point line of an outline, stored or new.
struct LineEntry {
    QString id;
    QString signature;
    QString rawLine;
};

// "courses/../algebra/" becomes "algebra". An empty path becomes ".", the current folder, so later
// messages and joins have a path to show.
QString normalizePath(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    return cleaned.isEmpty() ? QStringLiteral(".") : cleaned;
}

// "/courses/algebra" gives "algebra". A path ending in a slash, such as "/", is returned whole, so
// the course name taken from it is not empty.
QString baseName(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    return name.isEmpty() ? path : name;
}

// The whole file as UTF-8, rejecting malformed bytes; an initial byte-order
// mark stays in the text (the outline parser drops it).
QString readOutlineText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Cannot read file %1: %2").arg(path, file.errorString()));
    }
    const QByteArray bytes = readAllWithin(file, path);
    // Opening can succeed and reading still fail part-way; without this check the bytes read so
    // far would pass for the whole outline.
    if (file.error() != QFileDevice::NoError) {
        throw CorvidaError(QStringLiteral("Cannot read file %1: %2").arg(path, file.errorString()));
    }
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    // The decoder puts replacement characters in place of bad sequences and carries on, so only
    // this flag keeps damaged text from being stored.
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
    // Stored descriptions take the same trimming and matching as new outline lines in
    // parseLineEntries, so white space around a line does not count as a rename.
    const QString trimmed = SkillTreeParser::trimOutlineWhiteSpace(line);
    if (trimmed.isEmpty()) {
        return {};
    }
    const auto match = SkillTreeParser::matchOutlineLine(trimmed);
    return match ? match->rest : trimmed;
}

bool isLineNode(const SkillTreeParseResult &result, const QString &id)
{
    // An unknown id yields a null pointer here, hence the null test before the placeholder test.
    const SkillNodePtr node = result.nodes().value(id);
    return node && !node->isPlaceholder;
}

// Produces the new side of the reload comparison. It does not filter repeated ids; callers run
// validateContents first, which refuses them.
QList<LineEntry> parseLineEntries(const QString &contentsText, const SkillTreeParseResult &result)
{
    QList<LineEntry> entries;
    SkillTreeParser::forEachOutlineLine(contentsText, [&](const QString &rawLine) {
        const QString line = SkillTreeParser::trimOutlineWhiteSpace(rawLine);
        if (line.isEmpty()) {
            return;
        }
        const auto match = SkillTreeParser::matchOutlineLine(line);
        if (!match || !isLineNode(result, match->id)) {
            return;
        }
        entries.append(LineEntry{match->id, match->rest, line});
    });
    return entries;
}

// Depth is the number of dots plus one: "2" counts 1 and "1.2.3" counts 3, so an outline holding
// both has depth 3. With no real nodes the result is 1, not 0.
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

QString describeMissingLectureRoot(const QString &folderPath)
{
    const QString folder = normalizePath(folderPath);
    // The name is looked for anywhere in the cleaned path, so any folder below such a directory
    // gets this longer explanation too.
    if (folder.contains(QStringLiteral("downloaded_courses"))) {
        return QStringLiteral("Course folder is not a reloadable source folder: %1. This synced scaffold only "
                              "contains contents.txt. Choose the original local course folder.")
            .arg(folder);
    }
    return QStringLiteral("Course folder is missing all lecture files: %1").arg(folder);
}

// The course's texts are read whole wherever the course goes (its bundle,
// its upload, every sync of it), so one over the read limit would fail each
// of them for as long as the course exists: such a folder is refused here,
// before anything of it is stored, naming each file over the limit.
QStringList oversizedCourseTexts(const CourseFolderLayout &layout, const SkillTreeParseResult &result)
{
    QStringList texts;
    for (const SkillNodePtr &node : result.nodes()) {
        if (node->isPlaceholder) {
            continue;
        }
        if (const std::optional<QString> lecture = layout.lectureFile(node->id)) {
            texts.append(*lecture);
        }
        texts.append(layout.questionFiles(node->id));
    }
    texts.append(layout.promptTexts());
    QStringList errors;
    for (const QString &text : std::as_const(texts)) {
        // Sizes come from the folder listing, so no file is opened. A layout without a listing has
        // no status to give, and then no file would be reported; previewCourseLoad passes a listed
        // one.
        const std::optional<FileStatus> status = layout.fileStatus(text);
        // A file of exactly the limit is accepted.
        if (status && quint64(status->size) > kMaxCourseTextBytes) {
            errors.append(tooLargeMessage(layout.filePath(text), quint64(status->size)));
        }
    }
    errors.removeDuplicates();
    return errors;
}

// Every problem of the outline, in a fixed order, all of them reported;
// lectures are looked for in `lectures` when it is given.
QStringList validateContents(const QString &folderPath, const QString &contentsText, const QString &fileName,
                             const SkillTreeParseResult &result, const CourseFolderLayout *lectures)
{
    // Errors are collected, not thrown, so the user sees all of them at once. An empty list is
    // what marks the outline as valid.
    QStringList errors;
    if (result.nodes().isEmpty()) {
        errors.append(QStringLiteral("%1: no nodes found.").arg(fileName));
    }
    for (const QString &line : result.unparsedLines()) {
        errors.append(QStringLiteral("%1: invalid line \"%2\".").arg(fileName, line));
    }

    // Repeats are counted from the text because the parsed nodes are looked up by id and cannot
    // show that an id had two lines.
    QStringList idsInOrder;
    QHash<QString, int> lineCounts;
    SkillTreeParser::forEachOutlineLine(contentsText, [&](const QString &rawLine) {
        const QString line = SkillTreeParser::trimOutlineWhiteSpace(rawLine);
        if (line.isEmpty()) {
            return;
        }
        if (const auto match = SkillTreeParser::matchOutlineLine(line)) {
            // The old count is tested before it goes up, so an id is listed at its first
            // occurrence only. Lines with ids 1, 2, 1 give the order 1, 2 and counts 2 and 1,
            // hence one error, for id 1.
            if (lineCounts[match->id]++ == 0) {
                idsInOrder.append(match->id);
            }
        }
    });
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

    if (lectures) {
        const CourseFolderLayout &layout = *lectures;
        QStringList missing;
        qsizetype lectureNodes = 0;
        for (const SkillNodePtr &node : result.nodes()) {
            if (node->isPlaceholder) {
                continue;
            }
            ++lectureNodes;
            if (!layout.lectureFile(node->id)) {
                // Only the preferred name is reported, although lectureFile accepts the other one
                // as well.
                missing.append(layout.filePath(CourseFolderLayout::lectureCandidates(node->id).first()));
            }
        }
        if (!missing.isEmpty()) {
            // With three nodes and no lecture at all, the user gets one message about the folder;
            // with one of the three missing, that file is named. Placeholders are not in the
            // count, or the two numbers could not match.
            if (missing.size() == lectureNodes) {
                errors.append(describeMissingLectureRoot(folderPath));
            } else {
                for (const QString &path : missing) {
                    errors.append(QStringLiteral("Missing file: %1").arg(path));
                }
            }
        }
        // Runs even when lectures are missing, so size problems appear in the same report.
        errors.append(oversizedCourseTexts(layout, result));
    }
    return errors;
}


qint64 countProgressRows(AppDatabase &database, qint64 courseVersionId)
{
    // The query does not filter by key, so a saved view state counts as existing data too.
    const auto rows = database.select(
        {QStringLiteral("SELECT COUNT(*) AS row_count FROM progress_entries WHERE course_version_id = ?"),
         {courseVersionId},
         {QStringLiteral("progress_entries")}});
    return rows.empty() ? 0 : rows.front().integer(u"row_count");
}

// The version's sessions per knowledge point; empty keys and counts below 1 are left out.
QHash<QString, qint64> countSessionsByKp(AppDatabase &database, qint64 courseVersionId)
{
    QHash<QString, qint64> counts;
    const auto rows = database.select({QStringLiteral("SELECT kp_key, COUNT(*) AS session_count FROM chat_sessions "
                                                      "WHERE course_version_id = ? GROUP BY kp_key"),
                                       {courseVersionId},
                                       {QStringLiteral("chat_sessions")}});
    for (const SqlRow &row : rows) {
        // A NULL key is read as an empty string and then dropped by the test below.
        const QString key = row.textOrNull(u"kp_key").value_or(QString());
        const qint64 count = row.integer(u"session_count");
        if (!key.isEmpty() && count >= 1) {
            counts.insert(key, count);
        }
    }
    return counts;
}

} // namespace

// The database is held by reference and must outlive ordinary calls. The rebuild function may be
// empty as long as no load asks for a rebuild.
CourseService::CourseService(AppDatabase &database, RebuildCourseArtifacts rebuildCourseArtifacts)
    : m_database(database), m_rebuildCourseArtifacts(std::move(rebuildCourseArtifacts))
{
}

// A missing folder or outline comes back as a failed preview, while an outline that cannot be read
// or decoded throws out of readOutlineText. Callers have to handle both.
CourseLoadPreview CourseService::previewCourseLoad(std::optional<qint64> courseVersionId, const QString &folderPath,
                                                   const std::optional<QString> &courseNameOverride)
{
    const QString folder = normalizePath(folderPath);
    if (!QFileInfo(folder).isDir()) {
        return CourseLoadPreview::failure(QStringLiteral("Folder not found: %1").arg(folder));
    }
    const CourseFolderLayout layout(folder);
    const std::optional<QString> outline = layout.outlineFile();
    if (!outline) {
        return CourseLoadPreview::failure(layout.missingOutlineMessage());
    }
    const QString contentsText = readOutlineText(layout.filePath(*outline));
    // The folder's one listing answers for the lectures too.
    return previewCourseLoadCore(contentsText, *outline, courseNameOverride, courseVersionId, folder, &layout);
}

// Works on text alone: the folder is not checked for existence, and the null layout skips the
// lecture and size checks. The path still supplies the course name when there is neither a stored
// version nor an override.
CourseLoadPreview CourseService::previewCourseLoadFromContents(const QString &contentsText,
                                                               const std::optional<QString> &courseNameOverride,
                                                               std::optional<qint64> courseVersionId,
                                                               const QString &folderPath)
{
    return previewCourseLoadCore(contentsText, CourseFolderLayout::contentsFile, courseNameOverride, courseVersionId,
                                 normalizePath(folderPath), nullptr);
}

CourseLoadPreview CourseService::previewCourseLoadCore(const QString &contentsText, const QString &contentsFileName,
                                                       const std::optional<QString> &courseNameOverride,
                                                       std::optional<qint64> courseVersionId,
                                                       const QString &folderPath, const CourseFolderLayout *lectures)
{
    SkillTreeParseResult parseResult = SkillTreeParser().parse(contentsText);
    const QStringList errors =
        validateContents(folderPath, contentsText, contentsFileName, parseResult, lectures);
    if (!errors.isEmpty()) {
        return CourseLoadPreview::failure(errors.join(u'\n'));
    }

    std::optional<CourseVersion> stored;
    if (courseVersionId) {
        stored = m_database.getCourseVersionById(*courseVersionId);
        // A given version id must exist. Falling through would treat the reload as a new course
        // and skip the comparison with stored nodes.
        if (!stored) {
            return CourseLoadPreview::failure(QStringLiteral("Course version not found: %1").arg(*courseVersionId));
        }
    }

    CourseLoadPreview preview;
    preview.depth = maxDepth(parseResult);
    // On a reload the stored subject wins and the override is ignored. For a new course, an
    // override of blanks is trimmed to nothing, so "/courses/algebra" supplies "algebra".
    if (stored) {
        preview.courseName = stored->subject;
    } else {
        const QString nameOverride = courseNameOverride.value_or(QString()).trimmed();
        preview.courseName = nameOverride.isEmpty() ? baseName(folderPath) : nameOverride;
    }

    if (stored) {
        QHash<QString, LineEntry> newEntries;
        for (const LineEntry &entry : parseLineEntries(contentsText, parseResult)) {
            newEntries.insert(entry.id, entry);
        }
        QList<LineEntry> storedEntries;
        for (const CourseNode &node : m_database.getCourseNodes(*courseVersionId)) {
            // writeCourseLoad stores the outline line as the description, so the old signature can
            // be worked out from it again.
            storedEntries.append(LineEntry{node.kpKey, signatureFromLine(node.description), node.description});
        }

        // The progress query runs only when no nodes are stored.
        preview.hasExistingData = !storedEntries.isEmpty() || countProgressRows(m_database, *courseVersionId) > 0;

        QStringList renamed;
        // These pointers refer into storedEntries, which must not grow or be reordered while they
        // are in use.
        QList<const LineEntry *> removed;
        // With stored ids 1, 2, 3 and new ids 1, 3, 4, ids 1 and 3 are mapped to themselves and 2
        // goes to removed. Id 4 is in neither, since a new node has no data to carry over.
        for (const LineEntry &entry : storedEntries) {
            const auto found = newEntries.constFind(entry.id);
            if (found == newEntries.cend()) {
                removed.append(&entry);
                continue;
            }
            preview.keptIdMap.insert(entry.id, entry.id);
            if (entry.signature != found->signature) {
                renamed.append(QStringLiteral("%1: \"%2\" -> \"%3\"").arg(entry.id, entry.signature, found->signature));
            }
        }
        // Progress and sessions are tied to the id, so a new name under an old id would attach
        // them to different content. One rename refuses the whole reload, and the message lists
        // them all.
        if (!renamed.isEmpty()) {
            return CourseLoadPreview::failure(
                QStringLiteral("Node names are immutable for existing IDs. Delete and create new nodes to rename.\n") +
                renamed.join(u'\n'));
        }

        // This is plain string order, so "1.10" comes before "1.2". It affects only the list
        // shown, not the order of stored rows.
        std::sort(removed.begin(), removed.end(),
                  [](const LineEntry *a, const LineEntry *b) { return a->id < b->id; });
        if (!removed.isEmpty()) {
            // Sessions are counted only when something is removed; the counts show how many
            // sessions hang on each removed node.
            const QHash<QString, qint64> sessionCounts = countSessionsByKp(m_database, *courseVersionId);
            for (const LineEntry *entry : removed) {
                preview.removedEntries.append(CourseReloadEntry{entry->id, entry->signature, entry->rawLine,
                                                                int(sessionCounts.value(entry->id, 0))});
            }
        }
    }

    // From here on the preview must hold every field hasRequiredData asks for. An unset
    // courseVersionId is valid and tells applyCourseLoad to create a version.
    preview.ok = true;
    preview.message = QStringLiteral("Course preview ready.");
    preview.folderPath = folderPath;
    preview.contentsText = contentsText;
    preview.parseResult = std::move(parseResult);
    preview.courseVersionId = courseVersionId;
    return preview;
}

QString courseReloadModeText(CourseReloadMode mode)
{
    // The switch has no default, so compilers that warn about unhandled enumerators can point out
    // a new mode. A value outside the named ones gives an empty string.
    switch (mode) {
    case CourseReloadMode::fresh:
        return QStringLiteral("CourseReloadMode.fresh");
    case CourseReloadMode::override:
        return QStringLiteral("CourseReloadMode.override");
    case CourseReloadMode::wipe:
        return QStringLiteral("CourseReloadMode.wipe");
    }
    return {};
}

namespace {

// The knowledge points that become rows, parents before children.
QList<SkillNodePtr> orderedCourseNodes(const SkillTreeParseResult &result)
{
    QList<SkillNodePtr> nodes;
    nodes.reserve(result.nodes().size());
    for (const SkillNodePtr &node : result.nodes()) {
        if (!node->isPlaceholder) {
            nodes.append(node);
        }
    }
    // The position after this sort becomes the row's orderIndex. Ids that compare equal keep the
    // order the parser gave them.
    std::stable_sort(nodes.begin(), nodes.end(), [](const SkillNodePtr &a, const SkillNodePtr &b) {
        return compareSkillNodeIds(a->id, b->id) < 0;
    });
    return nodes;
}

// The kept progress under its new keys, one row per student and key in
// first-seen order (later rows of a group folded into the first); the view
// state and removed keys are left out.
QList<ProgressEntry> mergeProgressEntries(const QMap<QString, QString> &keptIdMap,
                                          const std::vector<ProgressEntry> &snapshot)
{
    // Works on the snapshot alone and writes nothing. byGroup stores positions, not pointers,
    // because appending can move the list's elements.
    QList<ProgressEntry> states;
    QHash<QString, qsizetype> byGroup;
    const QString viewStateKey = QString::fromLatin1(kViewStateKpKey);
    for (const ProgressEntry &row : snapshot) {
        if (row.kpKey == viewStateKey) {
            continue;
        }
        const auto mapped = keptIdMap.constFind(row.kpKey);
        if (mapped == keptIdMap.cend()) {
            continue;
        }
        // Student 7 with new key "2" forms the group "7::2". If the map sent both 1.1 and 1.2 to
        // 2, that student's first row would become the entry for "2" and the second would be
        // merged into it.
        const QString group = QString::number(row.studentId) + QStringLiteral("::") + *mapped;
        const auto found = byGroup.constFind(group);
        if (found == byGroup.cend()) {
            byGroup.insert(group, states.size());
            ProgressEntry state = row;
            state.kpKey = *mapped;
            states.append(std::move(state));
        } else {
            states[*found] = mergedProgressEntry({.target = states[*found], .other = row});
        }
    }
    return states;
}

// These test whether the optionals are set, not what they hold, so an empty text passes.
// applyCourseLoad and writeCourseLoad dereference them without further checks.
bool hasRequiredData(const CourseLoadPreview &preview)
{
    return preview.ok && preview.parseResult && preview.folderPath && preview.courseName && preview.contentsText &&
           preview.depth;
}

CourseLoadResult failedLoad(const QString &message)
{
    return CourseLoadResult{false, message, std::nullopt};
}

} // namespace

// The preview is taken by value, so it lives in the coroutine's frame and its folder path stays
// valid while the rebuild is awaited. All of the load's own writes are done before that await.
QCoro::Task<CourseLoadResult> CourseService::applyCourseLoad(CourseReloadMode mode, CourseLoadPreview preview,
                                                             qint64 teacherId, bool rebuildCourseArtifacts)
{
    if (!hasRequiredData(preview)) {
        // A preview that claims success but lacks data must not pass its
        // "ready" text off as the reason of a failure.
        const bool useOwnMessage = !preview.ok && !preview.message.isEmpty();
        co_return failedLoad(useOwnMessage ? preview.message : QStringLiteral("Course preview missing required data."));
    }

    QString subject = *preview.courseName;
    qint64 courseVersionId = 0;
    if (preview.courseVersionId) {
        courseVersionId = *preview.courseVersionId;
        // Looked up again because the version may have been deleted or given another subject since
        // the preview was made; the current subject is the one written back.
        const auto existing = m_database.getCourseVersionById(courseVersionId);
        if (!existing) {
            co_return failedLoad(QStringLiteral("Course version not found: %1").arg(courseVersionId));
        }
        subject = existing->subject;
    } else {
        // Outside the transaction: a failure below leaves this version in
        // place, "pending" and without knowledge points. Its creation is the
        // only write of a load that notifies (the teacher).
        courseVersionId = m_database.createCourseVersion({.teacherId = teacherId,
                                                          .subject = *preview.courseName,
                                                          .granularity = qint64(*preview.depth),
                                                          .textbookText = *preview.contentsText,
                                                          .sourcePath = *preview.folderPath});
    }

    writeCourseLoad(mode, preview, courseVersionId, subject);

    if (!rebuildCourseArtifacts) {
        co_return CourseLoadResult{true, QStringLiteral("Course loaded."),
                                   m_database.getCourseVersionById(courseVersionId)};
    }
    // The load is already committed here, so this error, like one thrown by the rebuild, leaves
    // the new course content in place.
    if (!m_rebuildCourseArtifacts) {
        throw StateError(QStringLiteral("Course artifact cache is not available."));
    }
    // This service and its database may be gone when the rebuild ends (a
    // restore closes the database and the app rebuilds its services), so
    // nothing after the await reaches `this`, and the database only while it
    // still exists.
    const QPointer<AppDatabase> database(&m_database);
    // The copy keeps the function and whatever it captured alive during the await, even if the
    // service that owned the original is destroyed.
    const RebuildCourseArtifacts rebuild = m_rebuildCourseArtifacts;
    QCoro::Task<void> rebuilding = rebuild(courseVersionId, *preview.folderPath);
    co_await std::move(rebuilding);
    if (!database) {
        throw StateError(QLatin1String(SqlDatabase::kClosedMessage));
    }
    co_return CourseLoadResult{true, QStringLiteral("Course loaded."), database->getCourseVersionById(courseVersionId)};
}

QCoro::Task<CourseLoadResult> CourseService::loadCourseFromFolder(std::optional<QString> courseNameOverride,
                                                                  std::optional<qint64> courseVersionId,
                                                                  QString folderPath, qint64 teacherId)
{
    CourseLoadPreview preview = previewCourseLoad(courseVersionId, folderPath, courseNameOverride);
    if (!preview.ok) {
        co_return failedLoad(preview.message);
    }
    // Reloading an existing version keeps progress and sessions for the ids that remain. This path
    // does not choose wipe, so clearing progress needs a direct call to applyCourseLoad.
    const CourseReloadMode mode = courseVersionId ? CourseReloadMode::override : CourseReloadMode::fresh;
    co_return co_await applyCourseLoad(mode, std::move(preview), teacherId, true);
}

void CourseService::writeCourseLoad(CourseReloadMode mode, const CourseLoadPreview &preview, qint64 courseVersionId,
                                    const QString &subject)
{
    AppDatabase &db = m_database;
    auto &versions = db.courseVersions();
    auto &nodes = db.courseNodes();
    auto &edges = db.courseEdges();
    auto &progress = db.progressEntries();
    auto &sessions = db.chatSessions();
    const QString viewStateKey = QString::fromLatin1(kViewStateKpKey);

    // One transaction covers everything below, so a failure part-way does not leave a course with
    // its old nodes gone and the new ones missing.
    db.transaction([&]() {
        std::vector<ProgressEntry> progressSnapshot;
        std::vector<ChatSession> sessionSnapshot;
        // Taken before any row is deleted. Sorting by id makes the first row of a merge group the
        // one with the lowest id.
        if (mode == CourseReloadMode::override) {
            progressSnapshot = progress.select(progress.col.courseVersionId == courseVersionId, {progress.col.id.asc()});
            sessionSnapshot = sessions.select(sessions.col.courseVersionId == courseVersionId, {sessions.col.id.asc()});
        }

        // The old tree is removed whole and rebuilt, not patched, so order and edges follow the
        // new outline even for nodes that stay.
        nodes.deleteWhere(nodes.col.courseVersionId == courseVersionId);
        edges.deleteWhere(edges.col.courseVersionId == courseVersionId);

        const QList<SkillNodePtr> ordered = orderedCourseNodes(*preview.parseResult);
        std::vector<CourseNodesCompanion> nodeRows;
        std::vector<CourseEdgesCompanion> edgeRows;
        nodeRows.reserve(std::size_t(ordered.size()));
        for (qsizetype index = 0; index < ordered.size(); ++index) {
            const SkillNode &node = *ordered[index];
            // The description is what the next preview compares, so it has to be the full outline
            // line; the title stands in only when there is no line.
            nodeRows.push_back({.courseVersionId = courseVersionId,
                                .kpKey = node.id,
                                .title = node.title,
                                .description = node.rawLine.isEmpty() ? node.title : node.rawLine,
                                .orderIndex = qint64(index)});
            // A top-level node has no parent and so gets no edge.
            if (node.parentId) {
                edgeRows.push_back(
                    {.courseVersionId = courseVersionId, .fromKpKey = *node.parentId, .toKpKey = node.id});
            }
        }
        db.batch([&]() {
            nodes.insertAll(nodeRows, InsertMode::InsertOrReplace);
            edges.insertAll(edgeRows);
        });

        // This also moves a version just created from "pending" to "loaded", in the same
        // transaction as its nodes.
        versions.update({.subject = subject,
                         .sourcePath = *preview.folderPath,
                         .granularity = qint64(*preview.depth),
                         .textbookText = *preview.contentsText,
                         .treeGenStatus = QStringLiteral("loaded"),
                         .treeGenRawResponse = std::nullopt,
                         .treeGenValid = true,
                         .treeGenParseError = std::nullopt,
                         .updatedAt = QDateTime::currentDateTimeUtc()},
                        versions.col.id == courseVersionId);

        if (mode == CourseReloadMode::override) {
            // Only override touches sessions: those whose key is not in the new outline are
            // deleted with their records. Their ids come from the snapshot.
            QSet<QString> newKeys;
            for (const SkillNodePtr &node : ordered) {
                newKeys.insert(node->id);
            }
            std::vector<qint64> goneSessionIds;
            for (const ChatSession &session : sessionSnapshot) {
                if (!newKeys.contains(session.kpKey)) {
                    goneSessionIds.push_back(session.id);
                }
            }
            db.deleteSessionsWithRecords(goneSessionIds);

            // The merge has to work from the snapshot because the next statement deletes the rows
            // it describes.
            const QList<ProgressEntry> states = mergeProgressEntries(preview.keptIdMap, progressSnapshot);
            // The view state is spared because the merge leaves it out, so deleting it here would
            // lose it for good.
            progress.deleteWhere(progress.col.courseVersionId == courseVersionId &&
                                 progress.col.kpKey != viewStateKey);
            std::vector<ProgressEntriesCompanion> progressRows;
            progressRows.reserve(std::size_t(states.size()));
            for (const ProgressEntry &state : states) {
                progressRows.push_back(progressRowCopy(state, courseVersionId));
            }
            progress.insertAll(progressRows, InsertMode::InsertOrReplace);

            // Sessions follow their knowledge point when the map moves it to
            // another id (never for previews, whose map keeps every id).
            std::vector<std::pair<QString, qint64>> rekeys;
            // Moves are worked out from the snapshot's keys and applied by session id. If the map
            // swapped 1 and 2, each session would still move once, whereas updating by key could
            // move the first group back again.
            for (const ChatSession &session : sessionSnapshot) {
                const auto mapped = preview.keptIdMap.constFind(session.kpKey);
                if (mapped != preview.keptIdMap.cend() && *mapped != session.kpKey) {
                    rekeys.emplace_back(*mapped, session.id);
                }
            }
            if (!rekeys.empty()) {
                db.batch([&]() {
                    for (const auto &[kpKey, sessionId] : rekeys) {
                        sessions.update({.kpKey = kpKey}, sessions.col.id == sessionId);
                    }
                });
            }
        } else if (mode == CourseReloadMode::wipe) {
            // Unlike override, wipe removes the view state as well and carries nothing over;
            // sessions are not touched in this branch.
            progress.deleteWhere(progress.col.courseVersionId == courseVersionId);
        }
    });
}

void CourseService::claimDownloadedCourse(qint64 courseVersionId, qint64 localTeacherId, qint64 remoteCourseId,
                                          qint64 studentId)
{
    // The three writes succeed or fail together, so a failure cannot leave the course with its new
    // teacher but without its remote link or its student.
    m_database.transaction([&] {
        m_database.updateCourseVersionTeacherId({.courseVersionId = courseVersionId, .teacherId = localTeacherId});
        m_database.upsertCourseRemoteLink({.courseVersionId = courseVersionId, .remoteCourseId = remoteCourseId});
        m_database.assignStudent({.studentId = studentId, .courseVersionId = courseVersionId});
    });
}

} // namespace corvida
