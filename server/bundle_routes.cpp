#include "server/bundle_routes.h"

#include "common/hashing.h"
#include "common/zip_archive.h"
#include "server/bundle_store.h"
#include "server/course_catalog.h"
#include "server/http_error.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/row_status.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvida::server {

namespace {


qint64 positiveQueryId(const Request &request, const char *key)
{
    bool ok = false;
    const qint64 id = request.query(key).value_or(QString()).trimmed().toLongLong(&ok);
    if (!ok || id <= 0) {
        throw HttpError(status::BadRequest, QStringLiteral("\"%1\" must be a positive id.").arg(QLatin1String(key)));
    }
    return id;
}

// Bundles carry the class's student profiles: only the course's teacher, its
// enrolled students, admins and the subject admins of one of its labels see
// them. Everyone else is told the course does not exist.
bool maySeeBundles(ServerDatabase &db, const Account &account, const ServerCourse &course)
{
    if (course.status != kStatusActive) {
        return false;
    }
    if (account.role == Role::Admin || (account.role == Role::Teacher && course.teacherId == account.userId)) {
        return true;
    }
    auto enrollments = db.table<Enrollments>();
    if (account.role == Role::Student
        && enrollments.selectFirst(enrollments.col.courseId == course.id && enrollments.col.studentId == account.userId
                                   && enrollments.col.status == kStatusActive)) {
        return true;
    }
    auto chosen = db.table<CourseSubjectLabels>();
    auto admins = db.table<SubjectAdminAssignments>();
    for (const CourseSubjectLabel &label : chosen.select(chosen.col.courseId == course.id)) {
        if (admins.selectFirst(admins.col.subjectLabelId == label.subjectLabelId
                               && admins.col.userId == account.userId)) {
            return true;
        }
    }
    return false;
}

Json versionAnswer(const char *status, const BundleVersion &version)
{
    return {{"status", status},
            {"bundle_version_id", version.id},
            {"version", version.version},
            {"hash", toStd(version.hash)},
            {"size_bytes", version.sizeBytes}};
}

// A thread that handles blocks in order from a short queue. Whoever pushes
// waits while the queue is full, so a slow disk holds the receiver back
// instead of piling the upload up in memory.
class BlockWorker {
public:
    using Block = std::shared_ptr<const std::vector<char>>;
    using Handle = std::function<void(const char *data, std::size_t length)>;

    explicit BlockWorker(Handle handle) : m_handle(std::move(handle)), m_thread([this] { run(); }) {}
    BlockWorker(const BlockWorker &) = delete;
    BlockWorker &operator=(const BlockWorker &) = delete;
    ~BlockWorker() { finish(); }

    void push(Block block)
    {
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [this] { return m_queue.size() < kDepth; });
        m_queue.push_back(std::move(block));
        m_ready.notify_one();
    }

    // Returns once every pushed block has been handled.
    void finish()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_one();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    static constexpr std::size_t kDepth = 4;

    void run()
    {
        for (;;) {
            Block block;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_queue.empty() || m_closed; });
                if (m_queue.empty()) {
                    return;
                }
                block = std::move(m_queue.front());
                m_queue.pop_front();
                m_space.notify_one();
            }
            m_handle(block->data(), block->size());
        }
    }

    Handle m_handle;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    std::deque<Block> m_queue;
    bool m_closed = false;
    std::thread m_thread; // last, so that run() starts with every member made
};

// The blocks handed to the workers, kept for reuse once both are done with
// them: a fresh megabyte per block would be faulted in page by page and
// handed back to the system again. The receiver hands over a few kilobytes at
// a time; they are gathered into blocks of a megabyte, so that the workers
// wake once a megabyte and not once a read. Outlives every block it gives out.
class BlockPool {
public:
    static constexpr std::size_t kBlockBytes = 1024 * 1024;

    // Copies into the block being filled; hands each full block to `full`.
    template <typename Full>
    void append(const char *data, std::size_t length, const Full &full)
    {
        while (length > 0) {
            if (!m_filling) {
                m_filling = take();
            }
            const std::size_t room = kBlockBytes - m_filling->size();
            const std::size_t taken = std::min(room, length);
            m_filling->insert(m_filling->end(), data, data + taken);
            data += taken;
            length -= taken;
            if (m_filling->size() == kBlockBytes) {
                full(share(std::move(m_filling)));
            }
        }
    }

    // Hands the last, partly filled block to `full`, if any.
    template <typename Full>
    void flush(const Full &full)
    {
        if (m_filling && !m_filling->empty()) {
            full(share(std::move(m_filling)));
        }
        m_filling.reset();
    }

private:
    std::unique_ptr<std::vector<char>> take()
    {
        std::unique_ptr<std::vector<char>> block;
        {
            const std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                block = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!block) {
            block = std::make_unique<std::vector<char>>();
            block->reserve(kBlockBytes);
        }
        block->clear();
        return block;
    }

