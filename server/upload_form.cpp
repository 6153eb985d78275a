#include "server/upload_form.h"

#include "common/hashing.h"
#include "server/bundle_store.h"
#include "server/connection_stream.h"
#include "server/http_error.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/side_by_side.h"

#include <httplib.h>

#include <QDir>

#include <mutex>
#include <vector>

namespace corvida::server {

namespace {

// Text fields of an upload (a batch manifest among them) stay in memory up to
// this many bytes in all; files go to disk.
constexpr std::size_t kMaxFormTextBytes = 4 * 1024 * 1024;

QString mebibytes(qint64 bytes)
{
    return QString::number(bytes / (1024 * 1024));
}

// The memory of the last few whole bodies, kept for the next uploads. They
// are shared by every worker: an upload lands on any of the pool's threads,
// and a buffer kept per thread would have its pages faulted in anew on each
// thread's first upload. The most recently returned (warmest) goes out
// first; a body larger than kMaxKeptBodyBytes is let go of once read.
constexpr qsizetype kMaxKeptBodyBytes = 8 * 1024 * 1024;
constexpr std::size_t kKeptBodies = 4;

struct KeptBodies {
    std::mutex mutex;
    std::vector<QByteArray> buffers;
};

KeptBodies &keptBodies()
{
    static KeptBodies kept;
    return kept;
}

QByteArray takeKeptBody()
{
    KeptBodies &kept = keptBodies();
    std::lock_guard lock(kept.mutex);
    if (kept.buffers.empty()) {
        return {};
    }
    QByteArray buffer = std::move(kept.buffers.back());
    kept.buffers.pop_back();
    return buffer;
}

void keepBody(QByteArray buffer)
{
    if (buffer.capacity() == 0 || buffer.capacity() > kMaxKeptBodyBytes || !buffer.isDetached()) {
        return;
    }
    buffer.resize(0);
    KeptBodies &kept = keptBodies();
    std::lock_guard lock(kept.mutex);
    if (kept.buffers.size() < kKeptBodies) {
        kept.buffers.push_back(std::move(buffer));
    }
}

// Hashes the files of a body read whole. Hashing is most of the work of
// taking such a body in, so a batch's files share it out.
void hashSideBySide(std::map<std::string, ReceivedFile> &files)
{
    std::vector<ReceivedFile *> pending;
    qint64 bytes = 0;
    for (auto &[name, file] : files) {
        pending.push_back(&file);
        bytes += file.bytes.size();
    }
    const auto hashOne = [&pending](std::size_t i) { pending[i]->sha256 = sha256Hex(pending[i]->bytes); };
    // Below this, waking the threads costs more than it saves.
    constexpr qint64 kSharedHashBytes = 256 * 1024;
    if (bytes < kSharedHashBytes) {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            hashOne(i);
        }
        return;
    }
    SideBySide::shared().run(pending.size(), hashOne);
}

} // namespace

ReusedBodyBuffer::ReusedBodyBuffer() : m_bytes(takeKeptBody()) {}

ReusedBodyBuffer::~ReusedBodyBuffer()
{
    keepBody(std::move(m_bytes));
}

QString ReceivedForm::field(const char *name) const
{
    const auto found = fields.find(name);
    return found == fields.end() ? QString() : QString::fromStdString(found->second).trimmed();
}

