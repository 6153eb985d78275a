#include "server/artifact_routes.h"

#include "common/errors.h"
#include "common/hashing.h"
#include "common/json.h"
#include "common/time_format.h"
#include "server/artifact_store.h"
#include "server/batch_zip.h"
#include "server/body_fields.h"
#include "server/bundle_store.h"
#include "server/http_error.h"
#include "common/json_text.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/side_by_side.h"
#include "server/upload_form.h"

#include <httplib.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>

namespace corvida::server {

namespace {

[[noreturn]] void refuse(int code, const QString &message)
{
    throw HttpError(code, message);
}

// ---- who may write ----

// Only students write artifacts (their own): anyone else is refused before
// an upload's bytes are read.
void requireStudentWriter(const Account &account)
{
    if (account.role != Role::Student) {
        refuse(status::Forbidden, QStringLiteral("Only the student an artifact belongs to may write it."));
    }
}

// The identity of a student's artifact that the account may write; the
// refusal otherwise. `courses` are the account's visible courses.
StudentKpIdentity requireWritable(const Account &account, const QString &artifactId,
                                  const std::map<qint64, qint64> &courses)
{
    if (artifactId.startsWith(QLatin1String(kCourseBundleClass) + QLatin1Char(':'))) {
        refuse(status::Forbidden, QStringLiteral("Course bundle artifacts come from uploaded bundles and cannot be "
                                                 "written here."));
    }
    requireStudentWriter(account);
    const std::optional<StudentKpIdentity> identity = parseStudentKpArtifactId(artifactId);
    if (!identity) {
        refuse(status::BadRequest, QStringLiteral("Unsupported artifact id: %1").arg(artifactId));
    }
    if (identity->studentUserId != account.userId) {
        refuse(status::Forbidden, QStringLiteral("Only the student an artifact belongs to may write it."));
    }
    if (!courses.contains(identity->courseId)) {
        refuse(status::Forbidden, QStringLiteral("You are not enrolled in course %1.").arg(identity->courseId));
    }
    return *identity;
}

struct BaseConflict {
    QString serverSha256;
    QString expectedBase;
};

// The write is based on what the server holds now, or overrides it.
std::optional<BaseConflict> baseConflict(const std::optional<ArtifactRow> &current, const QString &baseSha256,
                                         bool overwriteServer, const QString &sha256 = QString())
{
    const QString serverSha256 = current ? current->sha256 : QString();
    // A write of the bytes the server already holds is in step whatever its
    // base: most often it is the client's repeat of a write whose answer it
    // never received.
    const bool sameBytes = !sha256.isEmpty() && sha256 == serverSha256;
    if (overwriteServer || baseSha256 == serverSha256 || sameBytes) {
        return std::nullopt;
    }
    return BaseConflict{serverSha256, baseSha256};
}

Response conflictAnswer(const QString &artifactId, const BaseConflict &conflict)
{
    return Response::json({{"error", toStd(QStringLiteral("Artifact %1 changed on the server.").arg(artifactId))},
                           {"conflict_type", "base_mismatch"},
                           {"artifact_id", toStd(artifactId)},
                           {"server_sha256", toStd(conflict.serverSha256)},
                           {"expected_base", toStd(conflict.expectedBase)}},
                          status::Conflict);
}

bool overwriteFlag(const QString &text)
{
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1");
}

// One artifact of an upload, checked against its bytes.
struct PendingWrite {
    QString artifactId;
    QString sha256;
    QString baseSha256;
    bool overwriteServer = false;
    ReceivedFile *received = nullptr;
};

PendingWrite pendingWrite(ReceivedForm &form, QString artifactId, QString sha256, QString baseSha256,
                          bool overwriteServer, const std::string &fileField)
{
    if (artifactId.isEmpty()) {
        refuse(status::BadRequest, QStringLiteral("\"artifact_id\" is required."));
    }
    const auto found = form.files.find(fileField);
    if (found == form.files.end()) {
        refuse(status::BadRequest,
               QStringLiteral("The upload has no file \"%1\" for %2.").arg(QString::fromStdString(fileField), artifactId));
    }
    if (sha256.toLower() != found->second.sha256) {
        refuse(status::BadRequest, QStringLiteral("The sha256 of %1 does not match its bytes.").arg(artifactId));
    }
    return {std::move(artifactId), found->second.sha256, std::move(baseSha256), overwriteServer, &found->second};
}

// The files of one write. A file received in memory is written unnamed in
// its folder and linked under its name only once whole; any other (one
// received to disk, or one whose name is taken by a leftover) waits under a
// temporary name in artifacts/incoming (swept at start) until the write's
// last step before its commit renames it into place. Either way a name
// shows a file only once it is complete: a write cut off midway, by a killed
// server too, leaves nothing a row could name with part of its bytes, and a
// reader holding an older row that names the same file finds it whole or
// not at all. Files put in place are removed when the write does not
// commit; files of replaced versions once it has. Paths are kept encoded,
// as the file system takes them.
struct FileChanges {
    struct Staged {
        QByteArray from;                  // the temporary file's path
        QTemporaryFile *upload = nullptr; // when it is the upload's own file
        QByteArray target;                // where it goes
    };

