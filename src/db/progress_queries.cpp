/*
 * Turns calls about a student's progress into statements on one table, keyed by student, course
 * version and kpKey. Pass counts are the leading data: when a row has any, its coarse percent (33,
 * 66 or 100) is computed from them, and when a new or downloaded row has none, one pass is
 * inferred from its percent, level or lit flag. setProgressLit differs by storing the caller's
 * clamped percent as given. Folding a row into another course version looks up the target first,
 * then either merges into it or inserts a copy. The tree's view state shares the table under a
 * reserved key.
 */
#include "db/progress_queries.h"

#include "db/app_database.h"

#include <algorithm>

namespace corvida {

namespace {

enum class Level { Easy, Medium, Hard };

// Trims and lower-cases before comparing, so " Hard " gives Level::Hard. A missing text and an
// unknown one both give nullopt, and the caller decides what that means:
// incrementProgressPassedCount throws, while a downloaded row is stored with no level.
std::optional<Level> normalizeLevel(const std::optional<QString> &level)
{
    if (!level) {
        return std::nullopt;
    }
    const QString text = level->trimmed().toLower();
    if (text == QLatin1String("easy")) {
        return Level::Easy;
    }
    if (text == QLatin1String("medium")) {
        return Level::Medium;
    }
    if (text == QLatin1String("hard")) {
        return Level::Hard;
    }
    return std::nullopt;
}

// The inverse of normalizeLevel. Running a text through both yields the canonical lower-case
// spelling, or nullopt for an unknown level, which is how downloaded levels are cleaned before
// storage.
std::optional<QString> levelText(std::optional<Level> level)
{
    if (!level) {
        return std::nullopt;
    }
    switch (*level) {
    case Level::Easy:
        return QStringLiteral("easy");
    case Level::Medium:
        return QStringLiteral("medium");
    case Level::Hard:
        break;
    }
    // Hard leaves the switch and returns here, so that each path through the function ends in a
    // return.
    return QStringLiteral("hard");
}

qint64 clampPercent(qint64 percent)
{
    return std::clamp<qint64>(percent, 0, 100);
}

// Rows written before passes were counted per level carry only a percent, a
// level or a lit flag; the best level they show counts as one pass.
std::optional<Level> legacyBestPassedLevel(bool lit, qint64 litPercent, std::optional<Level> level)
{
    // The tests run from hardest to easiest and each accepts either signal, so the stronger one
    // wins: 70 percent with level "easy" gives Medium, and 10 percent with level "hard" gives
    // Hard. Reordering them would let a weak signal hide a strong one.
    if (litPercent >= 100 || level == Level::Hard) {
        return Level::Hard;
    }
    if (litPercent >= 66 || level == Level::Medium) {
        return Level::Medium;
    }
    if (litPercent >= 33 || level == Level::Easy) {
        return Level::Easy;
    }
    // Reached when the percent is below 33 and no level is known. The bare flag then counts as a
    // hard pass; testing it earlier would turn a lit row at 33 percent into a hard pass as well.
    if (lit) {
        return Level::Hard;
    }
    return std::nullopt;
}

void addPass(PassedCounts &counts, Level level)
{
    switch (level) {
    case Level::Easy:
        ++counts.easy;
        break;
    case Level::Medium:
        ++counts.medium;
        break;
    case Level::Hard:
        ++counts.hard;
        break;
    }
}

// Cleans the counts and, when nothing positive is left, infers a single pass from the older
// columns. Given {-2, 0, 1} it returns {0, 0, 1} and ignores the other arguments; given all zeros
// and 70 percent it returns {0, 1, 0}. The result can still be all zeros, when the row is unlit,
// below 33 percent and without a known level.
PassedCounts normalizePassedCounts(const PassedCounts &given, bool lit, qint64 litPercent,
                                   const std::optional<QString> &questionLevel)
{
    PassedCounts counts{.easy = std::max<qint64>(given.easy, 0),
                        .medium = std::max<qint64>(given.medium, 0),
                        .hard = std::max<qint64>(given.hard, 0)};
    // One positive count is enough to trust the counts as a whole; adding an inferred pass on top
    // would count progress twice.
    if (counts.easy > 0 || counts.medium > 0 || counts.hard > 0) {
        return counts;
    }
    const std::optional<Level> best = legacyBestPassedLevel(lit, litPercent, normalizeLevel(questionLevel));
    if (best) {
        addPass(counts, *best);
    }
    return counts;
}

// The coarse percent of counts: the hardest level passed decides. 66, not 67.
qint64 deriveLitPercentFromPassedCounts(const PassedCounts &counts, qint64 fallbackPercent = 0)
{
    // Only the hardest level with a pass matters, not how many passes there are: {5, 1, 0} gives
    // 66, the same as {0, 1, 0}.
    if (counts.hard > 0) {
        return 100;
    }
    if (counts.medium > 0) {
        return 66;
    }
    if (counts.easy > 0) {
        return 33;
    }
    // The fallback is used only when no level has a pass. It is clamped here, so callers may hand
    // in a raw stored percent.
    return clampPercent(fallbackPercent);
}

PassedCounts countsOf(const ProgressEntry &entry)
{
    return {.easy = entry.easyPassedCount, .medium = entry.mediumPassedCount, .hard = entry.hardPassedCount};
}

QDateTime now()
{
    return QDateTime::currentDateTime();
}

} // namespace

// The downcast holds because this class is a base of AppDatabase and its constructor is protected,
// so the object is expected to be the database itself. It needs the full AppDatabase definition,
// hence the include above.
AppDatabase &ProgressQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

namespace {

// Narrows to one knowledge point. The key is compared as given, without trimming or case folding,
// so writers and readers must pass the same spelling.
SqlCondition progressKey(const ProgressEntriesTable &progress, const StudentKpKey &key)
{
    return progress.col.studentId == key.studentId && progress.col.courseVersionId == key.courseVersionId &&
           progress.col.kpKey == key.kpKey;
}

SqlCondition progressCourse(const ProgressEntriesTable &progress, const StudentCourseKey &key)
{
    return progress.col.studentId == key.studentId && progress.col.courseVersionId == key.courseVersionId;
}

} // namespace

std::optional<ProgressEntry> ProgressQueries::getProgress(const StudentKpKey &key)
{
    auto &progress = db().progressEntries();
    return progress.selectFirst(progressKey(progress, key));
}

std::unique_ptr<QueryStream<std::optional<ProgressEntry>>> ProgressQueries::watchProgress(const StudentKpKey &key)
{
    auto &progress = db().progressEntries();
    return progress.watchFirst(progressKey(progress, key));
}

std::vector<ProgressEntry> ProgressQueries::getProgressForCourse(const StudentCourseKey &key)
{
    auto &progress = db().progressEntries();
    return progress.select(progressCourse(progress, key));
}

std::unique_ptr<QueryStream<std::vector<ProgressEntry>>>
ProgressQueries::watchProgressForCourse(const StudentCourseKey &key)
{
    auto &progress = db().progressEntries();
    return progress.watch(progressCourse(progress, key));
}

void ProgressQueries::setProgressLit(const StudentKpKey &key, ProgressLit state)
{
    auto &progress = db().progressEntries();
    // The row is read first because the update needs its id and an insert needs inferred counts;
    // the two branches write different columns.
    const std::optional<ProgressEntry> existing = getProgress(key);
    const qint64 percent = clampPercent(state.litPercent);
    if (existing) {
        // The counts are written back unchanged, so lit and percent may disagree with them until
        // the next counted pass. The summary columns are not named here and keep their values.
        progress.update({.lit = state.lit,
                         .litPercent = percent,
                         .questionLevel = std::nullopt,
                         .easyPassedCount = existing->easyPassedCount,
                         .mediumPassedCount = existing->mediumPassedCount,
                         .hardPassedCount = existing->hardPassedCount,
                         .updatedAt = now()},
                        progress.col.id == existing->id);
        return;
    }
    // The raw percent can be passed on, since the inference only compares it with thresholds and
    // clamping would not change the outcome. A new row with lit set and 50 percent gets one easy
    // pass, yet stores 50 rather than 33.
    const PassedCounts counts = normalizePassedCounts({}, state.lit, state.litPercent, std::nullopt);
    progress.insert({.studentId = key.studentId,
                     .courseVersionId = key.courseVersionId,
                     .kpKey = key.kpKey,
                     .lit = state.lit,
                     .litPercent = percent,
                     .questionLevel = std::nullopt,
                     .easyPassedCount = counts.easy,
                     .mediumPassedCount = counts.medium,
                     .hardPassedCount = counts.hard,
                     .updatedAt = now()});
}

void ProgressQueries::incrementProgressPassedCount(const StudentKpKey &key, const QString &level)
{
    // The level is checked before the table is touched, so a bad one leaves no trace. The error
    // quotes the text as the caller gave it, not the trimmed form.
    const std::optional<Level> normalized = normalizeLevel(level);
    if (!normalized) {
        throw StateError(QStringLiteral("Unsupported passed level: ") + level);
    }
    auto &progress = db().progressEntries();
    const std::optional<ProgressEntry> existing = getProgress(key);
    // A missing row counts as zero passes at each level. From {2, 0, 0}, a medium pass gives {2,
    // 1, 0} and raises the percent from 33 to 66; a further easy pass leaves it at 66.
    PassedCounts counts = existing ? countsOf(*existing) : PassedCounts{};
    addPass(counts, *normalized);
    // Holds just the columns that both branches share. The key columns are added below for an
    // insert, and lit is left out so that an update does not disturb it.
    ProgressEntriesCompanion values{.litPercent = deriveLitPercentFromPassedCounts(counts),
                                    .questionLevel = std::nullopt,
                                    .easyPassedCount = counts.easy,
                                    .mediumPassedCount = counts.medium,
                                    .hardPassedCount = counts.hard,
                                    .updatedAt = now()};
    if (existing) {
        progress.update(values, progress.col.id == existing->id);
        return;
    }
    values.studentId = key.studentId;
    values.courseVersionId = key.courseVersionId;
    values.kpKey = key.kpKey;
    progress.insert(values);
}

void ProgressQueries::upsertProgressFromSync(const SyncedProgressUpsert &row)
{
    // Counts are settled before the insert because the stored percent is derived from them. A row
    // with zero counts and 40 percent is stored with one easy pass and 33 percent; the given
    // percent survives only when no pass could be inferred, which means it is below 33.
    const PassedCounts counts =
        normalizePassedCounts({.easy = row.easyPassedCount, .medium = row.mediumPassedCount, .hard = row.hardPassedCount},
                              row.lit, row.litPercent, row.questionLevel);
    db().progressEntries().insert(
        {.studentId = row.studentId,
         .courseVersionId = row.courseVersionId,
         .kpKey = row.kpKey,
         .lit = row.lit,
         .litPercent = deriveLitPercentFromPassedCounts(counts, clampPercent(row.litPercent)),
         .questionLevel = levelText(normalizeLevel(row.questionLevel)),
         .easyPassedCount = counts.easy,
         .mediumPassedCount = counts.medium,
         .hardPassedCount = counts.hard,
         .summaryText = row.summaryText,
         .summaryRawResponse = row.summaryRawResponse,
         .summaryValid = row.summaryValid,
         .updatedAt = row.updatedAt},
        InsertMode::InsertOrReplace);
}

void ProgressQueries::upsertProgressBatchFromSync(const std::vector<SyncedProgressUpsert> &rows)
{
    if (rows.empty()) {
        return;
    }
    // Each row goes through the single-row writer inside the batch, so both paths normalise alike.
    // When two rows share a key, the later one replaces the earlier.
    db().batch([&] {
        for (const SyncedProgressUpsert &row : rows) {
            upsertProgressFromSync(row);
        }
    });
}

// Keeps the JSON in summaryText of a row under the reserved key, unlit and at 0 percent so it
// shows no progress. Course-wide reads return this row too, so their callers must expect it.
qint64 ProgressQueries::upsertTreeViewState(const StudentCourseKey &key, const QString &viewStateJson)
{
    return db().progressEntries().insert({.studentId = key.studentId,
                                          .courseVersionId = key.courseVersionId,
                                          .kpKey = QString::fromLatin1(kViewStateKpKey),
                                          .lit = false,
                                          .litPercent = 0,
                                          .summaryText = viewStateJson,
                                          .updatedAt = now()},
                                         InsertMode::InsertOrReplace);
}

ProgressEntry mergedProgressEntry(const ProgressRowMerge &merge)
{
    const ProgressEntry &target = merge.target;
    const ProgressEntry &other = merge.other;
    // The larger count is taken per level instead of the sum, as both rows may record the same
    // passes. Merging {2, 0, 0} with {1, 1, 0} gives {2, 1, 0}, hence 66 percent.
    const PassedCounts counts{.easy = std::max(target.easyPassedCount, other.easyPassedCount),
                              .medium = std::max(target.mediumPassedCount, other.mediumPassedCount),
                              .hard = std::max(target.hardPassedCount, other.hardPassedCount)};
    // Text, raw response, validity and time all come from this one row, so a summary is never
    // paired with the other row's validity flag. On equal times the target wins.
    const ProgressEntry &summarySource = other.updatedAt > target.updatedAt ? other : target;
    ProgressEntry merged = target;
    merged.lit = target.lit || other.lit;
    merged.litPercent = deriveLitPercentFromPassedCounts(counts, std::max(target.litPercent, other.litPercent));
    merged.questionLevel = std::nullopt;
    merged.easyPassedCount = counts.easy;
    merged.mediumPassedCount = counts.medium;
    merged.hardPassedCount = counts.hard;
    merged.summaryText = summarySource.summaryText;
    merged.summaryRawResponse = summarySource.summaryRawResponse;
    merged.summaryValid = summarySource.summaryValid;
    merged.updatedAt = summarySource.updatedAt;
    return merged;
}

// Leaves the id unset, so the copy becomes a row of its own. Counts are copied without inferring
// passes: a row with zero counts and 50 percent keeps 50, while one with a medium pass gets 66
// whatever percent it had.
ProgressEntriesCompanion progressRowCopy(const ProgressEntry &row, qint64 courseVersionId)
{
    return {.studentId = row.studentId,
            .courseVersionId = courseVersionId,
            .kpKey = row.kpKey,
            .lit = row.lit,
            .litPercent = deriveLitPercentFromPassedCounts(countsOf(row), row.litPercent),
            .questionLevel = std::nullopt,
            .easyPassedCount = row.easyPassedCount,
            .mediumPassedCount = row.mediumPassedCount,
            .hardPassedCount = row.hardPassedCount,
            .summaryText = row.summaryText,
            .summaryRawResponse = row.summaryRawResponse,
            .summaryValid = row.summaryValid,
            .updatedAt = row.updatedAt};
}

// Computes the merged row first, then writes it by the target's id. Student, course version and
// key are not written, because the merge takes them from the target anyway.
void ProgressQueries::mergeProgressRows(const ProgressRowMerge &merge)
{
    const ProgressEntry merged = mergedProgressEntry(merge);
    auto &progress = db().progressEntries();
    progress.update({.lit = merged.lit,
                     .litPercent = merged.litPercent,
                     .questionLevel = merged.questionLevel,
                     .easyPassedCount = merged.easyPassedCount,
                     .mediumPassedCount = merged.mediumPassedCount,
                     .hardPassedCount = merged.hardPassedCount,
                     .summaryText = merged.summaryText,
                     .summaryRawResponse = merged.summaryRawResponse,
                     .summaryValid = merged.summaryValid,
                     .updatedAt = merged.updatedAt},
                    progress.col.id == merged.id);
}

// Leaves the source row in place in both branches; removing it is up to the caller. The lookup
// uses the source's student and key with the new course version, which is what makes the two rows
// mergeable.
void ProgressQueries::foldProgressRowInto(const ProgressEntry &source, qint64 targetCourseVersionId)
{
    const std::optional<ProgressEntry> target =
        getProgress({.studentId = source.studentId, .courseVersionId = targetCourseVersionId, .kpKey = source.kpKey});
    if (target) {
        mergeProgressRows({.target = *target, .other = source});
        return;
    }
    db().progressEntries().insert(progressRowCopy(source, targetCourseVersionId), InsertMode::InsertOrReplace);
}

} // namespace corvida