    BlockWorker::Block share(std::unique_ptr<std::vector<char>> block)
    {
        return BlockWorker::Block(block.release(), [this](const std::vector<char> *done) {
            const std::lock_guard lock(m_mutex);
            m_free.emplace_back(const_cast<std::vector<char> *>(done));
        });
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::vector<char>>> m_free;
    std::unique_ptr<std::vector<char>> m_filling;
};

// The uploaded file as it arrived: written to a temporary file in the data
// folder and hashed on the way, never held whole in memory.
struct ReceivedBundle {
    std::unique_ptr<QTemporaryFile> file;
    QString hash;
    qint64 size = 0;
};

ReceivedBundle receiveBundle(Request &request)
{
    ServerContext &context = request.context();
    if (!request.raw().is_multipart_form_data()) {
        throw HttpError(status::BadRequest, QStringLiteral("The upload must be multipart form data."));
    }
    const QString folder = absoluteDataPath(context, QStringLiteral("bundles/incoming"));
    if (!QDir().mkpath(folder)) {
        throw CorvidaError(QStringLiteral("Cannot create the upload folder."));
    }
    ReceivedBundle received;
    received.file = std::make_unique<QTemporaryFile>(QDir(folder).filePath(QStringLiteral("upload-XXXXXX.part")));
    if (!received.file->open()) {
        throw CorvidaError(QStringLiteral("Cannot create a temporary upload file."));
    }
    const auto limit = qint64(context.options().maxUploadBytes);
    Sha256Stream hash;
    bool writeFailed = false;
    // Hashing and writing each take about as long as receiving: they run on
    // their own threads, block by block, while the next bytes arrive.
    QTemporaryFile *file = received.file.get();
    BlockPool blocks;
    BlockWorker hasher([&hash](const char *data, std::size_t length) { hash.add(data, qsizetype(length)); });
    BlockWorker writer([file, &writeFailed](const char *data, std::size_t length) {
        writeFailed = writeFailed || file->write(data, qint64(length)) != qint64(length);
    });
    const auto handOver = [&](const BlockWorker::Block &block) {
        hasher.push(block);
        writer.push(block);
    };
    bool inBundle = false;
    bool sawBundle = false;
    bool tooLarge = false;
    // A file past the limit stops the read at once; the connection closes
    // after the answer.
    const bool complete = request.bodyStream().readMultipart(
        [&](const httplib::MultipartFormData &part) {
            inBundle = part.name == "bundle" && !sawBundle;
            sawBundle = sawBundle || inBundle;
            return true;
        },
        [&](const char *data, std::size_t length) {
            if (!inBundle || tooLarge) {
                return true;
            }
            received.size += qint64(length);
            if (received.size > limit) {
                tooLarge = true;
                return false;
            }
            blocks.append(data, length, handOver);
            return true;
        });
    if (complete && !tooLarge) {
        blocks.flush(handOver);
    }
    hasher.finish();
    writer.finish();
    if (tooLarge || declaredBodyBytes(request.raw()) > quint64(limit) + 1024 * 1024) {
        throw HttpError(status::PayloadTooLarge,
                        QStringLiteral("The bundle is larger than %1 MiB.").arg(limit / (1024 * 1024)));
    }
    if (!complete) {
        refuseIfBodyCutOff();
        throw HttpError(status::BadRequest, QStringLiteral("The upload was cut off."));
    }
    if (!sawBundle) {
        throw HttpError(status::BadRequest, QStringLiteral("The upload has no \"bundle\" file."));
    }
    if (writeFailed || !received.file->flush()) {
        throw CorvidaError(QStringLiteral("Cannot write the uploaded bundle."));
    }
    received.file->close();
    try {
        ZipReader::openFile(received.file->fileName()).close();
    } catch (const std::exception &) {
        throw HttpError(status::BadRequest, QStringLiteral("The bundle is not a valid zip file."));
    }
    received.hash = hash.finishHex();
    return received;
}

// Puts the received file at `relativePath` (replacing what is there).
void storeFile(const ServerContext &context, ReceivedBundle &received, const QString &relativePath)
{
    const QString target = absoluteDataPath(context, relativePath);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    if (!received.file->rename(target)) {
        throw CorvidaError(QStringLiteral("Cannot store the uploaded bundle."));
    }
    received.file->setAutoRemove(false);
}

Response uploadBundle(Request &request)
{
    ServerContext &context = request.context();
    const qint64 teacherId = request.account().userId;
    const qint64 bundleId = positiveQueryId(request, "bundle_id");
    const auto ownBundle = [&](ServerDatabase &db) {
        auto bundles = db.table<CourseBundles>();
        std::optional<CourseBundle> bundle = bundles.selectFirst(bundles.col.id == bundleId);
        std::optional<ServerCourse> course = bundle ? findOwnCourse(db, teacherId, bundle->courseId) : std::nullopt;
        if (!course) {
            throw HttpError(status::NotFound, QStringLiteral("Bundle not found."));
        }
        return std::make_pair(std::move(*bundle), std::move(*course));
    };
    context.database().transact(ownBundle); // refused before a byte is stored
    ReceivedBundle received = receiveBundle(request);

    std::vector<BundleVersion> pruned;
    Response answer = context.database().transact([&](ServerDatabase &db) {
        const auto [bundle, course] = ownBundle(db);
        if (const std::optional<BundleVersion> latest = latestVersion(db, bundle.id);
            latest && latest->hash == received.hash) {
            if (!QFile::exists(absoluteDataPath(context, latest->file))) {
                storeFile(context, received, latest->file); // the same bytes mend a lost file
            }
            return Response::json(versionAnswer("unchanged", *latest));
        }
        const qint64 number = bundle.lastVersion + 1;
        const QString file = versionRelativePath(bundle.id, number);
        storeFile(context, received, file);
        try {
            auto bundles = db.table<CourseBundles>();
            bundles.update({.lastVersion = number}, bundles.col.id == bundle.id);
            auto versions = db.table<BundleVersions>();
            const qint64 id = versions.insert({.bundleId = bundle.id,
                                               .version = number,
                                               .hash = received.hash,
                                               .sizeBytes = received.size,
                                               .file = file,
                                               .createdAt = context.now()});
            auto requests = db.table<CourseUploadRequests>();
            if (course.approvalStatus != kStatusApproved
                && !requests.selectFirst(requests.col.courseId == course.id
                                         && requests.col.status == kStatusPending)) {
                requests.insert(
                    {.courseId = course.id, .teacherId = teacherId, .bundleVersionId = id, .createdAt = context.now()});
            }
            pruned = pruneBundleVersions(db, bundle.id);
            return Response::json(versionAnswer("uploaded", *versions.selectFirst(versions.col.id == id)));
        } catch (...) {
            pruned.clear();
            QFile::remove(absoluteDataPath(context, file));
            throw;
        }
    });
    // Once their rows are gone for good. A file left behind is never served
    // again; it only takes room, so it costs the upload nothing.
    for (const BundleVersion &version : pruned) {
        const QString path = absoluteDataPath(context, version.file);
        if (QFile::exists(path) && !QFile::remove(path)) {
            context.log(QStringLiteral("error: cannot remove the old bundle file %1").arg(path));
        }
    }
    return answer;
}

ServerCourse requireVisibleCourse(ServerDatabase &db, const Account &account, qint64 courseId)
{
    const std::optional<ServerCourse> course = findCourse(db, courseId);
    if (!course || !maySeeBundles(db, account, *course)) {
        throw HttpError(status::NotFound, QStringLiteral("Course not found."));
    }
    return *course;
}

Response downloadBundle(Request &request)
{
    const qint64 versionId = positiveQueryId(request, "bundle_version_id");
    ServerContext &context = request.context();
    const BundleVersion served = context.database().transact([&](ServerDatabase &db) {
        auto versions = db.table<BundleVersions>();
        auto bundles = db.table<CourseBundles>();
        const std::optional<BundleVersion> version = versions.selectFirst(versions.col.id == versionId);
        const std::optional<CourseBundle> bundle =
            version ? bundles.selectFirst(bundles.col.id == version->bundleId) : std::nullopt;
        const std::optional<ServerCourse> course = bundle ? findCourse(db, bundle->courseId) : std::nullopt;
        if (!course || !maySeeBundles(db, request.account(), *course)) {
            throw HttpError(status::NotFound, QStringLiteral("Bundle version not found."));
        }
        return *version;
    });
    // A version's bytes never change, so its hash lets a cut download resume.
    return Response::fileBytesWithHash(absoluteDataPath(context, served.file), served.hash);
}

Response latestInfo(Request &request)
{
    const qint64 courseId = positiveQueryId(request, "course_id");
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const ServerCourse course = requireVisibleCourse(db, request.account(), courseId);
        const std::optional<CourseBundle> bundle = findBundleOfCourse(db, course.id);
        const std::optional<BundleVersion> latest = bundle ? latestVersion(db, bundle->id) : std::nullopt;
        if (!latest) {
            throw HttpError(status::NotFound, QStringLiteral("This course has no bundle yet."));
        }
        return Response::json({{"course_id", course.id},
                               {"bundle_id", bundle->id},
                               {"bundle_version_id", latest->id},
                               {"version", latest->version},
                               {"hash", toStd(latest->hash)},
                               {"file_missing", !QFile::exists(absoluteDataPath(context, latest->file))}});
    });
}

} // namespace

void registerBundleRoutes(Router &router)
{
    router.postStreamed("/api/bundles/upload", {Role::Teacher}, &uploadBundle);
    const Roles readers{Role::Student, Role::Teacher, Role::Admin};
    router.get("/api/bundles/download", readers, &downloadBundle);
    router.get("/api/bundles/latest-info", readers, &latestInfo);
}

} // namespace corvida::server