    explicit FileChanges(const ServerContext &context) : context(&context) {}
    // Temporary files written here and not put in place go; an upload's
    // own temporary files remove themselves.
    ~FileChanges()
    {
        for (const Staged &stage : staged) {
            if (!stage.upload) {
                ::unlink(stage.from.constData());
            }
        }
    }
    FileChanges(const FileChanges &) = delete;
    FileChanges &operator=(const FileChanges &) = delete;

    const ServerContext *context;
    std::vector<Staged> staged;
    std::vector<QByteArray> placed;
    std::vector<QByteArray> replaced;
    std::set<QByteArray> folders; // made (or found) by this write already
    std::set<QByteArray> linkedAhead; // in place already (and in `placed`), before their rows are written
    QByteArray incoming;          // the temporary files' folder, once made
    QString lastModified;         // of the rows this write writes, taken once

    QByteArray path(const QString &file) const { return QFile::encodeName(absoluteDataPath(*context, file)); }
    const QString &writtenAt()
    {
        if (lastModified.isEmpty()) {
            lastModified = formatIsoUtc(QDateTime::fromMSecsSinceEpoch(context->nowMilliseconds(), Qt::UTC));
        }
        return lastModified;
    }
    void makeFolder(const QByteArray &folder)
    {
        if (!folders.contains(folder)) {
            QDir().mkpath(QFile::decodeName(folder));
            folders.insert(folder);
        }
    }
    // Atomic over a leftover of a write that did not commit, and over a lost
    // file that the row already names.
    void putInPlace()
    {
        for (const Staged &stage : staged) {
            makeFolder(stage.target.left(stage.target.lastIndexOf('/')));
            if (std::rename(stage.from.constData(), stage.target.constData()) != 0) {
                throw CorvidaError(QStringLiteral("Cannot store the uploaded artifact."));
            }
            if (stage.upload) {
                stage.upload->setAutoRemove(false);
            }
            placed.push_back(stage.target);
        }
        staged.clear();
    }
    void rollBack()
    {
        for (const QByteArray &file : placed) {
            ::unlink(file.constData());
        }
    }
    void commit()
    {
        SideBySide::shared().run(replaced.size(), [this](std::size_t i) { ::unlink(replaced[i].constData()); });
    }
};

// A name in artifacts/incoming that no other write of this process uses;
// the file is created with O_EXCL, so a leftover of another process is never
// written over (the next name is tried).
QByteArray incomingName(const QByteArray &incoming)
{
    static std::atomic<quint64> next = QRandomGenerator::global()->generate64() >> 16;
    return incoming + "/artifact-" + QByteArray::number(next++, 36) + ".part";
}

// Writes all of `bytes` to the open `file`.
bool writeAll(int file, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t done = ::write(file, data, left);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        left -= std::size_t(done);
    }
    return true;
}

// Writes `bytes` to a new file, whole; false when it cannot.
bool writeNewFile(const QByteArray &path, const QByteArray &bytes, bool *exists)
{
    const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    *exists = file < 0 && errno == EEXIST;
    if (file < 0) {
        return false;
    }
    const bool written = writeAll(file, bytes);
    if (::close(file) != 0 || !written) {
        ::unlink(path.constData());
        return false;
    }
    return true;
}

enum class Linked { Done, Staged, Failed };

// Writes `bytes` to a file with no name in `folder` and gives it the name
// `target` once whole. Staged (nothing written at `target`) when the name is
// taken, by a leftover of a write that never committed, or when the file
// system cannot make such files: the caller then stages the bytes instead.
Linked linkNewFile(const QByteArray &folder, const QByteArray &target, const QByteArray &bytes)
{
    const int file = ::open(folder.constData(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (file < 0) {
        return Linked::Staged;
    }
    if (!writeAll(file, bytes)) {
        ::close(file);
        return Linked::Failed;
    }
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
    const bool linked = ::linkat(AT_FDCWD, self, AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0;
    if (::close(file) != 0 && linked) {
        ::unlink(target.constData());
        return Linked::Failed;
    }
    return linked ? Linked::Done : Linked::Staged;
}

// Readies a received file to be put in place as `file`: one that came in
// memory is given its name at once when it can be (it then counts as put in
// place), else written to a temporary file first.
bool stageFile(FileChanges &changes, ReceivedFile &received, const QString &file)
{
    QByteArray target = changes.path(file);
    if (QTemporaryFile *upload = received.file.get()) {
        upload->close();
        changes.staged.push_back({QFile::encodeName(upload->fileName()), upload, std::move(target)});
        return true;
    }
    if (changes.linkedAhead.erase(target) > 0) {
        return true;
    }
    const QByteArray folder = target.left(target.lastIndexOf('/'));
    changes.makeFolder(folder);
    switch (linkNewFile(folder, target, received.bytes)) {
    case Linked::Done:
        changes.placed.push_back(std::move(target));
        return true;
    case Linked::Failed:
        return false;
    case Linked::Staged:
        break;
    }
    if (changes.incoming.isEmpty()) {
        changes.incoming = changes.path(QStringLiteral("artifacts/incoming"));
        changes.makeFolder(changes.incoming);
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        QByteArray path = incomingName(changes.incoming);
        bool exists = false;
        if (writeNewFile(path, received.bytes, &exists)) {
            changes.staged.push_back({std::move(path), nullptr, std::move(target)});
            return true;
        }
        if (!exists) {
            return false;
        }
    }
    return false;
}

// The stored row names the same bytes, and its file is there.
bool alreadyStored(const ServerContext &context, const PendingWrite &write, const std::optional<ArtifactRow> &current)
{
    return current && current->sha256 == write.sha256 && QFile::exists(absoluteDataPath(context, current->file));
}

// Gives the batch's files received in memory their names side by side,
// before their rows are written one by one (storeWrite then finds them in
// place). A file whose name is taken is left to storeWrite, which stages it.
void linkAhead(FileChanges &changes, const ServerContext &context, const std::vector<PendingWrite> &writes,
               const std::vector<std::pair<StudentKpIdentity, std::optional<ArtifactRow>>> &checked)
{
    struct Job {
        const QByteArray *bytes;
        QByteArray folder;
        QByteArray target;
        Linked result = Linked::Staged;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const PendingWrite &write = writes[i];
        if (write.received->file || alreadyStored(context, write, checked[i].second)) {
            continue;
        }
        QByteArray target =
            changes.path(artifactRelativePath(checked[i].first.studentUserId, write.artifactId, write.sha256));
        QByteArray folder = target.left(target.lastIndexOf('/'));
        changes.makeFolder(folder);
        jobs.push_back({&write.received->bytes, std::move(folder), std::move(target)});
    }
    if (jobs.size() < 2) {
        return; // nothing to share out
    }
    SideBySide::shared().run(jobs.size(), [&jobs](std::size_t i) {
        Job &job = jobs[i];
        job.result = linkNewFile(job.folder, job.target, *job.bytes);
    });
    bool failed = false;
    for (Job &job : jobs) {
        if (job.result == Linked::Done) {
            changes.placed.push_back(job.target);
            changes.linkedAhead.insert(std::move(job.target));
        }
        failed = failed || job.result == Linked::Failed;
    }
    if (failed) {
        throw CorvidaError(QStringLiteral("Cannot store the uploaded artifact."));
    }
}

// Stores one checked write in the open transaction.
void storeWrite(ServerDatabase &db, const ServerContext &context, const Account &account, const PendingWrite &write,
                const StudentKpIdentity &identity, const std::optional<ArtifactRow> &current, FileChanges &changes)
{
    if (alreadyStored(context, write, current)) {
        return; // the same bytes: nothing to write
    }
    const QString file = artifactRelativePath(identity.studentUserId, write.artifactId, write.sha256);
    if (!stageFile(changes, *write.received, file)) {
        throw CorvidaError(QStringLiteral("Cannot store the uploaded artifact."));
    }
    if (current && current->file != file) {
        changes.replaced.push_back(changes.path(current->file));
    }
    writeStudentArtifactRow(db, context.artifactStates(), current ? current->id : 0,
                            {.artifactId = write.artifactId,
                             .artifactClass = QLatin1String(kStudentKpClass),
                             .ownerUserId = account.userId,
                             .courseId = identity.courseId,
                             .studentUserId = identity.studentUserId,
                             .kpKey = identity.kpKey,
                             .sha256 = write.sha256,
                             .sizeBytes = write.received->size,
                             .lastModified = changes.writtenAt(),
                             .file = file});
}

// A 413 when the writes would take the student past the quota; `replaced`
// are the rows they replace.
void requireWithinQuota(ServerDatabase &db, const ServerContext &context, qint64 studentUserId,
                        const std::vector<const PendingWrite *> &writes,
                        const std::vector<std::optional<ArtifactRow>> &replaced)
{
    qint64 total = context.artifactStates().storedBytes(db, studentUserId);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        total += writes[i]->received->size - (replaced[i] ? replaced[i]->sizeBytes : 0);
    }
    const auto quota = qint64(context.options().studentArtifactQuotaBytes);
    if (total > quota) {
        throw HttpError(status::PayloadTooLarge,
                        QStringLiteral("Your synced artifacts would pass your storage quota of %1 MiB.")
                            .arg(quota / (1024 * 1024)));
    }
}

// Runs a write of the account's artifacts in one transaction: every file in
// place and every row written, or none.
template <typename Work>
Response writeTransaction(ServerContext &context, const Account &account, Work &&work)
{
    FileChanges changes(context);
    StudentArtifactStates &states = context.artifactStates();
    bool begun = false;
    bool stored = false;
    // The files and the states learn the outcome before the lock passes to
    // the next writer: that one finds no file of a write that did not
    // commit, and no file it put in place is removed afterwards as the
    // replaced version of an earlier write. A run of batches so also keeps
    // one student's states in memory.
    return context.database().transact(
        [&](ServerDatabase &db) {
            states.beginWrite(account.userId);
            begun = true;
            Response done = work(db, changes);
            if (done.status == status::Ok) {
                changes.putInPlace();
                stored = true;
            }
            return done;
        },
        [&](bool committed) {
            if (committed && stored) {
                changes.commit();
            } else {
                changes.rollBack();
            }
            if (begun) {
                states.endWrite(account.userId, committed);
            }
        });
}

// ---- handlers ----

qint64 optionalQueryId(const Request &request, const char *key)
{
    const QString text = request.query(key).value_or(QString()).trimmed();
    if (text.isEmpty()) {
        return 0;
    }
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    if (!ok) {
        refuse(status::BadRequest, QStringLiteral("\"%1\" must be a number.").arg(QLatin1String(key)));
    }
    return id;
}

// The state list written straight to text: building it as a JSON tree costs
// more than the query itself for a student with tens of thousands of artifacts.
QByteArray state1Text(const std::vector<ArtifactView> &views)
{
    QByteArray out;
    out.reserve(qsizetype(views.size()) * 320 + 128);
    out += "{\"items\":[";
    bool first = true;
    for (const ArtifactView &view : views) {
        out += first ? "{\"artifact_id\":" : ",{\"artifact_id\":";
        first = false;
        json_text::appendString(out, view.artifactId);
        out += ",\"artifact_class\":";
        json_text::appendString(out, view.artifactClass);
        json_text::appendNumber(out, ",\"course_id\":", view.courseId);
        json_text::appendNumber(out, ",\"teacher_user_id\":", view.teacherUserId);
        json_text::appendNumber(out, ",\"student_user_id\":", view.studentUserId);
        out += ",\"kp_key\":";
        json_text::appendString(out, view.kpKey);
        json_text::appendNumber(out, ",\"bundle_version_id\":", view.bundleVersionId);
        out += ",\"sha256\":";
        json_text::appendString(out, view.sha256);
        out += ",\"last_modified\":";
        json_text::appendString(out, view.lastModified);
        out += '}';
    }
    out += "],\"state2\":";
    json_text::appendString(out, artifactsState2(views));
    out += '}';
    return out;
}

Response state2(Request &request)
{
    const ArtifactFilter filter{.artifactClass = request.query("artifact_class").value_or(QString()).trimmed()};
    return request.context().database().transact([&](ServerDatabase &db) {
        return Response::json({{"state2", toStd(artifactsState2(listVisibleArtifacts(db, request.account(), filter)))}});
    });
}

Response state1(Request &request)
{
    const ArtifactFilter filter{.artifactClass = request.query("artifact_class").value_or(QString()).trimmed(),
                                .studentUserId = optionalQueryId(request, "student_user_id"),
                                .courseId = optionalQueryId(request, "course_id")};
    const std::vector<ArtifactView> views = request.context().database().transact(
        [&](ServerDatabase &db) { return listVisibleArtifacts(db, request.account(), filter); });
    return Response::memoryBytes(state1Text(views), "application/json; charset=utf-8");
}

Response download(Request &request)
{
    const QString artifactId = request.query("artifact_id").value_or(QString()).trimmed();
    if (artifactId.isEmpty()) {
        refuse(status::BadRequest, QStringLiteral("\"artifact_id\" is required."));
    }
    ServerContext &context = request.context();
    const std::optional<ArtifactView> view = context.database().transact(
        [&](ServerDatabase &db) {
            return findVisibleArtifact(db, request.account(), visibleArtifactCourses(db, request.account()),
                                       artifactId);
        });
    if (!view) {
        refuse(status::NotFound, QStringLiteral("Artifact not found."));
    }
    const QString path = absoluteDataPath(context, view->file);
    if (!QFile::exists(path)) {
        refuse(status::NotFound, QStringLiteral("The artifact's file is missing on the server."));
    }
    // Stored under its hash, an artifact's file never changes: a cut
    // download may resume.
    Response answer = Response::fileBytesWithHash(path, view->sha256);
    answer.headers = {{"x-artifact-id", toStd(view->artifactId)},
                      {"x-artifact-sha256", toStd(view->sha256)},
                      {"x-artifact-class", toStd(view->artifactClass)},
                      {"x-artifact-last-modified", toStd(view->lastModified)}};
    return answer;
}

// The requested ids trimmed, without blanks and repeats, in order.
QStringList requestedIds(const Json &body)
{
    const auto found = body.find("artifact_ids");
    if (found == body.end() || found->is_null()) {
        return {};
    }
    if (!found->is_array()) {
        refuse(status::BadRequest, QStringLiteral("\"artifact_ids\" must be a list of texts."));
    }
    QStringList ids;
    QSet<QString> seen;
    for (const Json &element : *found) {
        if (!element.is_string()) {
            refuse(status::BadRequest, QStringLiteral("\"artifact_ids\" must be a list of texts."));
        }
        const QString id = fromStd(element.get<std::string>()).trimmed();
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            ids.append(id);
        }
    }
    return ids;
}

// Writes a batch answer into `zip`; false when its memory had no room
// (the zip is then unusable). The manifest names each sent artifact in
// "items" and each one not sent in "missing" ({"artifact_id", "reason"}):
// "file_missing" when its stored file is lost, "batch_limit" when the batch
// was full (fetch it on its own). Clients that only know "items" see the
// unsent ones absent.
bool writeBatch(BatchZipWriter &zip, const ServerContext &context, const std::vector<ArtifactView> &views,
                bool sideBySide)
{
    // The manifest is written straight to text, as the JSON library would
    // dump it: a tree of a thousand items costs more than reading their files.
    QByteArray items;
    items.reserve(qsizetype(views.size()) * 300 + 64);
    items += "{\"items\":[";
    QByteArray missing;
    const auto addMissing = [&missing](const ArtifactView &view, const char *reason) {
        missing += missing.isEmpty() ? ",\"missing\":[{\"artifact_id\":" : ",{\"artifact_id\":";
        json_text::appendString(missing, view.artifactId);
        missing += ",\"reason\":\"";
        missing += reason;
        missing += "\"}";
    };
    const auto addItem = [&items](const ArtifactView &view, const QString &entryName, bool first) {
        items += first ? "{\"artifact_id\":" : ",{\"artifact_id\":";
        json_text::appendString(items, view.artifactId);
        items += ",\"artifact_class\":";
        json_text::appendString(items, view.artifactClass);
        items += ",\"sha256\":";
        json_text::appendString(items, view.sha256);
        items += ",\"last_modified\":";
        json_text::appendString(items, view.lastModified);
        items += ",\"entry_name\":";
        json_text::appendString(items, entryName);
        items += '}';
    };
    const auto totalLimit = qint64(context.options().maxBatchDownloadBytes);
    qint64 total = 0;
    int sent = 0;
    // Side by side, a run of files is opened and read at once; it is only
    // taken when every file opens and reads whole, so the answer is the one
    // built a file after another (which reports the files it cannot read).
    constexpr std::size_t kFilesAtOnce = 64;
    const auto run = [](std::size_t count, const std::function<void(std::size_t)> &job) {
        SideBySide::shared().run(count, job);
    };
    std::vector<std::optional<ZipSource>> opened;
    std::vector<QByteArray> paths;
    std::vector<BatchZipWriter::NamedSource> named;
    std::size_t count = 0;
    for (std::size_t start = 0; start < views.size(); start += count) {
        count = sideBySide ? std::min(kFilesAtOnce, views.size() - start) : 1;
        if (sideBySide) {
            opened.clear();
            opened.resize(count);
            run(count, [&](std::size_t i) {
                if (std::optional<ZipSource> source =
                        ZipSource::open(absoluteDataPath(context, views[start + i].file))) {
                    opened[i].emplace(std::move(*source));
                }
            });
            named.clear();
        }
        for (std::size_t i = 0; i < count; ++i) {
            const ArtifactView &view = views[start + i];
            std::optional<ZipSource> own;
            if (!sideBySide) {
                if (std::optional<ZipSource> source = ZipSource::open(absoluteDataPath(context, view.file))) {
                    own.emplace(std::move(*source));
                }
            }
            ZipSource *source = sideBySide ? (opened[i] ? &*opened[i] : nullptr) : (own ? &*own : nullptr);
            if (sideBySide && !source) {
                return false;
            }
            if (source && total + source->size() > totalLimit) {
                addMissing(view, "batch_limit");
                continue;
            }
            const QString entryName = QLatin1String("artifacts/") + QString::number(sent + 1) + QLatin1String(".zip");
            if (sideBySide) {
                named.push_back({entryName, source});
            } else {
                const BatchZipWriter::Added added =
                    source ? zip.addFile(entryName, *source) : BatchZipWriter::Added::Unreadable;
                if (added == BatchZipWriter::Added::NoRoom) {
                    return false;
                }
                if (added == BatchZipWriter::Added::Unreadable) {
                    addMissing(view, "file_missing");
                    continue;
                }
            }
            total += source->size();
            addItem(view, entryName, sent++ == 0);
        }
        if (sideBySide && zip.addFiles(named, run) != BatchZipWriter::Added::Yes) {
            return false;
        }
    }
    items += ']';
    if (!missing.isEmpty()) {
        items += missing;
        items += ']';
    }
    items += '}';
    return zip.addBytes(QStringLiteral("manifest.json"), items) && zip.finish();
}

// The most a batch answer of these artifacts can take, when their files
// have the sizes their rows say: each entry's two headers and bytes, its
// manifest item with every character escaped, the end record.
std::size_t batchAnswerBound(const std::vector<ArtifactView> &views)
{
    constexpr std::size_t kEntryNameBytes = 32; // "artifacts/<n>.zip"
    constexpr std::size_t kManifestItemBytes = 160;
    std::size_t bytes = 256;
    for (const ArtifactView &view : views) {
        const auto text = std::size_t(view.artifactId.size() + view.artifactClass.size() + view.sha256.size()
                                      + view.lastModified.size());
        bytes += 30 + 46 + 2 * kEntryNameBytes + std::size_t(std::max<qint64>(0, view.sizeBytes))
                 + kManifestItemBytes + 6 * text; // a character takes six bytes at most, escaped
    }
    return bytes;
}

Response downloadBatch(Request &request)
{
    const QStringList ids = requestedIds(request.jsonBody());
    ServerContext &context = request.context();
    // Ids the caller may not see are left out, as if they did not exist.
    const std::vector<ArtifactView> views = context.database().transact([&](ServerDatabase &db) {
        return findVisibleArtifacts(db, request.account(), visibleArtifactCourses(db, request.account()), ids);
    });
    // A batch that fits the memory answers may take is built there, each
    // file read once into its place, and sent from there. One that does not
    // (or finds its files larger than their rows say) is built in a file,
    // one piece of memory at a time.
    if (std::shared_ptr<BatchAnswerMemory> memory = BatchAnswerMemory::take(batchAnswerBound(views))) {
        bool built = false;
        for (const bool sideBySide : {true, false}) {
            BatchZipWriter zip(*memory);
            if (writeBatch(zip, context, views, sideBySide)) {
                built = true;
                break;
            }
        }
        if (built) {
            const char *data = memory->data();
            const std::size_t size = memory->size;
            return Response::heldBytes({data, size, std::move(memory)});
        }
    }
    const QString folder = absoluteDataPath(context, QStringLiteral("artifacts/outgoing"));
    if (!QDir().mkpath(folder)) {
        throw CorvidaError(QStringLiteral("Cannot create the download folder."));
    }
    QTemporaryFile target(QDir(folder).filePath(QStringLiteral("batch-XXXXXX.zip")));
    if (!target.open()) {
        throw CorvidaError(QStringLiteral("Cannot create the batch download."));
    }
    target.close();
    {
        BatchZipWriter zip(target.fileName());
        writeBatch(zip, context, views, false);
    }
    target.setAutoRemove(false); // the answer removes it once open
    Response answer = Response::fileBytes(target.fileName());
    answer.temporaryFile = true;
    return answer;
}

// What one upload may hold in memory of its files: a sync batch of small
// artifacts is written from there into place, one file each. Every busy
// worker may hold this much at once.
constexpr qint64 kMemoryUploadBytes = 4 * 1024 * 1024;

FormFields artifactForm(const Request &request, std::set<std::string> textFields, std::set<std::string> fileFields)
{
    const bool anyFileField = fileFields.empty(); // a batch names its file parts in its manifest
    return {.textFields = std::move(textFields),
            .fileFields = std::move(fileFields),
            .anyFileField = anyFileField,
            .maxFileBytes = qint64(request.context().options().maxArtifactBytes),
            .memoryFileBytes = kMemoryUploadBytes,
            .incomingFolder = QStringLiteral("artifacts/incoming")};
}

Response upload(Request &request)
{
    requireStudentWriter(request.account());
    ReceivedForm form = receiveForm(
        request, artifactForm(request, {"artifact_id", "sha256", "base_sha256", "overwrite_server"}, {"artifact"}));
    const PendingWrite write = pendingWrite(form, form.field("artifact_id"), form.field("sha256"),
                                            form.field("base_sha256"), overwriteFlag(form.field("overwrite_server")),
                                            "artifact");
    const Account &account = request.account();
    ServerContext &context = request.context();
    return writeTransaction(context, account, [&](ServerDatabase &db, FileChanges &changes) {
        const std::map<qint64, qint64> courses = visibleArtifactCourses(db, account);
        const StudentKpIdentity identity = requireWritable(account, write.artifactId, courses);
        const std::optional<ArtifactRow> current = findStoredArtifact(db, write.artifactId);
        if (const std::optional<BaseConflict> conflict =
                baseConflict(current, write.baseSha256, write.overwriteServer, write.sha256)) {
            return conflictAnswer(write.artifactId, *conflict);
        }
        requireWithinQuota(db, context, identity.studentUserId, {&write}, {current});
        storeWrite(db, context, account, write, identity, current, changes);
        return Response::json({{"artifact_id", toStd(write.artifactId)},
                               {"sha256", toStd(write.sha256)},
                               {"bundle_version_id", 0},
                               {"state2", toStd(context.artifactStates().state2(db, account.userId, courses))}});
    });
}

std::vector<PendingWrite> batchWrites(ReceivedForm &form)
{
    const auto manifest = form.fields.find("manifest");
    Json parsed;
    if (manifest != form.fields.end()) {
        try {
            parsed = parseJson(QByteArray::fromRawData(manifest->second.data(), qsizetype(manifest->second.size())));
        } catch (const JsonReadError &error) {
            if (error.message() == jsonTooDeepMessage()) {
                refuse(status::BadRequest, error.message());
            }
        }
    }
    if (!parsed.is_object() || !parsed.contains("items") || !parsed.at("items").is_array()) {
        refuse(status::BadRequest, QStringLiteral("The upload needs a \"manifest\" with a list of \"items\"."));
    }
    std::vector<PendingWrite> writes;
    QSet<QString> seen;
    for (const Json &item : parsed.at("items")) {
        if (!item.is_object()) {
            refuse(status::BadRequest, QStringLiteral("Every manifest item must be an object."));
        }
        PendingWrite write = pendingWrite(form, body::text(item, "artifact_id"),
                                          body::text(item, "sha256", body::Presence::Optional),
                                          body::text(item, "base_sha256", body::Presence::Optional),
                                          body::boolean(item, "overwrite_server"),
                                          toStd(body::text(item, "file_field")));
        if (seen.contains(write.artifactId)) {
            refuse(status::BadRequest, QStringLiteral("The upload names %1 twice.").arg(write.artifactId));
        }
        seen.insert(write.artifactId);
        writes.push_back(std::move(write));
    }
    return writes;
}

Response uploadBatch(Request &request)
{
    requireStudentWriter(request.account());
    ReceivedForm form = receiveForm(request, artifactForm(request, {"manifest"}, {}));
    const std::vector<PendingWrite> writes = batchWrites(form);
    const Account &account = request.account();
    ServerContext &context = request.context();
    return writeTransaction(context, account, [&](ServerDatabase &db, FileChanges &changes) {
        const std::map<qint64, qint64> courses = visibleArtifactCourses(db, account);
        std::vector<QString> ids;
        for (const PendingWrite &write : writes) {
            ids.push_back(write.artifactId);
        }
        const std::map<QString, ArtifactRow> stored = findStoredArtifacts(db, ids);
        std::vector<std::pair<StudentKpIdentity, std::optional<ArtifactRow>>> checked;
        // Every item is checked before the first is written.
        for (const PendingWrite &write : writes) {
            StudentKpIdentity identity = requireWritable(account, write.artifactId, courses);
            const auto found = stored.find(write.artifactId);
            std::optional<ArtifactRow> current =
                found == stored.end() ? std::nullopt : std::optional<ArtifactRow>(found->second);
            if (const std::optional<BaseConflict> conflict =
                    baseConflict(current, write.baseSha256, write.overwriteServer, write.sha256)) {
                return conflictAnswer(write.artifactId, *conflict);
            }
            checked.emplace_back(std::move(identity), std::move(current));
        }
        if (!writes.empty()) {
            std::vector<const PendingWrite *> pending;
            std::vector<std::optional<ArtifactRow>> replaced;
            for (std::size_t i = 0; i < writes.size(); ++i) {
                pending.push_back(&writes[i]);
                replaced.push_back(checked[i].second);
            }
            requireWithinQuota(db, context, account.userId, pending, replaced);
        }
        linkAhead(changes, context, writes, checked);
        Json items = Json::array();
        for (std::size_t i = 0; i < writes.size(); ++i) {
            storeWrite(db, context, account, writes[i], checked[i].first, checked[i].second, changes);
            items.push_back({{"artifact_id", toStd(writes[i].artifactId)}, {"sha256", toStd(writes[i].sha256)}});
        }
        return Response::json(
            {{"items", std::move(items)}, {"state2", toStd(context.artifactStates().state2(db, account.userId, courses))}});
    });
}

Response deleteArtifact(Request &request)
{
    const Json &body = request.jsonBody();
    const QString artifactId = body::text(body, "artifact_id");
    const QString baseSha256 = body::text(body, "base_sha256", body::Presence::Optional);
    const bool overwriteServer = body::boolean(body, "overwrite_server");
    const Account &account = request.account();
    ServerContext &context = request.context();
    return writeTransaction(context, account, [&](ServerDatabase &db, FileChanges &changes) {
        const std::map<qint64, qint64> courses = visibleArtifactCourses(db, account);
        requireWritable(account, artifactId, courses);
        const std::optional<ArtifactRow> current = findStoredArtifact(db, artifactId);
        if (current) {
            if (const std::optional<BaseConflict> conflict = baseConflict(current, baseSha256, overwriteServer)) {
                return conflictAnswer(artifactId, *conflict);
            }
            deleteStoredArtifact(db, context.artifactStates(), *current);
            changes.replaced.push_back(changes.path(current->file));
        }
        return Response::json({{"artifact_id", toStd(artifactId)},
                               {"deleted", current.has_value()},
                               {"state2", toStd(context.artifactStates().state2(db, account.userId, courses))}});
    });
}

} // namespace

void registerArtifactRoutes(Router &router)
{
    // Students sync their own artifacts; teachers read those of their
    // courses' students and their own courses' bundles.
    const Roles syncing{Role::Student, Role::Teacher};
    const ErrorKey error = ErrorKey::Error;
    router.get("/api/artifacts/sync/state2", syncing, &state2, error);
    router.get("/api/artifacts/sync/state1", syncing, &state1, error);
    router.get("/api/artifacts/download", syncing, &download, error);
    router.post("/api/artifacts/download-batch", syncing, &downloadBatch, error);
    router.postStreamed("/api/artifacts/upload", syncing, &upload, error);
    router.postStreamed("/api/artifacts/upload-batch", syncing, &uploadBatch, error);
    router.post("/api/artifacts/delete", syncing, &deleteArtifact, error);
}

} // namespace corvida::server
