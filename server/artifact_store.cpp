/*
 * Answers which artifacts an account may see and keeps the stored rows and their files. Visibility
 * starts with visibleArtifactCourses, whose map from course to teacher is what the listing and
 * both lookups check rows against; a course missing from it hides its artifacts. Student artifacts
 * come from table rows, while bundle artifacts are put together on demand from the newest version
 * of a course's bundle and have no row here. The two write functions change the table first and
 * then tell the StudentArtifactStates passed in, so the two move together. The file sweep compares
 * the disk with the rows and relies on the path layout that artifactRelativePath builds.
 */
#include "server/artifact_store.h"

#include "common/artifact_state.h"
#include "common/hashing.h"
#include "common/time_format.h"
#include "server/bundle_store.h"
#include "server/marketplace_tables.h"
#include "server/server_database.h"
#include "server/row_status.h"
#include "server/student_artifact_states.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace corvida::server {

namespace {


// Accepts just one spelling for each number, so two different id texts can't mean the same course
// or student: "12" passes, while "012", "+12", " 12" and "0" do not. `id` is written only once the
// text has passed the checks on its form.
bool isCanonicalPositiveId(const QString &text, qint64 &id)
{
    // Eighteen digits reach at most 999999999999999999, which fits a qint64, so the conversion
    // below can't overflow. The limit also turns away some larger numbers that would still fit.
    if (text.isEmpty() || text.size() > 18 || text.front() == QLatin1Char('0')) {
        return false;
    }
    // Compares with the ASCII digits because toLongLong by itself would also take a sign or
    // surrounding blanks.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    id = text.toLongLong();
    return id > 0;
}

// The values are positional and must follow the field order of ArtifactView. The 0 is the bundle
// version, which a stored row doesn't have.
ArtifactView storedView(const ArtifactRow &row, qint64 teacherUserId)
{
    return {row.artifactId, row.artifactClass, row.courseId, teacherUserId, row.studentUserId, row.kpKey, 0,
            row.sha256, row.lastModified, row.file, row.sizeBytes};
}

// The stored row as the account sees it, when it may.
std::optional<ArtifactView> visibleStoredView(const Account &account, const std::map<qint64, qint64> &courses,
                                              const ArtifactRow &row)
{
    // Being in the same course is not enough for a student: the row must also be the student's
    // own.
    if (account.role == Role::Student && row.studentUserId != account.userId) {
        return std::nullopt;
    }
    // A row whose course is not in the map stays in the table but is hidden, for instance after
    // its course stops being active.
    const auto course = courses.find(row.courseId);
    if (course == courses.end()) {
        return std::nullopt;
    }
    return storedView(row, course->second);
}

// Builds the view of a course's bundle from its latest version, or none when the course has no
// bundle or the bundle has no version yet. It does not check visibility, so callers pass a course
// and teacher taken from the account's visible courses. For course 12 the id is
// "course_bundle:12", the same form that findVisibleArtifact takes apart.
std::optional<ArtifactView> bundleView(ServerDatabase &db, qint64 courseId, qint64 teacherUserId)
{
    const std::optional<CourseBundle> bundle = findBundleOfCourse(db, courseId);
    const std::optional<BundleVersion> latest = bundle ? latestVersion(db, bundle->id) : std::nullopt;
    if (!latest) {
        return std::nullopt;
    }
    return ArtifactView{QLatin1String(kCourseBundleClass) + QLatin1Char(':') + QString::number(courseId),
                        QLatin1String(kCourseBundleClass),
                        courseId,
                        teacherUserId,
                        0,
                        QString(),
                        latest->id,
                        latest->hash,
                        formatIsoUtc(QDateTime::fromSecsSinceEpoch(latest->createdAt, Qt::UTC)),
                        latest->file,
                        latest->sizeBytes};
}

bool wants(const ArtifactFilter &filter, const char *artifactClass)
{
    return filter.artifactClass.isEmpty() || filter.artifactClass == QLatin1String(artifactClass);
}

} // namespace

