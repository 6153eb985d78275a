#pragma once

// Operations on students' progress per knowledge point: reads and watches,
// the pass counter and lit writers of a tutoring turn, downloaded rows, the
// skill tree's saved view and the merge of two rows of one knowledge point.

#include "db/query_params.h"
#include "db/query_stream.h"
#include "db/tables_tutoring.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

// The lit state a writer sets.
struct ProgressLit {
    bool lit = false;
    qint64 litPercent = 0; // clamped to 0..100 when stored
};

// One downloaded progress row. Immutable once built.
struct SyncedProgressUpsert {
    qint64 studentId = 0;
    qint64 courseVersionId = 0;
    QString kpKey{};
    bool lit = false;
    qint64 litPercent = 0;
    qint64 easyPassedCount = 0;
    qint64 mediumPassedCount = 0;
    qint64 hardPassedCount = 0;
    std::optional<QString> questionLevel{};
    std::optional<QString> summaryText{};
    std::optional<QString> summaryRawResponse{};
    std::optional<bool> summaryValid{};
    QDateTime updatedAt{};
};

// Two rows of one student, course version and knowledge point: `other` is
// folded into `target`, the row that stays.
struct ProgressRowMerge {
    ProgressEntry target{};
    ProgressEntry other{};
};

// The row that folding merge.other into merge.target gives: the target's id,
// student, course version and key; lit when either is; the larger count of
// each level; the coarse percent of the merged counts (the larger stored
// percent, clamped, when they are all 0); no question level; and the summary
// columns with updated_at of the other row when it is strictly newer, else
// the target's.
ProgressEntry mergedProgressEntry(const ProgressRowMerge &merge);

// A new row holding `row`'s progress in the course version: its student, key,
// lit flag, counts, summary columns and updated_at, the coarse percent of its
// counts (its clamped percent when they are all 0) and no question level.
ProgressEntriesCompanion progressRowCopy(const ProgressEntry &row, qint64 courseVersionId);

// A base of AppDatabase: call these on the database object. None of them
// sends a change notice.
class ProgressQueries {
public:
    std::optional<ProgressEntry> getProgress(const StudentKpKey &key);
    std::unique_ptr<QueryStream<std::optional<ProgressEntry>>> watchProgress(const StudentKpKey &key);
    // Every row of the student in the course version, in no particular order,
    // the skill tree's view-state row included.
    std::vector<ProgressEntry> getProgressForCourse(const StudentCourseKey &key);
    std::unique_ptr<QueryStream<std::vector<ProgressEntry>>> watchProgressForCourse(const StudentCourseKey &key);

    // Sets lit and the lit percent (clamped to 0..100) and clears the question
    // level; an existing row keeps its counts and summary. A new row starts
    // with the one pass its state implies: a percent of 100, 66 or 33 and more
    // counts a hard, medium or easy pass, else a lit row a hard pass.
    void setProgressLit(const StudentKpKey &key, ProgressLit state);
    // Adds one pass at the level ("easy", "medium" or "hard" after trimming
    // and lower-casing), sets the coarse lit percent of the new counts
    // (100 / 66 / 33) and clears the question level; lit stays. Any other
    // level fails with StateError "Unsupported passed level: <level>" before
    // anything is read or written.
    void incrementProgressPassedCount(const StudentKpKey &key, const QString &level);

    // Writes a downloaded row in place of the local one (insert-or-replace:
    // the row gets a new id). Counts are normalised (negative to 0; all 0 take
    // one pass from the percent, level or lit flag), the stored percent is the
    // coarse percent of the counts (the clamped given percent when they are
    // all 0) and an unknown level is stored as NULL.
    void upsertProgressFromSync(const SyncedProgressUpsert &row);
    // The same for every row, in order, in one transaction: all or nothing.
    // An empty list runs no statement.
    void upsertProgressBatchFromSync(const std::vector<SyncedProgressUpsert> &rows);

    // Stores the skill tree's view state (a JSON text kept as given) in the
    // student's "__view_state__" row of the course version, replacing the
    // previous one; returns the row's id.
    qint64 upsertTreeViewState(const StudentCourseKey &key, const QString &viewStateJson);

    // Writes mergedProgressEntry(merge) to the target row (by its id). The
    // other row is left for the caller to delete or move.
    void mergeProgressRows(const ProgressRowMerge &merge);

protected:
    ProgressQueries() = default;
    ~ProgressQueries() = default;

private:
    friend class AssignmentQueries;

    AppDatabase &db();
    // Moves one row's progress to the same knowledge point of another course
    // version: merged into the row there, else copied as a new row with the
    // coarse percent of its counts and no question level.
    void foldProgressRowInto(const ProgressEntry &source, qint64 targetCourseVersionId);
};

} // namespace corvida
