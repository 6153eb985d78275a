// Applying downloaded student artifacts, and teachers' views of one student.

#include "common/canonical_json.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "common/zip_archive.h"
#include "db/sql_errors.h"
#include "services/client/artifact_sync_api_service.h"
#include "services/sync/artifact_merge_rules.h"
#include "services/sync/session_sync_service_p.h"

#include <QLoggingCategory>

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <future>
#include <numeric>

// Brings local rows, stored files and the manifest in line with a server's artifact listing.
// applyServerDownloads picks the wanted items, fetches and hashes them, and hands the matching
// ones to applyDownloadedArtifactInChunks, which decodes outside a database transaction and writes
// inside it. A student's payloads become progress and session rows at once, while a teacher's
// downloads are kept as bytes that materializeTeacherArtifactsForView later turns into rows for
// one student. An ApplyContext caches ids and assignments through an apply and has to be put back
// when a transaction rolls back. A fault in one artifact's content skips that artifact; other
// failures end the run.
Q_DECLARE_LOGGING_CATEGORY(lcSessionSync)

namespace corvida {

using namespace session_sync;

namespace {

// A storage reference that begins with this points into a shared pack instead of naming a file of
// its own. The apply code tests for it to decide whether the artifact's bytes still have to be
// written separately.
const QString kPackPrefix = QStringLiteral("@pack:");

// Trimmed, blank as none.
std::optional<QString> nonBlankText(const Json &object, const char *key)
{
    // The text must outlive the test, since the same optional is returned: "  a " comes back as
    // "a", while "   " and a missing key both come back as none.
    const std::optional<QString> text = json::optionalTrimmedString(object, key);
    return text && !text->isEmpty() ? text : std::nullopt;
}

// A time in the form the program writes, "2025-03-01T08:30:00.250Z" (any
// number of fraction digits or none, "z" as "Z"), read as the general reader
// reads it but without its pattern: a payload's rows carry several each.
// Nullopt for any other text (an impossible date among them), which is left
// to the general reader.
std::optional<QDateTime> plainUtcTime(const std::string &text)
{
    constexpr std::size_t kSecondsEnd = 19; // "YYYY-MM-DDTHH:MM:SS"
    // At least 20 characters are required, so the fixed positions read below, up to index 18, and
    // the separator at index 19 are in range without further checks.
    if (text.size() < kSecondsEnd + 1 || (text.back() != 'Z' && text.back() != 'z')) {
        return std::nullopt;
    }
    // Each check only ever clears this flag, so the digits can be read in one pass and judged once
    // at the end. The numbers worked out from a text that fails are thrown away with it.
    bool plain = true;
    const auto number = [&text, &plain](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            plain = plain && text[i] >= '0' && text[i] <= '9';
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    plain = plain && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' && text[16] == ':';
    int millis = 0;
    // The index of the closing "Z". When it equals 19 there is no fraction; in
    // "2025-03-01T08:30:00.250Z" it is 23, which leaves indexes 20 to 22 as the fraction digits.
    const std::size_t fractionEnd = text.size() - 1;
    if (fractionEnd > kSecondsEnd) {
        // Its first three digits, short ones padded with zeros.
        plain = plain && (text[kSecondsEnd] == '.' || text[kSecondsEnd] == ',') && fractionEnd > kSecondsEnd + 1;
        for (std::size_t i = kSecondsEnd + 1; i < fractionEnd; ++i) {
            plain = plain && text[i] >= '0' && text[i] <= '9';
        }
        // Exactly three places are read whatever the length, so ".5Z" gives 5, 50, 500
        // milliseconds, and ".123456Z" gives 123: further digits are cut off, not rounded. All of
        // the digits were still checked above.
        for (std::size_t i = kSecondsEnd + 1; i < kSecondsEnd + 4; ++i) {
            millis = millis * 10 + (i < fractionEnd ? text[i] - '0' : 0);
        }
    }
    if (!plain) {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime clock(hour, minute, second, millis);
    // The digit checks let through values such as month 13 or hour 25, so Qt's own validity tests
    // decide here whether the date and the clock time exist.
    if (!date.isValid() || !clock.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, clock, Qt::UTC);
}

// Tries the quick reader first and falls back to parseIsoTime for whatever it declines, including
// values that are not strings. Only an absent key is answered here, with none, so callers choose
// their own default for a missing time.
std::optional<QDateTime> timeOf(const Json &object, const char *key)
{
    const Json *value = json::memberKeepingNull(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_string()) {
        if (std::optional<QDateTime> plain = plainUtcTime(value->get_ref<const std::string &>())) {
            return plain;
        }
    }
    return LocalStudentArtifacts::parseIsoTime(*value);
}

// A JSON-valued column: a text trimmed (blank as none), any other value as
// the compact text of its canonical form.
std::optional<QString> jsonColumn(const Json &object, const char *key)
{
    // An absent key and an explicit null are treated alike, so neither leaves the text "null" in
    // the column.
    const Json *value = json::memberKeepingNull(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (value->is_string()) {
        // A string is taken as already serialized JSON and is stored without being parsed, so
        // malformed text passes through here unchanged apart from the trimming.
        const QString text = json::toQString(*value).trimmed();
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    return canonicalJson(*value, CanonicalJsonOptions::syncPayload());
}

// Builds the full progress row for one scope from a payload's "progress" object. The scope comes
// from the caller's resolved local ids, not from the payload, and missing values get neutral
// defaults so that a sparse object still yields a row.
SyncedProgressUpsert progressRow(const StudentKpKey &scope, const Json &progress)
{
    const Json *lit = json::memberKeepingNull(progress, "lit");
    // A missing count is stored as 0, not as null.
    const auto count = [&progress](const char *key) { return json::optionalTruncatedInt(progress, key).value_or(0); };
    return {
        .studentId = scope.studentId,
        .courseVersionId = scope.courseVersionId,
        .kpKey = scope.kpKey,
        .lit = lit && lit->is_boolean() && lit->get<bool>(),
        .litPercent = count("lit_percent"),
        .easyPassedCount = count("easy_passed_count"),
        .mediumPassedCount = count("medium_passed_count"),
        .hardPassedCount = count("hard_passed_count"),
        .questionLevel = json::optionalTrimmedString(progress, "question_level"),
        .summaryText = json::optionalTrimmedString(progress, "summary_text"),
        .summaryRawResponse = json::optionalTrimmedString(progress, "summary_raw_response"),
        .summaryValid = json::optionalBool(progress, "summary_valid"),
        .updatedAt = timeOf(progress, "updated_at").value_or(QDateTime::currentDateTimeUtc()),
    };
}

// Returns a pointer into the payload, valid only while the payload lives and is not changed. A
// "progress" that is not an object counts as absent, so no progress row is written for it.
const Json *payloadProgress(const Json &payload)
{
    const Json *progress = json::memberKeepingNull(payload, "progress");
    return progress && progress->is_object() ? progress : nullptr;
}

// Like payloadProgress, this points into the payload. A "sessions" value that is not an array is
// passed over, whereas a malformed entry inside an array makes prepareArtifactSessions throw.
const Json *sessionList(const Json &payload)
{
    const Json *sessions = json::memberKeepingNull(payload, "sessions");
    return sessions && sessions->is_array() ? sessions : nullptr;
}

QString foreignArtifactText(qint64 studentRemoteUserId, qint64 currentRemoteUserId)
{
    return QStringLiteral("Student artifact %1 does not belong to current user %2.")
        .arg(studentRemoteUserId)
        .arg(currentRemoteUserId);
}

// The text of a failure that lies in one artifact's content (its bytes, its
// payload or the rows it would write), so that only this artifact is
// skipped; none for any other failure (the disk, the database), which fails
// the run.
std::optional<QString> artifactFaultText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError &fault) {
        return fault.message();
    } catch (const FormatError &fault) {
        return fault.message();
    } catch (const JsonReadError &fault) {
        return fault.message();
    } catch (const ZipError &fault) {
        return fault.message();
    } catch (const IntegrityError &fault) {
        return fault.message();
    } catch (const nlohmann::json::exception &fault) {
        return QString::fromUtf8(fault.what());
    } catch (...) {
        return std::nullopt;
    }
}

// Pairs the id with the content hash, giving for example "a1@ff", so a skip holds for that one
// version only and a newer hash under the same id is tried again. Both parts are trimmed so that
// recording and looking up build the same text.
QString skipKey(const QString &artifactId, const QString &sha256)
{
    return artifactId.trimmed() + QLatin1Char('@') + sha256.trimmed();
}

// The action text "skipped" is more than a label: applyServerDownloads compares against it to
// choose which issues go into m_skippedInRun.
SyncArtifactIssue skipped(const QString &artifactId, const QString &reason)
{
    return {.artifactId = artifactId.trimmed(), .action = QStringLiteral("skipped"), .reason = reason};
}

} // namespace

// The outcome of one fetch. An id the server answered is in byId and one it reported as not found
// is in lost; both are keyed by trimmed ids, so lookups must trim as well.
struct SessionSyncService::FetchedArtifacts {
    QHash<QString, DownloadedArtifact> byId; // by the trimmed requested id
    QMap<QString, QString> lost;             // the server's 404 text by trimmed id
};

// Downloads a set of artifacts, in one batch when there are more than three and one by one
// otherwise. With five ids of which the batch returns four, the fifth is asked for alone and ends
// up in byId or lost. The bytes are not checked here; callers compare hashes themselves.
QCoro::Task<SessionSyncService::FetchedArtifacts> SessionSyncService::fetchArtifacts(QStringList ids)
{
    FetchedArtifacts fetched;
    QStringList single = ids;
    if (ids.size() > 3) {
        QCoro::Task<std::vector<DownloadedArtifact>> download = m_api->downloadArtifactBatch(ids);
        std::vector<DownloadedArtifact> artifacts = co_await std::move(download);
        for (DownloadedArtifact &artifact : artifacts) {
            const QString id = artifact.artifactId.trimmed();
            fetched.byId.insert(id, std::move(artifact));
        }
        // A batch leaves out what passes its size cap and what the server
        // has lost; asked for alone, the first comes and the second is a 404.
        single.clear();
        for (const QString &id : ids) {
            if (!fetched.byId.contains(id.trimmed())) {
                single.append(id);
            }
        }
    }
    for (const QString &id : single) {
        try {
            QCoro::Task<DownloadedArtifact> download = m_api->downloadArtifact(id);
            DownloadedArtifact artifact = co_await std::move(download);
            fetched.byId.insert(id.trimmed(), std::move(artifact));
        } catch (const ArtifactNotFoundException &notFound) {
            fetched.lost.insert(id.trimmed(), notFound.message());
        }
    }
    co_return fetched;
}

// Sends the student's own stored copy back to the server when the server lists an artifact it can
// no longer deliver. It returns false, having changed nothing, when the user is not a student, the
// manifest has no live entry, or the stored bytes cannot be read or do not match their recorded
// hash. A failing upload throws to the caller.
QCoro::Task<bool> SessionSyncService::reuploadOwnCopy(User user, StudentKpArtifactManifest *manifest,
                                                      ArtifactState1Item server, SyncRunStats *stats)
{
    if (!isStudent(user)) {
        co_return false;
    }
    const auto found = manifest->items.constFind(server.artifactId);
    if (found == manifest->items.constEnd() || found->deleted) {
        co_return false;
    }
    // A copy, because the entry is changed and put back after the awaited upload.
    StudentKpArtifactManifestItem item = *found;
    const std::optional<QByteArray> bytes = m_store.readArtifactBytes(item, manifest->remoteUserId);
    // The file is hashed again before it is sent, so a stored copy that no longer matches its
    // manifest entry is not uploaded under the recorded hash.
    if (!bytes || sha256Hex(*bytes) != item.sha256.trimmed()) {
        co_return false;
    }
    // Noted before the request goes out, so the attempt is on record even if the upload or the
    // save after it fails.
    m_unrecorded.noteSending(manifest->remoteUserId, {item});
    // Based on the server's listing, so a change made there meanwhile is a
    // conflict rather than lost.
    QCoro::Task<UploadArtifactResult> upload =
        m_api->uploadArtifact(item.artifactId, item.sha256.trimmed(), *bytes, server.sha256.trimmed(), false);
    co_await std::move(upload);
    // The server now holds these bytes, so they become the base for later comparisons. This is set
    // only after the upload has returned; a throw above leaves the manifest as it was.
    item.baseSha256 = item.sha256.trimmed();
    manifest->items.insert(item.artifactId, item);
    m_store.saveManifest(*manifest);
    stats->addUploaded(1, bytes->size());
    co_return true;
}

// Checks a decoded payload before the transaction starts, so that a foreign artifact or one for a
// course that is not installed is dropped without a rollback. It throws StateError in both cases
// and otherwise hands the payload back.
Json SessionSyncService::checkedStudentPayload(ApplyContext &context, const DownloadCandidate &candidate,
                                               Json payload, qint64 remoteUserId)
{
    const ArtifactIdentity identity =
        LocalStudentArtifacts::parseArtifactIdentity(candidate.serverItem.artifactId, &payload);
    if (identity.studentRemoteUserId != remoteUserId) {
        throw StateError(foreignArtifactText(identity.studentRemoteUserId, remoteUserId));
    }
    // The result is not needed here. The call throws if the course is missing, and otherwise
    // leaves the id in the context, where the later writes find it without asking the database
    // again.
    resolveCourseVersionId(identity.courseId, context);
    return payload;
}

QCoro::Task<void> SessionSyncService::logArtifactIssues(User user, ArtifactIssues issues)
{
    // All warnings are written before the loop below, which moves the issues out one by one and
    // leaves nothing to print afterwards.
    for (const SyncArtifactIssue &issue : issues) {
        qCWarning(lcSessionSync) << "Artifact" << issue.artifactId << issue.action << ":" << issue.reason;
    }
    if (!m_syncLog) {
        co_return;
    }
    // The coroutine holds its own reference, so the repository outlives the suspensions between
    // the writes even if the member is reset meanwhile.
    const std::shared_ptr<SyncLogRepository> log = m_syncLog;
    for (SyncArtifactIssue &issue : issues) {
        QCoro::Task<void> write = log->appendArtifactIssue(user.role, user.id, std::move(issue));
        co_await std::move(write);
    }
}

// Runs one download pass: choose, fetch, verify, store, apply, log, and for a teacher optionally
// drop what the server no longer lists. The manifest is taken by value, and the returned one
// matches what is on disk, except when nothing was wanted and the given one comes straight back.
// Content faults are reported as issues; other failures leave by exception.
QCoro::Task<StudentKpArtifactManifest>
SessionSyncService::applyServerDownloads(User user, StudentKpArtifactManifest manifest,
                                         SyncProgressCallback onProgress, qint64 remoteUserId,
                                         std::vector<ArtifactState1Item> serverItems, SyncRunStats *stats,
                                         bool removeMissingLocalArtifacts)
{
    const QMap<QString, ArtifactState1Item> serverById = ArtifactMergeRules::indexServerItems(serverItems);
    const ArtifactMergeRules rules(user);
    std::vector<ArtifactState1Item> wanted;
    for (const ArtifactState1Item &server : serverItems) {
        const auto found = manifest.items.constFind(server.artifactId);
        // A null item tells the merge rules that this artifact is not known locally. The pointer
        // leads into the manifest and is used only within this turn of the loop, before anything
        // changes the map.
        const StudentKpArtifactManifestItem *item = found == manifest.items.constEnd() ? nullptr : &*found;
        if (rules.shouldDownload(item, server) &&
            !m_skippedInRun.contains(skipKey(server.artifactId, server.sha256))) {
            wanted.push_back(server);
        }
    }
    if (wanted.empty()) {
        co_return manifest;
    }
    const bool teacher = isTeacher(user);
    const bool student = isStudent(user);

    ArtifactIssues issues;
    QStringList ids;
    for (const ArtifactState1Item &server : wanted) {
        ids.append(server.artifactId);
    }
    QCoro::Task<FetchedArtifacts> fetching = fetchArtifacts(ids);
    // Held const on purpose: the code below keeps pointers to the hash's values, and a const QHash
    // does not detach on iteration or lookup, which would move them.
    const FetchedArtifacts fetched = co_await std::move(fetching);
    // Each download's hash, worked out on the worker threads.
    std::vector<const DownloadedArtifact *> received;
    received.reserve(std::size_t(fetched.byId.size()));
    for (const DownloadedArtifact &artifact : fetched.byId) {
        received.push_back(&artifact);
    }
    std::vector<QString> receivedHashes(received.size());
    std::vector<std::size_t> indexes(received.size());
    std::iota(indexes.begin(), indexes.end(), std::size_t(0));
    // Blocks until all hashes are done, so the references captured here stay valid. Each call
    // writes only to the slot of its own index in a vector sized beforehand, so the workers need
    // no lock.
    QtConcurrent::blockingMap(indexes, [&received, &receivedHashes](std::size_t index) {
        receivedHashes[index] = sha256Hex(received[index]->bytes);
    });
    // Keyed by the address of the download inside fetched.byId. The lookup below takes the address
    // of the found entry in the same container, so both sides agree.
    QHash<const DownloadedArtifact *, QString> hashOf;
    hashOf.reserve(qsizetype(received.size()));
    for (std::size_t index = 0; index < received.size(); ++index) {
        hashOf.insert(received[index], std::move(receivedHashes[index]));
    }
    std::vector<DownloadCandidate> candidates;
    for (const ArtifactState1Item &server : wanted) {
        const QString id = server.artifactId.trimmed();
        if (const auto found = fetched.byId.constFind(id); found != fetched.byId.constEnd()) {
            // The bytes must hash to what the listing promised. A mismatch, whether from damage in
            // transit or from a version uploaded after the listing was read, is reported and not
            // applied.
            if (hashOf.value(&*found) == server.sha256.trimmed()) {
                candidates.push_back({server, *found});
            } else {
                issues.push_back(
                    skipped(id, QStringLiteral("Downloaded artifact sha256 mismatch for %1.").arg(server.artifactId)));
            }
            continue;
        }
        const QString reason =
            fetched.lost.value(id, QStringLiteral("Downloaded artifact batch is missing %1.").arg(id));
        QCoro::Task<bool> reupload = reuploadOwnCopy(user, &manifest, server, stats);
        // May change the manifest and save it, so this has to finish before the manifest is handed
        // to the chunked apply below, which builds on it.
        if (co_await std::move(reupload)) {
            issues.push_back({.artifactId = id, .action = QStringLiteral("reuploaded"), .reason = reason});
        } else {
            issues.push_back(skipped(id, reason));
        }
    }
    StorageReferences references;
    // Waited for before this coroutine goes on or leaves, even by a throw.
    std::shared_future<void> packWritten;
    // The number wanted, not the number that arrived, decides the storage form. With up to three,
    // a student's artifacts get one file each, while a teacher's references stay unset and
    // applyDownloadedArtifact picks the file name itself. With more, both roles share one pack.
    if (wanted.size() <= 3) {
        if (student) {
            references.emplace();
            for (const DownloadCandidate &candidate : candidates) {
                const QString &id = candidate.serverItem.artifactId;
                references->insert(id, StudentKpArtifactStoreService::storageFileNameForArtifact(id));
            }
        }
    } else if ((teacher || student) && !candidates.empty()) {
        QMap<QString, QByteArray> zips;
        for (const DownloadCandidate &candidate : candidates) {
            zips.insert(candidate.serverItem.artifactId, candidate.download.bytes);
        }
        // The pack is written beside the decoding and the inserts, which
        // need only its references; each transaction waits for it before it
        // commits, so no row or manifest entry outlives a pack that failed.
        StudentKpArtifactStoreService::PendingArtifactPack pack = m_store.prepareArtifactPack(zips, remoteUserId);
        // The references are known before the pack is on disk, which is what lets the inserts
        // start at once.
        references = std::move(pack.references);
        if (pack.write) {
            // A shared future can be read more than once. That matters because each chunk's
            // transaction waits for the pack, and so does the call after the apply; a plain future
            // would be spent by the first get.
            packWritten = std::async(std::launch::async, std::move(pack.write)).share();
        }
    }

    const qint64 total = qint64(candidates.size());
    qint64 done = 0;
    qint64 bytesDone = 0;
    // Skipped artifacts count towards done but not towards the downloaded count or bytes. With 10
    // candidates of which one is skipped, done still reaches 9 + 1 = 10, so the progress ends at
    // its total.
    const ChunkCallback onChunk = [&](const std::vector<DownloadedArtifact> &chunk, qint64 skippedCount) {
        qint64 bytes = 0;
        for (const DownloadedArtifact &artifact : chunk) {
            bytes += artifact.bytes.size();
        }
        done += qint64(chunk.size()) + skippedCount;
        bytesDone += bytes;
        stats->addDownloaded(qint64(chunk.size()), bytes);
        reportProgress(onProgress, {.message = QStringLiteral("Downloading student artifacts..."),
                                    .done = done,
                                    .total = total,
                                    .bytes = bytesDone});
    };
    // Does nothing when no pack was started. Otherwise get() waits and rethrows a failed write,
    // which inside a transaction makes the rows roll back.
    const auto awaitPack = [&packWritten] {
        if (packWritten.valid()) {
            packWritten.get();
        }
    };
    // Chunks that ran leave the manifest saved and hand it back as it reads
    // from disk, so it need not be read back.
    const bool appliedIsStored = !candidates.empty();
    StudentKpArtifactManifest applied = applyDownloadedArtifactInChunks(user, candidates, manifest, onChunk,
                                                                        remoteUserId, references, &issues, awaitPack);
    awaitPack();
    for (const SyncArtifactIssue &issue : issues) {
        if (issue.action == QLatin1String("skipped")) {
            // Remembers the skipped version so that the filter at the top does not fetch it again
            // for as long as the entry stands. Artifacts that were uploaded again carry another
            // action and are not added.
            m_skippedInRun.insert(skipKey(issue.artifactId, serverById.value(issue.artifactId).sha256));
        }
    }
    QCoro::Task<void> logging = logArtifactIssues(user, std::move(issues));
    co_await std::move(logging);

    if (removeMissingLocalArtifacts && teacher) {
        // keys() returns a separate list, so entries can be removed from applied inside the loop.
        for (const QString &id : applied.items.keys()) {
            if (serverById.contains(id)) {
                continue;
            }
            const StudentKpArtifactManifestItem item = applied.items.value(id);
            if (item.deleted) {
                continue;
            }
            {
                // The scope sits in its own block so that suppression covers just the local delete
                // and ends before the file and the manifest are touched.
                SuppressionScope suppressed(m_suppressionDepth);
                deleteLocalArtifactScopeById(id, user);
            }
            m_store.deleteArtifactFile(remoteUserId, item.storageFile);
            applied.items.remove(id);
            // Saved after each removal, so an interruption leaves at most the artifact in hand
            // between its row delete and its manifest entry.
            applied = m_store.saveManifest(applied);
        }
    }
    // Without candidates the chunk loop ran no save of its own, so the manifest is read back from
    // disk in that case.
    co_return appliedIsStored ? applied : m_store.loadManifest(remoteUserId);
}

// Writes the candidates chunk by chunk, each in one transaction, and returns the resulting
// manifest. The steps for a chunk are ordered: decode and check, write rows, wait for storage,
// commit, and only then record the manifest, so an entry does not get ahead of its rows. Artifacts
// with faulty content are added to issues and left out.
StudentKpArtifactManifest
SessionSyncService::applyDownloadedArtifactInChunks(const User &user, const std::vector<DownloadCandidate> &candidates,
                                                    const StudentKpArtifactManifest &manifest,
                                                    const ChunkCallback &onChunk, qint64 remoteUserId,
                                                    const StorageReferences &storageReferences,
                                                    ArtifactIssues *issues,
                                                    const std::function<void()> &storageWritten)
{
    ApplyContext context = ApplyContext::fromManifest(manifest);
    const bool teacher = isTeacher(user);
    // With an empty manifest no artifact is known, so there are no old scopes to clear and the
    // rows can be written in bulk.
    const bool freshImport = isStudent(user) && manifest.items.isEmpty();
    // A teacher or a fresh import takes everything in one chunk; otherwise 150 candidates are
    // written as 64, 64 and 22. The lower bound of 1 keeps the loop's step from being zero.
    const std::size_t chunkSize = teacher || freshImport ? std::max<std::size_t>(candidates.size(), 1) : 64;
    // Holds the manifest back for one save after the loop. This is sound because the same two
    // cases use a single chunk, so there is no earlier chunk whose entries could be lost
    // meanwhile.
    const bool holdSave = storageReferences.has_value() && (teacher || freshImport);
    const auto referenceFor = [&storageReferences](const QString &artifactId) -> std::optional<QString> {
        if (!storageReferences) {
            return std::nullopt;
        }
        const auto found = storageReferences->constFind(artifactId);
        return found == storageReferences->constEnd() ? std::nullopt : std::optional<QString>(*found);
    };

    StudentKpArtifactManifest current = manifest;
    for (std::size_t start = 0; start < candidates.size(); start += chunkSize) {
        const std::vector<DownloadCandidate> chunk(
            candidates.begin() + qsizetype(start),
            candidates.begin() + qsizetype(std::min(candidates.size(), start + chunkSize)));
        // Decoded and checked before the transaction, which then only writes;
        // an artifact that fails here is left out.
        std::vector<DownloadCandidate> kept;
        std::vector<Json> payloads;
        std::vector<PreparedSessions> sessions;
        qint64 skippedCount = 0;
        const auto skip = [&](const DownloadCandidate &candidate, const QString &reason) {
            if (issues) {
                issues->push_back(skipped(candidate.serverItem.artifactId, reason));
            }
            ++skippedCount;
        };
        // A student's payloads are decoded on the worker threads, each from
        // its artifact's own bytes: the decoding is most of the chunk's work
        // outside the database. Its failures are taken up in order below.
        // A fresh import's sessions are read into their rows there too, and
        // leave the payload, so the transaction only binds and inserts.
        struct Decoded {
            Json payload;
            std::exception_ptr error;
            PreparedSessions sessions;
        };
        // Sized for a teacher too, although nothing is decoded then, so the loop below can index
        // it either way.
        std::vector<Decoded> decoded(chunk.size());
        if (!teacher) {
            std::vector<std::size_t> indexes(chunk.size());
            std::iota(indexes.begin(), indexes.end(), std::size_t(0));
            QtConcurrent::blockingMap(indexes, [&chunk, &decoded, freshImport](std::size_t index) {
                Decoded &into = decoded[index];
                try {
                    into.payload = StudentKpArtifactStoreService::readPayload(chunk[index].download.bytes);
                } catch (...) {
                    into.error = std::current_exception();
                    return;
                }
                if (!freshImport || !into.payload.is_object()) {
                    return;
                }
                const auto found = into.payload.find("sessions");
                if (found == into.payload.end() || !found->is_array() || found->empty()) {
                    return;
                }
                try {
                    into.sessions.sessions = prepareArtifactSessions(*found);
                } catch (...) {
                    into.sessions.error = std::current_exception();
                }
                // Removed on success and on failure alike: the prepared rows or the stored error
                // now stand for the list. found still points into this payload, so nothing may
                // change the payload before this line.
                into.payload.erase(found);
            });
        }
        for (std::size_t index = 0; index < chunk.size(); ++index) {
            const DownloadCandidate &candidate = chunk[index];
            try {
                if (decoded[index].error) {
                    std::rethrow_exception(decoded[index].error);
                }
                // A teacher gets an empty value, since the teacher path works from the raw bytes.
                // For a student the check runs before the push, so a throw leaves the three lists
                // at equal length.
                payloads.push_back(teacher ? Json()
                                           : checkedStudentPayload(context, candidate,
                                                                   std::move(decoded[index].payload), remoteUserId));
                sessions.push_back(std::move(decoded[index].sessions));
                kept.push_back(candidate);
            } catch (...) {
                const std::optional<QString> fault = artifactFaultText(std::current_exception());
                if (!fault) {
                    throw;
                }
                skip(candidate, *fault);
            }
        }
        // An artifact whose rows fail to write rolls the chunk back; the
        // chunk is then written again without it.
        ManifestItems working;
        // Each failed pass removes one artifact, so the loop ends: n artifacts need at most n + 1
        // transactions. With three kept and the second failing, applying is 1, that entry is
        // erased, and the next pass writes the first and the third from the start.
        for (;;) {
            // Reset on every pass, so that entries added by a pass that rolled back are not
            // carried into the next one.
            working = current.items;
            // The context remembers assignments made inside the transaction. After a rollback
            // those rows are gone, and without this copy ensureAssignment would take them as done
            // and not make them again.
            const ApplyContext before = context;
            // Names the artifact being written, and is empty during work that belongs to no single
            // one. The handler below skips an artifact only when this is set; a failure at any
            // other moment is thrown on.
            std::optional<std::size_t> applying;
            try {
                SuppressionScope suppressed(m_suppressionDepth);
                m_database.transaction([&]() {
                    if (freshImport) {
                        applyDownloadedStudentFreshImportChunk(context, kept, payloads, sessions, user, working,
                                                               remoteUserId, storageReferences, applying);
                    } else {
                        // Known scopes are cleared together first, so the chunk scans
                        // its tables once rather than once per artifact.
                        std::vector<std::pair<QString, const Json *>> known;
                        for (std::size_t i = 0; i < kept.size() && !teacher; ++i) {
                            if (context.hasExistingArtifact(kept[i].serverItem.artifactId)) {
                                known.emplace_back(kept[i].serverItem.artifactId, &payloads[i]);
                            }
                        }
                        deleteReplacedScopes(context, user, known);
                        for (std::size_t i = 0; i < kept.size(); ++i) {
                            applying = i;
                            applyDownloadedArtifact(context, kept[i], payloads[i], user, working, remoteUserId,
                                                    referenceFor(kept[i].serverItem.artifactId));
                        }
                        // Cleared before the storage wait below, so that a failed pack write
                        // cannot be blamed on the last artifact of the chunk.
                        applying.reset();
                    }
                    if (!teacher && !kept.empty()) {
                        std::vector<ArtifactState1Item> written;
                        for (const DownloadCandidate &candidate : kept) {
                            written.push_back(candidate.serverItem);
                        }
                        m_unrecorded.noteApplied(current.remoteUserId, written);
                    }
                    // A storage failure is no artifact's fault: it fails the run.
                    if (storageWritten) {
                        storageWritten();
                    }
                });
                break;
            } catch (...) {
                const std::optional<QString> fault = artifactFaultText(std::current_exception());
                if (!fault || !applying) {
                    throw;
                }
                // The rollback took the context's assignments with it.
                context = before;
                skip(kept[*applying], *fault);
                kept.erase(kept.begin() + qsizetype(*applying));
                payloads.erase(payloads.begin() + qsizetype(*applying));
                sessions.erase(sessions.begin() + qsizetype(*applying));
            }
        }
        // Reached only after the commit, so the manifest takes on just the entries whose rows are
        // in the database.
        current = current.copyWith({.items = working});
        if (!holdSave) {
            // As stored, so that the caller need not read it back.
            current = m_store.saveManifest(current);
        }
        std::vector<DownloadedArtifact> downloads;
        for (const DownloadCandidate &candidate : kept) {
            downloads.push_back(candidate.download);
        }
        onChunk(downloads, skippedCount);
    }
    if (holdSave) {
        current = m_store.saveManifest(current);
    }
    return current;
}

namespace {

// The manifest entry for an artifact just taken from the server. Hash and base hash are both the
// server's, so the entry shows no local change on top of what the server holds.
StudentKpArtifactManifestItem appliedEntry(const ArtifactState1Item &server, const QString &storageFile)
{
    const QString sha = server.sha256.trimmed();
    return {.artifactId = server.artifactId,
            .sha256 = sha,
            .baseSha256 = sha,
            .lastModified = server.lastModified.trimmed(),
            .storageFile = storageFile,
            .deleted = false};
}

} // namespace

// Applies one artifact inside the chunk's transaction and adds its manifest entry to working. For
// a teacher this writes no progress or session rows, only what the student and course need
// locally; the bytes are stored for a later view.
void SessionSyncService::applyDownloadedArtifact(ApplyContext &context, const DownloadCandidate &candidate,
                                                 const Json &payload, const User &user, ManifestItems &working,
                                                 qint64 remoteUserId, const std::optional<QString> &storageReference)
{
    const ArtifactState1Item &server = candidate.serverItem;
    const bool teacher = isTeacher(user);
    if (teacher) {
        ensureTeacherArtifactScaffold(context, candidate, user);
    } else {
        // A known scope was cleared with its chunk.
        applyRemoteArtifactPayload(context, server.artifactId, user, payload, false);
    }
    QString recorded;
    // A pack reference is only recorded, since the pack holds the bytes. A plain file name means
    // the bytes are written now. A teacher without a reference gets the standard file name, and a
    // student without one gets an entry with an empty storage file.
    if (storageReference && !storageReference->trimmed().isEmpty()) {
        recorded = storageReference->trimmed();
        if (!recorded.startsWith(kPackPrefix)) {
            m_store.writeArtifactBytes(candidate.download.bytes, remoteUserId, recorded);
        }
    } else if (teacher) {
        recorded = StudentKpArtifactStoreService::storageFileNameForArtifact(server.artifactId);
        m_store.writeArtifactBytes(candidate.download.bytes, remoteUserId, recorded);
    }
    working.insert(server.artifactId, appliedEntry(server, recorded));
}

// Writes a student's first import in two passes: the first checks each artifact and collects its
// progress row and manifest entry, the second inserts sessions after all progress rows have gone
// in as one batch. It assumes that no scope exists yet and so clears nothing. The lists are const
// because the chunk may be written again without a failed artifact.
void SessionSyncService::applyDownloadedStudentFreshImportChunk(ApplyContext &context,
                                                                const std::vector<DownloadCandidate> &chunk,
                                                                const std::vector<Json> &payloads,
                                                                const std::vector<PreparedSessions> &sessions,
                                                                const User &user, ManifestItems &working,
                                                                qint64 remoteUserId,
                                                                const StorageReferences &storageReferences,
                                                                std::optional<std::size_t> &applying)
{
    struct PendingSessionImport {
        StudentKpKey scope;
        std::size_t index;
    };
    std::vector<SyncedProgressUpsert> progressRows;
    std::vector<PendingSessionImport> pending;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        // Tells the caller which artifact to leave out should anything in this turn throw.
        applying = i;
        const ArtifactState1Item &server = chunk[i].serverItem;
        const Json &payload = payloads[i];
        const ArtifactIdentity identity = LocalStudentArtifacts::parseArtifactIdentity(server.artifactId, &payload);
        const qint64 courseVersionId = resolveCourseVersionId(identity.courseId, context);
        // Tested before the assignment and the rows, which would otherwise go under the current
        // user's id although the artifact belongs to someone else.
        if (identity.studentRemoteUserId != remoteUserId) {
            throw StateError(foreignArtifactText(identity.studentRemoteUserId, remoteUserId));
        }
        ensureAssignment(context, user.id, courseVersionId);
        const StudentKpKey scope{.studentId = user.id, .courseVersionId = courseVersionId, .kpKey = identity.kpKey};
        if (const Json *progress = payloadProgress(payload)) {
            progressRows.push_back(progressRow(scope, *progress));
        }
        // An artifact whose sessions failed to prepare is queued as well, so that its stored error
        // is thrown in the second pass and leads to the artifact being skipped.
        if (!sessions[i].sessions.empty() || sessions[i].error) {
            pending.push_back({scope, i});
        }
        QString recorded;
        if (storageReferences) {
            recorded = storageReferences->value(server.artifactId).trimmed();
            if (!recorded.isEmpty() && !recorded.startsWith(kPackPrefix)) {
                m_store.writeArtifactBytes(chunk[i].download.bytes, remoteUserId, recorded);
            }
        }
        working.insert(server.artifactId, appliedEntry(server, recorded));
    }
    // The batch covers rows of many artifacts, so a failure in it cannot be pinned on one. With
    // applying empty it fails the run.
    applying.reset();
    m_database.upsertProgressBatchFromSync(progressRows);
    for (const PendingSessionImport &import : pending) {
        // Uses the index into the chunk, not the position in pending, which is shorter whenever
        // some artifacts have no sessions.
        applying = import.index;
        insertPreparedSessions(import.scope, sessions[import.index]);
    }
    applying.reset();
}

// Turns the ids in an artifact into local ones and writes its rows. Pass true for
// hasExistingArtifact to clear the scope first; the callers here pass false because
// deleteReplacedScopes has already cleared the known scopes together.
void SessionSyncService::applyRemoteArtifactPayload(ApplyContext &context, const QString &artifactId,
                                                    const User &user, const Json &payload, bool hasExistingArtifact)
{
    const ArtifactIdentity identity = LocalStudentArtifacts::parseArtifactIdentity(artifactId, &payload);
    const qint64 courseVersionId = resolveCourseVersionId(identity.courseId, context);
    const std::optional<QString> username = json::optionalTrimmedString(payload, "student_username");
    const qint64 studentId =
        resolveLocalStudentId(context, courseVersionId, user, identity.studentRemoteUserId, username);
    replaceLocalArtifactScope(
        context, {.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = identity.kpKey}, payload,
        hasExistingArtifact);
}

void SessionSyncService::replaceLocalArtifactScope(ApplyContext &context, const StudentKpKey &scope,
                                                   const Json &payload, bool hasExistingArtifact)
{
    ensureAssignment(context, scope.studentId, scope.courseVersionId);
    replaceLocalArtifactScopeBody(scope, payload, hasExistingArtifact);
}

// Writes progress before sessions. Without a clear beforehand, session rows are added to whatever
// the scope already holds, so rewriting a known scope depends on the caller having emptied it.
void SessionSyncService::replaceLocalArtifactScopeBody(const StudentKpKey &scope, const Json &payload,
                                                       bool hasExistingArtifact)
{
    if (hasExistingArtifact) {
        deleteLocalArtifactScope(scope);
    }
    if (const Json *progress = payloadProgress(payload)) {
        m_database.upsertProgressFromSync(progressRow(scope, *progress));
    }
    if (const Json *sessions = sessionList(payload)) {
        insertArtifactSessions(scope, *sessions);
    }
}

void SessionSyncService::insertArtifactSessions(const StudentKpKey &scope, const Json &sessions)
{
    insertPreparedSessions(scope, {.sessions = prepareArtifactSessions(sessions), .error = {}});
}

// Reads a payload's session list into rows without touching the database or this object, so it can
// run on worker threads. The scope ids are left unset for insertPreparedSessions to fill in. One
// malformed session or message throws, and with it the whole list is given up.
std::vector<SessionSyncService::PreparedSession> SessionSyncService::prepareArtifactSessions(const Json &sessions)
{
    std::vector<PreparedSession> prepared;
    prepared.reserve(sessions.size());
    for (const Json &entry : sessions) {
        if (!entry.is_object()) {
            throw StateError(QStringLiteral("Student artifact session entry must be an object."));
        }
        const std::optional<QString> syncId = nonBlankText(entry, "session_sync_id");
        if (!syncId) {
            throw StateError(QStringLiteral("Student artifact session_sync_id missing."));
        }
        // Missing times fall back step by step: a session's start to the present moment, its
        // update time to its start, and a message's time to the session's update time. A session
        // with only started_at 08:30 thus gives 08:30 to its update time and to each undated
        // message.
        const QDateTime startedAt = timeOf(entry, "started_at").value_or(QDateTime::currentDateTimeUtc());
        const QDateTime updatedAt = timeOf(entry, "updated_at").value_or(startedAt);
        PreparedSession &session = prepared.emplace_back(PreparedSession{
            .session =
                {
                    .title = nonBlankText(entry, "session_title"),
                    .startedAt = startedAt,
                    .endedAt = timeOf(entry, "ended_at"),
                    .status = QStringLiteral("active"),
                    .summaryText = nonBlankText(entry, "summary_text"),
                    .controlStateJson = jsonColumn(entry, "control_state_json"),
                    .controlStateUpdatedAt = timeOf(entry, "control_state_updated_at"),
                    .evidenceStateJson = jsonColumn(entry, "evidence_state_json"),
                    .evidenceStateUpdatedAt = timeOf(entry, "evidence_state_updated_at"),
                    .syncId = syncId,
                    .syncUpdatedAt = updatedAt,
                    .syncUploadedAt = updatedAt,
                },
            .messages = {},
        });
        const Json *messageList = json::memberKeepingNull(entry, "messages");
        if (!messageList || !messageList->is_array()) {
            // A session without a message array is still kept, with no messages.
            continue;
        }
        session.messages.reserve(messageList->size());
        for (const Json &message : *messageList) {
            if (!message.is_object()) {
                throw StateError(QStringLiteral("Student artifact message entry must be an object."));
            }
            const std::optional<QString> role = nonBlankText(message, "role");
            if (!role) {
                throw StateError(QStringLiteral("Student artifact message role missing."));
            }
            // Blank raw content becomes none, but other text is stored exactly as it came, with
            // its outer spaces, unlike the trimmed columns around it.
            const std::optional<QString> raw = json::optionalString(message, "raw_content");
            session.messages.push_back({
                .role = *role,
                .content = json::optionalString(message, "content").value_or(QString()),
                .rawContent = raw && !raw->trimmed().isEmpty() ? raw : std::nullopt,
                .parsedJson = jsonColumn(message, "parsed_json"),
                .action = nonBlankText(message, "action"),
                .createdAt = timeOf(message, "created_at").value_or(updatedAt),
            });
        }
    }
    return prepared;
}

// Inserts prepared sessions under a scope, each session before its messages because they need its
// new row id. Rows are copied before the ids are set, which leaves the prepared list unchanged for
// another attempt after a rollback.
void SessionSyncService::insertPreparedSessions(const StudentKpKey &scope, const PreparedSessions &prepared)
{
    // Raises a failure put off by the worker thread before any row is inserted. On a fresh import
    // the caller has set applying by now, so only this artifact is dropped.
    if (prepared.error) {
        std::rethrow_exception(prepared.error);
    }
    for (const PreparedSession &entry : prepared.sessions) {
        ChatSessionsCompanion session = entry.session;
        session.studentId = scope.studentId;
        session.courseVersionId = scope.courseVersionId;
        session.kpKey = scope.kpKey;
        const qint64 sessionId = m_database.chatSessions().insert(session);
        if (entry.messages.empty()) {
            continue;
        }
        // Inside the apply's own transaction a row's failure rolls back all
        // of it, so the messages need no savepoint of their own each.
        auto &table = m_database.chatMessages();
        if (m_database.inTransaction()) {
            for (ChatMessagesCompanion message : entry.messages) {
                message.sessionId = sessionId;
                table.insert(message);
            }
        } else {
            std::vector<ChatMessagesCompanion> messages = entry.messages;
            for (ChatMessagesCompanion &message : messages) {
                message.sessionId = sessionId;
            }
            table.insertAll(messages);
        }
    }
}

void SessionSyncService::ensureTeacherArtifactScaffold(ApplyContext &context, const DownloadCandidate &candidate,
                                                       const User &user)
{
    const qint64 courseVersionId = resolveCourseVersionId(candidate.serverItem.courseId, context);
    const qint64 studentRemoteUserId = candidate.serverItem.studentUserId;
    std::optional<QString> username;
    // value() gives 0 for an unknown student. Only then is the zip decoded for a username, so many
    // artifacts of one student cost a single decode within an apply.
    if (context.localStudentIdByRemoteStudentId.value(studentRemoteUserId) <= 0) {
        const Json payload = StudentKpArtifactStoreService::readPayload(candidate.download.bytes);
        username = json::optionalTrimmedString(payload, "student_username");
    }
    resolveLocalStudentId(context, courseVersionId, user, studentRemoteUserId, username);
}

void SessionSyncService::ensureAssignment(ApplyContext &context, qint64 studentId, qint64 courseVersionId)
{
    // The colon keeps the pairs apart: student 1 with course 27 gives "1:27" and student 12 with
    // course 7 gives "12:7". resolveLocalStudentId builds the same key, so the two must keep one
    // format.
    const QString key = QString::number(studentId) + QLatin1Char(':') + QString::number(courseVersionId);
    if (context.ensuredAssignments.contains(key)) {
        return;
    }
    m_database.assignStudent({.studentId = studentId, .courseVersionId = courseVersionId},
                             {.notifySyncUsers = false});
    // Noted only after the assignment has succeeded. The note is valid just as long as the
    // transaction stands, which is why the chunk loop restores the context after a rollback.
    context.ensuredAssignments.insert(key);
}

void SessionSyncService::deleteLocalArtifactScope(const StudentKpKey &scope)
{
    deleteLocalArtifactScopes({scope});
}

// Deletes the progress rows and sessions of many scopes. Scopes are grouped by student and course,
// so 60 artifacts of one student in one course take one session query and one progress delete
// instead of 60 of each. An empty list leaves the tables untouched.
void SessionSyncService::deleteLocalArtifactScopes(const std::vector<StudentKpKey> &scopes)
{
    QMap<std::pair<qint64, qint64>, QSet<QString>> keysByCourse;
    for (const StudentKpKey &scope : scopes) {
        keysByCourse[{scope.studentId, scope.courseVersionId}].insert(scope.kpKey);
    }
    auto &sessions = m_database.chatSessions();
    auto &progress = m_database.progressEntries();
    std::vector<qint64> sessionIds;
    for (auto it = keysByCourse.cbegin(); it != keysByCourse.cend(); ++it) {
        const auto [studentId, courseVersionId] = it.key();
        const std::vector<QString> keys(it.value().cbegin(), it.value().cend());
        for (const ChatSession &session : sessions.select(sessions.col.studentId == studentId &&
                                                          sessions.col.courseVersionId == courseVersionId &&
                                                          sessions.col.kpKey.isIn(keys))) {
            // Ids are gathered over all groups first, so that the sessions and the records
            // belonging to them go in one call at the end.
            sessionIds.push_back(session.id);
        }
        progress.deleteWhere(progress.col.studentId == studentId && progress.col.courseVersionId == courseVersionId &&
                             progress.col.kpKey.isIn(keys));
    }
    m_database.deleteSessionsWithRecords(sessionIds);
}

// Clears the local scopes that a set of artifacts is about to rewrite. For a teacher, resolving an
// unknown student can create and assign the local user, so this belongs inside the same
// transaction as the writes that follow.
void SessionSyncService::deleteReplacedScopes(ApplyContext &context, const User &user,
                                              const std::vector<std::pair<QString, const Json *>> &artifacts)
{
    std::vector<StudentKpKey> scopes;
    for (const auto &[artifactId, payload] : artifacts) {
        const ArtifactIdentity identity = LocalStudentArtifacts::parseArtifactIdentity(artifactId, payload);
        const qint64 courseVersionId = resolveCourseVersionId(identity.courseId, context);
        const qint64 studentId = resolveLocalStudentId(context, courseVersionId, user, identity.studentRemoteUserId,
                                                       json::optionalTrimmedString(*payload, "student_username"));
        scopes.push_back({.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = identity.kpKey});
    }
    deleteLocalArtifactScopes(scopes);
}

// Removes the local rows of an artifact known only by its id. Unlike the apply path it creates
// nothing and does not throw for an unknown course or student: without them there is nothing to
// delete, so it returns quietly.
void SessionSyncService::deleteLocalArtifactScopeById(const QString &artifactId, const User &user)
{
    const ArtifactIdentity identity = LocalStudentArtifacts::parseArtifactIdentity(artifactId);
    const qint64 courseVersionId = m_database.getCourseVersionIdForRemoteCourse(identity.courseId).value_or(0);
    if (courseVersionId < 1) {
        return;
    }
    qint64 studentId = 0;
    if (isStudent(user)) {
        // A student may clear only artifacts that carry the student's own remote id; another id is
        // ignored, so rows under the local user are not deleted on behalf of someone else.
        if (identity.studentRemoteUserId != user.remoteUserId.value_or(0)) {
            return;
        }
        studentId = user.id;
    } else {
        const std::optional<User> student = m_database.findUserByRemoteId(identity.studentRemoteUserId);
        if (!student) {
            return;
        }
        studentId = student->id;
    }
    if (studentId >= 1) {
        deleteLocalArtifactScope({.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = identity.kpKey});
    }
}

// Maps a remote student id to a local user id. For a student it only confirms that the artifact is
// the user's own and throws otherwise. For a teacher it answers from the context's cache, or finds
// or creates the student under the course's teacher and remembers the result.
qint64 SessionSyncService::resolveLocalStudentId(ApplyContext &context, qint64 courseVersionId,
                                                 const User &currentUser, qint64 studentRemoteUserId,
                                                 const std::optional<QString> &studentUsername)
{
    if (isStudent(currentUser)) {
        const qint64 own = LocalStudentArtifacts::requireRemoteUserId(currentUser);
        if (studentRemoteUserId != own) {
            throw StateError(foreignArtifactText(studentRemoteUserId, own));
        }
        return currentUser.id;
    }
    const qint64 cached = context.localStudentIdByRemoteStudentId.value(studentRemoteUserId);
    if (cached > 0) {
        return cached;
    }
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
    if (!course) {
        throw StateError(QStringLiteral("Course version %1 missing.").arg(courseVersionId));
    }
    const qint64 studentId = m_studentIdentities.resolveOrCreateLocalStudentId(m_database, studentRemoteUserId,
                                                                              course->teacherId, studentUsername);
    context.localStudentIdByRemoteStudentId.insert(studentRemoteUserId, studentId);
    m_database.assignStudent({.studentId = studentId, .courseVersionId = courseVersionId},
                             {.notifySyncUsers = false});
    // Recorded under the key ensureAssignment uses, so the same pair is not assigned a second time
    // in this apply.
    context.ensuredAssignments.insert(QString::number(studentId) + QLatin1Char(':') +
                                      QString::number(courseVersionId));
    return studentId;
}

// Maps a remote course id to the local course version. Local ids start at 1, so the 0 that value()
// returns for an unknown key means not cached. A course that is not installed throws StateError,
// which the apply counts as a fault of that one artifact.
qint64 SessionSyncService::resolveCourseVersionId(qint64 remoteCourseId, ApplyContext &context)
{
    const qint64 cached = context.courseVersionIdByRemoteCourseId.value(remoteCourseId);
    if (cached > 0) {
        return cached;
    }
    const qint64 courseVersionId = m_database.getCourseVersionIdForRemoteCourse(remoteCourseId).value_or(0);
    if (courseVersionId < 1) {
        throw StateError(QStringLiteral("Remote course %1 is not installed locally.").arg(remoteCourseId));
    }
    context.courseVersionIdByRemoteCourseId.insert(remoteCourseId, courseVersionId);
    return courseVersionId;
}

// ---- Teacher views ----

QCoro::Task<void> SessionSyncService::materializeTeacherArtifactsForView(std::optional<qint64> courseVersionId,
                                                                        User user, qint64 studentId)
{
    if (!isTeacher(user)) {
        co_return;
    }
    // The view loads, changes and saves the same manifest as a sync run, so
    // it waits for a run in flight and holds the flag while it works.
    while (m_running) {
        QCoro::Task<void> waiting = awaitRunInFlight();
        co_await std::move(waiting);
    }
    SharedResult<SyncRunStats> run = beginRun();
    std::exception_ptr error;
    try {
        QCoro::Task<void> body = teacherViewBody(courseVersionId, std::move(user), studentId);
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    // Reached on success and on failure, which is why the error is caught and rethrown instead of
    // passing straight through. Without this call the run would stay open and later callers would
    // wait on it.
    endRun(run, SyncRunStats(), error);
    if (error) {
        std::rethrow_exception(error);
    }
}

// Does the view's work in order: check the ids, sync the scope with the server, gather the stored
// bytes, decode them, and rewrite the rows in one transaction. Faulty artifacts are dropped before
// the transaction, since inside it a fault fails the whole view.
QCoro::Task<void> SessionSyncService::teacherViewBody(std::optional<qint64> courseVersionId, User user,
                                                      qint64 studentId)
{
    const qint64 teacherRemoteUserId = LocalStudentArtifacts::requireRemoteUserId(user);
    const std::optional<User> student = m_database.getUserById(studentId);
    if (!student || !isStudent(*student) || student->remoteUserId.value_or(0) < 1) {
        throw StateError(QStringLiteral("Teacher artifact materialization requires a synced local student."));
    }
    const qint64 studentRemoteUserId = *student->remoteUserId;
    std::optional<qint64> remoteCourseId;
    if (courseVersionId) {
        const qint64 remote = m_database.getRemoteCourseId(*courseVersionId).value_or(0);
        if (remote < 1) {
            throw StateError(
                QStringLiteral("Course version %1 is missing its remote course link.").arg(*courseVersionId));
        }
        remoteCourseId = remote;
    }
    QCoro::Task<void> cutover = ensureLocalCutoverInitialized();
    co_await std::move(cutover);
    QCoro::Task<void> viewSync =
        syncTeacherArtifactsForView(user, remoteCourseId, studentRemoteUserId, teacherRemoteUserId);
    co_await std::move(viewSync);

    // Read from disk afresh because the sync above saves its changes there and returns no
    // manifest.
    const StudentKpArtifactManifest manifest = m_store.loadManifest(teacherRemoteUserId);
    QList<StudentKpArtifactManifestItem> selected;
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        if (!item.deleted && artifactMatchesTeacherViewScope(item.artifactId, remoteCourseId, studentRemoteUserId)) {
            selected.append(item);
        }
    }
    if (selected.isEmpty()) {
        co_return;
    }
    ArtifactIssues issues;
    QCoro::Task<QMap<QString, QByteArray>> available =
        ensureTeacherArtifactBytesAvailable(selected, manifest, teacherRemoteUserId, &issues);
    const QMap<QString, QByteArray> bytes = co_await std::move(available);

    // A copy that cannot be had or read is left out of the view.
    QList<StudentKpArtifactManifestItem> readable;
    std::vector<Json> payloads;
    for (const StudentKpArtifactManifestItem &item : selected) {
        const auto found = bytes.constFind(item.artifactId);
        if (found == bytes.constEnd()) {
            continue;
        }
        try {
            Json payload = StudentKpArtifactStoreService::readPayload(*found);
            // The identity is thrown away; the call is made for its exceptions. A payload that
            // does not fit its id is thus skipped here, not first met inside the transaction.
            LocalStudentArtifacts::parseArtifactIdentity(item.artifactId, &payload);
            payloads.push_back(std::move(payload));
            readable.append(item);
        } catch (...) {
            const std::optional<QString> fault = artifactFaultText(std::current_exception());
            if (!fault) {
                throw;
            }
            issues.push_back(skipped(item.artifactId, *fault));
        }
    }
    // From here on selected and payloads run in parallel, index for index. That is why an item is
    // added to readable only after its payload was stored.
    selected = readable;
    QCoro::Task<void> logging = logArtifactIssues(user, std::move(issues));
    co_await std::move(logging);
    ApplyContext context = ApplyContext::fromManifest(manifest);
    // Opened after the last co_await, so the suppression is not held while this coroutine is
    // suspended and other work runs.
    SuppressionScope suppressed(m_suppressionDepth);
    m_database.transaction([&]() {
        // Every scope of the view is rewritten: cleared together, then written.
        std::vector<std::pair<QString, const Json *>> known;
        for (qsizetype i = 0; i < selected.size(); ++i) {
            known.emplace_back(selected[i].artifactId, &payloads[std::size_t(i)]);
        }
        deleteReplacedScopes(context, user, known);
        for (qsizetype i = 0; i < selected.size(); ++i) {
            applyRemoteArtifactPayload(context, selected[i].artifactId, user, payloads[std::size_t(i)], false);
        }
    });
}

// Syncs only the artifacts of one student, and one course if given, with the server's listing.
// Entries the server no longer lists are removed from the rows, the files and the manifest; listed
// ones go through applyServerDownloads, which for a teacher stores bytes without writing progress
// or sessions.
QCoro::Task<void> SessionSyncService::syncTeacherArtifactsForView(User teacher, std::optional<qint64> remoteCourseId,
                                                                  qint64 studentRemoteUserId,
                                                                  qint64 teacherRemoteUserId)
{
    StudentKpArtifactManifest manifest = m_store.loadManifest(teacherRemoteUserId);
    QList<StudentKpArtifactManifestItem> inScope;
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        if (artifactMatchesTeacherViewScope(item.artifactId, remoteCourseId, studentRemoteUserId)) {
            inScope.append(item);
        }
    }
    QCoro::Task<ArtifactState1Result> listRequest = m_api->getState1({.artifactClass = kStudentKpClass,
                                                                      .studentUserId = studentRemoteUserId,
                                                                      .courseId = remoteCourseId.value_or(0)});
    const std::vector<ArtifactState1Item> serverItems = (co_await std::move(listRequest)).items;
    const QMap<QString, ArtifactState1Item> serverById = ArtifactMergeRules::indexServerItems(serverItems);