// Any role other than teacher or student leaves the map empty, and with an empty map the functions
// below show nothing.
std::map<qint64, qint64> visibleArtifactCourses(ServerDatabase &db, const Account &account)
{
    std::map<qint64, qint64> courses;
    auto table = db.table<ServerCourses>();
    if (account.role == Role::Teacher) {
        for (const ServerCourse &course :
             table.select(table.col.teacherId == account.userId && table.col.status == kStatusActive)) {
            courses.emplace(course.id, course.teacherId);
        }
    } else if (account.role == Role::Student) {
        // One fixed statement, prepared once, reading two columns: every
        // write of a student asks, a sync's batches one after another.
        static const QString sql = QStringLiteral(
            "SELECT courses.id, courses.teacher_id FROM enrollments JOIN courses ON courses.id = enrollments.course_id "
            "WHERE enrollments.student_id = ? AND enrollments.status = ? AND courses.status = ?");
        // The values are bound by position: the student, then the enrollment's status, then the
        // course's. Both must be active, so ending either one hides the course.
        const std::vector<SqlRow> rows = db.select(
            {sql,
             {SqlValue(account.userId), SqlValue(kStatusActive), SqlValue(kStatusActive)},
             {QStringLiteral("enrollments"), QStringLiteral("courses")}});
        for (const SqlRow &row : rows) {
            // The map keeps one entry for a course, even if the join returns it twice.
            courses.emplace(sqlread::integer(row.at(0)), sqlread::integer(row.at(1)));
        }
    }
    return courses;
}

// Narrows the visible courses first, then collects stored rows and bundles against that same map,
// and sorts the two kinds together at the end.
std::vector<ArtifactView> listVisibleArtifacts(ServerDatabase &db, const Account &account, const ArtifactFilter &filter)
{
    std::map<qint64, qint64> courses = visibleArtifactCourses(db, account);
    // The filter can only narrow what is visible. Asking for a course outside the map leaves it
    // empty, so neither the row query nor the bundle loop yields anything.
    if (filter.courseId > 0) {
        const auto found = courses.find(filter.courseId);
        std::map<qint64, qint64> only;
        if (found != courses.end()) {
            only.insert(*found);
        }
        courses = std::move(only);
    }
    std::vector<ArtifactView> views;
    if (wants(filter, kStudentKpClass) && !courses.empty()) {
        auto artifacts = db.table<Artifacts>();
        SqlCondition where = artifacts.col.artifactClass == QLatin1String(kStudentKpClass);
        // 0 means no narrowing by student, which only a teacher can end up with. A student always
        // gets a value: student 7 asking for nobody or for 7 gets 7, and asking for 9 gets -1,
        // which stands for no student.
        qint64 student = filter.studentUserId;
        if (account.role == Role::Student) {
            // A student sees only the student's own artifacts.
            student = student > 0 && student != account.userId ? -1 : account.userId;
        }
        if (student != 0) {
            where = where && artifacts.col.studentUserId == student;
        }
        if (filter.courseId > 0) {
            where = where && artifacts.col.courseId == filter.courseId;
        } else if (account.role == Role::Teacher) {
            // A teacher's query has no student condition of its own, so the course list keeps
            // other teachers' rows from being read.
            std::vector<qint64> ids;
            for (const auto &entry : courses) {
                ids.push_back(entry.first);
            }
            where = where && artifacts.col.courseId.isIn(ids);
        }
        // Only the columns a listing shows, read by position: the listings
        // of a busy student run over tens of thousands of rows.
        const SqlQuery query{QStringLiteral("SELECT artifact_id, course_id, student_user_id, kp_key, sha256, "
                                            "last_modified FROM artifacts WHERE ")
                                 + where.sql(),
                             where.args(),
                             {QStringLiteral("artifacts")}};
        const std::vector<SqlRow> rows = db.select(query);
        views.reserve(rows.size());
        for (const SqlRow &row : rows) {
            // For a student without a course filter this lookup is the only course check: the
            // query selects by student alone, so rows of courses no longer visible are dropped
            // here.
            const auto course = courses.find(sqlread::integer(row.at(1)));
            if (course == courses.end()) {
                continue;
            }
            // The indexes follow the column order of the SELECT above. File and size stay empty
            // and 0, so a view from a listing can't be used to open the file.
            views.push_back({sqlread::text(row.at(0)), QLatin1String(kStudentKpClass), course->first, course->second,
                             sqlread::integer(row.at(2)), sqlread::text(row.at(3)), 0, sqlread::text(row.at(4)),
                             sqlread::text(row.at(5)), QString()});
        }
    }
    // Bundles belong to no student: a listing of one student's artifacts has none.
    if (wants(filter, kCourseBundleClass) && filter.studentUserId <= 0) {
        for (const auto &[courseId, teacherId] : courses) {
            if (std::optional<ArtifactView> view = bundleView(db, courseId, teacherId)) {
                views.push_back(std::move(*view));
            }
        }
    }
    // Compares code units, not by locale or by number, so the order is the same on every machine:
    // "course_bundle:10" comes before "course_bundle:9", and bundles come before "student_kp" ids.
    std::sort(views.begin(), views.end(), [](const ArtifactView &a, const ArtifactView &b) {
        return QString::compare(a.artifactId, b.artifactId, Qt::CaseSensitive) < 0;
    });
    return views;
}