ReceivedForm receiveForm(Request &request, const FormFields &wanted)
{
    if (!request.raw().is_multipart_form_data()) {
        throw HttpError(status::BadRequest, QStringLiteral("The upload must be multipart form data."));
    }
    ServerContext &context = request.context();
    const auto totalLimit = qint64(context.options().maxUploadBytes);
    const qint64 fileLimit = wanted.maxFileBytes > 0 ? std::min(wanted.maxFileBytes, totalLimit) : totalLimit;
    const auto tooLarge = [&](qint64 limit) {
        closeConnectionAfterAnswer();
        return HttpError(status::PayloadTooLarge, QStringLiteral("The upload is larger than %1 MiB.").arg(mebibytes(limit)));
    };
    // A declared body well past what the parts may hold is refused unread.
    if (declaredBodyBytes(request.raw()) > quint64(totalLimit) + kMaxFormTextBytes + context.options().maxFormNameBytes
                                               + 64 * 1024 * quint64(context.options().maxFormParts)) {
        throw tooLarge(totalLimit);
    }
    const QString folder = absoluteDataPath(context, wanted.incomingFolder);
    if (!QDir().mkpath(folder)) {
        throw CorvidaError(QStringLiteral("Cannot create the upload folder."));
    }
    ReceivedForm form;
    qint64 fileBytes = 0;
    qint64 memoryBytes = 0; // of the files held in memory
    std::size_t textBytes = 0;
    std::string *text = nullptr;
    ReceivedFile *file = nullptr;
    std::unique_ptr<Sha256Stream> hash;
    std::optional<qint64> overLimit;
    bool failed = false;
    const auto finishFile = [&]() {
        if (file && !failed) {
            if (file->file) {
                failed = !file->file->flush();
                file->file->close(); // the file stays until the upload is done with
            }
            if (hash) {
                file->sha256 = hash->finishHex();
            }
        }
        file = nullptr;
        hash.reset();
    };
    // Moves the part being received from memory to a temporary file.
    const auto toDisk = [&](ReceivedFile &received) {
        received.file = std::make_unique<QTemporaryFile>(QDir(folder).filePath(QStringLiteral("upload-XXXXXX.part")));
        if (!received.file->open()
            || received.file->write(received.bytes.constData(), received.bytes.size()) != received.bytes.size()) {
            return false;
        }
        memoryBytes -= received.bytes.size();
        received.bytes = QByteArray();
        return true;
    };
    BodyStream::WholeBody whole{.buffer = &form.body.bytes(), .maxBytes = std::size_t(std::max<qint64>(0, wanted.memoryFileBytes))};
    const bool complete = request.bodyStream().readMultipart(
        [&](const httplib::MultipartFormData &part) {
            finishFile();
            text = nullptr;
            if (!part.filename.empty()) {
                const bool used = wanted.anyFileField || wanted.fileFields.contains(part.name);
                if (!used || form.files.contains(part.name)) {
                    return true;
                }
                ReceivedFile &received = form.files[part.name];
                if (!whole.used && memoryBytes >= wanted.memoryFileBytes && !toDisk(received)) {
                    failed = true;
                    return false;
                }
                file = &received;
                // A body read whole has its files hashed side by side once it is all here.
                if (!whole.used) {
                    hash = std::make_unique<Sha256Stream>();
                }
            } else if (wanted.textFields.contains(part.name) && !form.fields.contains(part.name)) {
                text = &form.fields[part.name];
            }
            return true;
        },
        [&](const char *data, std::size_t length) {
            if (file) {
                fileBytes += qint64(length);
                file->size += qint64(length);
                if (file->size > fileLimit || fileBytes > totalLimit) {
                    overLimit = file->size > fileLimit ? fileLimit : totalLimit;
                    return false;
                }
                if (whole.used) {
                    // The part in one piece, in the body that the form keeps.
                    file->bytes = QByteArray::fromRawData(data, qsizetype(length));
                    return true;
                }
                if (!file->file && memoryBytes + qint64(length) > wanted.memoryFileBytes && !toDisk(*file)) {
                    failed = true;
                    return false;
                }
                hash->add(data, qsizetype(length));
                if (file->file) {
                    failed = file->file->write(data, qint64(length)) != qint64(length);
                    return !failed;
                }
                file->bytes.append(data, qsizetype(length));
                memoryBytes += qint64(length);
                return true;
            }
            if (text) {
                textBytes += length;
                if (textBytes > kMaxFormTextBytes) {
                    overLimit = qint64(kMaxFormTextBytes);
                    return false;
                }
                text->append(data, length);
            }
            return true;
        },
        &whole);
    finishFile();
    if (overLimit) {
        throw tooLarge(*overLimit);
    }
    if (failed) {
        throw CorvidaError(QStringLiteral("Cannot write the uploaded file."));
    }
    if (!complete) {
        refuseIfBodyCutOff();
        throw HttpError(status::BadRequest, QStringLiteral("The upload was cut off."));
    }
    if (whole.used) {
        hashSideBySide(form.files);
    }
    return form;
}

} // namespace corvida::server