    QList<StudentKpArtifactManifestItem> stale;
    for (const StudentKpArtifactManifestItem &item : inScope) {
        if (!serverById.contains(item.artifactId.trimmed())) {
            stale.append(item);
        }
    }
    if (!stale.isEmpty()) {
        {
            SuppressionScope suppressed(m_suppressionDepth);
            // The stale rows go in one transaction before any file or manifest entry does. If the
            // delete throws, the files and entries are still there and the next view finds the
            // same items stale again.
            m_database.transaction([&]() {
                for (const StudentKpArtifactManifestItem &item : stale) {
                    deleteLocalArtifactScopeById(item.artifactId, teacher);
                }
            });
        }
        for (const StudentKpArtifactManifestItem &item : stale) {
            m_store.deleteArtifactFile(teacherRemoteUserId, item.storageFile);
            manifest.items.remove(item.artifactId);
        }
        m_store.saveManifest(manifest);
    }
    if (!serverItems.empty()) {
        SyncRunStats discarded;
        QCoro::Task<StudentKpArtifactManifest> downloads =
            applyServerDownloads(teacher, m_store.loadManifest(teacherRemoteUserId), {}, teacherRemoteUserId,
                                 serverItems, &discarded, false);
        co_await std::move(downloads);
    }
}

// Returns the bytes of the selected artifacts by id, from local storage where possible and from
// the server otherwise. What it downloads is stored and recorded in the manifest, so the next view
// finds it locally. An artifact that cannot be had is reported in issues and is absent from the
// result.
QCoro::Task<QMap<QString, QByteArray>>
SessionSyncService::ensureTeacherArtifactBytesAvailable(QList<StudentKpArtifactManifestItem> selected,
                                                        StudentKpArtifactManifest manifest,
                                                        qint64 teacherRemoteUserId, ArtifactIssues *issues)
{
    QList<StudentKpArtifactManifestItem> stored;
    for (const StudentKpArtifactManifestItem &item : selected) {
        if (!item.storageFile.trimmed().isEmpty()) {
            stored.append(item);
        }
    }
    QMap<QString, QByteArray> bytes = m_store.readPackedArtifactBytes(stored, teacherRemoteUserId);
    QList<StudentKpArtifactManifestItem> missing;
    for (const StudentKpArtifactManifestItem &item : selected) {
        // Covers both an entry with no storage reference and one whose stored copy could not be
        // read, so a lost local file is fetched again.
        if (item.storageFile.trimmed().isEmpty() || !bytes.contains(item.artifactId)) {
            missing.append(item);
        }
    }
    if (missing.isEmpty()) {
        co_return bytes;
    }
    QStringList ids;
    for (const StudentKpArtifactManifestItem &item : missing) {
        ids.append(item.artifactId);
    }
    QCoro::Task<FetchedArtifacts> fetching = fetchArtifacts(ids);
    const FetchedArtifacts fetched = co_await std::move(fetching);
    // Checked as the apply checks its downloads, before anything is stored.
    QMap<QString, QByteArray> byId;
    QList<StudentKpArtifactManifestItem> arrived;
    for (const StudentKpArtifactManifestItem &item : missing) {
        const QString id = item.artifactId.trimmed();
        const auto found = fetched.byId.constFind(id);
        if (found == fetched.byId.constEnd()) {
            issues->push_back(skipped(id, fetched.lost.value(id)));
        } else if (sha256Hex(found->bytes) != item.sha256.trimmed()) {
            issues->push_back(
                skipped(id, QStringLiteral("Downloaded artifact sha256 mismatch for %1.").arg(item.artifactId)));
        } else {
            byId.insert(id, found->bytes);
            arrived.append(item);
        }
    }
    missing = arrived;
    if (missing.isEmpty()) {
        co_return bytes;
    }
    // Decided by how many were asked for, not by how many arrived: five requests with a single
    // good answer still write a pack.
    const bool packed = ids.size() > 3;
    QMap<QString, QString> references;
    if (packed) {
        references = m_store.writeArtifactPack(byId, teacherRemoteUserId);
    }
    for (StudentKpArtifactManifestItem item : missing) {
        const QString id = item.artifactId.trimmed();
        const QString reference =
            (packed ? references.value(id) : StudentKpArtifactStoreService::storageFileNameForArtifact(item.artifactId))
                .trimmed();
        // Stops before the manifest is saved, so no entry is recorded that has bytes but no place
        // to read them from.
        if (reference.isEmpty()) {
            throw StateError(QStringLiteral("Teacher artifact storage reference missing for %1.").arg(item.artifactId));
        }
        if (!packed) {
            m_store.writeArtifactBytes(byId.value(id), teacherRemoteUserId, reference);
        }
        item.storageFile = reference;
        manifest.items.insert(item.artifactId, item);
        // byId is keyed by trimmed ids, while the result uses the id as the manifest spells it,
        // which is the key teacherViewBody looks up.
        bytes.insert(item.artifactId, byId.value(id));
    }
    m_store.saveManifest(manifest);
    co_return bytes;
}

// Tells from the id alone whether an artifact belongs to the viewed student, and to the course if
// one is given. An id that cannot be parsed is outside every view, so one odd manifest entry does
// not stop the filter; exceptions other than StateError still pass through.
bool SessionSyncService::artifactMatchesTeacherViewScope(const QString &artifactId,
                                                         std::optional<qint64> remoteCourseId,
                                                         qint64 studentRemoteUserId)
{
    try {
        const ArtifactIdentity identity = LocalStudentArtifacts::parseArtifactIdentity(artifactId);
        return identity.studentRemoteUserId == studentRemoteUserId &&
               (!remoteCourseId || identity.courseId == *remoteCourseId);
    } catch (const StateError &) {
        return false;
    }
}

} // namespace corvida