// The prefix of the id decides where to look: bundle ids are resolved through the course, all
// others through the table. An artifact that doesn't exist and one the account may not see both
// give none, so the answer doesn't tell them apart.
std::optional<ArtifactView> findVisibleArtifact(ServerDatabase &db, const Account &account,
                                                const std::map<qint64, qint64> &courses, const QString &artifactId)
{
    const QString bundlePrefix = QLatin1String(kCourseBundleClass) + QLatin1Char(':');
    if (artifactId.startsWith(bundlePrefix)) {
        qint64 courseId = 0;
        // With the canonical form required, "course_bundle:07" is not a second name for the bundle
        // of course 7.
        if (!isCanonicalPositiveId(artifactId.mid(bundlePrefix.size()), courseId)) {
            return std::nullopt;
        }
        const auto course = courses.find(courseId);
        return course == courses.end() ? std::nullopt : bundleView(db, courseId, course->second);
    }
    auto artifacts = db.table<Artifacts>();
    const std::optional<ArtifactRow> row = artifacts.selectFirst(artifacts.col.artifactId == artifactId);
    return row ? visibleStoredView(account, courses, *row) : std::nullopt;
}

// Stored ids are fetched in groups and put in the slot of their request position; bundle ids are
// filled in during the last pass. Ids that are absent or not visible are left out, so the result
// can be shorter than the request and must be matched by id, not by index.
std::vector<ArtifactView> findVisibleArtifacts(ServerDatabase &db, const Account &account,
                                               const std::map<qint64, qint64> &courses, const QStringList &artifactIds)
{
    const QString bundlePrefix = QLatin1String(kCourseBundleClass) + QLatin1Char(':');
    // Each stored id's place in the answer.
    QHash<QString, qsizetype> places;
    std::vector<QString> stored;
    for (qsizetype i = 0; i < artifactIds.size(); ++i) {
        if (!artifactIds[i].startsWith(bundlePrefix)) {
            // A repeated id would overwrite the earlier place, leaving the first slot empty, which
            // is why the ids must be distinct.
            places.insert(artifactIds[i], i);
            stored.push_back(artifactIds[i]);
        }
    }
    // One slot for each requested id, so the order in which the database returns rows doesn't
    // matter.
    std::vector<std::optional<ArtifactView>> found(std::size_t(artifactIds.size()));
    // A few hundred ids a query, only the columns a view holds, read by
    // position into their views: a batch download asks for thousands.
    constexpr std::size_t kIdsPerQuery = 500;
    // 1200 stored ids make three queries, of 500, 500 and 200. With none, no query runs, so the IN
    // list is never empty.
    for (std::size_t start = 0; start < stored.size(); start += kIdsPerQuery) {
        const std::size_t count = std::min(kIdsPerQuery, stored.size() - start);
        QString sql = QStringLiteral("SELECT artifact_id, artifact_class, course_id, student_user_id, kp_key, sha256, "
                                     "last_modified, file, size_bytes FROM artifacts WHERE artifact_id IN (?");
        // The first "?" is already in the text; each further id adds two characters and the
        // closing bracket one, so three ids end as "(?,?,?)".
        sql.reserve(sql.size() + qsizetype(count) * 2 + 1);
        SqlValues args;
        args.reserve(count);
        for (std::size_t i = start; i < start + count; ++i) {
            if (i > start) {
                sql += QLatin1String(",?");
            }
            args.push_back(SqlValue(stored[i]));
        }
        sql += QLatin1Char(')');
        for (const SqlRow &row : db.select({sql, std::move(args), {QStringLiteral("artifacts")}})) {
            const qint64 studentUserId = sqlread::integer(row.at(3));
            // The same rule as in visibleStoredView, repeated because this loop reads raw columns.
            // A change to one has to be made in the other.
            if (account.role == Role::Student && studentUserId != account.userId) {
                continue;
            }
            const auto course = courses.find(sqlread::integer(row.at(2)));
            const auto place = places.constFind(sqlread::text(row.at(0)));
            if (course == courses.end() || place == places.cend()) {
                continue;
            }
            // Column positions follow the SELECT above, which starts with the id, class, course
            // and student. The id is taken from the hash key, sharing the request's string.
            found[std::size_t(*place)] = ArtifactView{place.key(),
                                                      sqlread::text(row.at(1)),
                                                      course->first,
                                                      course->second,
                                                      studentUserId,
                                                      sqlread::text(row.at(4)),
                                                      0,
                                                      sqlread::text(row.at(5)),
                                                      sqlread::text(row.at(6)),
                                                      sqlread::text(row.at(7)),
                                                      sqlread::integer(row.at(8))};
        }
    }
    std::vector<ArtifactView> views;
    views.reserve(found.size());
    for (qsizetype i = 0; i < artifactIds.size(); ++i) {
        std::optional<ArtifactView> &view = found[std::size_t(i)];
        if (artifactIds[i].startsWith(bundlePrefix)) {
            view = findVisibleArtifact(db, account, courses, artifactIds[i]);
        }
        if (view) {
            views.push_back(std::move(*view));
        }
    }
    return views;
}

// Only ids and hashes enter the digest, so a change of time, size or file path alone leaves it the
// same.
QString artifactsState2(const std::vector<ArtifactView> &artifacts)
{
    std::vector<ArtifactStateEntry> entries;
    entries.reserve(artifacts.size());
    for (const ArtifactView &view : artifacts) {
        entries.push_back({view.artifactId, view.sha256});
    }
    return artifactState2Digest(std::move(entries));
}

// "student_kp:7:12:fractions" gives student 7, course 12 and key "fractions". It checks the form
// only, not whether the student or course exists.
std::optional<StudentKpIdentity> parseStudentKpArtifactId(const QString &artifactId)
{
    const QStringList parts = artifactId.split(QLatin1Char(':'));
    // Exactly four parts, so a key containing a colon is refused.
    if (parts.size() != 4 || parts[0] != QLatin1String(kStudentKpClass)) {
        return std::nullopt;
    }
    StudentKpIdentity identity;
    if (!isCanonicalPositiveId(parts[1], identity.studentUserId) || !isCanonicalPositiveId(parts[2], identity.courseId)
        || parts[3].trimmed().isEmpty() || parts[3].trimmed() != parts[3]) {
        return std::nullopt;
    }
    identity.kpKey = parts[3];
    return identity;
}

// The id is hashed because its key may hold characters that don't belong in a file name, such as a
// slash or the colons between its parts. The same id with the same content gives the same path;
// new content gives a new one beside the old file. `sha256` goes into the name as given.
QString artifactRelativePath(qint64 studentUserId, const QString &artifactId, const QString &sha256)
{
    return QLatin1String("artifacts/") + QString::number(studentUserId) + QLatin1Char('/') + sha256Hex(artifactId)
           + QLatin1Char('-') + sha256 + QLatin1String(".zip");
}

// Goes folder by folder, collecting the paths the student's rows name and removing every other
// file there. A missing "artifacts" folder lists as empty and gives 0.
int removeUnnamedArtifactFiles(ServerDatabase &db, const QString &dataDir)
{
    const QDir root(QDir(dataDir).filePath(QStringLiteral("artifacts")));
    int removed = 0;
    for (const QString &folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        qint64 studentUserId = 0;
        if (!isCanonicalPositiveId(folder, studentUserId)) {
            continue; // not a student's folder (incoming, outgoing)
        }
        QSet<QString> named;
        db.transact([&](ServerDatabase &reading) {
            auto artifacts = reading.table<Artifacts>();
            for (const ArtifactRow &row : artifacts.select(artifacts.col.studentUserId == studentUserId)) {
                named.insert(row.file);
            }
        });
        const QDir files(root.filePath(folder));
        // Must spell paths exactly as artifactRelativePath does, with the same folder and forward
        // slashes. If the two differed, no file would match its row and the sweep would delete
        // files still in use. The canonical folder name guarantees the number is written the same
        // way.
        const QString prefix = QStringLiteral("artifacts/%1/").arg(folder);
        // Hidden and system files are included, which the plain listing would skip; subfolders are
        // left alone.
        for (const QString &name : files.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            // A file that can't be removed is not counted and doesn't stop the sweep.
            if (!named.contains(prefix + name) && QFile::remove(files.filePath(name))) {
                ++removed;
            }
        }
    }
    return removed;
}

// Makes no visibility check, unlike findVisibleArtifact; the caller has to decide whether the
// account may touch the row.
std::optional<ArtifactRow> findStoredArtifact(ServerDatabase &db, const QString &artifactId)
{
    auto artifacts = db.table<Artifacts>();
    return artifacts.selectFirst(artifacts.col.artifactId == artifactId);
}

// Ids without a row are simply missing from the map, and an empty list runs no query. Like
// findStoredArtifact, it doesn't check visibility.
std::map<QString, ArtifactRow> findStoredArtifacts(ServerDatabase &db, const std::vector<QString> &artifactIds)
{
    // A few hundred ids a query, not one query an id.
    constexpr std::size_t kIdsPerQuery = 500;
    std::map<QString, ArtifactRow> rows;
    auto artifacts = db.table<Artifacts>();
    for (std::size_t start = 0; start < artifactIds.size(); start += kIdsPerQuery) {
        const auto from = artifactIds.begin() + qsizetype(start);
        const std::vector<QString> ids(from, from + qsizetype(std::min(kIdsPerQuery, artifactIds.size() - start)));
        for (ArtifactRow &row : artifacts.select(artifacts.col.artifactId.isIn(ids))) {
            // The key is copied out first, since moving the row would take its artifactId along.
            QString id = row.artifactId;
            rows.emplace(std::move(id), std::move(row));
        }
    }
    return rows;
}

// An update leaves the stored id, class, course, student and key as they are, yet `states`
// receives the whole of `row`. So `row` must carry the same identity as the stored row that
// `rowId` names.
void writeStudentArtifactRow(ServerDatabase &db, StudentArtifactStates &states, qint64 rowId, const ArtifactRow &row)
{
    auto artifacts = db.table<Artifacts>();
    if (rowId > 0) {
        // One fixed statement, prepared once: a batch updates its rows one
        // after another.
        static const QString update = QStringLiteral("UPDATE artifacts SET owner_user_id = ?, sha256 = ?, size_bytes = ?, "
                                                     "last_modified = ?, file = ? WHERE id = ?");
        static const QString table = QStringLiteral("artifacts");
        // The values follow the order of the placeholders, with the row id last for the WHERE.
        db.write(update, {row.ownerUserId, row.sha256, row.sizeBytes, row.lastModified, row.file, rowId}, table);
    } else {
        artifacts.insert({.artifactId = row.artifactId,
                          .artifactClass = row.artifactClass,
                          .ownerUserId = row.ownerUserId,
                          .courseId = row.courseId,
                          .studentUserId = row.studentUserId,
                          .kpKey = row.kpKey,
                          .sha256 = row.sha256,
                          .sizeBytes = row.sizeBytes,
                          .lastModified = row.lastModified,
                          .file = row.file});
    }
    // Comes after the write, so a write that throws is not reported as done.
    states.written(row);
}

// Deletes by the row's database id but passes the whole row on to `states`, so `row` should be one
// read from the table. The file stays on disk; once no row names it, removeUnnamedArtifactFiles
// can clear it.
void deleteStoredArtifact(ServerDatabase &db, StudentArtifactStates &states, const ArtifactRow &row)
{
    auto artifacts = db.table<Artifacts>();
    artifacts.deleteWhere(artifacts.col.id == row.id);
    states.deleted(row);
}

} // namespace corvida::server
